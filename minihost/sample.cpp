// SPDX-License-Identifier: Apache-2.0
// The host's sub-pixel samplers: alpha-weighted bilinear sampling of
// straight colour, pixels outside the world transparent.
//
// Position convention: a Fixed position's integer part (arithmetic shift
// right by 16, toward minus infinity) is a column or row, its low 16 bits
// the fraction toward the next one, so -0.25 is column -1 with fraction
// 0.75. The neighbourhood is P (the pixel itself), R (right), B (below) and
// BR; a neighbour outside the world reads as all channels 0. Inside the
// world the arithmetic is the module's wrap-around sampler's, step by step,
// so the two agree bit for bit wherever all four neighbours are inside.
#include "minihost/detail.h"
#include "minihost/services.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace minihost {

using dmap::PixelAddress;
using dmap::PixelTraits;
using detail::SameBits;

namespace {

// Column or row of a Fixed position: the arithmetic shift that C++20
// defines for negative values.
inline int32_t WholePart(Fixed v) { return v >> 16; }

// Fraction toward the next column or row, 0..65535.
inline uint32_t FractionPart(Fixed v) {
    return static_cast<uint32_t>(v) & 0xFFFFu;
}

template <class P>
inline P ReadOrClear(const PixelWorld& world, int32_t x, int32_t y) {
    return detail::Inside(world, x, y) ? *PixelAddress<P>(world, x, y) : P{};
}

// The 2×2 neighbourhood of column xi, row yi, by address: inside the world
// the pixels themselves, read through two row pointers; at the border
// copies in edge, those outside cleared. xi and yi are at least -1 and
// below the world's size, so xi + 1 and yi + 1 do not overflow. Addresses
// rather than copies keep the pixels whole: the compiler compares and
// reads them as they lie instead of assembling a copy byte by byte.
template <class P>
struct Neighbours {
    const P *p, *r, *b, *br;
};

template <class P>
inline Neighbours<P> Read(const PixelWorld& world, int32_t xi, int32_t yi,
                          P (&edge)[4]) {
    if (xi >= 0 && yi >= 0 && xi + 1 < world.width &&
        yi + 1 < world.height) {
        const P* top = PixelAddress<P>(world, xi, yi);
        const P* bottom = PixelAddress<P>(world, xi, yi + 1);
        return {top, top + 1, bottom, bottom + 1};
    }
    edge[0] = ReadOrClear<P>(world, xi, yi);
    edge[1] = ReadOrClear<P>(world, xi + 1, yi);
    edge[2] = ReadOrClear<P>(world, xi, yi + 1);
    edge[3] = ReadOrClear<P>(world, xi + 1, yi + 1);
    return {&edge[0], &edge[1], &edge[2], &edge[3]};
}

// Bilinear weights in units of 1/65536 summing to exactly 65536, the
// rounding all in w_p. fx × (65536 - fy) is at most 65535 × 65536, inside
// uint32_t.
struct Weights {
    uint32_t p, r, b, br;
};

inline Weights IntegerWeights(uint32_t fx, uint32_t fy) {
    Weights w;
    w.br = (fx * fy) >> 16;
    w.r = (fx * (65536u - fy)) >> 16;
    w.b = (fy * (65536u - fx)) >> 16;
    w.p = 65536u - w.b - w.r - w.br;
    return w;
}

// Four doubles as one value: GCC and Clang lower the operations to the
// widest vector instructions the target has (two SSE2 halves on any x86-64).
typedef double Doubles __attribute__((vector_size(32)));

// The integer quotients n[i] / d of three 32-bit numerators by one divisor
// d >= 1, formed with one vector division in double precision. Every n[i]
// and d is an exact double. Where the true quotient is a whole number k the
// division gives k exactly; otherwise it lies at least 1/d from the next
// whole number, while the rounded quotient q' is within q x 2^-53 of the
// true one q. As q x d <= n < 2^32, that error is below 2^-21 / d, far less
// than 1/d, so truncating q' gives the integer quotient exactly, and the
// conversions stay within uint32_t.
inline void Quotients(uint32_t n0, uint32_t n1, uint32_t n2, uint32_t d,
                      uint32_t (&q)[3]) {
    const Doubles n = {static_cast<double>(n0), static_cast<double>(n1),
                       static_cast<double>(n2), 0.0};
    const double dd = static_cast<double>(d);
    const Doubles quotient = n / Doubles{dd, dd, dd, dd};
    for (int i = 0; i < 3; ++i) q[i] = static_cast<uint32_t>(quotient[i]);
}

// Integer depths. Every sum is unsigned 32-bit: with channels in range,
// aw <= full × 65536 (at most 2^31), S <= full × 65536 and, for 8 bits,
// N <= 255 × S <= 255 × 255 × 65536; out-of-range 16-bit channels wrap
// exactly as the module's sampler does.
template <class P>
void BlendInteger(const Neighbours<P>& n, uint32_t fx, uint32_t fy, P& out) {
    const Weights w = IntegerWeights(fx, fy);
    const uint32_t aw_p = n.p->alpha * w.p;
    const uint32_t aw_r = n.r->alpha * w.r;
    const uint32_t aw_b = n.b->alpha * w.b;
    const uint32_t aw_br = n.br->alpha * w.br;
    const uint32_t s = aw_p + aw_r + aw_b + aw_br;
    const uint32_t alpha = (s + 32768u) >> 16;
    if (alpha == 0) {
        out = P{};
        return;
    }
    using Channel = typename PixelTraits<P>::Channel;
    // All four opaque, the common case: every alpha weight is full x w and
    // the weights sum to 65536. For 8 bits S = 255 x 65536, S/2 = 255 x
    // 32768 and N = 255 x X with X the sum of channel x weight, so
    // (N + S/2) / S is (X + 32768) / 65536; for 16 bits each reduced weight
    // is the weight itself and the divisor 65536, the same quotient. Both
    // are a shift, the same bits as the division. X is at most
    // 65535 x 65536, so X + 32768 stays inside 32 bits.
    constexpr uint32_t kFull = PixelTraits<P>::kFull;
    if (n.p->alpha == kFull && n.r->alpha == kFull && n.b->alpha == kFull &&
        n.br->alpha == kFull) {
        auto mean = [&](uint32_t cp, uint32_t cr, uint32_t cb, uint32_t cbr) {
            const uint32_t q =
                (cp * w.p + cr * w.r + cb * w.b + cbr * w.br + 32768u) >> 16;
            if constexpr (PixelTraits<P>::kDepth == Depth::k8) {
                return static_cast<Channel>(q);
            } else {
                return static_cast<Channel>(std::min<uint32_t>(q, kFull));
            }
        };
        out.alpha = static_cast<Channel>(kFull);
        out.red = mean(n.p->red, n.r->red, n.b->red, n.br->red);
        out.green = mean(n.p->green, n.r->green, n.b->green, n.br->green);
        out.blue = mean(n.p->blue, n.r->blue, n.b->blue, n.br->blue);
        return;
    }
    if constexpr (PixelTraits<P>::kDepth == Depth::k8) {
        // (N + S/2) / S <= 255: the rounded weighted mean of 8-bit levels.
        auto rounded = [&](uint32_t cp, uint32_t cr, uint32_t cb,
                           uint32_t cbr) {
            return cp * aw_p + cr * aw_r + cb * aw_b + cbr * aw_br + (s >> 1);
        };
        uint32_t q[3];
        Quotients(rounded(n.p->red, n.r->red, n.b->red, n.br->red),
                  rounded(n.p->green, n.r->green, n.b->green, n.br->green),
                  rounded(n.p->blue, n.r->blue, n.b->blue, n.br->blue), s, q);
        out.alpha = static_cast<Channel>(alpha);
        out.red = static_cast<Channel>(q[0]);
        out.green = static_cast<Channel>(q[1]);
        out.blue = static_cast<Channel>(q[2]);
    } else {
        // 16 bits: each alpha weight reduced to 1/32768 units first, so
        // channel × v stays near 2^31; the divisor D >= 1 whenever the
        // output alpha is not 0 (S >= 32768 then).
        const uint32_t v_p = (aw_p + 16384u) >> 15;
        const uint32_t v_r = (aw_r + 16384u) >> 15;
        const uint32_t v_b = (aw_b + 16384u) >> 15;
        const uint32_t v_br = (aw_br + 16384u) >> 15;
        const uint32_t d = (s + 16384u) >> 15;
        auto rounded = [&](uint32_t cp, uint32_t cr, uint32_t cb,
                           uint32_t cbr) {
            return cp * v_p + cr * v_r + cb * v_b + cbr * v_br + (d >> 1);
        };
        uint32_t q[3];
        Quotients(rounded(n.p->red, n.r->red, n.b->red, n.br->red),
                  rounded(n.p->green, n.r->green, n.b->green, n.br->green),
                  rounded(n.p->blue, n.r->blue, n.b->blue, n.br->blue), d, q);
        auto limited = [](uint32_t v) {
            return static_cast<Channel>(std::min<uint32_t>(v, PIXEL16_WHITE));
        };
        out.alpha = static_cast<Channel>(alpha);
        out.red = limited(q[0]);
        out.green = limited(q[1]);
        out.blue = limited(q[2]);
    }
}

// Float: single-precision weights, w_p from double precision; a pixel whose
// weight is not above 0 takes no part, and colour sums skip alpha weights
// not above 0 (NaN included). Neither alpha nor colour is limited.
inline void BlendFloat(const Neighbours<PixelFloat>& n, uint32_t fx_bits,
                       uint32_t fy_bits, PixelFloat& out) {
    constexpr float kFraction = 1.52587890625e-05f;  // 2^-16
    const float fx = static_cast<float>(fx_bits) * kFraction;
    const float fy = static_cast<float>(fy_bits) * kFraction;
    const float w_br = fx * fy;
    const float w_r = fx - w_br;
    const float w_b = fy - w_br;
    const float w_p = static_cast<float>(1.0 - static_cast<double>(w_r) -
                                         static_cast<double>(w_b) -
                                         static_cast<double>(w_br));
    const PixelFloat* const px[4] = {n.p, n.r, n.b, n.br};
    const float weights[4] = {w_p, w_r, w_b, w_br};
    float aw[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool takes_part[4] = {false, false, false, false};
    float a = 0.0f;
    for (int i = 0; i < 4; ++i) {
        if (weights[i] > 0.0f) {
            aw[i] = px[i]->alpha * weights[i];
            takes_part[i] = true;
            a += aw[i];
        }
    }
    if (a == 0.0f) {
        out = PixelFloat{};
        return;
    }
    float red = 0.0f, green = 0.0f, blue = 0.0f;
    for (int i = 0; i < 4; ++i) {
        if (takes_part[i] && aw[i] > 0.0f) {
            red += px[i]->red * aw[i];
            green += px[i]->green * aw[i];
            blue += px[i]->blue * aw[i];
        }
    }
    out.alpha = a;
    out.red = red / a;
    out.green = green / a;
    out.blue = blue / a;
}

template <class P>
ErrorCode Bilinear(Fixed x, Fixed y, const SampleSpec* spec, void* out_pixel) {
    if (spec == nullptr || spec->src_world == nullptr || out_pixel == nullptr) {
        return Err_BadCallbackParam;
    }
    const PixelWorld& world = *spec->src_world;
    P& out = *static_cast<P*>(out_pixel);
    const int32_t xi = WholePart(x);
    const int32_t yi = WholePart(y);
    const uint32_t fx = FractionPart(x);
    const uint32_t fy = FractionPart(y);

    // Copy shortcuts first: a whole position, then a neighbourhood wholly
    // outside, then four identical neighbours.
    if (fx == 0 && fy == 0) {
        out = ReadOrClear<P>(world, xi, yi);
        return Err_None;
    }
    if (xi < -1 || yi < -1 || xi >= world.width || yi >= world.height) {
        out = P{};
        return Err_None;
    }
    P edge[4];
    const Neighbours<P> n = Read<P>(world, xi, yi, edge);
    if (SameBits(*n.p, *n.r) && SameBits(*n.p, *n.b) &&
        SameBits(*n.p, *n.br)) {
        out = *n.p;
        return Err_None;
    }
    if constexpr (PixelTraits<P>::kDepth == Depth::kFloat) {
        BlendFloat(n, fx, fy, out);
    } else {
        BlendInteger(n, fx, fy, out);
    }
    return Err_None;
}

// Straight colour from premultiplied sums in double precision.
struct Sums {
    double a = 0, r = 0, g = 0, b = 0;
};

}  // namespace

ErrorCode SampleAt8(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                    void* out_pixel) {
    return Bilinear<Pixel8>(x, y, spec, out_pixel);
}

ErrorCode SampleAt16(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                     void* out_pixel) {
    return Bilinear<Pixel16>(x, y, spec, out_pixel);
}

ErrorCode SampleAtFloat(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                        void* out_pixel) {
    return Bilinear<PixelFloat>(x, y, spec, out_pixel);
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
