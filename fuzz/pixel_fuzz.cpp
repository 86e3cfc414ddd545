// SPDX-License-Identifier: Apache-2.0
// The displacement pixel functions of every depth over arbitrary contexts:
// any offsets, scales, tiles (a tile is never empty while tiling), axis
// channels, maxima, map and input worlds of 1 to 16 pixels with any pixel
// bytes, the host's samplers and colour functions, the host's or the
// wrap-around sampler for the input. Each call must return and write its
// whole output pixel; the direct functions must give the same bits as the
// general ones.
#include "host/depth.h"
#include "minihost/services.h"
#include "render/displace_context.h"
#include "render/displace_pixel.h"
#include "render/map_values.h"
#include "render/wrap_sample.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using dmap::Depth;

// Pixels together with the descriptor that points into them. A copy's descriptor would still point
// into the first object's bytes, so Fill works on a World in place.
struct World {
    std::vector<unsigned char> bytes;
    PixelWorld world{};
};

// Rows are packed without padding and the buffer is exactly as large as the picture, at most 16 ×
// 16 pixels, so a sanitizer can notice a read past the end. When the fuzzed data runs out, the
// provider returns the low end of each range: a 1 by 1 world of zero bytes.
void Fill(FuzzedDataProvider& in, Depth depth, World& w) {
    const int32_t width = in.ConsumeIntegralInRange(1, 16);
    const int32_t height = in.ConsumeIntegralInRange(1, 16);
    const int32_t row_bytes = width * PixelSize(depth);
    w.bytes.resize(static_cast<size_t>(row_bytes) *
                   static_cast<size_t>(height));
    for (unsigned char& b : w.bytes) b = in.ConsumeIntegral<uint8_t>();
    // Set after the resize, which may move the buffer.
    w.world =
        PixelWorld{w.bytes.data(), row_bytes, width, height, 0, 0, nullptr};
}

