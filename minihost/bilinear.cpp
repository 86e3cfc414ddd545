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
//
// This file is built once for every processor level (see CMakeLists.txt),
// each time into a namespace of its own named by MINIHOST_LEVEL, and
// cpu_level.cpp picks one at run time. The blends are written on the
// compilers' vector types: the sixteen channels of the four neighbours are
// sixteen lanes, which each level lowers to the widest instructions it has.
// Every lane does what the channel's scalar arithmetic does, in the same
// order (no contraction into fused multiply-adds, see the project's flags),
// so every level gives the same bits.
//
// Nothing here has external linkage but the level's table, and nothing
// calls an inline function of another header: such a function is one copy
// for the whole program, and the linker could keep the copy built for a
// level the processor lacks. Headers are used for types and constants only.
#include "host/depth.h"
#include "minihost/cpu_level.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#ifndef MINIHOST_LEVEL
#error "MINIHOST_LEVEL names the processor level this file is built for"
#endif

namespace minihost::levels::MINIHOST_LEVEL {
namespace {

using dmap::Depth;
using dmap::PixelTraits;

#define MINIHOST_INLINE [[gnu::always_inline]] inline

// ------------------------------------------------------------- pixels

template <class P>
MINIHOST_INLINE const P* At(const PixelWorld& world, int32_t x, int32_t y) {
    return reinterpret_cast<const P*>(
        static_cast<const unsigned char*>(world.data) +
        static_cast<std::ptrdiff_t>(y) * world.row_bytes +
        static_cast<std::ptrdiff_t>(x) *
            static_cast<std::ptrdiff_t>(sizeof(P)));
}

MINIHOST_INLINE bool Inside(const PixelWorld& world, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < world.width && y < world.height;
}

template <class P>
MINIHOST_INLINE bool SameBits(const P* a, const P* b) {
    return std::memcmp(a, b, sizeof(P)) == 0;
}

template <class P>
MINIHOST_INLINE void ReadOrClear(const PixelWorld& world, int32_t x, int32_t y,
                                 P& out) {
    if (Inside(world, x, y)) {
        std::memcpy(&out, At<P>(world, x, y), sizeof(P));
    } else {
        out = P{};
    }
}

// Column or row of a Fixed position: the arithmetic shift that C++20
// defines for negative values.
MINIHOST_INLINE int32_t WholePart(Fixed v) { return v >> 16; }

// Fraction toward the next column or row, 0..65535.
MINIHOST_INLINE uint32_t FractionPart(Fixed v) {
    return static_cast<uint32_t>(v) & 0xFFFFu;
}

// The 2×2 neighbourhood as two pairs: top[0] is P, top[1] R, bottom[0] B
// and bottom[1] BR. Inside the world the pairs are the pixels themselves,
// read where they lie; at the border copies, those outside cleared.
template <class P>
struct Neighbours {
    const P* top;
    const P* bottom;
};

// ------------------------------------------------------------- blends

// Bilinear weights in units of 1/65536 summing to exactly 65536, the
// rounding all in w_p. fx × (65536 - fy) is at most 65535 × 65536, inside
// uint32_t.
struct Weights {
    uint32_t p, r, b, br;
};

MINIHOST_INLINE Weights IntegerWeights(uint32_t fx, uint32_t fy) {
    Weights w;
    w.br = (fx * fy) >> 16;
    w.r = (fx * (65536u - fy)) >> 16;
    w.b = (fy * (65536u - fx)) >> 16;
    w.p = 65536u - w.b - w.r - w.br;
    return w;
}

// Integer depths. Every sum is unsigned 32-bit: with channels in range,
// aw <= full × 65536 (at most 2^31), S <= full × 65536 and, for 8 bits,
// N <= 255 × S <= 255 × 255 × 65536; out-of-range 16-bit channels wrap
// exactly as the module's sampler does.
//
// All four opaque is the common case: every alpha weight is full x w and
// the weights sum to 65536. For 8 bits S = 255 x 65536, S/2 = 255 x 32768
// and N = 255 x X with X the sum of channel x weight, so (N + S/2) / S is
// (X + 32768) / 65536; for 16 bits each reduced weight is the weight itself
// and the divisor 65536, the same quotient. Both are a shift, the same bits
// as the division. X is at most 65535 x 65536, so X + 32768 stays inside
// 32 bits.
//
// Otherwise, 8 bits: (N + S/2) / S <= 255, the rounded weighted mean of
// 8-bit levels. 16 bits: each alpha weight reduced to 1/32768 units first,
// so channel × v stays near 2^31; the divisor D >= 1 whenever the output
// alpha is not 0 (S >= 32768 then).
//
// The quotients are formed in double precision. Every numerator n and
// divisor d is an exact double. Where the true quotient is a whole number k
// the division gives k exactly; otherwise it lies at least 1/d from the next
// whole number, while the rounded quotient q' is within q x 2^-53 of the
// true one q. As q x d <= n < 2^32, that error is below 2^-21 / d, far less
// than 1/d, so truncating q' gives the integer quotient exactly.

#if defined(__SSE4_1__)

// From the second level on: the four channels of a pixel in four 32-bit
// lanes, each neighbour's channels times its factor added lane by lane
// (32-bit products and sums wrap as the scalar ones do), one vector
// division for the three colour quotients.

MINIHOST_INLINE __m128i Factors(const Weights& w) {
    return _mm_setr_epi32(static_cast<int>(w.p), static_cast<int>(w.r),
                          static_cast<int>(w.b), static_cast<int>(w.br));
}

#if defined(__AVX2__)

// Two neighbours' channels in one register of eight lanes.
MINIHOST_INLINE __m256i WidenPair(const Pixel8* p) {
    return _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
MINIHOST_INLINE __m256i WidenPair(const Pixel16* p) {
    return _mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sum over the neighbours of channel x factor, per channel; the factors in
// the order P, R, B, BR.
template <class P>
MINIHOST_INLINE __m128i ChannelSums(const Neighbours<P>& n, __m128i factors) {
    const __m256i f = _mm256_castsi128_si256(factors);
    const __m256i top = _mm256_mullo_epi32(
        WidenPair(n.top), _mm256_permutevar8x32_epi32(
                              f, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1)));
    const __m256i bottom = _mm256_mullo_epi32(
        WidenPair(n.bottom), _mm256_permutevar8x32_epi32(
                                 f, _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3)));
    const __m256i pairs = _mm256_add_epi32(top, bottom);
    return _mm_add_epi32(_mm256_castsi256_si128(pairs),
                         _mm256_extracti128_si256(pairs, 1));
}

#else

MINIHOST_INLINE __m128i Widen(const Pixel8* p) {
    int32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(bits));
}
MINIHOST_INLINE __m128i Widen(const Pixel16* p) {
    return _mm_cvtepu16_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

template <class P>
MINIHOST_INLINE __m128i ChannelSums(const Neighbours<P>& n, __m128i factors) {
    const __m128i p =
        _mm_mullo_epi32(Widen(n.top), _mm_shuffle_epi32(factors, 0x00));
    const __m128i r =
        _mm_mullo_epi32(Widen(n.top + 1), _mm_shuffle_epi32(factors, 0x55));
    const __m128i b =
        _mm_mullo_epi32(Widen(n.bottom), _mm_shuffle_epi32(factors, 0xAA));
    const __m128i br =
        _mm_mullo_epi32(Widen(n.bottom + 1), _mm_shuffle_epi32(factors, 0xFF));
    return _mm_add_epi32(_mm_add_epi32(p, r), _mm_add_epi32(b, br));
}

#endif

// Lane by lane trunc(n / d) for 32-bit numerators and a divisor d >= 1.
// Unsigned numerators become doubles as the value less 2^31 taken as a
// signed one with 2^31 added back, both steps exact. Quotients at or above
// 2^31 (16-bit channels out of range) convert to 0x80000000, which the
// 16-bit limit takes to full as it does the true quotient; 8-bit quotients
// are at most 255.
MINIHOST_INLINE __m128i Quotients(__m128i n, uint32_t d) {
#if defined(__AVX__)
    const __m256d divisor = _mm256_set1_pd(static_cast<double>(d));
#if defined(__AVX512F__) && defined(__AVX512VL__)
    const __m256d numerators = _mm256_cvtepu32_pd(n);
#else
    const __m256d numerators = _mm256_add_pd(
        _mm256_cvtepi32_pd(_mm_xor_si128(n, _mm_set1_epi32(INT32_MIN))),
        _mm256_set1_pd(2147483648.0));
#endif
    return _mm256_cvttpd_epi32(_mm256_div_pd(numerators, divisor));
#else
    const __m128d divisor = _mm_set1_pd(static_cast<double>(d));
    const __m128i flipped = _mm_xor_si128(n, _mm_set1_epi32(INT32_MIN));
    const __m128d offset = _mm_set1_pd(2147483648.0);
    const __m128d low =
        _mm_div_pd(_mm_add_pd(_mm_cvtepi32_pd(flipped), offset), divisor);
    const __m128d high = _mm_div_pd(
        _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(flipped, 0x0E)), offset),
        divisor);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
#endif
}

