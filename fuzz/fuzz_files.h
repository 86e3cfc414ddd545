// SPDX-License-Identifier: Apache-2.0
// Helpers of the fuzz targets: fuzzed bytes as a file the image library
// can open by name, and bounds that keep one run quick.
#pragma once

#include "imageio/image_io.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace dmap::fuzz {

// Pixels per image above which a fuzzed header is not read further: a
// few bytes can claim a picture of gigabytes, which is no fault.
inline constexpr int64_t kMaxPixels = 1 << 20;

// Whether the display and data windows together lie within what the host
// addresses, as dmap and the Python module check before reading pixels:
// the library's readers fail on pixels placed billions of positions out.
inline bool Addressable(const imageio::ImageInfo& info) {
    const Rect covered = imageio::CoveredWindow(info);
    const int64_t wide = int64_t{covered.right} - covered.left;
    const int64_t high = int64_t{covered.bottom} - covered.top;
    constexpr int64_t kMaxExtent = 32767;  // what 16.16 positions address
    return wide <= kMaxExtent && high <= kMaxExtent;
}

// The extensions the readers are chosen by; a fuzzed byte picks one, so
// every reader sees every kind of input.
inline constexpr const char* kExtensions[] = {
    ".png", ".tif", ".exr", ".jpg",  ".dpx", ".cin", ".tga", ".bmp",
    ".ppm", ".pfm", ".hdr", ".webp", ".ico", ".rla", ".iff", ".sgi",
};
inline constexpr size_t kExtensionCount =
    sizeof kExtensions / sizeof kExtensions[0];

// A file of this process's own in the temporary folder, removed with the
// object.
class ScratchFile {
public:
    ScratchFile(const std::string& stem, const std::string& extension)
        : path_((std::filesystem::temp_directory_path() /
                 ("dmap-fuzz-" + std::to_string(::getpid()) + "-" + stem +
                  extension))
                    .string()) {}
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

    bool Write(const uint8_t* data, size_t size) const {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }

private:
    std::string path_;
};

}  // namespace dmap::fuzz
