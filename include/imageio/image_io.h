// Image files as the host's worlds: PNG, TIFF and OpenEXR read into and
// written from straight-alpha ARGB pixels of 8 bits, 16 bits or float.
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace dmap::imageio {

// The channel type a file stores.
enum class FileType { UInt8, UInt16, Half, Float };

// The formats this library reads and writes.
enum class Format { Png, Tiff, OpenExr };

// Every failure of this library: a sentence naming the file.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* FileTypeName(FileType type);  // "uint8", "uint16", "half", "float"
const char* FormatName(Format format);    // "PNG", "TIFF", "OpenEXR"

// What a file holds, known before its pixels are read.
struct ImageInfo {
    Format format;
    // The pixels the file stores: its data window. A file without one has a
    // data window equal to its display window, at 0, 0.
    int32_t width;
    int32_t height;
    Rect data_window;
    // The extent of the layer the pixels belong to.
    Rect display_window;
    int32_t channels;
    FileType file_type;
    // The world depth that holds the file's values: 8 for 8-bit files, 16
    // for 16-bit files, 32 for half and float files.
    Depth depth;
    bool has_alpha;
    // Colour is stored multiplied by alpha (OpenEXR, associated-alpha TIFF).
    bool premultiplied;
};

// An open image file. Construction reads the header only, so a caller can
// size a world from info() before reading the pixels into it.
class ImageReader {
public:
    explicit ImageReader(const std::string& path);
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    const ImageInfo& info() const;
    const std::string& path() const;

    // Reads the data window into dst, info().width by info().height pixels
    // of the given depth addressed through dst.row_bytes. Grey becomes
    // R = G = B; a file without alpha becomes opaque; premultiplied colour
    // is divided by alpha where alpha is above 0 and kept where it is not.
    // Integer values are rescaled exactly and rounded to nearest; float
    // values become integers clamped to 0..full, NaN as 0, and stay as they
    // are in a float world (NaN and infinities included).
    void Read(const PixelWorld& dst, Depth depth);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Header of a file without its pixels.
ImageInfo ProbeImage(const std::string& path);

// The format chosen by a path's extension (.png; .tif, .tiff; .exr), case
// insensitive. Throws ImageError for any other extension.
Format FormatForPath(const std::string& path);

// The file type written for a world depth when none is asked for: the
// depth's own where the format has it, else the narrowest that keeps every
// level (a float world in PNG is 16-bit; in OpenEXR an 8-bit world is half,
// whose 11 significant bits keep 8-bit levels, and a 16-bit world float).
FileType DefaultFileType(Format format, Depth depth);

// Whether a format stores a file type: PNG 8 and 16 bits; TIFF 8, 16 bits
// and float; OpenEXR half and float.
bool FormatStores(Format format, FileType type);

struct WriteOptions {
    // Default: DefaultFileType of the path's format and the world's depth.
    std::optional<FileType> file_type;
    // The layer's extent in the coordinates of the world's origin_x and
    // origin_y. Default: the world itself. OpenEXR records it as the display
    // window and the world as the data window; the other formats store the
    // world's pixels only.
    std::optional<Rect> display_window;
};

// Throws ImageError when path cannot be written: an unknown extension, a
// file type the format does not store, a directory that does not exist, an
// existing file that this user may not write (as cp refuses to replace it). The
// same checks open WriteImage; a caller runs them before a long render.
void CheckWritable(const std::string& path, const WriteOptions& options = {});

// Writes src, straight-alpha pixels of the given depth, as RGBA. OpenEXR
// colour is premultiplied by alpha; PNG and TIFF store straight alpha. The
// file is written beside path under a temporary name and renamed over path
// only when complete, so a failure leaves neither a partial file nor a
// changed one; a replaced file's mode is kept.
void WriteImage(const std::string& path, const PixelWorld& src, Depth depth,
                const WriteOptions& options = {});

// Removes every temporary file this process is writing, and keeps any
// write from finishing after it: for the thread that handles a signal,
// just before the process exits. Does not return to any writer.
void AbandonTemporaries();

}  // namespace dmap::imageio
