// SPDX-License-Identifier: Apache-2.0
// Region negotiation of one frame: the widened input checkout, the output
// rectangles, the map checkout that the placement needs, and the map
// rectangle handed to the render.
#include "render/smart_pre_render.h"

#include "params/param_ids.h"
#include "render/fixed_math.h"
#include "render/render_params.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace dmap {
namespace {

// a + b limited to the int32 range. Rectangle edges from the host lie far
// inside it; a pad or offset that would carry an edge past it stops there
// instead of wrapping to the opposite side.
int32_t SaturatingAdd(int32_t a, int32_t b) {
    const int64_t sum = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>(
        std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
}

// The whole-pixel part of a maximum's magnitude. |INT32_MIN| >> 16 is 32768,
// one more than an int16_t holds; only a saturated maximum reaches it, and
// it is held as 32767.
int16_t PadOf(Fixed max) {
    const int64_t magnitude = std::abs(static_cast<int64_t>(max)) >> 16;
    return static_cast<int16_t>(std::min<int64_t>(magnitude, INT16_MAX));
}

Rect Widen(const Rect& r, int32_t h_pad, int32_t v_pad) {
    return {SaturatingAdd(r.left, -h_pad), SaturatingAdd(r.top, -v_pad),
            SaturatingAdd(r.right, h_pad), SaturatingAdd(r.bottom, v_pad)};
}

Rect Move(const Rect& r, int32_t dx, int32_t dy) {
    return {SaturatingAdd(r.left, dx), SaturatingAdd(r.top, dy),
            SaturatingAdd(r.right, dx), SaturatingAdd(r.bottom, dy)};
}

ErrorCode RequestLayer(CommandIn* in, const PreRenderArgs* extra,
                       int32_t param_index, int32_t checkout_id,
                       const RegionRequest& request, LayerGrant* grant) {
    return extra->callbacks->request_layer(
        in->effect_handle, param_index, checkout_id, &request, in->frame_time,
        in->frame_step, in->time_units, grant);
}

// (size * num) / den: a length of the full-resolution layer in pixels of the
// render, multiplied first and divided second, not truncated.
double ScaledLength(int32_t size, const Ratio& scale) {
    return Quotient(static_cast<double>(size) * static_cast<double>(scale.num),
                    static_cast<double>(scale.den));
}

// Checks out the part of the map that the placement puts under the output
// rectangle out_rect and reports the map's size in pixels of the render.
// map_w and map_h are written once the size is known, even when the final
// checkout fails.
ErrorCode RequestMap(CommandIn* in, const PreRenderArgs* extra,
                     int16_t behavior, const LayerGrant& input_grant,
                     const Rect& out_rect, RegionRequest& map_request,
                     int32_t* map_w, int32_t* map_h) {
    LayerGrant map_grant{};
    if (behavior == TileMap) {
        // Tiles cover whatever input the host delivers, so the map is
        // wanted over the input's area rather than the output's.
        map_request.rect = input_grant.out_rect;
        const ErrorCode err = RequestLayer(
            in, extra, DISP_MAP_LAYER, CheckoutId_Map, map_request, &map_grant);
        if (err != Err_None) return err;
        *map_w = TruncateToInt32(
            ScaledLength(map_grant.full_width, in->render_scale_x));
        *map_h = TruncateToInt32(
            ScaledLength(map_grant.full_height, in->render_scale_y));
        return Err_None;
    }

    // An empty request only to learn the map layer's size.
    map_request.rect = {0, 0, 0, 0};
    const ErrorCode size_err = RequestLayer(
        in, extra, DISP_MAP_LAYER, CheckoutId_MapSize, map_request, &map_grant);
    const int32_t w =
        TruncateToInt32(ScaledLength(map_grant.full_width, in->render_scale_x));
    const int32_t h = TruncateToInt32(
        ScaledLength(map_grant.full_height, in->render_scale_y));
    const double layer_w = ScaledLength(in->width, in->render_scale_x);
    const double layer_h = ScaledLength(in->height, in->render_scale_y);
    // The map's centre as its integer half, the layer's as its exact half.
    const int32_t half_map_w = w / 2;
    const int32_t half_map_h = h / 2;
    const double half_layer_w = layer_w * 0.5;
    const double half_layer_h = layer_h * 0.5;
    if (size_err != Err_None) return size_err;
    *map_w = w;
    *map_h = h;

    const Rect& r = out_rect;
    if (behavior == CenterMap) {
        const int32_t dx = TruncateToInt32(half_map_w - half_layer_w);
        const int32_t dy = TruncateToInt32(half_map_h - half_layer_h);
        map_request.rect = Move(r, dx, dy);
    } else {
        // A layer of no size (never produced by a host) gives a scale of 0
        // and an empty request; the render copies the input in that case.
        const double sx = Quotient(w, layer_w);
        const double sy = Quotient(h, layer_h);
        map_request.rect = {
            TruncateToInt32(
                std::floor((r.left - half_layer_w) * sx + half_map_w)),
            TruncateToInt32(
                std::floor((r.top - half_layer_h) * sy + half_map_h)),
            TruncateToInt32(
                std::ceil((r.right - half_layer_w) * sx + half_map_w)),
            TruncateToInt32(
                std::ceil((r.bottom - half_layer_h) * sy + half_map_h))};
    }
    // The grant of this checkout is not needed: the size came from the first.
    return RequestLayer(in, extra, DISP_MAP_LAYER, CheckoutId_Map, map_request,
                        &map_grant);
}

// Everything after a successful input checkout but the maximum output
// rectangle: the output rectangle, the map checkout and the map rectangle.
ErrorCode NegotiateOutputAndMap(CommandIn* in, PreRenderArgs* extra,
                                const LayerGrant& input_grant, int16_t h_pad,
                                int16_t v_pad) {
    // No input columns: nothing to displace and nothing more to check out.
    if (input_grant.out_rect.left == input_grant.out_rect.right)
        return Err_None;

    const RegionRequest& host_request = extra->input->output_request;
    PreRenderReply& reply = *extra->output;
    reply.out_rect = input_grant.out_rect;

    int32_t expand = 0;
    ErrorCode err = ReadParamValue(in, DISP_EXPAND_OUTPUT, &expand);
    if (expand != 0) reply.out_rect = Widen(reply.out_rect, h_pad, v_pad);
    // Clipped to what the host asked for whether or not the read failed.
    reply.out_rect.left = std::max(reply.out_rect.left, host_request.rect.left);
    reply.out_rect.top = std::max(reply.out_rect.top, host_request.rect.top);
    reply.out_rect.right =
        std::min(reply.out_rect.right, host_request.rect.right);
    reply.out_rect.bottom =
        std::min(reply.out_rect.bottom, host_request.rect.bottom);
    if (err != Err_None) return err;

    RegionRequest map_request = host_request;
    int32_t horiz = 0;
    err = ReadParamValue(in, DISP_HORIZ_CHANNEL, &horiz);
    if (err != Err_None) return err;
    map_request.channels_needed = MapChannelToMask(PopupChoice(horiz));
    int32_t vert = 0;
    err = ReadParamValue(in, DISP_VERT_CHANNEL, &vert);
    if (err != Err_None) return err;
    map_request.channels_needed |= MapChannelToMask(PopupChoice(vert));
    // Neither axis reads the map: the render copies the input.
    if (map_request.channels_needed == 0) return Err_None;

    int32_t behavior = 0;
    err = ReadParamValue(in, DISP_MAP_BEHAVIOR, &behavior);
    if (err != Err_None) return err;
    int32_t map_w = 0;
    int32_t map_h = 0;
    err = RequestMap(in, extra, PopupChoice(behavior), input_grant,
                     reply.out_rect, map_request, &map_w, &map_h);
    if (err != Err_None) return err;

    // Without a map rectangle the render copies the input, so running out
    // of memory here costs the frame its displacement, nothing else.
    Rect* map_rect = new (std::nothrow) Rect{0, 0, map_w, map_h};
    if (map_rect == nullptr) return Err_OutOfMemory;
    reply.handoff_data = map_rect;
    reply.handoff_free = DeleteMapRect;
    return Err_None;
}

}  // namespace

ErrorCode SmartPreRender(CommandIn* in, CommandOut*, PreRenderArgs* extra) {
    Fixed h_max = 0;
    Fixed v_max = 0;
    ErrorCode err = GetMaxDisplacements(in, &h_max, &v_max);
    if (err != Err_None) return err;
    const int16_t h_pad = PadOf(h_max);
    const int16_t v_pad = PadOf(v_max);

    // An output pixel may read an input pixel up to the pads away.
    RegionRequest input_request = extra->input->output_request;
    input_request.channels_needed |= ChannelMask_Alpha;
    input_request.preserve_flag = 0;
    if (v_max != 0) input_request.field_select = 0;
    input_request.rect = Widen(input_request.rect, h_pad, v_pad);
    LayerGrant input_grant{};
    err = RequestLayer(in, extra, DISP_INPUT, CheckoutId_Input, input_request,
                       &input_grant);
    if (err != Err_None) return err;

    err = NegotiateOutputAndMap(in, extra, input_grant, h_pad, v_pad);
    extra->output->max_out_rect = Widen(input_grant.max_out_rect, h_pad, v_pad);
    return err;
}

void DeleteMapRect(void* map_rect) { delete static_cast<Rect*>(map_rect); }

}  // namespace dmap
