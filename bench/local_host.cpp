// The pixel benchmarks' host functions when the host library is not built:
// a plain alpha-weighted bilinear sampler and a luminance function, in
// double precision. They cost about what a host's would; their results are
// not bit-identical to the project's host.
#include "bench/bench_host.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dmap_bench {
namespace {

template <class Pixel>
struct LocalDepth;

template <>
struct LocalDepth<Pixel8> {
    static constexpr double kFull = 255.0;
    static constexpr bool kInteger = true;
};

template <>
struct LocalDepth<Pixel16> {
    static constexpr double kFull = 32768.0;
    static constexpr bool kInteger = true;
};

template <>
struct LocalDepth<PixelFloat> {
    static constexpr double kFull = 1.0;
    static constexpr bool kInteger = false;
};

// A channel from a double: integer depths round to nearest within
// 0..full; float is narrowed as it is.
template <class Pixel, class Channel>
Channel ToChannel(double v) {
    if constexpr (LocalDepth<Pixel>::kInteger) {
        return static_cast<Channel>(
            std::clamp(v, 0.0, LocalDepth<Pixel>::kFull) + 0.5);
    } else {
        return static_cast<Channel>(v);
    }
}

// Pixel (x, y) of the world, or all channels 0 outside it.
template <class Pixel>
Pixel Read(const PixelWorld& world, int64_t x, int64_t y) {
    Pixel p{};
    if (x < 0 || y < 0 || x >= world.width || y >= world.height) return p;
    const auto* base = static_cast<const unsigned char*>(world.data) +
                       static_cast<std::ptrdiff_t>(y) * world.row_bytes +
                       static_cast<std::ptrdiff_t>(x) *
                           static_cast<std::ptrdiff_t>(sizeof(Pixel));
    std::memcpy(&p, base, sizeof p);
    return p;
}

// Integer positions are pixels; the low 16 bits of a Fixed are the fraction
// toward the next column or row.
template <class Pixel>
ErrorCode Sample(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                 void* out_pixel) {
    if (spec == nullptr || spec->src_world == nullptr) {
        return Err_BadCallbackParam;
    }
    const PixelWorld& world = *spec->src_world;
    const int64_t xi = x >> 16;
    const int64_t yi = y >> 16;
    const double fx = static_cast<double>(x & 0xFFFF) / 65536.0;
    const double fy = static_cast<double>(y & 0xFFFF) / 65536.0;
    const Pixel n[4] = {
        Read<Pixel>(world, xi, yi), Read<Pixel>(world, xi + 1, yi),
        Read<Pixel>(world, xi, yi + 1), Read<Pixel>(world, xi + 1, yi + 1)};
    const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy,
                         fx * fy};
    double alpha = 0, red = 0, green = 0, blue = 0;
    for (int i = 0; i < 4; ++i) {
        const double aw = w[i] * n[i].alpha;
        alpha += aw;
        red += aw * n[i].red;
        green += aw * n[i].green;
        blue += aw * n[i].blue;
    }
    Pixel& out = *static_cast<Pixel*>(out_pixel);
    out = Pixel{};
    if (alpha > 0) {
        using Channel = decltype(out.alpha);
        out.alpha = ToChannel<Pixel, Channel>(alpha);
        out.red = ToChannel<Pixel, Channel>(red / alpha);
        out.green = ToChannel<Pixel, Channel>(green / alpha);
        out.blue = ToChannel<Pixel, Channel>(blue / alpha);
    }
    return Err_None;
}

// Y = 0.299 R + 0.587 G + 0.114 B on channels limited to 0..full (NaN as
// 0): hundredths of a level rounded to nearest as an int32_t for the
// integer depths, a float for float.
template <class Pixel>
ErrorCode Luminance(EffectRef, const void* pixel, void* result) {
    Pixel p;
    std::memcpy(&p, pixel, sizeof p);
    auto limit = [](double c) {
        return std::isnan(c) ? 0.0
                             : std::clamp(c, 0.0, LocalDepth<Pixel>::kFull);
    };
    const double y =
        0.299 * limit(p.red) + 0.587 * limit(p.green) + 0.114 * limit(p.blue);
    if constexpr (LocalDepth<Pixel>::kInteger) {
        const auto hundredths = static_cast<int32_t>(y * 100.0 + 0.5);
        std::memcpy(result, &hundredths, sizeof hundredths);
    } else {
        const auto value = static_cast<float>(y);
        std::memcpy(result, &value, sizeof value);
    }
    return Err_None;
}

}  // namespace

template <>
HostFunctions HostFunctionsFor<Pixel8>() {
    return {Sample<Pixel8>, Luminance<Pixel8>};
}

template <>
HostFunctions HostFunctionsFor<Pixel16>() {
    return {Sample<Pixel16>, Luminance<Pixel16>};
}

template <>
HostFunctions HostFunctionsFor<PixelFloat>() {
    return {Sample<PixelFloat>, Luminance<PixelFloat>};
}

const char* HostFunctionsSource() { return "local"; }

}  // namespace dmap_bench