// Lanes of 32 bits to the depth's channels, stored as the output pixel.
MINIHOST_INLINE void Store(__m128i lanes, Pixel8& out) {
    const __m128i words = _mm_packus_epi32(lanes, lanes);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(&out, &bytes, sizeof out);
}
MINIHOST_INLINE void Store(__m128i lanes, Pixel16& out) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out),
                     _mm_packus_epi32(lanes, lanes));
}

// Not all four opaque: out of line, so that the opaque blend, the common
// case, keeps few registers and needs no frame.
template <class P>
[[gnu::noinline]] void BlendTranslucent(const P* top, const P* bottom,
                                        uint32_t fx, uint32_t fy, P& out) {
    constexpr uint32_t kFull = PixelTraits<P>::kFull;
    constexpr bool k8 = PixelTraits<P>::kDepth == Depth::k8;
    const Neighbours<P> n{top, bottom};
    const Weights w = IntegerWeights(fx, fy);
    const __m128i full = _mm_set1_epi32(static_cast<int>(kFull));
    const uint32_t aw_p = n.top[0].alpha * w.p;
    const uint32_t aw_r = n.top[1].alpha * w.r;
    const uint32_t aw_b = n.bottom[0].alpha * w.b;
    const uint32_t aw_br = n.bottom[1].alpha * w.br;
    const uint32_t s = aw_p + aw_r + aw_b + aw_br;
    const uint32_t alpha = (s + 32768u) >> 16;
    if (alpha == 0) {
        out = P{};
        return;
    }
    __m128i q;
    if constexpr (k8) {
        const __m128i sums =
            ChannelSums(n, Factors(Weights{aw_p, aw_r, aw_b, aw_br}));
        q = Quotients(
            _mm_add_epi32(sums, _mm_set1_epi32(static_cast<int>(s >> 1))), s);
    } else {
        const Weights v{(aw_p + 16384u) >> 15, (aw_r + 16384u) >> 15,
                        (aw_b + 16384u) >> 15, (aw_br + 16384u) >> 15};
        const uint32_t d = (s + 16384u) >> 15;
        const __m128i sums = ChannelSums(n, Factors(v));
        q = _mm_min_epu32(
            Quotients(
                _mm_add_epi32(sums, _mm_set1_epi32(static_cast<int>(d >> 1))),
                d),
            full);
    }
    // The alpha lane's quotient is no channel's: the alpha is the rounded
    // sum of the alpha weights.
    Store(_mm_insert_epi32(q, static_cast<int>(alpha), 0), out);
}

