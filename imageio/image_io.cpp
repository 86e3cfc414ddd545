// Names, formats by extension and the checks that come before a write.
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace dmap::imageio {

const char* FileTypeName(FileType type) {
    switch (type) {
        case FileType::UInt8: return "uint8";
        case FileType::UInt16: return "uint16";
        case FileType::Half: return "half";
        case FileType::Float: return "float";
    }
    return "?";
}

const char* FormatName(Format format) {
    switch (format) {
        case Format::Png: return "PNG";
        case Format::Tiff: return "TIFF";
        case Format::OpenExr: return "OpenEXR";
    }
    return "?";
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

int32_t ChunkRows(size_t row_bytes, int32_t tile_height) {
    constexpr size_t kTargetBytes = size_t{4} << 20;
    constexpr size_t kMaxRows = 64;
    size_t rows = row_bytes > 0 ? kTargetBytes / row_bytes : kMaxRows;
    rows = std::clamp<size_t>(rows, 1, kMaxRows);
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
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (ext == ".png") return Format::Png;
    if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
    if (ext == ".exr") return Format::OpenExr;
    throw ImageError("Cannot write " + Quoted(path) +
                     ": unknown image format; the name must end in .png, "
                     ".tif, .tiff or .exr.");
}

FileType DefaultFileType(Format format, Depth depth) {
    switch (format) {
        case Format::Png:
            return depth == Depth::k8 ? FileType::UInt8 : FileType::UInt16;
        case Format::Tiff:
            return depth == Depth::k8    ? FileType::UInt8
                   : depth == Depth::k16 ? FileType::UInt16
                                            : FileType::Float;
        case Format::OpenExr:
            return depth == Depth::k8 ? FileType::Half : FileType::Float;
    }
    return FileType::Float;
}

bool FormatStores(Format format, FileType type) {
    switch (format) {
        case Format::Png:
            return type == FileType::UInt8 || type == FileType::UInt16;
        case Format::Tiff: return type != FileType::Half;
        case Format::OpenExr:
            return type == FileType::Half || type == FileType::Float;
    }
    return false;
}

void CheckWritable(const std::string& path, const WriteOptions& options) {
    const Format format = FormatForPath(path);
    if (options.file_type && !FormatStores(format, *options.file_type)) {
        throw ImageError("Cannot write " + Quoted(path) + ": " +
                         FormatName(format) + " does not store " +
                         FileTypeName(*options.file_type) + " channels.");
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
