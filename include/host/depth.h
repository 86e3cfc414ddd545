// SPDX-License-Identifier: Apache-2.0
// The pixel depths, one vocabulary for the plug-in, the host library, image
// files and the command line: the depth's enum, its name and size, the
// pixel type and full intensity of each, and how a world's rows are found.
//
// A world of depth D holds PixelOf<D> pixels, channels alpha, red, green,
// blue; full intensity is PixelTraits<P>::kFull (255, 32768 and 1.0).
// Rows are row_bytes apart, which may exceed width × pixel size (padding)
// or be negative (a bottom-up world), so a pixel is never found as
// data + (y × width + x) × size.
#pragma once

#include "host/effect_api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace dmap {

// Bits per channel. The values are the bit counts, as options and file
// headers spell them.
enum class Depth : int32_t { k8 = 8, k16 = 16, kFloat = 32 };

// Every depth, narrowest first.
inline constexpr Depth kDepths[] = {Depth::k8, Depth::k16, Depth::kFloat};

constexpr int32_t DepthBits(Depth depth) { return static_cast<int32_t>(depth); }

// 8, 16 or 32; anything else has no depth.
constexpr std::optional<Depth> DepthFromBits(int32_t bits) {
    switch (bits) {
        case 8: return Depth::k8;
        case 16: return Depth::k16;
        case 32: return Depth::kFloat;
        default: return std::nullopt;
    }
}

// "8-bit", "16-bit" or "float", as messages and listings name a depth.
constexpr const char* DepthName(Depth depth) {
    switch (depth) {
        case Depth::k8: return "8-bit";
        case Depth::k16: return "16-bit";
        case Depth::kFloat: return "float";
    }
    return "unknown";
}

// Bytes per pixel: 4, 8 or 16.
constexpr int32_t PixelSize(Depth depth) {
    switch (depth) {
        case Depth::k8: return static_cast<int32_t>(sizeof(Pixel8));
        case Depth::k16: return static_cast<int32_t>(sizeof(Pixel16));
        case Depth::kFloat: return static_cast<int32_t>(sizeof(PixelFloat));
    }
    return 0;
}

// Per pixel type: its channel type, its depth and full intensity. The
// primary template is left undefined so that any other type fails to
// compile.
template <class P>
struct PixelTraits;

template <>
struct PixelTraits<Pixel8> {
    using Channel = uint8_t;
    static constexpr Depth kDepth = Depth::k8;
    static constexpr Channel kFull = PIXEL8_WHITE;
};

template <>
struct PixelTraits<Pixel16> {
    using Channel = uint16_t;
    static constexpr Depth kDepth = Depth::k16;
    // Half of the channel's range: a Pixel16 can hold levels above full.
    static constexpr Channel kFull = PIXEL16_WHITE;
};

template <>
struct PixelTraits<PixelFloat> {
    using Channel = float;
    static constexpr Depth kDepth = Depth::kFloat;
    static constexpr Channel kFull = 1.0f;
};

// The pixel type of a depth.
template <Depth D>
struct PixelOfDepth;
template <>
struct PixelOfDepth<Depth::k8> {
    using type = Pixel8;
};
template <>
struct PixelOfDepth<Depth::k16> {
    using type = Pixel16;
};
template <>
struct PixelOfDepth<Depth::kFloat> {
    using type = PixelFloat;
};
template <Depth D>
using PixelOf = typename PixelOfDepth<D>::type;

// The one place a depth known at run time picks a template: calls
// f(std::type_identity<P>{}) with the depth's pixel type P and returns what
// it returns, as in
//   VisitDepth(depth, [&]<class P>(std::type_identity<P>) { Fill<P>(w); });
template <class F>
constexpr decltype(auto) VisitDepth(Depth depth, F&& f) {
    switch (depth) {
        case Depth::k16: return f(std::type_identity<Pixel16>{});
        case Depth::kFloat: return f(std::type_identity<PixelFloat>{});
        case Depth::k8: break;
    }
    return f(std::type_identity<Pixel8>{});
}

// The first byte of row y. The offset is formed in ptrdiff_t, so no world
// the host can address overflows it.
inline unsigned char* RowAddress(const PixelWorld& world, int32_t y) {
    return static_cast<unsigned char*>(world.data) +
           static_cast<std::ptrdiff_t>(y) * world.row_bytes;
}

// The first byte of pixel x of row y, x and y counted from the world's
// first pixel.
template <class P>
inline unsigned char* PixelBytesAt(const PixelWorld& world, int32_t x,
                                   int32_t y) {
    return RowAddress(world, y) + static_cast<std::ptrdiff_t>(x) *
                                      static_cast<std::ptrdiff_t>(sizeof(P));
}

// Pixel x of row y, for worlds whose row_bytes keeps pixels aligned (every
// world the host makes); code that reads worlds of any row_bytes copies
// from PixelBytesAt instead.
template <class P>
inline P* PixelAddress(const PixelWorld& world, int32_t x, int32_t y) {
    return reinterpret_cast<P*>(PixelBytesAt<P>(world, x, y));
}

}  // namespace dmap
