// SPDX-License-Identifier: Apache-2.0
// The wrap-around samplers of every depth on any world: 0 to 64 pixels
// across and down, any row padding, any position, any pixel bytes (NaN and
// infinities included). Each sample must write its four channels and read
// nothing outside the world; where all four neighbours lie inside, it must
// agree with the host's bilinear sampler, NaN for NaN.
#include "host/depth.h"
#include "minihost/services.h"
#include "render/wrap_sample.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using dmap::Depth;

bool SameValues(const void* a, const void* b, Depth depth) {
    if (depth != Depth::kFloat) {
        return std::memcmp(a, b, static_cast<size_t>(PixelSize(depth))) == 0;
    }
    float fa[4], fb[4];
    std::memcpy(fa, a, sizeof fa);
    std::memcpy(fb, b, sizeof fb);
    for (int c = 0; c < 4; ++c) {
        const bool both_nan = std::isnan(fa[c]) && std::isnan(fb[c]);
        if (!both_nan && std::memcmp(&fa[c], &fb[c], sizeof fa[c]) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Depth depth = dmap::kDepths[in.ConsumeIntegralInRange(0, 2)];
    const int32_t width = in.ConsumeIntegralInRange(0, 64);
    const int32_t height = in.ConsumeIntegralInRange(0, 64);
    const int32_t pixel = PixelSize(depth);
    const int32_t padding = in.ConsumeIntegralInRange(0, 3) * pixel +
                            in.ConsumeIntegralInRange(0, 7) * 4;
    const int32_t row_bytes = width * pixel + padding;
    // Exactly the world's bytes, so that any read beyond them is reported.
    std::vector<unsigned char> bytes(static_cast<size_t>(row_bytes) *
                                     static_cast<size_t>(height));
    for (unsigned char& b : bytes) b = in.ConsumeIntegral<uint8_t>();
    PixelWorld world{bytes.empty() ? nullptr : bytes.data(),
                     row_bytes,
                     width,
                     height,
                     0,
                     0,
                     nullptr};
    SampleSpec spec{};
    spec.src_world = &world;
    const SampleFunction wrap = depth == Depth::k8    ? dmap::WrapSample8
                                : depth == Depth::k16 ? dmap::WrapSample16
                                                      : dmap::WrapSampleFloat;
    const SampleFunction host = depth == Depth::k8    ? minihost::SampleAt8
                                : depth == Depth::k16 ? minihost::SampleAt16
                                                      : minihost::SampleAtFloat;
    while (in.remaining_bytes() >= 8) {
        const Fixed x = in.ConsumeIntegral<int32_t>();
        const Fixed y = in.ConsumeIntegral<int32_t>();
        unsigned char out[16], again[16], hosted[16];
        std::memset(out, 0xA5, sizeof out);
        if (wrap(nullptr, x, y, &spec, out) != Err_None) std::abort();
        std::memset(again, 0x5A, sizeof again);
        wrap(nullptr, x, y, &spec, again);
        // Every channel written: the same result whatever was there.
        if (!SameValues(out, again, depth)) std::abort();
        const int64_t col = int64_t{x} >> 16;
        const int64_t row = int64_t{y} >> 16;
        if (col >= 0 && row >= 0 && col + 1 < width && row + 1 < height) {
            host(nullptr, x, y, &spec, hosted);
            if (!SameValues(out, hosted, depth)) std::abort();
        }
    }
    return 0;
}
