// SPDX-License-Identifier: Apache-2.0
// Names, formats by extension and the checks that come before a write.
#include "imageio/image_io.h"
#include "imageio/compression.h"
#include "imageio/formats.h"
#include "imageio/image_io_internal.h"
#include "imageio/worker/client.h"

#include <OpenImageIO/typedesc.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace dmap::imageio {

namespace {

// Every file type: the name options and messages give it, and the world
// depth that holds its values.
struct FileTypeRow {
    FileType type;
    const char* name;
    Depth depth;
    OIIO::TypeDesc::BASETYPE library;  // the image library's type
};
// clang-format off
constexpr FileTypeRow kFileTypes[] = {
    {.type = FileType::UInt8,  .name = "uint8",  .depth = Depth::k8,
     .library = OIIO::TypeDesc::UINT8},
    {.type = FileType::UInt16, .name = "uint16", .depth = Depth::k16,
     .library = OIIO::TypeDesc::UINT16},
    {.type = FileType::Half,   .name = "half",   .depth = Depth::kFloat,
     .library = OIIO::TypeDesc::HALF},
    {.type = FileType::Float,  .name = "float",  .depth = Depth::kFloat,
     .library = OIIO::TypeDesc::FLOAT},
};
// clang-format on

const FileTypeRow& RowOf(FileType type) {
    for (const FileTypeRow& row : kFileTypes) {
        if (row.type == type) return row;
    }
    return kFileTypes[3];
}

}  // namespace

const char* FileTypeName(FileType type) { return RowOf(type).name; }

std::optional<FileType> FileTypeFromName(std::string_view name) {
    for (const FileTypeRow& row : kFileTypes) {
        if (name == row.name) return row.type;
    }
    return std::nullopt;
}

Depth DepthHolding(FileType type) { return RowOf(type).depth; }

OIIO::TypeDesc LibraryType(FileType type) { return RowOf(type).library; }

const char* FormatName(Format format) { return TraitsOf(format).name; }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

int32_t ChunkRows(size_t row_bytes, int32_t tile_height) {
    constexpr size_t kTargetBytes = size_t{32} << 20;
    constexpr size_t kMaxRows = 32768;
    // A multiple of 64 rows, so that every call after the first starts on
    // a block boundary too: the library compresses and decompresses the
    // blocks of one call in parallel only when the call begins on one
    // (TIFF strips of 32 rows, OpenEXR blocks of 16 or 32).
    constexpr size_t kBlockRows = 64;
    size_t rows = row_bytes > 0 ? kTargetBytes / row_bytes : kMaxRows;
    rows = std::clamp<size_t>(rows, 1, kMaxRows);
    if (rows > kBlockRows) rows -= rows % kBlockRows;
    if (tile_height > 0) {
        const size_t tile = static_cast<size_t>(tile_height);
        rows = (rows + tile - 1) / tile * tile;
    }
    return static_cast<int32_t>(rows);
}

