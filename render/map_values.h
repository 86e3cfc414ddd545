// SPDX-License-Identifier: Apache-2.0
// Map value extraction: one map sample, flattened toward grey by its
// transparency, gives the horizontal and the vertical value, each chosen by
// the context's channel for that axis.
#pragma once

#include "params/param_ids.h"
#include "render/depth_traits.h"
#include "render/displace_context.h"

#include <cstdint>

namespace dmap {

template <class D>
struct MapValues {
    typename D::Value horiz;
    typename D::Value vert;
};

// Red, green, blue and alpha are read straight from the flattened sample.
constexpr bool IsDirectChannel(int16_t channel) {
    return channel >= MapChannel::Red && channel <= MapChannel::Alpha;
}

// A direct channel's place in the pixel, whose channels lie in the order
// alpha, red, green, blue: red 1, green 2, blue 3, alpha (4) 0.
constexpr int DirectChannelIndex(int16_t channel) { return channel & 3; }

namespace map_values_detail {

// Calls a colour function on the (flattened) sample. Its error code is not
// examined: the slot is read as if it had succeeded.
template <class D>
ColourSlot Measure(ColorFunction fn, const DisplaceContext& ctx,
                   const typename D::Pixel& sample) {
    ColourSlot slot;
    static_cast<void>(fn(ctx.command_in->effect_handle, &sample, slot.bytes));
    return slot;
}

// The value of one axis. half is the axis' own Half value. A choice outside
// 1..11 cannot come from the parameter; it gives the centre, no deflection.
template <class D>
typename D::Value AxisValue(const DisplaceContext& ctx,
                            const typename D::Pixel& sample, int16_t channel,
                            typename D::Value half) {
    switch (channel) {
        case MapChannel::Red: return D::FromLevel(sample.red);
        case MapChannel::Green: return D::FromLevel(sample.green);
        case MapChannel::Blue: return D::FromLevel(sample.blue);
        case MapChannel::Alpha: return D::FromLevel(sample.alpha);
        case MapChannel::Luminance:
            return D::LuminanceValue(Measure<D>(ctx.luminance_fn, ctx, sample));
        case MapChannel::Hue:
            return D::PropertyValue(Measure<D>(ctx.hue_fn, ctx, sample));
        case MapChannel::Lightness:
            return D::PropertyValue(Measure<D>(ctx.lightness_fn, ctx, sample));
        case MapChannel::Saturation:
            return D::PropertyValue(Measure<D>(ctx.saturation_fn, ctx, sample));
        case MapChannel::Full: return D::kFull;
        case MapChannel::Half: return half;
        case MapChannel::Off: return D::kOff;
        default: return D::kCentre;
    }
}

}  // namespace map_values_detail

// Flattens sample in place (its alpha is kept, except that float channels
// are first limited to 0..1), then reads the horizontal value and after it
// the vertical value. Each axis that chooses a colour property calls its
// colour function once, also when both axes choose the same one.
template <class D>
MapValues<D> ExtractMapValues(const DisplaceContext& ctx,
                              typename D::Pixel& sample) {
    D::Flatten(sample);
    MapValues<D> values;
    values.horiz = map_values_detail::AxisValue<D>(
        ctx, sample, ctx.horiz_channel, D::kHalfHoriz);
    values.vert = map_values_detail::AxisValue<D>(ctx, sample, ctx.vert_channel,
                                                  D::kHalfVert);
    return values;
}

}  // namespace dmap
