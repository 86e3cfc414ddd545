// SPDX-License-Identifier: Apache-2.0
// Everything that differs between the 8-bit, 16-bit and float pixel depths,
// in one place: the map value scale and its centre, how a colour function's
// result is read, the flattening toward grey, the deflection, and the wrap
// sampler's fractions, weights and weighted sums. The per-pixel families
// (map values, pixel functions, wrap sampler) are templates over these.
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"
#include "render/fixed_math.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace dmap {

// Float results depend on IEEE single and double precision: a double too
// large for a float narrows to infinity, and NaN compares false.
static_assert(std::numeric_limits<float>::is_iec559);
static_assert(std::numeric_limits<double>::is_iec559);
static_assert(sizeof(Pixel8) == 4 && sizeof(Pixel16) == 8 &&
                  sizeof(PixelFloat) == 16,
              "pixels carry no padding");

// The result slot handed to a colour function. It is zeroed before every
// call, so a function that fails without writing reads as 0. It holds every
// result form: a signed 32-bit integer, a float, or a level in its first
// one or two bytes.
struct ColourSlot {
    alignas(8) unsigned char bytes[8] = {};
};

// Wrap sampler weights in the order P (the pixel), R (right of it),
// B (below it), BR (below and to the right).
template <class Weight>
using NeighbourWeights = std::array<Weight, 4>;

// Integer bilinear weights in units of 1/65536 for fractions fx, fy in
// 0..65535. Each product is below 2^32 and exact, so shifting it right by 16
// equals truncating the double product times 2^-16. w_P takes all rounding,
// so the four sum to exactly 65536 and none is negative.
constexpr NeighbourWeights<uint32_t> IntegerWeights(uint32_t fx, uint32_t fy) {
    const uint32_t br = (fx * fy) >> 16;
    const uint32_t r = (fx * (65536u - fy)) >> 16;
    const uint32_t b = (fy * (65536u - fx)) >> 16;
    return {65536u - b - r - br, r, b, br};
}

// 8-bit: channels 0..255. Map values are Fixed on the 0..255 scale, one unit
// per level, so a level L is L shifted left by 16.
struct Depth8 {
    using Pixel = Pixel8;
    using Channel = PixelTraits<Pixel>::Channel;
    using Value = Fixed;

    static constexpr Channel kFullAlpha = PixelTraits<Pixel>::kFull;
    static constexpr Value kCentre = 0x800000;     // 128.0, middle grey
    static constexpr Value kFull = 0xFF0000;       // 255.0
    static constexpr Value kHalfHoriz = 0x7F0000;  // 127.0
    static constexpr Value kHalfVert = 0x800000;   // 128.0
    static constexpr Value kOff = 0;

    static constexpr Value FromLevel(uint8_t level) {
        return static_cast<Value>(static_cast<uint32_t>(level) << 16);
    }

    // Hundredths of a level, truncated to whole levels; the low 8 bits of
    // the quotient are the level.
    static Value LuminanceValue(const ColourSlot& slot) {
        int32_t hundredths;
        std::memcpy(&hundredths, slot.bytes, sizeof hundredths);
        return FromLevel(static_cast<uint8_t>(hundredths / 100));
    }

    // The level is the slot's first byte.
    static Value PropertyValue(const ColourSlot& slot) {
        return FromLevel(slot.bytes[0]);
    }

    // Pulls each colour channel toward 128 by (255 - alpha)/255. t + (t >> 8),
    // shifted right by 8, divides t by 255 with rounding; t stays below
    // 2^16, so int arithmetic is exact.
    static void Flatten(Pixel& p) {
        if (p.alpha == kFullAlpha) return;
        const uint32_t a = p.alpha;
        for (uint8_t* c : {&p.red, &p.green, &p.blue}) {
            const uint32_t v = *c;
            if (v >= 128) {
                const uint32_t t = (v - 128) * a + 128;
                *c = static_cast<uint8_t>(128 + ((t + (t >> 8)) >> 8));
            } else {
                const uint32_t t = (128 - v) * (255 - a) + 128;
                *c = static_cast<uint8_t>(v + ((t + (t >> 8)) >> 8));
            }
        }
    }

    // -128.0..+127.0 as Fixed.
    static int32_t Deflection(Value v) { return WrapSub(v, kCentre); }

