// SPDX-License-Identifier: Apache-2.0
// The maximum displacements at the render's resolution and the map channel
// masks.
#include "render/render_params.h"

#include "params/param_ids.h"
#include "render/fixed_math.h"

namespace dmap {

ErrorCode ReadParamValue(CommandIn* in, int32_t index, ParamRecord& param,
                         int32_t* value) {
    const ErrorCode err =
        in->fetch_param(in->effect_handle, index, in->frame_time,
                        in->frame_step, in->time_units, &param);
    if (err != Err_None) return err;
    *value = param.u.slider.value;
    return in->release_param(in->effect_handle, &param);
}

ErrorCode ReadParamValue(CommandIn* in, int32_t index, int32_t* value) {
    ParamRecord param{};
    return ReadParamValue(in, index, param, value);
}

ErrorCode GetMaxDisplacements(CommandIn* in, Fixed* max_horiz,
                              Fixed* max_vert) {
    // One record serves both sliders. A maximum is written only once its
    // slider has been fetched and released.
    ParamRecord param{};
    Fixed v = 0;
    ErrorCode err = ReadParamValue(in, DISP_MAX_HORIZ, param, &v);
    if (err != Err_None) return err;
    // (scale_x num / den) * v * (aspect den / num): both quotients first,
    // then the products from left to right.
    const double scale_x =
        Quotient(static_cast<double>(in->render_scale_x.num),
                 static_cast<double>(in->render_scale_x.den));
    const double inverse_aspect =
        Quotient(static_cast<double>(in->pixel_aspect.den),
                 static_cast<double>(in->pixel_aspect.num));
    *max_horiz =
        TruncateToInt32(scale_x * static_cast<double>(v) * inverse_aspect);

    Fixed w = 0;
    err = ReadParamValue(in, DISP_MAX_VERT, param, &w);
    if (err != Err_None) return err;
    // (scale_y num * w) / den: multiplied first, divided second.
    *max_vert = TruncateToInt32(Quotient(
        static_cast<double>(in->render_scale_y.num) * static_cast<double>(w),
        static_cast<double>(in->render_scale_y.den)));
    return Err_None;
}

int32_t MapChannelToMask(int16_t channel) {
    switch (channel) {
        case Red: return ChannelMask_Alpha | ChannelMask_Red;
        case Green: return ChannelMask_Alpha | ChannelMask_Green;
        case Blue: return ChannelMask_Alpha | ChannelMask_Blue;
        case Alpha: return ChannelMask_Alpha;
        case Luminance:
        case Hue:
        case Lightness:
        case Saturation:
            return ChannelMask_Red | ChannelMask_Green | ChannelMask_Blue;
        default: return 0;
    }
}

}  // namespace dmap
