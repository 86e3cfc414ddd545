// SPDX-License-Identifier: Apache-2.0
// Image files as the host's worlds: every still format of the image library
// (PNG, TIFF, OpenEXR, JPEG, DPX, ...) read into and written from ARGB
// pixels of 8 bits, 16 bits or float, any channel of a file in any slot.
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dmap::imageio {

// The channel type a file stores.
enum class FileType { UInt8, UInt16, Half, Float };

// The formats this library reads; all but Cineon, Photoshop, Softimage PIC
// and DDS are written too. imageio/formats.h says what each keeps.
enum class Format {
    // clang-format off
    Png, Tiff, OpenExr, Jpeg, Dpx, Cineon, Targa, Bmp, Pnm, Pfm, Hdr, WebP,
    Gif, Ico, Iff, Sgi, Rla, Jpeg2000, Fits, Psd, Softimage, Dds
    // clang-format on
};

// Every failure of this library: a sentence naming the file.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* FileTypeName(FileType type);  // "uint8", "uint16", "half", "float"
// The type FileTypeName names so; empty for any other name.
std::optional<FileType> FileTypeFromName(std::string_view name);
// The world depth that holds a file type's values: 8 for uint8, 16 for
// uint16, 32 for half and float.
Depth DepthHolding(FileType type);
const char* FormatName(Format format);  // "PNG", "TIFF", "OpenEXR"

// One channel of a file: its name ("R", "diffuse.G", "Z") and type.
struct ChannelDesc {
    std::string name;
    FileType type;
};

// One part of a multi-part OpenEXR file: its name ("" where it has none)
// and its channels.
struct PartDesc {
    std::string name;
    std::vector<ChannelDesc> channels;
};

// An image in memory as a file holds it (imageio/image_data.h).
struct ImageData;

// What a file says beside its pixels (colour space, timecode, frame rate,
// camera matrices, custom attributes), kept for a writer to carry over.
struct Metadata;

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
    // Colour is stored multiplied by alpha (OpenEXR, associated-alpha TIFF,
    // the formats the library reads unmarked: see FormatStoresPremultiplied).
    bool premultiplied;
    // Every channel in the file's order, and the one that is alpha (-1:
    // none). A lone channel is grey even when named A.
    std::vector<ChannelDesc> channel_list;
    int32_t alpha_channel = -1;
    // Where red, green and blue are read from: the first three channels, or
    // one grey channel three times.
    int32_t red_channel = 0, green_channel = 0, blue_channel = 0;
    // The file's PixelAspectRatio; 0 when it records none.
    double pixel_aspect = 0;
    // Bits per sample where the file stores fewer than its type (a 10-bit
    // DPX reads as uint16); 0 otherwise.
    int32_t bits_per_sample = 0;
    std::shared_ptr<const Metadata> metadata;
    // Every part of the file in its order (one for a file of one part),
    // and the one described here and read.
    std::vector<PartDesc> parts;
    int32_t part = 0;
};

// The position of the part of that name among info.parts, or -1.
int32_t PartIndex(const ImageInfo& info, const std::string& name);

// The display and data windows together: every position of the layer and
// every pixel the file stores.
Rect CoveredWindow(const ImageInfo& info);

// What one world receives from a file: for alpha, red, green and blue the
// index of the file channel, or -1 for 0 (colour) and opaque (alpha).
struct ReadTarget {
    PixelWorld world;  // the data window's size
    int32_t alpha = -1, red = -1, green = -1, blue = -1;
    // Divide the colour by the alpha read into this world where that alpha
    // is above 0 and finite; elsewhere the colour is kept as it is, since
    // no straight colour reproduces it.
    bool unpremultiply = false;
};

// An open image file. Construction reads the header only, so a caller can
// size a world from info() before reading the pixels into it.
class ImageReader {
public:
    // part: the position of the part read among the file's parts.
    explicit ImageReader(const std::string& path, int32_t part = 0);
    // An image in memory, read as a file of its samples and header is:
    // the same conversions, so the same worlds. name stands for the path
    // in messages and path() ("the input of frame 3").
    ImageReader(std::shared_ptr<const ImageData> image, std::string name);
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

