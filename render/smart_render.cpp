// SPDX-License-Identifier: Apache-2.0
// Rendering of one frame: the map placement, the displacement context, the
// depth's samplers, colour functions and suites, the iteration over the
// output, and the copy path when there is no map.
#include "render/smart_render.h"

#include "host/effect_suites.h"
#include "host/suite_helpers.h"
#include "params/param_ids.h"
#include "params/string_table.h"
#include "render/displace_context.h"
#include "render/displace_pixel.h"
#include "render/fixed_math.h"
#include "render/render_params.h"
#include "render/wrap_sample.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dmap {
namespace {

// The largest map side whose tile size, shifted left by 16, fits a Fixed.
constexpr int64_t kMaxTileSide = 32767;

// Nearest Fixed to v, halves away from zero; beyond the range it saturates
// and NaN gives 0.
int32_t RoundToFixed(double v) { return RoundHalfAwayToInt32(v * 65536.0); }

// (a - b) shifted left by 16 in 32-bit arithmetic: an origin difference as
// Fixed. Differences of in-range origins are exact; others wrap modulo 2^32
// by definition instead of overflowing.
Fixed OriginDifference(int32_t a, int32_t b) {
    return WrapShiftLeft(WrapSub(a, b), 16);
}

// The map placement fields of ctx for behavior, with m the map rectangle of
// the pre-render (map size in pixels of the render). Returns false, leaving
// the rendering to the copy path, for a placement the pixel functions
// cannot use: tiles of no size or too large for a Fixed, a stretch of a map
// or layer of no size (which would divide by zero).
bool PlaceMap(DisplaceContext& ctx, int16_t behavior, const Rect& m,
              const PixelWorld& map, const PixelWorld& out,
              const CommandIn& in) {
    // 64-bit so that no rectangle the host hands back can overflow them.
    const int64_t map_w = static_cast<int64_t>(m.right) - m.left;
    const int64_t map_h = static_cast<int64_t>(m.bottom) - m.top;

    if (behavior == TileMap) {
        if (map_w <= 0 || map_h <= 0 || map_w > kMaxTileSide ||
            map_h > kMaxTileSide)
            return false;
        ctx.map_offset_x = OriginDifference(map.origin_x, out.origin_x);
        ctx.map_offset_y = OriginDifference(map.origin_y, out.origin_y);
        ctx.map_scale_x = FIXED_ONE;
        ctx.map_scale_y = FIXED_ONE;
        ctx.tile_width = WrapShiftLeft(static_cast<int32_t>(map_w), 16);
        ctx.tile_height = WrapShiftLeft(static_cast<int32_t>(map_h), 16);
        ctx.tile_map = 1;
        return true;
    }

    const double layer_w = Quotient(static_cast<double>(in.render_scale_x.num) *
                                        static_cast<double>(in.width),
                                    static_cast<double>(in.render_scale_x.den));
    const double layer_h = Quotient(static_cast<double>(in.render_scale_y.num) *
                                        static_cast<double>(in.height),
                                    static_cast<double>(in.render_scale_y.den));
    // The exact centre: half a pixel in for an odd size.
    const double centre_x =
        static_cast<double>(static_cast<int64_t>(m.left) + m.right) * 0.5;
    const double centre_y =
        static_cast<double>(static_cast<int64_t>(m.top) + m.bottom) * 0.5;

    if (behavior == CenterMap) {
        ctx.map_offset_x = RoundToFixed(
            static_cast<double>(WrapSub(map.origin_x, out.origin_x)) +
            layer_w * 0.5 - centre_x);
        ctx.map_offset_y = RoundToFixed(
            static_cast<double>(WrapSub(map.origin_y, out.origin_y)) +
            layer_h * 0.5 - centre_y);
        ctx.map_scale_x = FIXED_ONE;
        ctx.map_scale_y = FIXED_ONE;
        return true;
    }

    // StretchMapToFit and any other value. The comparisons also reject NaN.
    if (!(layer_w > 0.0) || !(layer_h > 0.0) || map_w <= 0 || map_h <= 0)
        return false;
    const double sx = static_cast<double>(map_w) / layer_w;
    const double sy = static_cast<double>(map_h) / layer_h;
    ctx.map_offset_x = RoundToFixed(layer_w * 0.5 - out.origin_x +
                                    (map.origin_x - centre_x) / sx);
    ctx.map_offset_y = RoundToFixed(layer_h * 0.5 - out.origin_y +
                                    (map.origin_y - centre_y) / sy);
    ctx.map_scale_x = RoundToFixed(sx);
    ctx.map_scale_y = RoundToFixed(sy);
    return true;
}

// The copy path: the whole output cleared to transparent black, then the
// input copied onto it where the two overlap in the layer's coordinates.
// The copy is asked for only once the clear has succeeded, so a failed
// clear leaves nothing drawn over. Without an input image (a layer with
// nothing in it) only the clear is asked for.
ErrorCode CopyInput(CommandIn* in, const PixelWorld* input,
                    PixelWorld* output) {
    const ErrorCode err =
        in->utils->fill_world(in->effect_handle, nullptr, nullptr, output);
    if (err != Err_None || input == nullptr) return err;
    // Origin plus size in 64 bits: the far edges cannot overflow. Each edge
    // of the overlap lies within both images, so moved back into either
    // image's buffer it fits 32 bits again.
    const int64_t left = std::max<int64_t>(input->origin_x, output->origin_x);
    const int64_t top = std::max<int64_t>(input->origin_y, output->origin_y);
    const int64_t right =
        std::min(static_cast<int64_t>(input->origin_x) + input->width,
                 static_cast<int64_t>(output->origin_x) + output->width);
    const int64_t bottom =
        std::min(static_cast<int64_t>(input->origin_y) + input->height,
                 static_cast<int64_t>(output->origin_y) + output->height);
    if (right <= left || bottom <= top) return Err_None;
    const auto moved = [&](const PixelWorld* w) {
        return Rect{static_cast<int32_t>(left - w->origin_x),
                    static_cast<int32_t>(top - w->origin_y),
                    static_cast<int32_t>(right - w->origin_x),
                    static_cast<int32_t>(bottom - w->origin_y)};
    };
    const Rect src_rect = moved(input);
    const Rect dst_rect = moved(output);
    return in->utils->copy_world(in->effect_handle, input, output, &src_rect,
                                 &dst_rect);
}

// What the render does differently at each depth. The host sampler and the
// colour functions come from HostUtils for 8 bits and from suites for the
// others; the colour suite, when there is one, is held while iterating.
struct Render8 {
    static constexpr bool kMaximaPerLevel = true;
    static constexpr const char* kColourSuite = nullptr;
    // Read only where there is a suite; clang would call them unused.
    [[maybe_unused]] static constexpr int32_t kColourVersion = 0;
    [[maybe_unused]] static constexpr int32_t kAcquireMessage = 0;
    [[maybe_unused]] static constexpr int32_t kReleaseMessage = 0;
    static constexpr SampleFunction kWrapSampler = WrapSample8;
    static constexpr PixelFunction kPixelFunction = DisplacePixel8;
    static constexpr auto kIterate = KZUT_Iterate8;

