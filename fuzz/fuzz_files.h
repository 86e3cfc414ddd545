// SPDX-License-Identifier: Apache-2.0
// Helpers of the fuzz targets: fuzzed bytes as a file the image library
// can open by name, and bounds that keep one run quick.
#pragma once

#include "imageio/image_io.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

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
// every reader sees every kind of input. New ones go at the end, and the
// kept inputs' first bytes are rewritten to keep the extension each had.
inline constexpr const char* kExtensions[] = {
    ".png", ".tif", ".exr",  ".jpg",  ".dpx", ".cin", ".tga", ".bmp",
    ".ppm", ".pfm", ".hdr",  ".webp", ".ico", ".rla", ".iff", ".sgi",
    ".dds", ".psd", ".fits", ".gif",  ".jp2", ".pic",
};
inline constexpr size_t kExtensionCount =
    sizeof kExtensions / sizeof kExtensions[0];

// What an input led to inside the image worker, counted by libFuzzer as
// coverage beside the code's own: the library decodes in another process,
// whose coverage the fuzzer cannot see, so the header each input gave and
// each failure the library reported stand in for the paths it took there,
// and inputs reaching new ones are kept. Outside libFuzzer the counters
// are only written.
inline constexpr size_t kOutcomeSlots = 1 << 14;
[[gnu::used, gnu::section("__libfuzzer_extra_counters")]] static uint8_t
    outcome_counters[kOutcomeSlots];

// Counts the outcome named by what (FNV-1a into a slot).
inline void NoteOutcome(std::string_view what) {
    uint32_t hash = 2166136261u;
    for (const char c : what) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    outcome_counters[hash % kOutcomeSlots] = 1;
}

// A header as an outcome of the step named: what the reader made of it.
inline void NoteHeader(std::string_view step, const imageio::ImageInfo& info) {
    const auto at_most = [](size_t n, size_t most) {
        return std::to_string(n < most ? n : most);
    };
    const bool windows_differ =
        info.data_window.left != info.display_window.left ||
        info.data_window.top != info.display_window.top ||
        info.data_window.right != info.display_window.right ||
        info.data_window.bottom != info.display_window.bottom;
    NoteOutcome(std::string(step) + " " + imageio::FormatName(info.format) +
                " " + imageio::FileTypeName(info.file_type) + " c" +
                at_most(static_cast<size_t>(info.channels), 9) + " a" +
                std::to_string(info.alpha_channel >= 0) +
                std::to_string(info.premultiplied) + " p" +
                at_most(info.parts.size(), 4) + " b" +
                std::to_string(info.bits_per_sample) + " w" +
                std::to_string(windows_differ));
}

// A failure as an outcome of the step named on the file at path: its
// message without the path, quoted text or numbers, and cut short, so that
// values a fuzzed file puts into a message make no new outcome.
inline void NoteFailure(std::string_view step, const std::string& path,
                        std::string_view message) {
    std::string kept(step);
    kept += ' ';
    const std::string quoted = "\"" + path + "\"";
    if (const size_t at = message.find(quoted); at != std::string_view::npos)
        message.remove_prefix(at + quoted.size());
    char open = 0;
    for (const char c : message) {
        if (kept.size() >= step.size() + 96) break;
        if (open != 0) {
            if (c == open) open = 0;
        } else if (c == '\'' || c == '"') {
            open = c;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            kept += c;
        }
    }
    NoteOutcome(kept);
}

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
