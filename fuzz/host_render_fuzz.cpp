// SPDX-License-Identifier: Apache-2.0
// The whole pre-render and render through the project's host and the
// built module: an input and a map of any size up to 48 pixels, at any
// origin and depth, any downsampling and pixel aspect, every parameter at
// a value within its declared range. The region asked for is at most 96
// pixels square anywhere near the input, so that a maximum of thousands of
// pixels does not ask for gigabytes. A render either succeeds, within the
// region, or fails with the host's Error.
#include "minihost/host.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#ifndef DMAP_MODULE_PATH
#error "DMAP_MODULE_PATH names the built module"
#endif

namespace {

using minihost::Depth;
using minihost::Image;

Image Fuzzed(FuzzedDataProvider& in, Depth depth) {
    const int32_t width = in.ConsumeIntegralInRange(1, 48);
    const int32_t height = in.ConsumeIntegralInRange(1, 48);
    Image image(depth, width, height);
    image.set_origin(in.ConsumeIntegralInRange(-40000, 40000),
                     in.ConsumeIntegralInRange(-40000, 40000));
    const size_t row =
        static_cast<size_t>(width) * static_cast<size_t>(PixelSize(depth));
    for (int32_t y = 0; y < height; ++y) {
        auto* bytes = static_cast<unsigned char*>(image.row(y));
        for (size_t i = 0; i < row; ++i) {
            bytes[i] = in.ConsumeIntegral<uint8_t>();
        }
    }
    return image;
}

Ratio FuzzedRatio(FuzzedDataProvider& in, bool at_most_one) {
    const auto den = in.ConsumeIntegralInRange<uint32_t>(1, 64);
    const auto num = in.ConsumeIntegralInRange<int32_t>(
        1, at_most_one ? static_cast<int32_t>(den) : 64);
    return Ratio{num, den};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<const minihost::Module> module =
        minihost::Module::Load(DMAP_MODULE_PATH);
    static minihost::EffectInstance* instance = [] {
        minihost::HostOptions options;
        options.threads = 2;
        return new minihost::EffectInstance(module, 0, options);
    }();
    FuzzedDataProvider in(data, size);
    int32_t map_index = 0;
    for (const minihost::ParamInfo& p : instance->params()) {
        switch (p.kind) {
            case minihost::ParamKind::Slider:
                instance->SetValue(
                    p.index, in.ConsumeIntegralInRange(p.hard_min, p.hard_max));
                break;
            case minihost::ParamKind::Popup: {
                const int32_t choices = std::max<int32_t>(1, p.choice_count);
                instance->SetValue(
                    p.index, in.ConsumeIntegralInRange<int32_t>(1, choices));
            } break;
            case minihost::ParamKind::CheckBox:
                instance->SetValue(p.index, in.ConsumeBool() ? 1 : 0);
                break;
            case minihost::ParamKind::Layer:
                if (map_index == 0 && p.index > 0) map_index = p.index;
                break;
            default: break;
        }
    }
    const Depth depth = dmap::kDepths[in.ConsumeIntegralInRange(0, 2)];
    const Image input = Fuzzed(in, depth);
    const Depth map_depth = dmap::kDepths[in.ConsumeIntegralInRange(0, 2)];
    const Image map = Fuzzed(in, map_depth);
    minihost::RenderRequest request;
    request.frame = in.ConsumeIntegral<int32_t>();
    request.scale_x = FuzzedRatio(in, true);
    request.scale_y = FuzzedRatio(in, true);
    request.pixel_aspect = FuzzedRatio(in, false);
    const Rect bounds = input.bounds();
    Rect region;
    region.left = bounds.left + in.ConsumeIntegralInRange(-64, 64);
    region.top = bounds.top + in.ConsumeIntegralInRange(-64, 64);
    region.right = region.left + in.ConsumeIntegralInRange(0, 96);
    region.bottom = region.top + in.ConsumeIntegralInRange(0, 96);
    request.region = region;
    minihost::FrameInputs inputs{&input, {}};
    if (map_index > 0 && in.ConsumeBool()) inputs.layers[map_index] = &map;
    try {
        const Image out = instance->Render(inputs, request);
        if (out.width() > 96 || out.height() > 96) std::abort();
    } catch (const minihost::Error&) {
    }
    return 0;
}