    static SampleFunction HostSampler(const CommandIn& in,
                                      const SamplingFloatSuite1*) {
        return in.utils->sample_at8;
    }
    static void SetColourFunctions(DisplaceContext& ctx, const CommandIn& in,
                                   const void*) {
        ctx.luminance_fn = in.utils->luminance8;
        ctx.hue_fn = in.utils->hue8;
        ctx.lightness_fn = in.utils->lightness8;
        ctx.saturation_fn = in.utils->saturation8;
    }
};

struct Render16 {
    static constexpr bool kMaximaPerLevel = true;
    static constexpr const char* kColourSuite = COLOR16_SUITE_NAME;
    static constexpr int32_t kColourVersion = COLOR16_SUITE_VERSION;
    static constexpr int32_t kAcquireMessage = StrId_Color16AcquireFailed;
    static constexpr int32_t kReleaseMessage = StrId_Color16ReleaseFailed;
    static constexpr SampleFunction kWrapSampler = WrapSample16;
    static constexpr PixelFunction kPixelFunction = DisplacePixel16;
    static constexpr auto kIterate = KZUT_Iterate16;

    static SampleFunction HostSampler(const CommandIn& in,
                                      const SamplingFloatSuite1*) {
        return in.utils->sample_at16;
    }
    static void SetColourFunctions(DisplaceContext& ctx, const CommandIn&,
                                   const void* suite) {
        const auto* colour = static_cast<const Color16Suite1*>(suite);
        ctx.luminance_fn = colour->luminance;
        ctx.hue_fn = colour->hue;
        ctx.lightness_fn = colour->lightness;
        ctx.saturation_fn = colour->saturation;
    }
};

struct RenderFloat {
    static constexpr bool kMaximaPerLevel = false;
    static constexpr const char* kColourSuite = COLOR_FLOAT_SUITE_NAME;
    static constexpr int32_t kColourVersion = COLOR_FLOAT_SUITE_VERSION;
    static constexpr int32_t kAcquireMessage = StrId_ColorFloatAcquireFailed;
    static constexpr int32_t kReleaseMessage = StrId_ColorFloatReleaseFailed;
    static constexpr SampleFunction kWrapSampler = WrapSampleFloat;
    static constexpr PixelFunction kPixelFunction = DisplacePixelFloat;
    static constexpr auto kIterate = KZUT_IterateFloat;

