// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the benchmarks: frame-sized worlds with padded rows,
// deterministic picture content at every depth, and a timed frame of
// sampler calls.
#pragma once

#include "host/effect_api.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dmap_bench {

inline constexpr int32_t kFrameWidth = 1920;
inline constexpr int32_t kFrameHeight = 1080;
inline constexpr int64_t kFramePixels =
    static_cast<int64_t>(kFrameWidth) * kFrameHeight;

// A pixel from levels on the 8-bit scale 0..255, at the depth of Pixel:
// 16-bit levels are scaled to 0..32768 rounding to nearest, float to 0..1.
template <class Pixel>
Pixel FromLevels(uint32_t alpha, uint32_t red, uint32_t green, uint32_t blue);

template <>
inline Pixel8 FromLevels<Pixel8>(uint32_t a, uint32_t r, uint32_t g,
                                 uint32_t b) {
    return Pixel8{static_cast<uint8_t>(a), static_cast<uint8_t>(r),
                  static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

template <>
inline Pixel16 FromLevels<Pixel16>(uint32_t a, uint32_t r, uint32_t g,
                                   uint32_t b) {
    // level × 32768 is at most 255 × 32768, inside 32 bits.
    auto scale = [](uint32_t level) {
        return static_cast<uint16_t>((level * 32768u + 127u) / 255u);
    };
    return Pixel16{scale(a), scale(r), scale(g), scale(b)};
}

template <>
inline PixelFloat FromLevels<PixelFloat>(uint32_t a, uint32_t r, uint32_t g,
                                         uint32_t b) {
    auto scale = [](uint32_t level) {
        return static_cast<float>(level) / 255.0f;
    };
    return PixelFloat{scale(a), scale(r), scale(g), scale(b)};
}

// An image the benchmark owns, seen by the code under test as a PixelWorld
// whose origin is 0, 0. Rows are padded to a multiple of 16 bytes beyond
// width × pixel size, as a host's are, so row_bytes is honoured. Moving
// keeps the pixel buffer, so the world stays valid.
template <class Pixel>
class BenchWorld {
public:
    BenchWorld(int32_t width, int32_t height)
        : row_bytes_((static_cast<std::size_t>(width) * sizeof(Pixel) + 31u) /
                     16u * 16u),
          storage_(row_bytes_ * static_cast<std::size_t>(height)) {
        world_.data = storage_.data();
        world_.row_bytes = static_cast<int32_t>(row_bytes_);
        world_.width = width;
        world_.height = height;
    }
    BenchWorld(BenchWorld&&) noexcept = default;
    BenchWorld(const BenchWorld&) = delete;
    BenchWorld& operator=(const BenchWorld&) = delete;

    PixelWorld* world() { return &world_; }
    const PixelWorld* world() const { return &world_; }
    int32_t width() const { return world_.width; }
    int32_t height() const { return world_.height; }

    Pixel* row(int32_t y) {
        return reinterpret_cast<Pixel*>(
            storage_.data() + static_cast<std::size_t>(y) * row_bytes_);
    }

    // Sets every pixel to fn(x, y).
    template <class Fn>
    void Fill(Fn fn) {
        for (int32_t y = 0; y < height(); ++y) {
            Pixel* p = row(y);
            for (int32_t x = 0; x < width(); ++x) p[x] = fn(x, y);
        }
    }

private:
    std::size_t row_bytes_;
    std::vector<unsigned char> storage_;
    PixelWorld world_{};
};

// Picture content, pixel (x, y) of a width × height image.
//
// Noise: opaque, neighbouring pixels differ, so that the samplers' shortcut
// for four identical neighbours does not apply.
template <class Pixel>
Pixel NoisePixel(int32_t x, int32_t y) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^
                 static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return FromLevels<Pixel>(255, h & 0xFFu, (h >> 8) & 0xFFu,
                             (h >> 16) & 0xFFu);
}

// Gradient, for displacement maps: opaque, red rises across the width,
// green down the height and blue along the diagonal, so that every level
// from black to white occurs on both axes.
template <class Pixel>
Pixel GradientPixel(int32_t x, int32_t y, int32_t width, int32_t height) {
    const int64_t last_x = width > 1 ? width - 1 : 1;
    const int64_t last_y = height > 1 ? height - 1 : 1;
    const auto red = static_cast<uint32_t>(x * int64_t{255} / last_x);
    const auto green = static_cast<uint32_t>(y * int64_t{255} / last_y);
    return FromLevels<Pixel>(255, red, green, (red + green) / 2);
}

// Flat: one opaque colour, every bilinear neighbourhood is four identical
// pixels.
template <class Pixel>
Pixel FlatPixel() {
    return FromLevels<Pixel>(255, 200, 120, 40);
}

template <class Pixel>
BenchWorld<Pixel> NoiseWorld(int32_t width, int32_t height) {
    BenchWorld<Pixel> w(width, height);
    w.Fill(NoisePixel<Pixel>);
    return w;
}

template <class Pixel>
BenchWorld<Pixel> GradientWorld(int32_t width, int32_t height) {
    BenchWorld<Pixel> w(width, height);
    w.Fill([=](int32_t x, int32_t y) {
        return GradientPixel<Pixel>(x, y, width, height);
    });
    return w;
}

template <class Pixel>
BenchWorld<Pixel> FlatWorld(int32_t width, int32_t height) {
    BenchWorld<Pixel> w(width, height);
    w.Fill([](int32_t, int32_t) { return FlatPixel<Pixel>(); });
    return w;
}

// Where the frame's samples fall relative to the pixels.
enum class SamplePlace {
    kWhole,     // integer positions: the copy shortcut
    kFraction,  // a quarter and three quarters between pixels: the blend
};

// Times frames of one sampler call per pixel of out: output pixel (x, y)
// gets the sample at column x, row y of spec's world (both no larger than
// out), moved by the place's fraction. Reports items (pixels) per second.
// Columns and rows are below 32768, so shifting them to Fixed cannot
// overflow.
template <class Pixel>
void RunSamplerFrames(benchmark::State& state, SampleFunction sample,
                      const SampleSpec& spec, SamplePlace place,
                      BenchWorld<Pixel>& out) {
    const Fixed fx = place == SamplePlace::kWhole ? 0 : 0x4000;
    const Fixed fy = place == SamplePlace::kWhole ? 0 : 0xC000;
    const int32_t width = spec.src_world->width;
    const int32_t height = spec.src_world->height;
    ErrorCode failed = Err_None;
    for (auto _ : state) {
        for (int32_t y = 0; y < height; ++y) {
            Pixel* row = out.row(y);
            const Fixed py = static_cast<Fixed>(y) * 0x10000 + fy;
            for (int32_t x = 0; x < width; ++x) {
                const Fixed px = static_cast<Fixed>(x) * 0x10000 + fx;
                failed |= sample(nullptr, px, py, &spec, row + x);
            }
        }
        benchmark::ClobberMemory();
    }
    if (failed != Err_None) {
        state.SkipWithError("the sampler returned an error");
    }
    state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
}

}  // namespace dmap_bench