template <class P>
MINIHOST_INLINE void BlendInteger(const Neighbours<P>& n, uint32_t fx,
                                  uint32_t fy, P& out) {
    constexpr uint32_t kFull = PixelTraits<P>::kFull;
    if (!(n.top[0].alpha == kFull && n.top[1].alpha == kFull &&
          n.bottom[0].alpha == kFull && n.bottom[1].alpha == kFull)) {
        BlendTranslucent(n.top, n.bottom, fx, fy, out);
        return;
    }
    const Weights w = IntegerWeights(fx, fy);
    // The alpha lane gives full x 65536 + 32768 shifted: full itself.
    __m128i q = _mm_srli_epi32(
        _mm_add_epi32(ChannelSums(n, Factors(w)), _mm_set1_epi32(32768)), 16);
    if constexpr (PixelTraits<P>::kDepth != Depth::k8) {
        q = _mm_min_epu32(q, _mm_set1_epi32(static_cast<int>(kFull)));
    }
    Store(q, out);
}

#else

// The baseline: channel by channel; the first level without a 32-bit lane
// multiply.

template <class P>
MINIHOST_INLINE void BlendInteger(const Neighbours<P>& n, uint32_t fx,
                                  uint32_t fy, P& out) {
    const P& np = n.top[0];
    const P& nr = n.top[1];
    const P& nb = n.bottom[0];
    const P& nbr = n.bottom[1];
    const Weights w = IntegerWeights(fx, fy);
    const uint32_t aw_p = np.alpha * w.p;
    const uint32_t aw_r = nr.alpha * w.r;
    const uint32_t aw_b = nb.alpha * w.b;
    const uint32_t aw_br = nbr.alpha * w.br;
    const uint32_t s = aw_p + aw_r + aw_b + aw_br;
    const uint32_t alpha = (s + 32768u) >> 16;
    if (alpha == 0) {
        out = P{};
        return;
    }
    using Channel = typename PixelTraits<P>::Channel;
    constexpr uint32_t kFull = PixelTraits<P>::kFull;
    auto limited = [](uint32_t v) {
        return static_cast<Channel>(v < kFull ? v : kFull);
    };
    if (np.alpha == kFull && nr.alpha == kFull && nb.alpha == kFull &&
        nbr.alpha == kFull) {
        auto mean = [&](uint32_t cp, uint32_t cr, uint32_t cb, uint32_t cbr) {
            const uint32_t q =
                (cp * w.p + cr * w.r + cb * w.b + cbr * w.br + 32768u) >> 16;
            if constexpr (PixelTraits<P>::kDepth == Depth::k8) {
                return static_cast<Channel>(q);
            } else {
                return limited(q);
            }
        };
        out.alpha = static_cast<Channel>(kFull);
        out.red = mean(np.red, nr.red, nb.red, nbr.red);
        out.green = mean(np.green, nr.green, nb.green, nbr.green);
        out.blue = mean(np.blue, nr.blue, nb.blue, nbr.blue);
        return;
    }
    // Four doubles as one value: GCC and Clang lower the division to two
    // SSE2 halves.
    typedef double Doubles __attribute__((vector_size(32)));
    auto quotients = [](uint32_t n0, uint32_t n1, uint32_t n2, uint32_t d,
                        uint32_t(&q)[3]) {
        const Doubles num = {static_cast<double>(n0), static_cast<double>(n1),
                             static_cast<double>(n2), 0.0};
        const double dd = static_cast<double>(d);
        const Doubles quotient = num / Doubles{dd, dd, dd, dd};
        for (int i = 0; i < 3; ++i) q[i] = static_cast<uint32_t>(quotient[i]);
    };
    uint32_t f_p = aw_p, f_r = aw_r, f_b = aw_b, f_br = aw_br, d = s;
    if constexpr (PixelTraits<P>::kDepth != Depth::k8) {
        f_p = (aw_p + 16384u) >> 15;
        f_r = (aw_r + 16384u) >> 15;
        f_b = (aw_b + 16384u) >> 15;
        f_br = (aw_br + 16384u) >> 15;
        d = (s + 16384u) >> 15;
    }
    auto rounded = [&](uint32_t cp, uint32_t cr, uint32_t cb, uint32_t cbr) {
        return cp * f_p + cr * f_r + cb * f_b + cbr * f_br + (d >> 1);
    };
    uint32_t q[3];
    quotients(rounded(np.red, nr.red, nb.red, nbr.red),
              rounded(np.green, nr.green, nb.green, nbr.green),
              rounded(np.blue, nr.blue, nb.blue, nbr.blue), d, q);
    out.alpha = static_cast<Channel>(alpha);
    if constexpr (PixelTraits<P>::kDepth == Depth::k8) {
        out.red = static_cast<Channel>(q[0]);
        out.green = static_cast<Channel>(q[1]);
        out.blue = static_cast<Channel>(q[2]);
    } else {
        out.red = limited(q[0]);
        out.green = limited(q[1]);
        out.blue = limited(q[2]);
    }
}