    static SampleFunction HostSampler(const CommandIn&,
                                      const SamplingFloatSuite1* sampling) {
        return sampling->sample_at_float;
    }
    static void SetColourFunctions(DisplaceContext& ctx, const CommandIn&,
                                   const void* suite) {
        const auto* colour = static_cast<const ColorFloatSuite1*>(suite);
        ctx.luminance_fn = colour->luminance;
        ctx.hue_fn = colour->hue;
        ctx.lightness_fn = colour->lightness;
        ctx.saturation_fn = colour->saturation;
    }
};

// Completes ctx for depth D and iterates its pixel function over the whole
// output. The colour suite is released right after the iteration, whatever
// it returned, once it was acquired.
template <class D>
ErrorCode IterateDepth(CommandIn* in, CommandOut* out, DisplaceContext& ctx,
                       bool wrap, const SamplingFloatSuite1* sampling,
                       PixelWorld* output) {
    if constexpr (D::kMaximaPerLevel) {
        // Per 8-bit level of map deviation; signed division truncates
        // toward zero.
        ctx.max_horiz /= 128;
        ctx.max_vert /= 128;
    }
    const void* colour = nullptr;
    if constexpr (D::kColourSuite != nullptr) {
        const ErrorCode err =
            KZUT_AcquireSuite(in, out, D::kColourSuite, D::kColourVersion,
                              GetString(in, D::kAcquireMessage), &colour);
        if (err != Err_None) return err;
    }
    ctx.map_sample_fn = D::HostSampler(*in, sampling);
    ctx.src_sample_fn = wrap ? D::kWrapSampler : ctx.map_sample_fn;
    D::SetColourFunctions(ctx, *in, colour);

    // The output is also the source the host walks: the pixel functions
    // take their pixels from the samplers, not from the source pixel.
    ErrorCode err = D::kIterate(in, 0, output->height, output, nullptr, &ctx,
                                D::kPixelFunction, output);
    if constexpr (D::kColourSuite != nullptr) {
        const ErrorCode release_err =
            KZUT_ReleaseSuite(in, out, D::kColourSuite, D::kColourVersion,
                              GetString(in, D::kReleaseMessage));
        if (err == Err_None) err = release_err;
    }
    return err;
}

// Steps from the map checkout to the end of the iteration, or the copy path.
ErrorCode RenderWithMap(CommandIn* in, CommandOut* out, RenderArgs* extra,
                        DisplaceContext& ctx, int32_t depth,
                        const SamplingFloatSuite1* sampling, PixelWorld* input,
                        PixelWorld* output) {
    const void* handoff = extra->input->handoff_data;
    if (handoff == nullptr || input == nullptr)
        return CopyInput(in, input, output);

    PixelWorld* map = nullptr;
    ErrorCode err = extra->callbacks->fetch_layer_pixels(in->effect_handle,
                                                         CheckoutId_Map, &map);
    if (err != Err_None) return err;
    if (map == nullptr) return CopyInput(in, input, output);
    ctx.map_samp.src_world = map;

    int32_t behavior = 0;
    err = ReadParamValue(in, DISP_MAP_BEHAVIOR, &behavior);
    if (err != Err_None) return err;
    const Rect& map_rect = *static_cast<const Rect*>(handoff);
    if (!PlaceMap(ctx, PopupChoice(behavior), map_rect, *map, *output, *in))
        return CopyInput(in, input, output);

    int32_t wrap = 0;
    err = ReadParamValue(in, DISP_EDGE_WRAP, &wrap);
    if (err != Err_None) return err;
    int32_t horiz = 0;
    err = ReadParamValue(in, DISP_HORIZ_CHANNEL, &horiz);
    if (err != Err_None) return err;
    ctx.horiz_channel = PopupChoice(horiz);
    int32_t vert = 0;
    err = ReadParamValue(in, DISP_VERT_CHANNEL, &vert);
    if (err != Err_None) return err;
    ctx.vert_channel = PopupChoice(vert);
    ctx.src_samp.src_world = input;
    err = GetMaxDisplacements(in, &ctx.max_horiz, &ctx.max_vert);
    if (err != Err_None) return err;
    ctx.command_in = in;

    switch (depth) {
        case 8:
            return IterateDepth<Render8>(in, out, ctx, wrap != 0, sampling,
                                         output);
        case 16:
            return IterateDepth<Render16>(in, out, ctx, wrap != 0, sampling,
                                          output);
        default:
            return IterateDepth<RenderFloat>(in, out, ctx, wrap != 0, sampling,
                                             output);
    }
}

}  // namespace

