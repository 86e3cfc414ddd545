// SPDX-License-Identifier: Apache-2.0
// Conversions between file samples (8-bit 0..255, 16-bit 0..65535, float
// 1.0 full, RGBA or fewer channels) and world pixels (ARGB of the depth).
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"
#include "imageio/image_io.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace dmap::imageio {

// A float in units of full intensity as an integer level 0..full, rounded
// to nearest with halves up. NaN and values at or below 0 give 0, values at
// or above 1 give full; the product is formed in double so it is exact for
// every float and full <= 65535.
inline uint32_t QuantizeUnit(float value, uint32_t full) {
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return full;
    return static_cast<uint32_t>(static_cast<double>(value) * full + 0.5);
}

// level * to_full / from_full rounded to nearest, halves up. Bound: level
// <= 65535 and to_full <= 65535 keep the sum below 2^32.
constexpr uint32_t RescaleLevel(uint32_t level, uint32_t from_full,
                                uint32_t to_full) {
    return (level * to_full + from_full / 2) / from_full;
}

// Per world depth: the channel type and full intensity (PixelTraits) and
// every conversion to and from the three sample types. The primary template
// is left undefined so that an unsupported pixel type fails to compile.
template <class Pixel>
struct WorldTraits;

template <>
struct WorldTraits<Pixel8> : PixelTraits<Pixel8> {
    static Channel FromSample(uint8_t v) { return v; }
    static Channel FromSample(uint16_t v) {
        return static_cast<Channel>(RescaleLevel(v, 65535, PIXEL8_WHITE));
    }
    static Channel FromSample(float v) {
        return static_cast<Channel>(QuantizeUnit(v, PIXEL8_WHITE));
    }
    static void ToSample(Channel c, uint8_t& s) { s = c; }
    // 257 * 255 = 65535: the exact rescale.
    static void ToSample(Channel c, uint16_t& s) {
        s = static_cast<uint16_t>(c * 257u);
    }
    static void ToSample(Channel c, float& s) {
        s = static_cast<float>(c) / PIXEL8_WHITE;
    }
};

template <>
struct WorldTraits<Pixel16> : PixelTraits<Pixel16> {
    static Channel FromSample(uint8_t v) {
        return static_cast<Channel>(RescaleLevel(v, 255, PIXEL16_WHITE));
    }
    static Channel FromSample(uint16_t v) {
        return static_cast<Channel>(RescaleLevel(v, 65535, PIXEL16_WHITE));
    }
    static Channel FromSample(float v) {
        return static_cast<Channel>(QuantizeUnit(v, PIXEL16_WHITE));
    }
    // Levels above full intensity, which a Pixel16 can hold, write as full.
    static uint32_t Clamped(Channel c) {
        return c > PIXEL16_WHITE ? PIXEL16_WHITE : c;
    }
    static void ToSample(Channel c, uint8_t& s) {
        s = static_cast<uint8_t>(RescaleLevel(Clamped(c), PIXEL16_WHITE, 255));
    }
    static void ToSample(Channel c, uint16_t& s) {
        s = static_cast<uint16_t>(
            RescaleLevel(Clamped(c), PIXEL16_WHITE, 65535));
    }
    static void ToSample(Channel c, float& s) {
        s = static_cast<float>(c) / PIXEL16_WHITE;
    }
};

template <>
struct WorldTraits<PixelFloat> : PixelTraits<PixelFloat> {
    static Channel FromSample(uint8_t v) {
        return static_cast<float>(v) / 255.0f;
    }
    static Channel FromSample(uint16_t v) {
        return static_cast<float>(v) / 65535.0f;
    }
    static Channel FromSample(float v) { return v; }
    static void ToSample(Channel c, uint8_t& s) {
        s = static_cast<uint8_t>(QuantizeUnit(c, 255));
    }
    static void ToSample(Channel c, uint16_t& s) {
        s = static_cast<uint16_t>(QuantizeUnit(c, 65535));
    }
    static void ToSample(Channel c, float& s) { s = c; }
};

// Where a file's colour and alpha lie among the channels of one pixel as
// read. Grey has red = green = blue; alpha -1 means opaque, a colour -1
// means 0.
struct ChannelLayout {
    int32_t stride;  // samples per pixel
    int32_t red, green, blue;
    int32_t alpha;
};