    // Wrap sampler: integer fractions and weights, sums of alpha x weight.
    // S is at most 255 x 65536 and a colour sum at most 255 x S, both below
    // 2^32.
    using Fraction = uint32_t;
    using Weight = uint32_t;
    using Sum = uint32_t;

    static constexpr Fraction ToFraction(uint32_t low16) { return low16; }
    static constexpr NeighbourWeights<Weight> Weights(Fraction fx,
                                                      Fraction fy) {
        return IntegerWeights(fx, fy);
    }
    static constexpr Sum AlphaWeight(Channel alpha, Weight w) {
        return static_cast<Sum>(alpha) * w;
    }
    static constexpr Sum ColourWeight(Sum aw) { return aw; }
    static constexpr Channel MeanAlpha(Sum s) {
        return static_cast<Channel>((s + 32768u) >> 16);
    }
    static constexpr Channel Colour(Sum n, Sum divisor) {
        return static_cast<Channel>((n + (divisor >> 1)) / divisor);
    }
};

// 16-bit: channels 0..32768. Map values are Fixed on the same 0..255 scale
// as 8-bit: a level L is L x 510, so 32768 is 255.0 and middle grey 16384 is
// 127.5, the centre.
struct Depth16 {
    using Pixel = Pixel16;
    using Channel = PixelTraits<Pixel>::Channel;
    using Value = Fixed;

    static constexpr Channel kFullAlpha = PixelTraits<Pixel>::kFull;
    static constexpr Value kCentre = 0x7F8000;     // 127.5, middle grey
    static constexpr Value kFull = 0xFF0000;       // 255.0
    static constexpr Value kHalfHoriz = 0x7F0000;  // 127.0
    static constexpr Value kHalfVert = 0x800000;   // 128.0
    static constexpr Value kOff = 0;

    // At most 65535 x 510, well inside 32 bits.
    static constexpr Value FromLevel(uint16_t level) {
        return static_cast<Value>(static_cast<int32_t>(level) * 510);
    }

    // Hundredths of a level, truncated to whole levels; the low 16 bits of
    // the quotient are the level.
    static Value LuminanceValue(const ColourSlot& slot) {
        int32_t hundredths;
        std::memcpy(&hundredths, slot.bytes, sizeof hundredths);
        return FromLevel(static_cast<uint16_t>(hundredths / 100));
    }

    // The level is the slot's first two bytes.
    static Value PropertyValue(const ColourSlot& slot) {
        uint16_t level;
        std::memcpy(&level, slot.bytes, sizeof level);
        return FromLevel(level);
    }

    // Pulls each colour channel toward 16384 by (32768 - alpha)/32768, the
    // added 16383 rounding to nearest with halves down. The products are
    // unsigned 32-bit: in range they stay below 2^30; an alpha above 32768
    // wraps them, and the result is kept modulo 2^16, as the channel holds.
    static void Flatten(Pixel& p) {
        if (p.alpha == kFullAlpha) return;
        const uint32_t a = p.alpha;
        for (uint16_t* c : {&p.red, &p.green, &p.blue}) {
            const uint32_t v = *c;
            if (v >= 16384u) {
                *c = static_cast<uint16_t>(16384u +
                                           (((v - 16384u) * a + 16383u) >> 15));
            } else {
                *c = static_cast<uint16_t>(
                    v + (((32768u - a) * (16384u - v) + 16383u) >> 15));
            }
        }
    }

    // -127.5..+127.5 as Fixed.
    static int32_t Deflection(Value v) { return WrapSub(v, kCentre); }

    // Wrap sampler: the 8-bit weights; each alpha x weight is reduced by
    // 2^15 with rounding before it weights a colour, which keeps a colour sum
    // of in-range channels (at most 32768 x 65538: S is at most 2^31 and the
    // four roundings add at most 2) below 2^32.
    // Out-of-range channels wrap the unsigned sums modulo 2^32. S is at most
    // 65535 x 65536, so S + 32768 cannot wrap.
    using Fraction = uint32_t;
    using Weight = uint32_t;
    using Sum = uint32_t;

    static constexpr Channel kColourLimit = 32768;