std::string LibraryMessage(std::string text, const char* fallback) {
    while (!text.empty() &&
           std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text.empty() ? std::string(fallback) : text;
}

Format FormatForPath(const std::string& path) {
    const FormatTraits* traits = FormatForExtension(path);
    if (traits == nullptr) {
        throw ImageError("Cannot write " + Quoted(path) +
                         ": unknown image format; the name must end in the "
                         "extension of a format written, such as .exr, .tif, "
                         ".png, .dpx or .jpg (docs/image-files.md lists them "
                         "all).");
    }
    if (!traits->writable) {
        throw ImageError("Cannot write " + Quoted(path) + ": " + traits->name +
                         " files are read, not written.");
    }
    return traits->format;
}

bool FormatStores(Format format, FileType type) {
    const std::vector<FileType>& stores = TraitsOf(format).stores;
    return std::find(stores.begin(), stores.end(), type) != stores.end();
}

// The depth's own type where the format stores it, else the nearest that
// keeps every level: wider before narrower.
FileType DefaultFileType(Format format, Depth depth) {
    using F = FileType;
    std::vector<F> order;
    switch (depth) {
        case Depth::k8: order = {F::UInt8, F::Half, F::UInt16, F::Float}; break;
        case Depth::k16:
            order = {F::UInt16, F::Float, F::Half, F::UInt8};
            break;
        case Depth::kFloat:
            order = {F::Float, F::Half, F::UInt16, F::UInt8};
            break;
    }
    for (F t : order) {
        if (FormatStores(format, t)) return t;
    }
    return F::Float;
}

Rect CoveredWindow(const ImageInfo& info) {
    const Rect& a = info.display_window;
    const Rect& b = info.data_window;
    return {std::min(a.left, b.left), std::min(a.top, b.top),
            std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

bool FormatKeepsNamedChannels(Format format) {
    return TraitsOf(format).capacity == ChannelCapacity::Any;
}

std::string LeftOutChannelsWarning(Format format,
                                   const std::vector<std::string>& names) {
    const FormatTraits& traits = TraitsOf(format);
    std::string list;
    for (const std::string& n : names) {
        if (!list.empty()) list += ", ";
        list += n.empty() ? "(unnamed)" : n;
    }
    return std::string(traits.name) + " keeps only RGB" +
           (traits.capacity == ChannelCapacity::Rgba ? "A" : "") +
           "; channels " + list + " are left out (write OpenEXR to keep them).";
}

bool FormatKeepsParts(Format format) { return TraitsOf(format).parts; }

bool FormatStoresPremultiplied(Format format) {
    return TraitsOf(format).premultiplied;
}

bool WritesPremultiplied(Format format, bool input_premultiplied) {
    return FormatStoresPremultiplied(format) ||
           (format == Format::Tiff && input_premultiplied);
}

FileType KeptFileType(Format format, FileType type, Depth depth) {
    return FormatStores(format, type) ? type : DefaultFileType(format, depth);
}

// The library works only in the workers, each of which sizes its pools
// as every request it gets says.
void SetLibraryThreads(int32_t threads) { worker::SetThreads(threads); }

void CheckWritableSize(const std::string& path, int64_t width, int64_t height) {
    // ICO's directory gives each side in one byte, 0 meaning 256.
    constexpr int64_t kMostIco = 256;
    if (FormatForPath(path) == Format::Ico &&
        (width > kMostIco || height > kMostIco)) {
        throw ImageError("Cannot write " + Quoted(path) +
                         ": ICO holds at "
                         "most 256 by 256 pixels, and the image is " +
                         std::to_string(width) + " by " +
                         std::to_string(height) + ".");
    }
}

void PrepareWorkers(int32_t count) {
    if (count > 0) worker::Prestart(static_cast<size_t>(count));
}

void CheckWritable(const std::string& path, const WriteOptions& options) {
    const Format format = FormatForPath(path);
    if (options.file_type && !FormatStores(format, *options.file_type)) {
        throw ImageError("Cannot write " + Quoted(path) + ": " +
                         FormatName(format) + " does not store " +
                         FileTypeName(*options.file_type) + " channels.");
    }
    const std::string compression =
        CompressionProblem(format, options.compression);
    if (!compression.empty()) {
        throw ImageError("Cannot write " + Quoted(path) + ": " + compression);
    }
    if (options.pixel_aspect) {
        // OpenEXR refuses ratios beyond a million to one either way; no
        // format has a place for one that is not a positive number.
        const double aspect = *options.pixel_aspect;
        const bool exr = format == Format::OpenExr;
        if (!(aspect > 0) || !std::isfinite(aspect) ||
            (exr && (aspect < 1e-6 || aspect > 1e6))) {
            throw ImageError(
                "Cannot write " + Quoted(path) + ": a pixel aspect of " +
                std::to_string(aspect) + " cannot be stored" +
                (exr ? std::string(" (OpenEXR keeps 0.000001 to 1000000)")
                     : std::string()) +
                ".");
        }
    }
    namespace fs = std::filesystem;
    const fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw ImageError("Cannot write " + Quoted(path) + ": the directory " +
                         Quoted(dir.string()) + " does not exist.");
    }
    if (fs::is_directory(target, ec)) {
        throw ImageError("Cannot write " + Quoted(path) +
                         ": it is a directory.");
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        throw ImageError("Cannot write " + Quoted(path) + ": the directory " +
                         Quoted(dir.string()) + " is not writable.");
    }
    // As cp: an existing file that this user may not write is not
    // replaced, though the directory would let a rename replace it.
    if (::access(path.c_str(), F_OK) == 0 &&
        ::access(path.c_str(), W_OK) != 0) {
        throw ImageError("Cannot write " + Quoted(path) +
                         ": the file exists and you may not write it.");
    }
}

}  // namespace dmap::imageio
