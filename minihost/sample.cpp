// SPDX-License-Identifier: Apache-2.0
// The host's samplers: the bilinear ones of the processor level this
// process runs (bilinear.cpp, built once for each level), the nearest pixel
// and the alpha-weighted area.
#include "host/depth.h"
#include "minihost/cpu_level.h"
#include "minihost/services.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace minihost {

using dmap::PixelAddress;

namespace {

// The process's level, looked up on the first call: every call after it
// costs a load and a jump to the level's sampler. Threads that race on the
// first call store the same table, whose contents the loader has already
// put in place.
std::atomic<const detail::Samplers*> active_samplers{nullptr};

[[gnu::noinline]] const detail::Samplers& ChooseSamplers() {
    const detail::Samplers* samplers = &detail::ActiveSamplers();
    active_samplers.store(samplers, std::memory_order_relaxed);
    return *samplers;
}

inline const detail::Samplers& Active() {
    const detail::Samplers* samplers =
        active_samplers.load(std::memory_order_relaxed);
    return samplers != nullptr ? *samplers : ChooseSamplers();
}

// Straight colour from premultiplied sums in double precision.
struct Sums {
    double a = 0, r = 0, g = 0, b = 0;
};

}  // namespace

ErrorCode SampleAt8(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                    void* out_pixel) {
    return Active().at8(ref, x, y, spec, out_pixel);
}

ErrorCode SampleAt16(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                     void* out_pixel) {
    return Active().at16(ref, x, y, spec, out_pixel);
}

ErrorCode SampleAtFloat(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                        void* out_pixel) {
    return Active().at_float(ref, x, y, spec, out_pixel);
}

ErrorCode NearestSampleFloat(EffectRef, Fixed x, Fixed y,
                             const SampleSpec* spec, void* out_pixel) {
    if (spec == nullptr || spec->src_world == nullptr || out_pixel == nullptr) {
        return Err_BadCallbackParam;
    }
    // Half a pixel added in 64 bits: x + 0x8000 could pass INT32_MAX.
    const int64_t col = (static_cast<int64_t>(x) + 0x8000) >> 16;
    const int64_t row = (static_cast<int64_t>(y) + 0x8000) >> 16;
    const PixelWorld& world = *spec->src_world;
    auto* out = static_cast<PixelFloat*>(out_pixel);
    if (col < 0 || row < 0 || col >= world.width || row >= world.height) {
        *out = PixelFloat{};
    } else {
        *out = *PixelAddress<PixelFloat>(world, static_cast<int32_t>(col),
                                         static_cast<int32_t>(row));
    }
    return Err_None;
}

ErrorCode AreaSampleFloat(EffectRef ref, Fixed x, Fixed y,
                          const SampleSpec* spec, void* out_pixel) {
    if (spec == nullptr || spec->src_world == nullptr || out_pixel == nullptr) {
        return Err_BadCallbackParam;
    }
    const int64_t rx = std::abs(static_cast<int64_t>(spec->x_radius));
    const int64_t ry = std::abs(static_cast<int64_t>(spec->y_radius));
    if (rx == 0 && ry == 0) return SampleAtFloat(ref, x, y, spec, out_pixel);

    // Columns whose integer positions lie in [x - rx, x + rx]: a ceiling
    // and a floor of 16.16 values, in 64 bits.
    auto first = [](int64_t v) { return -((-v) >> 16); };
    auto last = [](int64_t v) { return v >> 16; };
    const int64_t x0 = first(x - rx), x1 = last(x + rx);
    const int64_t y0 = first(y - ry), y1 = last(y + ry);
    const PixelWorld& world = *spec->src_world;
    const double count =
        static_cast<double>(x1 - x0 + 1) * static_cast<double>(y1 - y0 + 1);
    Sums sums;
    // Outside pixels are transparent: they count in the area only.
    for (int64_t j = std::max<int64_t>(y0, 0);
         j <= std::min<int64_t>(y1, world.height - 1); ++j) {
        for (int64_t i = std::max<int64_t>(x0, 0);
             i <= std::min<int64_t>(x1, world.width - 1); ++i) {
            const PixelFloat& p = *PixelAddress<PixelFloat>(
                world, static_cast<int32_t>(i), static_cast<int32_t>(j));
            sums.a += p.alpha;
            sums.r += static_cast<double>(p.red) * p.alpha;
            sums.g += static_cast<double>(p.green) * p.alpha;
            sums.b += static_cast<double>(p.blue) * p.alpha;
        }
    }
    auto* out = static_cast<PixelFloat*>(out_pixel);
    *out = PixelFloat{};
    if (sums.a != 0.0) {
        out->alpha = static_cast<float>(sums.a / count);
        out->red = static_cast<float>(sums.r / sums.a);
        out->green = static_cast<float>(sums.g / sums.a);
        out->blue = static_cast<float>(sums.b / sums.a);
    }
    return Err_None;
}

}  // namespace minihost