#endif

// Float: single-precision weights, w_p from double precision; a pixel whose
// weight is not above 0 takes no part, and colour sums skip alpha weights
// not above 0 (NaN included). Neither alpha nor colour is limited.
MINIHOST_INLINE void FloatWeights(uint32_t fx_bits, uint32_t fy_bits,
                                  float (&weights)[4]) {
    constexpr float kFraction = 1.52587890625e-05f;  // 2^-16
    const float fx = static_cast<float>(fx_bits) * kFraction;
    const float fy = static_cast<float>(fy_bits) * kFraction;
    const float w_br = fx * fy;
    const float w_r = fx - w_br;
    const float w_b = fy - w_br;
    weights[0] = static_cast<float>(1.0 - static_cast<double>(w_r) -
                                    static_cast<double>(w_b) -
                                    static_cast<double>(w_br));
    weights[1] = w_r;
    weights[2] = w_b;
    weights[3] = w_br;
}

#if defined(__SSE2__)

// A pixel's four channels are four lanes: its term holds its alpha weight
// in the alpha lane and colour x alpha weight in the others, 0 where it
// takes no part. The terms are added P, R, B, BR from 0, as the channel
// sums are; adding 0 in place of a skipped term changes nothing, as no sum
// here can be -0 (a sum from +0 is -0 only where every term is, and a term
// that is -0 added to +0 gives +0).
MINIHOST_INLINE void BlendFloat(const Neighbours<PixelFloat>& n,
                                uint32_t fx_bits, uint32_t fy_bits,
                                PixelFloat& out) {
    float weights[4];
    FloatWeights(fx_bits, fy_bits, weights);
    const PixelFloat* const px[4] = {n.top, n.top + 1, n.bottom, n.bottom + 1};
    const __m128 zero = _mm_setzero_ps();
    __m128 sums = zero;
    for (int i = 0; i < 4; ++i) {
        const __m128 c = _mm_loadu_ps(&px[i]->alpha);
        const __m128 w = _mm_set1_ps(weights[i]);
        const __m128 aw = _mm_mul_ps(_mm_shuffle_ps(c, c, 0x00), w);
        const __m128 colour =
            _mm_and_ps(_mm_mul_ps(c, aw), _mm_cmpgt_ps(aw, zero));
        const __m128 term =
            _mm_and_ps(_mm_move_ss(colour, aw), _mm_cmpgt_ps(w, zero));
        sums = _mm_add_ps(sums, term);
    }
    const float a = _mm_cvtss_f32(sums);
    if (a == 0.0f) {
        out = PixelFloat{};
        return;
    }
    const __m128 result = _mm_move_ss(_mm_div_ps(sums, _mm_set1_ps(a)), sums);
    _mm_storeu_ps(&out.alpha, result);
}