// Compares one pixel. Integer depths must match byte for byte; at float depth two NaNs count as
// equal whatever their bits, while everything else must match in its bits, so 0.0 and -0.0 differ.
bool SameValues(const unsigned char* a, const unsigned char* b, Depth depth) {
    if (depth != Depth::kFloat) {
        return std::memcmp(a, b, static_cast<size_t>(PixelSize(depth))) == 0;
    }
    for (int c = 0; c < 4; ++c) {
        float fa, fb;
        std::memcpy(&fa, a + 4 * c, 4);
        std::memcpy(&fb, b + 4 * c, 4);
        if (!(std::isnan(fa) && std::isnan(fb)) &&
            std::memcmp(&fa, &fb, 4) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Depth depth = dmap::kDepths[in.ConsumeIntegralInRange(0, 2)];
    dmap::DisplaceContext c{};
    c.map_offset_x = in.ConsumeIntegral<int32_t>();
    c.map_offset_y = in.ConsumeIntegral<int32_t>();
    c.map_scale_x = in.ConsumeIntegral<int32_t>();
    c.map_scale_y = in.ConsumeIntegral<int32_t>();
    c.tile_map = in.ConsumeBool() ? 1 : 0;
    // Without tiling both tile sizes stay 0 from the initialisation above.
    if (c.tile_map == 1) {
        c.tile_width = in.ConsumeIntegralInRange<int32_t>(1, INT32_MAX);
        c.tile_height = in.ConsumeIntegralInRange<int32_t>(1, INT32_MAX);
    }
    c.src_offset_x = in.ConsumeIntegral<int32_t>();
    c.src_offset_y = in.ConsumeIntegral<int32_t>();
    c.horiz_channel = in.ConsumeIntegralInRange<int16_t>(1, 11);
    c.vert_channel = in.ConsumeIntegralInRange<int16_t>(1, 11);
    c.max_horiz = in.ConsumeIntegral<int32_t>();
    c.max_vert = in.ConsumeIntegral<int32_t>();
    const bool wrap = in.ConsumeBool();
    // Both worlds have the one depth chosen above, because a single set of functions for that
    // depth reads them. They are locals of this function, so the pointers stored in c stay valid
    // through the loop below.
    World map, src;
    Fill(in, depth, map);
    Fill(in, depth, src);
    c.map_samp.src_world = &map.world;
    c.src_samp.src_world = &src.world;
    CommandIn command{};
    c.command_in = &command;

    using PixelFn = ErrorCode (*)(void*, int32_t, int32_t, void*, void*);
    PixelFn general = nullptr;
    PixelFn direct = nullptr;
    // Samplers, colour functions and pixel functions have to be of the same depth: they see pixels
    // as untyped memory, and a mismatch would read them at the wrong size. Only the input's
    // sampler depends on wrap; the map is sampled by the host's in either case.
    switch (depth) {
        case Depth::k8:
            c.map_sample_fn = minihost::SampleAt8;
            c.src_sample_fn = wrap ? dmap::WrapSample8 : minihost::SampleAt8;
            c.luminance_fn = minihost::Luminance8;
            c.hue_fn = minihost::Hue8;
            c.lightness_fn = minihost::Lightness8;
            c.saturation_fn = minihost::Saturation8;
            general = dmap::DisplacePixelGeneral8;
            direct = dmap::DisplacePixelDirect8;
            break;
        case Depth::k16: {
            const Color16Suite1& f = minihost::Color16Functions();
            c.map_sample_fn = minihost::SampleAt16;
            c.src_sample_fn = wrap ? dmap::WrapSample16 : minihost::SampleAt16;
            c.luminance_fn = f.luminance;
            c.hue_fn = f.hue;
            c.lightness_fn = f.lightness;
            c.saturation_fn = f.saturation;
            general = dmap::DisplacePixelGeneral16;
            direct = dmap::DisplacePixelDirect16;
            break;
        }
        case Depth::kFloat: {
            const ColorFloatSuite1& f = minihost::ColorFloatFunctions();
            c.map_sample_fn = minihost::SampleAtFloat;
            c.src_sample_fn =
                wrap ? dmap::WrapSampleFloat : minihost::SampleAtFloat;
            c.luminance_fn = f.luminance;
            c.hue_fn = f.hue;
            c.lightness_fn = f.lightness;
            c.saturation_fn = f.saturation;
            general = dmap::DisplacePixelGeneralFloat;
            direct = dmap::DisplacePixelDirectFloat;
            break;
        }
    }
    // The direct functions are compared only when both axes use direct channels. With any other
    // choice the general function runs twice, which still checks that it repeats its result and
    // fills its pixel.
    const bool both_direct = dmap::IsDirectChannel(c.horiz_channel) &&
                             dmap::IsDirectChannel(c.vert_channel);
    // Each pass takes the eight bytes of one position, so the loop ends, and an input with fewer
    // left over calls no pixel function.
    while (in.remaining_bytes() >= 8) {
        const int32_t x = in.ConsumeIntegral<int32_t>();
        const int32_t y = in.ConsumeIntegral<int32_t>();
        // Sixteen bytes hold the largest pixel, four floats; smaller depths use the front.
        unsigned char out[16], again[16];
        // The two buffers start with different bytes, so a byte that neither call writes differs
        // between them and fails the comparison. Neither pattern reads as a NaN at float depth,
        // where it would be taken as equal.
        std::memset(out, 0xA5, sizeof out);
        std::memset(again, 0x5A, sizeof again);
        const ErrorCode first = general(&c, x, y, nullptr, out);
        const ErrorCode second =
            (both_direct ? direct : general)(&c, x, y, nullptr, again);
        if (first != second) std::abort();
        // Pixels are compared only after success; when both calls return the same error, the
        // output may hold anything.
        if (first == Err_None && !SameValues(out, again, depth)) std::abort();
    }
    return 0;
}