// Whether colour over this alpha is divided on reading and multiplied
// again on writing: alpha above 0 and finite. Colour over alpha 0,
// negative, infinite or NaN is kept as it is both ways, since no straight
// colour reproduces it (and colour / +inf * +inf is NaN), so a render that
// moves nothing gives such pixels back exactly.
inline bool DividesBy(float alpha) { return alpha > 0.0f && alpha < INFINITY; }

inline float Unpremultiply(float colour, float alpha) {
    return DividesBy(alpha) ? colour / alpha : colour;
}

inline float Premultiply(float colour, float alpha) {
    return DividesBy(alpha) ? colour * alpha : colour;
}

// Sample i of a pixel, or 0 for a channel the layout leaves out.
template <class Sample>
Sample SampleOr0(const Sample* s, int32_t i) {
    return i >= 0 ? s[i] : Sample{};
}

// One row of file samples into one row of world pixels. Premultiplied rows
// arrive as float, so the division happens before any quantization.
template <class Pixel, class Sample>
void ConvertRowToWorld(const Sample* src, const ChannelLayout& layout,
                       bool premultiplied, int32_t width, Pixel* dst) {
    using T = WorldTraits<Pixel>;
    for (int32_t i = 0; i < width; ++i) {
        const Sample* s = src + static_cast<ptrdiff_t>(i) * layout.stride;
        Pixel& p = dst[i];
        if constexpr (std::is_same_v<Sample, float>) {
            if (premultiplied && layout.alpha >= 0) {
                const float a = s[layout.alpha];
                p.alpha = T::FromSample(a);
                p.red =
                    T::FromSample(Unpremultiply(SampleOr0(s, layout.red), a));
                p.green =
                    T::FromSample(Unpremultiply(SampleOr0(s, layout.green), a));
                p.blue =
                    T::FromSample(Unpremultiply(SampleOr0(s, layout.blue), a));
                continue;
            }
        }
        p.alpha = layout.alpha >= 0 ? T::FromSample(s[layout.alpha]) : T::kFull;
        p.red = T::FromSample(SampleOr0(s, layout.red));
        p.green = T::FromSample(SampleOr0(s, layout.green));
        p.blue = T::FromSample(SampleOr0(s, layout.blue));
    }
}

// One row of world pixels into RGBA file samples; premultiply (float
// samples only) multiplies colour by alpha where the reader divides.
template <class Pixel, class Sample>
void ConvertRowFromWorld(const Pixel* src, int32_t width, bool premultiply,
                         Sample* dst) {
    using T = WorldTraits<Pixel>;
    for (int32_t i = 0; i < width; ++i) {
        const Pixel& p = src[i];
        Sample* s = dst + static_cast<ptrdiff_t>(i) * 4;
        T::ToSample(p.red, s[0]);
        T::ToSample(p.green, s[1]);
        T::ToSample(p.blue, s[2]);
        T::ToSample(p.alpha, s[3]);
        if constexpr (std::is_same_v<Sample, float>) {
            if (premultiply) {
                s[0] = Premultiply(s[0], s[3]);
                s[1] = Premultiply(s[1], s[3]);
                s[2] = Premultiply(s[2], s[3]);
            }
        }
    }
}

// Component 0 (alpha), 1 (red), 2 (green) or 3 (blue) of a world pixel.
template <class Pixel>
auto Component(const Pixel& p, int32_t component) {
    switch (component) {
        case 0: return p.alpha;
        case 1: return p.red;
        case 2: return p.green;
        default: return p.blue;
    }
}

// One file channel of a row: component of each pixel as a sample, every
// stride samples from dst; times_alpha (float samples only) multiplies by
// the pixel's alpha where the reader divides.
template <class Pixel, class Sample>
void ConvertComponentFromWorld(const Pixel* src, int32_t width,
                               int32_t component, bool times_alpha,
                               int32_t stride, Sample* dst) {
    using T = WorldTraits<Pixel>;
    for (int32_t i = 0; i < width; ++i) {
        Sample& s = dst[static_cast<ptrdiff_t>(i) * stride];
        T::ToSample(Component(src[i], component), s);
        if constexpr (std::is_same_v<Sample, float>) {
            if (times_alpha) {
                float a;
                T::ToSample(src[i].alpha, a);
                s = Premultiply(s, a);
            }
        }
    }
}

}  // namespace dmap::imageio
