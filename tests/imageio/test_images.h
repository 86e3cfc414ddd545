// SPDX-License-Identifier: Apache-2.0
// Worlds with padded rows and a scratch directory for the image file tests.
#pragma once

#include "host/effect_api.h"
#include "imageio/image_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dmap::imageio::test {

// The message of the ImageError that f throws, or "(no error)".
inline std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ImageError& e) {
        return e.what();
    }
    return "(no error)";
}

// A world that owns its pixels. Rows are padded beyond width * pixel size
// so that any use of the width in place of row_bytes reads the wrong pixels;
// the padding is filled with a marker that a reader must leave alone.
class OwnedWorld {
public:
    static constexpr unsigned char kPadMarker = 0xA5;

    OwnedWorld(int32_t width, int32_t height, Depth depth, int32_t origin_x = 0,
               int32_t origin_y = 0)
        : depth_(depth) {
        const int32_t row_bytes = width * PixelSize(depth) + 24;
        storage_.assign(static_cast<size_t>(row_bytes) * height, kPadMarker);
        world_ = PixelWorld{storage_.data(), row_bytes, width,  height,
                            origin_x,        origin_y,  nullptr};
    }

    const PixelWorld& world() const { return world_; }
    Depth depth() const { return depth_; }

    template <class Pixel>
    Pixel& At(int32_t x, int32_t y) {
        return *reinterpret_cast<Pixel*>(
            storage_.data() + static_cast<size_t>(y) * world_.row_bytes +
            x * sizeof(Pixel));
    }

    // Whether the bytes between each row's last pixel and the next row are
    // still the marker.
    bool PaddingIntact() const {
        const size_t used =
            static_cast<size_t>(world_.width) * PixelSize(depth_);
        for (int32_t y = 0; y < world_.height; ++y) {
            const unsigned char* row =
                storage_.data() + static_cast<size_t>(y) * world_.row_bytes;
            for (size_t i = used; i < static_cast<size_t>(world_.row_bytes);
                 ++i) {
                if (row[i] != kPadMarker) return false;
            }
        }
        return true;
    }

private:
    Depth depth_;
    std::vector<unsigned char> storage_;
    PixelWorld world_{};
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dmap-test-XXXXXX")
                .string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a scratch directory";
        }
        dir_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string Path(const std::string& name) const {
        return (dir_ / name).string();
    }
    const std::filesystem::path& dir() const { return dir_; }

    // Names of the entries, hidden ones included, sorted.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path dir_;
};

// A pattern in which each pixel identifies its position and the channels
// differ from each other; alpha takes 0, full and levels between. Float
// patterns also reach beyond 0..1.
inline void FillPattern(OwnedWorld& w) {
    const PixelWorld& pw = w.world();
    for (int32_t y = 0; y < pw.height; ++y) {
        for (int32_t x = 0; x < pw.width; ++x) {
            const uint32_t k = static_cast<uint32_t>(x + 10 * y);
            switch (w.depth()) {
                case Depth::k8: {
                    auto& p = w.At<Pixel8>(x, y);
                    p.alpha = static_cast<uint8_t>(k == 0   ? 0
                                                   : k == 1 ? 255
                                                            : (k * 37) % 256);
                    p.red = static_cast<uint8_t>((k * 7 + 3) % 256);
                    p.green = static_cast<uint8_t>(255 - (k * 13) % 256);
                    p.blue = static_cast<uint8_t>((k * 101) % 256);
                    break;
                }
                case Depth::k16: {
                    auto& p = w.At<Pixel16>(x, y);
                    p.alpha =
                        static_cast<uint16_t>(k == 0   ? 0
                                              : k == 1 ? 32768
                                                       : (k * 3001) % 32769);
                    p.red = static_cast<uint16_t>((k * 1237 + 5) % 32769);
                    p.green = static_cast<uint16_t>(32768 - (k * 911) % 32769);
                    p.blue = static_cast<uint16_t>((k * 7919) % 32769);
                    break;
                }
                case Depth::kFloat: {
                    auto& p = w.At<PixelFloat>(x, y);
                    p.alpha = k == 0   ? 0.0f
                              : k == 1 ? 1.0f
                                       : static_cast<float>(k % 17 + 1) / 18.0f;
                    p.red = static_cast<float>(k) * 0.0371f - 0.25f;
                    p.green = 1.0f - static_cast<float>(k % 9) * 0.125f;
                    p.blue = static_cast<float>(k * k % 23) / 7.0f;
                    break;
                }
            }
        }
    }
}

// The channels of one pixel of either depth as doubles, alpha first.
inline std::array<double, 4> Channels(OwnedWorld& w, int32_t x, int32_t y) {
    switch (w.depth()) {
        case Depth::k8: {
            const auto& p = w.At<Pixel8>(x, y);
            return {double(p.alpha), double(p.red), double(p.green),
                    double(p.blue)};
        }
        case Depth::k16: {
            const auto& p = w.At<Pixel16>(x, y);
            return {double(p.alpha), double(p.red), double(p.green),
                    double(p.blue)};
        }
        case Depth::kFloat: {
            const auto& p = w.At<PixelFloat>(x, y);
            return {p.alpha, p.red, p.green, p.blue};
        }
    }
    return {};
}

}  // namespace dmap::imageio::test