ErrorCode SmartRender(CommandIn* in, CommandOut* out, RenderArgs* extra) {
    // Zero bytes leave sampler_ref null, every SampleSpec field but
    // src_world 0 and the tile fields 0 unless tiling sets them.
    DisplaceContext ctx;
    std::memset(&ctx, 0, sizeof ctx);

    PixelWorld* input = nullptr;
    ErrorCode err = extra->callbacks->fetch_layer_pixels(
        in->effect_handle, CheckoutId_Input, &input);
    if (err != Err_None) return err;
    PixelWorld* output = nullptr;
    err = extra->callbacks->fetch_output(in->effect_handle, &output);
    if (err != Err_None) return err;
    // A host that reports success without an output image leaves nothing to
    // draw into.
    if (output == nullptr) return Err_BadCallbackParam;
    // Without an input image (a layer with nothing in it) the output is
    // cleared and nothing is displaced.
    if (input != nullptr) {
        ctx.src_offset_x = OriginDifference(output->origin_x, input->origin_x);
        ctx.src_offset_y = OriginDifference(output->origin_y, input->origin_y);
    }

    int32_t depth = 0;
    err = KZUT_GetEffectWorldRGBDepth(in, out, output, &depth);
    if (err != Err_None) return err;

    // Float renders sample through the host's float suite, held for the
    // whole render and released last.
    const SamplingFloatSuite1* sampling = nullptr;
    if (depth == 32) {
        const void* suite = nullptr;
        err = KZUT_AcquireSuite(
            in, out, SAMPLING_FLOAT_SUITE_NAME, SAMPLING_FLOAT_SUITE_VERSION,
            GetString(in, StrId_SamplingFloatAcquireFailed), &suite);
        if (err != Err_None) return err;
        sampling = static_cast<const SamplingFloatSuite1*>(suite);
    }

    err = RenderWithMap(in, out, extra, ctx, depth, sampling, input, output);

    if (sampling != nullptr) {
        const ErrorCode release_err = KZUT_ReleaseSuite(
            in, out, SAMPLING_FLOAT_SUITE_NAME, SAMPLING_FLOAT_SUITE_VERSION,
            GetString(in, StrId_SamplingFloatReleaseFailed));
        if (err == Err_None) err = release_err;
    }
    return err;
}

}  // namespace dmap
