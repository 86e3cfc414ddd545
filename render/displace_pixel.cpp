// SPDX-License-Identifier: Apache-2.0
// The displacement pixel functions: for one output pixel, sample the map
// under it, turn the sample into two deflections and sample the input at the
// output position moved by them.
//
// Positions are Fixed. Output pixel (x, y) is at (x << 16, y << 16); 32-bit
// sums and shifts wrap modulo 2^32. Products are formed in double and
// truncated toward zero, saturating beyond the 32-bit range (NaN gives 0);
// they are computed in integers wherever that gives the same bits.
#include "render/displace_pixel.h"

#include "render/depth_traits.h"
#include "render/displace_context.h"
#include "render/fixed_math.h"
#include "render/map_values.h"

namespace dmap {
namespace {

// The position's floored remainder by the tile size, its fraction kept. The
// smart render guarantees a positive tile size while tiling; a size not
// above 0 leaves the position as it is rather than dividing by it. A
// position already inside the first tile is its own remainder, so only the
// others divide; a negative one, taken as unsigned, is at least 2^31 and so
// never below the size.
Fixed TilePosition(Fixed position, Fixed tile_size) {
    if (tile_size <= 0) return position;
    return static_cast<uint32_t>(position) < static_cast<uint32_t>(tile_size)
               ? position
               : FlooredRemainder(position, tile_size);
}

// The position scaled into the map. A scale of one (every placement but a
// stretch to another size) leaves it as it is: v x 2^16 and the scaling
// back by 2^-16 are exact in double, so the scaled product is v itself.
Fixed MapPosition(Fixed v, Fixed scale) {
    return scale == FIXED_ONE ? v : ScaledProductExact(v, scale);
}

// How the pixel function reads the two axes' values from the map sample.
// General: ExtractMapValues, which chooses per pixel among every channel
// choice. Direct: both axes read a channel of the flattened sample (red,
// green, blue or alpha), taken by its place in the pixel; the smart render
// picks this form once for a render whose choices allow it.
struct GeneralAxes {
    template <class D>
    static MapValues<D> Values(const DisplaceContext& ctx,
                               typename D::Pixel& sample) {
        return ExtractMapValues<D>(ctx, sample);
    }
};

struct DirectAxes {
    template <class D>
    static MapValues<D> Values(const DisplaceContext& ctx,
                               typename D::Pixel& sample) {
        D::Flatten(sample);
        // Channel by channel, each stored as it was written: a copy of the
        // whole pixel would read back in one piece what the flattening
        // wrote in parts, which stalls the load.
        const typename D::Channel channels[4] = {sample.alpha, sample.red,
                                                 sample.green, sample.blue};
        return {D::FromLevel(channels[DirectChannelIndex(ctx.horiz_channel)]),
                D::FromLevel(channels[DirectChannelIndex(ctx.vert_channel)])};
    }
};

template <class D, class Axes = GeneralAxes>
ErrorCode DisplacePixel(void* refcon, int32_t x, int32_t y, void* out_pixel) {
    const DisplaceContext& ctx = *static_cast<const DisplaceContext*>(refcon);

    const Fixed out_x = WrapShiftLeft(x, 16);
    const Fixed out_y = WrapShiftLeft(y, 16);

    Fixed map_x =
        MapPosition(WrapSub(out_x, ctx.map_offset_x), ctx.map_scale_x);
    Fixed map_y =
        MapPosition(WrapSub(out_y, ctx.map_offset_y), ctx.map_scale_y);
    if (ctx.tile_map != 0) {
        map_x = TilePosition(map_x, ctx.tile_width);
        map_y = TilePosition(map_y, ctx.tile_height);
    }

    typename D::Pixel sample{};
    const ErrorCode err = ctx.map_sample_fn(ctx.sampler_ref, map_x, map_y,
                                            &ctx.map_samp, &sample);
    if (err != Err_None) return err;

    const MapValues<D> values = Axes::template Values<D>(ctx, sample);
    const Fixed distance_x =
        ScaledProductExact(ctx.max_horiz, D::Deflection(values.horiz));
    const Fixed distance_y =
        ScaledProductExact(ctx.max_vert, D::Deflection(values.vert));

    const Fixed src_x = WrapAdd(WrapAdd(ctx.src_offset_x, out_x), distance_x);
    const Fixed src_y = WrapAdd(WrapAdd(ctx.src_offset_y, out_y), distance_y);
    return ctx.src_sample_fn(ctx.sampler_ref, src_x, src_y, &ctx.src_samp,
                             out_pixel);
}

// The channel choice is the same for every pixel of a render, so the test
// that picks the form is predicted after the first pixel.
template <class D>
ErrorCode DisplacePixelEitherForm(void* refcon, int32_t x, int32_t y,
                                  void* out_pixel) {
    const DisplaceContext& ctx = *static_cast<const DisplaceContext*>(refcon);
    if (IsDirectChannel(ctx.horiz_channel) &&
        IsDirectChannel(ctx.vert_channel)) {
        return DisplacePixel<D, DirectAxes>(refcon, x, y, out_pixel);
    }
    return DisplacePixel<D, GeneralAxes>(refcon, x, y, out_pixel);
}

}  // namespace

ErrorCode DisplacePixel8(void* refcon, int32_t x, int32_t y, void*,
                         void* out_pixel) {
    return DisplacePixelEitherForm<Depth8>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixel16(void* refcon, int32_t x, int32_t y, void*,
                          void* out_pixel) {
    return DisplacePixelEitherForm<Depth16>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelFloat(void* refcon, int32_t x, int32_t y, void*,
                             void* out_pixel) {
    return DisplacePixelEitherForm<DepthFloat>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelGeneral8(void* refcon, int32_t x, int32_t y, void*,
                                void* out_pixel) {
    return DisplacePixel<Depth8>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelGeneral16(void* refcon, int32_t x, int32_t y, void*,
                                 void* out_pixel) {
    return DisplacePixel<Depth16>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelGeneralFloat(void* refcon, int32_t x, int32_t y, void*,
                                    void* out_pixel) {
    return DisplacePixel<DepthFloat>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelDirect8(void* refcon, int32_t x, int32_t y, void*,
                               void* out_pixel) {
    return DisplacePixel<Depth8, DirectAxes>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelDirect16(void* refcon, int32_t x, int32_t y, void*,
                                void* out_pixel) {
    return DisplacePixel<Depth16, DirectAxes>(refcon, x, y, out_pixel);
}

ErrorCode DisplacePixelDirectFloat(void* refcon, int32_t x, int32_t y, void*,
                                   void* out_pixel) {
    return DisplacePixel<DepthFloat, DirectAxes>(refcon, x, y, out_pixel);
}

}  // namespace dmap