    // Reads the data window once into every target, each info().width by
    // info().height pixels of the depth, converted as Read does.
    void Read(const std::vector<ReadTarget>& targets, Depth depth);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Header of a file without its pixels.
ImageInfo ProbeImage(const std::string& path, int32_t part = 0);

// The format a written file gets from its path's extension, case
// insensitive. Throws ImageError for an extension of no format written.
Format FormatForPath(const std::string& path);

// The file type written for a world depth when none is asked for: the
// depth's own where the format has it, else the narrowest that keeps every
// level (a float world in PNG is 16-bit; in OpenEXR an 8-bit world is half,
// whose 11 significant bits keep 8-bit levels, and a 16-bit world float).
FileType DefaultFileType(Format format, Depth depth);

// Whether a format stores a file type: PNG 8 and 16 bits; TIFF 8, 16 bits
// and float; OpenEXR half and float; imageio/formats.h for the others.
bool FormatStores(Format format, FileType type);

// Whether a format keeps any number of named channels (OpenEXR); the
// others keep colour and, most of them, alpha.
bool FormatKeepsNamedChannels(Format format);

// The warning for channels a format without named channels leaves out:
// "PNG keeps only RGBA; channels Z, N.X are left out (write OpenEXR to
// keep them)." The plan and the writer both say it in these words.
std::string LeftOutChannelsWarning(Format format,
                                   const std::vector<std::string>& names);

// Whether a format keeps several named parts in one file (OpenEXR); the
// others hold one image.
bool FormatKeepsParts(Format format);

// Whether the image library takes a format's colour as premultiplied by
// alpha (OpenEXR, DPX, BMP, SGI, RLA, ...): such files are read
// unmarked and divided where alpha is above 0 and finite, and straight
// colour written to them is multiplied there. PNG, Targa and TIFF store
// straight colour.
bool FormatStoresPremultiplied(Format format);

// Whether colour written to a format is stored premultiplied, for an
// input whose colour was premultiplied or not: as the format stores it,
// and for TIFF, which records either, as the input was.
bool WritesPremultiplied(Format format, bool input_premultiplied);

// The type written for a channel of this type when none is asked for: its
// own where the format stores it, else DefaultFileType.
FileType KeptFileType(Format format, FileType type, Depth depth);

struct WriteOptions {
    // Default: DefaultFileType of the path's format and the world's depth.
    std::optional<FileType> file_type;
    // The layer's extent in the coordinates of the world's origin_x and
    // origin_y. Default: the world itself. OpenEXR records it as the display
    // window and the world as the data window; the other formats store the
    // world's pixels only.
    std::optional<Rect> display_window;
    // Attributes to carry over from a file read (what describes that
    // file's own encoding is left out); the pixel aspect written. Its
    // tiles and MIP levels are kept where the format stores them: the
    // tile size, and the levels built again from the image written by the
    // image library's resampling.
    std::shared_ptr<const Metadata> metadata;
    std::optional<double> pixel_aspect;
    // Bits per sample for a uint16 DPX (10 or 12); 0: all 16.
    int32_t bits_per_sample = 0;
    // The compression, as oiiotool's --compression takes it: the image
    // library's name for it, optionally with a level or quality after a
    // colon (zip:4, dwaa:45, jpeg:90). Empty: the compression metadata
    // says the file read had (its DWA level too) where the format takes
    // it, as oiiotool carries it; else the format's default.
    std::string compression;
    // Whether the colour is stored premultiplied, as channels with
    // times_alpha make it (TIFF records either way). Default:
    // FormatStoresPremultiplied of the path's format.
    std::optional<bool> premultiplied;
    // Receives a sentence for anything of the image the format cannot keep
    // (alpha in a JPEG, channels beyond RGBA, a negative offset).
    std::function<void(const std::string&)> warn;
};

// One channel written: its name and type, and which component (0 alpha,
// 1 red, 2 green, 3 blue) of which source world it takes. times_alpha
// multiplies the value by that world's alpha where the alpha is above 0
// and finite, as a reader divides it (float types only).
struct OutputChannel {
    std::string name;
    FileType type;
    int32_t source = 0;
    int32_t component = 0;
    bool times_alpha = false;
    // Left out, without a warning, where every value is full: the alpha
    // of an image that had none and gained no transparency.
    bool only_if_not_opaque = false;
};

// Throws ImageError when path cannot be written: an unknown extension, a
// file type the format does not store, a directory that does not exist, an
// existing file that this user may not write (as cp refuses to replace it). The
// same checks open WriteImage; a caller runs them before a long render.
void CheckWritable(const std::string& path, const WriteOptions& options = {});

// Throws ImageError where the path's format cannot hold an image of that
// size (ICO: 256 pixels each way), as a write of it would: a caller that
// knows the size before rendering checks it then.
void CheckWritableSize(const std::string& path, int64_t width, int64_t height);

// Writes src, straight-alpha pixels of the given depth, as RGBA, colour
// multiplied by alpha where the file stores it premultiplied. The
// file is written beside path under a temporary name and renamed over path
// only when complete, so a failure leaves neither a partial file nor a
// changed one; a replaced file's mode is kept.
void WriteImage(const std::string& path, const PixelWorld& src, Depth depth,
                const WriteOptions& options = {});

// Writes the given channels of sources, worlds of one size, origin and
// depth. Formats that keep fewer channels write what they can (colour,
// and alpha where they have it) and warn about the rest; every channel
// is written in one type there, options.file_type or the first channel's.
void WriteChannels(const std::string& path,
                   const std::vector<PixelWorld>& sources, Depth depth,
                   const std::vector<OutputChannel>& channels,
                   const WriteOptions& options = {});

// One part of a multi-part file: its name, its channels taken from its
// sources (worlds of one size, origin and depth), and, where set, its own
// display window, attributes (the metadata of the part read) and alpha;
// unset, the WriteOptions' of the same names hold.
struct OutputPart {
    std::string name;
    std::vector<PixelWorld> sources;
    std::vector<OutputChannel> channels;
    std::optional<Rect> display_window;
    std::shared_ptr<const Metadata> metadata;
    std::optional<bool> premultiplied;
};

// Writes the parts, in their order, into one file where its format keeps
// parts (OpenEXR); any other format gets the first, and the others are
// named in a warning. Each part is written as WriteChannels writes one
// file, its windows, tiles and MIP levels its own, and read back.
void WriteParts(const std::string& path, const std::vector<OutputPart>& parts,
                Depth depth, const WriteOptions& options = {});

// The threads the image library may use for its own work (decoding and
// encoding blocks of a file in parallel); 0: every core. Call it before
// reading or writing; it holds for the whole process.
void SetLibraryThreads(int32_t threads);

// Starts count image workers at once for a caller about to read or write
// that many files side by side (a render reads its input and its map
// together), so that they load the image library together rather than
// each when its file comes; returns at once. A worker that cannot be
// started is reported by the first read or write.
void PrepareWorkers(int32_t count);

// Removes every temporary file this process is writing, and keeps any
// write from finishing after it: for the thread that handles a signal,
// just before the process exits. Does not return to any writer.
void AbandonTemporaries();

}  // namespace dmap::imageio