    static constexpr Fraction ToFraction(uint32_t low16) { return low16; }
    static constexpr NeighbourWeights<Weight> Weights(Fraction fx,
                                                      Fraction fy) {
        return IntegerWeights(fx, fy);
    }
    static constexpr Sum AlphaWeight(Channel alpha, Weight w) {
        return static_cast<Sum>(alpha) * w;
    }
    static constexpr Sum ColourWeight(Sum aw) { return (aw + 16384u) >> 15; }
    static constexpr Channel MeanAlpha(Sum s) {
        return static_cast<Channel>((s + 32768u) >> 16);
    }
    // divisor is ColourWeight(S), at least 1 whenever MeanAlpha(S) is not 0.
    static constexpr Channel Colour(Sum n, Sum divisor) {
        return static_cast<Channel>(
            std::min<Sum>((n + (divisor >> 1)) / divisor, kColourLimit));
    }
};

// Float: channels nominally 0.0..1.0. Map values are the channels
// themselves, and a colour function's result is taken as it comes; one unit
// of deflection is the whole way from the centre 0.5 to an extreme.
struct DepthFloat {
    using Pixel = PixelFloat;
    using Channel = PixelTraits<Pixel>::Channel;
    using Value = float;

    static constexpr Channel kFullAlpha = PixelTraits<Pixel>::kFull;
    static constexpr Value kCentre = 0.5f;
    static constexpr Value kFull = 1.0f;
    static constexpr Value kHalfHoriz = 0.5f;
    static constexpr Value kHalfVert = 0.5f;
    static constexpr Value kOff = 0.0f;

    static constexpr Value FromLevel(float level) { return level; }

    static Value LuminanceValue(const ColourSlot& slot) {
        return PropertyValue(slot);
    }

    static Value PropertyValue(const ColourSlot& slot) {
        float value;
        std::memcpy(&value, slot.bytes, sizeof value);
        return value;
    }

    // All four channels are first limited to 0..1; NaN fails both tests and
    // passes unchanged. Then, unless alpha is 1, each colour channel is
    // pulled toward 0.5 by (1 - alpha), in single precision in this order.
    static void Flatten(Pixel& p) {
        for (float* c : {&p.alpha, &p.red, &p.green, &p.blue}) {
            if (*c <= 0.0f) {
                *c = 0.0f;
            } else if (*c >= 1.0f) {
                *c = 1.0f;
            }
        }
        if (p.alpha == kFullAlpha) return;
        const float a = p.alpha;
        for (float* c : {&p.red, &p.green, &p.blue}) {
            if (*c >= 0.5f) {
                *c = (*c - 0.5f) * a + 0.5f;
            } else {
                *c = *c + (0.5f - *c) * (1.0f - a);
            }
        }
    }

    // 2v - 1 rounded to single, times 65536 (exact in single), then rounded
    // to the nearest integer with halves away from zero: -65536..65536 for
    // v in 0..1. The sign of the product is the sign of 2v - 1. A NaN value
    // gives 0, no deflection; an infinite or huge value saturates to the
    // 32-bit range.
    static int32_t Deflection(Value v) {
        const float h = static_cast<float>(2.0 * static_cast<double>(v) - 1.0);
        const float p = h * 65536.0f;
        return RoundHalfAwayToInt32(static_cast<double>(p));
    }

    // Wrap sampler: single-precision fractions and weights. w_P is formed in
    // double from the other three and may come out 0 or below; a neighbour
    // whose weight is not above 0 takes no part in any sum.
    using Fraction = float;
    using Weight = float;
    using Sum = float;

    static constexpr Fraction ToFraction(uint32_t low16) {
        return static_cast<float>(low16) *
               static_cast<float>(kFixedProductScale);
    }
    static constexpr NeighbourWeights<Weight> Weights(Fraction fx,
                                                      Fraction fy) {
        const float br = fx * fy;
        const float r = fx - br;
        const float b = fy - br;
        const float p = static_cast<float>(1.0 - static_cast<double>(r) -
                                           static_cast<double>(b) -
                                           static_cast<double>(br));
        return {p, r, b, br};
    }
    static constexpr Sum AlphaWeight(Channel alpha, Weight w) {
        return alpha * w;
    }
    static constexpr Sum ColourWeight(Sum aw) { return aw; }
    static constexpr Channel MeanAlpha(Sum a) { return a; }
    static constexpr Channel Colour(Sum n, Sum divisor) { return n / divisor; }
};

}  // namespace dmap