#else

MINIHOST_INLINE void BlendFloat(const Neighbours<PixelFloat>& n,
                                uint32_t fx_bits, uint32_t fy_bits,
                                PixelFloat& out) {
    float weights[4];
    FloatWeights(fx_bits, fy_bits, weights);
    const PixelFloat* const px[4] = {n.top, n.top + 1, n.bottom, n.bottom + 1};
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

#endif

// The copy shortcut for four identical neighbours, then the blend.
template <class P>
MINIHOST_INLINE void Blend(const Neighbours<P>& n, uint32_t fx, uint32_t fy,
                           P& out) {
    if (SameBits(n.top, n.top + 1) && SameBits(n.top, n.bottom) &&
        SameBits(n.top, n.bottom + 1)) {
        std::memcpy(&out, n.top, sizeof out);
        return;
    }
    if constexpr (PixelTraits<P>::kDepth == Depth::kFloat) {
        BlendFloat(n, fx, fy, out);
    } else {
        BlendInteger(n, fx, fy, out);
    }
}

// A neighbourhood not wholly inside: all zeros when wholly outside, else
// blended from copies. Out of line, so that the common case inside keeps a
// small frame.
template <class P>
[[gnu::noinline]] ErrorCode BlendAtBorder(const PixelWorld& world, int32_t xi,
                                          int32_t yi, uint32_t fx, uint32_t fy,
                                          P& out) {
    if (xi < -1 || yi < -1 || xi >= world.width || yi >= world.height) {
        out = P{};
        return Err_None;
    }
    P edge[4];
    ReadOrClear<P>(world, xi, yi, edge[0]);
    ReadOrClear<P>(world, xi + 1, yi, edge[1]);
    ReadOrClear<P>(world, xi, yi + 1, edge[2]);
    ReadOrClear<P>(world, xi + 1, yi + 1, edge[3]);
    Blend<P>({&edge[0], &edge[2]}, fx, fy, out);
    return Err_None;
}

// A pixel function that moves each output pixel by a smooth displacement
// reads, for output row y, input rows near y + dy; the next output rows
// read the rows just below, whose lines no earlier row has brought into
// the cache where the displacement grows downward. Where a neighbourhood
// inside the world is blended, the line this many rows below it is asked
// for, so that it is on its way before those rows need it: a 4K float
// frame's window of rows is larger than a core's second-level cache, and
// without the hint the bottom row's loads are a third of its sampling time.
// A hint only: it changes no bit, and a line already cached costs a load.
// Its address is formed as a number from the bottom row's pixel, with no
// test: near the last rows it may lie past the world, where a prefetch asks
// for nothing in particular and never faults.
constexpr int32_t kPrefetchRows = 3;

template <class P>
MINIHOST_INLINE void PrefetchBelow(const PixelWorld& world, const P* bottom) {
    const std::uintptr_t ahead = static_cast<std::uintptr_t>(
        static_cast<std::intptr_t>(world.row_bytes) * (kPrefetchRows - 1));
    __builtin_prefetch(reinterpret_cast<const void*>(
        reinterpret_cast<std::uintptr_t>(bottom) + ahead));
}

template <class P>
MINIHOST_INLINE ErrorCode Bilinear(Fixed x, Fixed y, const SampleSpec* spec,
                                   void* out_pixel) {
    if (spec == nullptr || spec->src_world == nullptr || out_pixel == nullptr) {
        return Err_BadCallbackParam;
    }
    const PixelWorld& world = *spec->src_world;
    P& out = *static_cast<P*>(out_pixel);
    const int32_t xi = WholePart(x);
    const int32_t yi = WholePart(y);
    const uint32_t fx = FractionPart(x);
    const uint32_t fy = FractionPart(y);

    // Copy shortcuts first: a whole position, then (at the border) a
    // neighbourhood wholly outside, then four identical neighbours. xi and
    // yi come from a shift by 16, so xi + 1 and yi + 1 do not overflow.
    if (fx == 0 && fy == 0) {
        ReadOrClear<P>(world, xi, yi, out);
        return Err_None;
    }
    if (xi >= 0 && yi >= 0 && xi + 1 < world.width && yi + 1 < world.height) {
        const P* top = At<P>(world, xi, yi);
        const P* bottom = At<P>(world, xi, yi + 1);
        PrefetchBelow<P>(world, bottom);
        Blend<P>({top, bottom}, fx, fy, out);
        return Err_None;
    }
    // The last call, so that it is a jump and the common cases above need
    // no frame for it.
    return BlendAtBorder<P>(world, xi, yi, fx, fy, out);
}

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

}  // namespace

extern const detail::Samplers kSamplers;
const detail::Samplers kSamplers = {SampleAt8, SampleAt16, SampleAtFloat};

}  // namespace minihost::levels::MINIHOST_LEVEL
