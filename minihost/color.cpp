// SPDX-License-Identifier: Apache-2.0
// The host's colour functions: luminance and the HLS model at every depth,
// one formula written once over the depth's traits (the formulas are in
// minihost/services.h).
#include "minihost/detail.h"
#include "minihost/services.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace minihost {

using dmap::PixelTraits;

namespace {

// Rec. 601 luma weights, in thousandths for the integer depths.
constexpr int64_t kLumaR = 299, kLumaG = 587, kLumaB = 114;

// The bytes are copied into a local P rather than read through a cast pointer, so the caller's
// untyped memory needs no particular alignment and no object of type P has to live there.
template <class P>
P ReadPixel(const void* pixel) {
    P p;
    std::memcpy(&p, pixel, sizeof(P));
    return p;
}

// The type of value decides how many bytes reach the caller's memory. The integer formulas return
// int64_t, so the casts at the call sites set the size of the store: without one, eight bytes
// would land where a one- or two-byte result is expected.
template <class T>
void Write(void* result, T value) {
    std::memcpy(result, &value, sizeof(T));
}

// ---- integer depths: channels limited to 0..full, results rounded.

template <class P>
struct IntRgb {
    // 64 bits leave room for the products below: a 16-bit hue forms up to 6 × 32768 × 32768, which
    // does not fit in 32 bits.
    int64_t r, g, b;
    // A 16-bit channel can hold values above full. They are cut here once, so that the formulas
    // can rely on max <= full and their results stay within 0..full.
    explicit IntRgb(const P& p)
        : r(std::min<int64_t>(p.red, PixelTraits<P>::kFull)),
          g(std::min<int64_t>(p.green, PixelTraits<P>::kFull)),
          b(std::min<int64_t>(p.blue, PixelTraits<P>::kFull)) {}
    int64_t max() const { return std::max({r, g, b}); }
    int64_t min() const { return std::min({r, g, b}); }
};

// Y in hundredths of a level, halves up: (1000 Y + 5) / 10 with Y in
// thousandths; at most 1000 × 32768 + 5.
template <class P>
int32_t LuminanceHundredths(const P& p) {
    const IntRgb<P> c(p);
    // Example at 8 bits: green 5 alone gives 587 × 5 = 2935, and (2935 + 5) / 10 = 294, which is
    // 2.94 levels. White gives 25500.
    return static_cast<int32_t>(
        (kLumaR * c.r + kLumaG * c.g + kLumaB * c.b + 5) / 10);
}

template <class P>
int64_t LightnessLevel(const P& p) {
    const IntRgb<P> c(p);
    // The added 1 rounds a half up: max 200 and min 101 give 302 >> 1 = 151.
    return (c.max() + c.min() + 1) >> 1;
}

template <class P>
int64_t SaturationLevel(const P& p) {
    constexpr int64_t kFull = PixelTraits<P>::kFull;
    const IntRgb<P> c(p);
    const int64_t d = c.max() - c.min();
    // Greys leave here, which also keeps black, whose sum is 0, away from the division.
    if (d == 0) return 0;
    const int64_t sum = c.max() + c.min();
    // sum >= d > 0, and sum < 2 full because min < max <= full.
    const int64_t denominator = sum <= kFull ? sum : 2 * kFull - sum;
    // Half the denominator is added to round to nearest. At 8 bits, max 200 and min 50 give d =
    // 150 and sum = 250, so (38250 + 125) / 250 = 153. In the light half, max 255 and min 155 give
    // the denominator 510 - 410 = 100 and so 255, full saturation.
    return (d * kFull + denominator / 2) / denominator;
}

// The hue in sixths of a circle as n / d with 0 <= n < 6 d, then
// n × full / 6d rounded half up.
template <class P>
int64_t HueLevel(const P& p) {
    constexpr int64_t kFull = PixelTraits<P>::kFull;
    const IntRgb<P> c(p);
    const int64_t mx = c.max();
    const int64_t d = mx - c.min();
    if (d == 0) return 0;
    int64_t n;
    // When two channels share the maximum, both of their branches give the same n, so the order of
    // the tests does not affect the hue. With red and green equal, for example, the red branch
    // gives g - b = d and the green one 2d - d = d.
    if (mx == c.r) {
        n = c.g - c.b;
        // Hues between magenta and red come out negative and move up one full circle. The rounding
        // division below needs n >= 0, because integer division truncates toward zero.
        if (n < 0) n += 6 * d;
    } else if (mx == c.g) {
        n = 2 * d + (c.b - c.r);
    } else {
        n = 4 * d + (c.r - c.g);
    }
    // Pure green at 8 bits has n = 2d and gives 85. The result is not wrapped: a red just short of
    // the full circle, such as 255, 0, 1, rounds to 255 and not to 0, so both ends of the range
    // mean red.
    return (n * kFull + 3 * d) / (6 * d);
}

// ---- float: channels limited to 0..1, NaN as 0.

inline float Limit(float v) {
    // The test is negated because NaN fails every ordered comparison. Written as v <= 0, it would
    // let NaN through to the next line, which would turn it into 1.
    if (!(v > 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

struct FloatRgb {
    float r, g, b;
    explicit FloatRgb(const PixelFloat& p)
        : r(Limit(p.red)), g(Limit(p.green)), b(Limit(p.blue)) {}
    float max() const { return std::max({r, g, b}); }
    float min() const { return std::min({r, g, b}); }
};

// Unlike the integer form, which counts hundredths of a level, this returns the plain weighted sum
// on the 0..1 scale.
float LuminanceFloat(const PixelFloat& p) {
    const FloatRgb c(p);
    return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
}

float LightnessFloat(const PixelFloat& p) {
    const FloatRgb c(p);
    return (c.max() + c.min()) * 0.5f;
}

float SaturationFloat(const PixelFloat& p) {
    const FloatRgb c(p);
    const float d = c.max() - c.min();
    if (d == 0.0f) return 0.0f;
    const float sum = c.max() + c.min();
    return d / (sum <= 1.0f ? sum : 2.0f - sum);
}

// The same sector formula as HueLevel, but as a fraction of the circle. A tiny negative value plus
// 6 can round to exactly 6, so 1.0 can come out as well as 0, and both mean red.
float HueFloat(const PixelFloat& p) {
    const FloatRgb c(p);
    const float mx = c.max();
    const float d = mx - c.min();
    if (d == 0.0f) return 0.0f;
    float sixths;
    if (mx == c.r) {
        sixths = (c.g - c.b) / d;
        if (sixths < 0.0f) sixths += 6.0f;
    } else if (mx == c.g) {
        sixths = 2.0f + (c.b - c.r) / d;
    } else {
        sixths = 4.0f + (c.r - c.g) / d;
    }
    return sixths / 6.0f;
}

// ---- HLS and YIQ back to RGB, in double precision on 0..1 values.

double HueToChannel(double p, double q, double t) {
    if (t < 0.0) t += 1.0;
    if (t > 1.0) t -= 1.0;
    if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

struct Rgb {
    double r, g, b;
};

Rgb HlsToRgb(double h, double l, double s) {
    if (s <= 0.0) return {l, l, l};
    // q is the largest channel and p the smallest, chosen so that their mean is l and their spread
    // gives back s. For l = 0.25 and s = 0.5, q = 0.375 and p = 0.125: the spread 0.25 over the
    // sum 0.5 is 0.5 again.
    const double q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
    const double p = 2.0 * l - q;
    return {HueToChannel(p, q, h + 1.0 / 3.0), HueToChannel(p, q, h),
            HueToChannel(p, q, h - 1.0 / 3.0)};
}

// Copied to and from the caller's memory byte for byte at both depths, so the order and type of
// the fields are the layout the caller sees.
struct Yiq {
    float y, i, q;
};

// The NTSC matrix from RGB to YIQ, and its exact inverse, so that the two
// conversions undo each other to rounding.
using Matrix = std::array<std::array<double, 3>, 3>;

// The first row sums to 1 and the other two to 0, so a grey keeps its level in y and has i and q
// at 0, up to rounding.
constexpr Matrix kToYiq = {
    {{0.299, 0.587, 0.114}, {0.596, -0.274, -0.322}, {0.211, -0.523, 0.312}}};

// Transposed cofactors over the determinant. The matrix must not be singular; as kFromYiq is
// evaluated at compile time, a zero determinant would stop the build.
constexpr Matrix Inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

constexpr Matrix kFromYiq = Inverse(kToYiq);

Yiq RgbToYiq(double r, double g, double b) {
    const Matrix& m = kToYiq;
    return {static_cast<float>(m[0][0] * r + m[0][1] * g + m[0][2] * b),
            static_cast<float>(m[1][0] * r + m[1][1] * g + m[1][2] * b),
            static_cast<float>(m[2][0] * r + m[2][1] * g + m[2][2] * b)};
}

// Nothing is limited here, and a YIQ triple can lie outside the RGB cube. The 16-bit caller limits
// through Level16; the float caller passes the values on as they are.
Rgb YiqToRgb(const Yiq& c) {
    const Matrix& m = kFromYiq;
    return {m[0][0] * c.y + m[0][1] * c.i + m[0][2] * c.q,
            m[1][0] * c.y + m[1][1] * c.i + m[1][2] * c.q,
            m[2][0] * c.y + m[2][1] * c.i + m[2][2] * c.q};
}

// A 0..1 value as the nearest 16-bit level, limited; NaN as 0.
uint16_t Level16(double v) {
    if (!(v > 0.0)) return 0;
    // Large values and infinity must leave before the cast, which is undefined for a value that
    // does not fit in uint16_t.
    if (v >= 1.0) return PIXEL16_WHITE;
    return static_cast<uint16_t>(v * PIXEL16_WHITE + 0.5);
}

// ---- 16-bit suite functions

ErrorCode Rgb16ToHls(EffectRef, const void* pixel, void* result) {
    // The pixel is copied out before anything is written, so result may be the same memory as
    // pixel.
    const Pixel16 p = ReadPixel<Pixel16>(pixel);
    const HlsPixel16 hls{static_cast<uint16_t>(HueLevel(p)),
                         static_cast<uint16_t>(LightnessLevel(p)),
                         static_cast<uint16_t>(SaturationLevel(p))};
    Write(result, hls);
    return Err_None;
}

ErrorCode Hls16ToRgb(EffectRef, const void* pixel, void* result) {
    HlsPixel16 hls;
    std::memcpy(&hls, pixel, sizeof(hls));
    const Rgb c = HlsToRgb(hls.hue / 32768.0, hls.lightness / 32768.0,
                           hls.saturation / 32768.0);
    // HLS carries no alpha, so the pixel comes back opaque whatever alpha it had before the
    // conversion.
    Write(result,
          Pixel16{PIXEL16_WHITE, Level16(c.r), Level16(c.g), Level16(c.b)});
    return Err_None;
}

ErrorCode Rgb16ToYiq(EffectRef, const void* pixel, void* result) {
    const IntRgb<Pixel16> c(ReadPixel<Pixel16>(pixel));
    Write(result, RgbToYiq(c.r / 32768.0, c.g / 32768.0, c.b / 32768.0));
    return Err_None;
}

ErrorCode Yiq16ToRgb(EffectRef, const void* pixel, void* result) {
    Yiq yiq;
    std::memcpy(&yiq, pixel, sizeof(yiq));
    // A NaN in any component spreads to all three channels, which Level16 then turns into black.
    const Rgb c = YiqToRgb(yiq);
    Write(result,
          Pixel16{PIXEL16_WHITE, Level16(c.r), Level16(c.g), Level16(c.b)});
    return Err_None;
}

ErrorCode Luminance16(EffectRef, const void* pixel, void* result) {
    // Written as an int32_t, not a 16-bit level: hundredths of a level reach 3276800 for white.
    Write(result, LuminanceHundredths(ReadPixel<Pixel16>(pixel)));
    return Err_None;
}

ErrorCode Hue16(EffectRef, const void* pixel, void* result) {
    Write(result, static_cast<uint16_t>(HueLevel(ReadPixel<Pixel16>(pixel))));
    return Err_None;
}

ErrorCode Lightness16(EffectRef, const void* pixel, void* result) {
    Write(result,
          static_cast<uint16_t>(LightnessLevel(ReadPixel<Pixel16>(pixel))));
    return Err_None;
}

ErrorCode Saturation16(EffectRef, const void* pixel, void* result) {
    Write(result,
          static_cast<uint16_t>(SaturationLevel(ReadPixel<Pixel16>(pixel))));
    return Err_None;
}

// ---- float suite functions

ErrorCode RgbFloatToHls(EffectRef, const void* pixel, void* result) {
    const PixelFloat p = ReadPixel<PixelFloat>(pixel);
    Write(result,
          HlsPixelFloat{HueFloat(p), LightnessFloat(p), SaturationFloat(p)});
    return Err_None;
}

ErrorCode HlsFloatToRgb(EffectRef, const void* pixel, void* result) {
    HlsPixelFloat hls;
    std::memcpy(&hls, pixel, sizeof(hls));
    // Limiting the hue to 0..1 keeps the thirds added in HlsToRgb within the single turn that
    // HueToChannel can undo.
    const Rgb c =
        HlsToRgb(Limit(hls.hue), Limit(hls.lightness), Limit(hls.saturation));
    Write(result, PixelFloat{1.0f, static_cast<float>(c.r),
                             static_cast<float>(c.g), static_cast<float>(c.b)});
    return Err_None;
}

ErrorCode RgbFloatToYiq(EffectRef, const void* pixel, void* result) {
    const FloatRgb c(ReadPixel<PixelFloat>(pixel));
    Write(result, RgbToYiq(c.r, c.g, c.b));
    return Err_None;
}

ErrorCode YiqFloatToRgb(EffectRef, const void* pixel, void* result) {
    Yiq yiq;
    std::memcpy(&yiq, pixel, sizeof(yiq));
    const Rgb c = YiqToRgb(yiq);
    Write(result, PixelFloat{1.0f, static_cast<float>(c.r),
                             static_cast<float>(c.g), static_cast<float>(c.b)});
    return Err_None;
}

ErrorCode LuminanceF(EffectRef, const void* pixel, void* result) {
    Write(result, LuminanceFloat(ReadPixel<PixelFloat>(pixel)));
    return Err_None;
}

ErrorCode HueF(EffectRef, const void* pixel, void* result) {
    Write(result, HueFloat(ReadPixel<PixelFloat>(pixel)));
    return Err_None;
}

ErrorCode LightnessF(EffectRef, const void* pixel, void* result) {
    Write(result, LightnessFloat(ReadPixel<PixelFloat>(pixel)));
    return Err_None;
}

ErrorCode SaturationF(EffectRef, const void* pixel, void* result) {
    Write(result, SaturationFloat(ReadPixel<PixelFloat>(pixel)));
    return Err_None;
}

// The entries are matched to the suite's members by position. All the functions share one
// signature, so two swapped entries would still compile.
constexpr Color16Suite1 kColor16 = {Rgb16ToHls,  Hls16ToRgb,  Rgb16ToYiq,
                                    Yiq16ToRgb,  Luminance16, Hue16,
                                    Lightness16, Saturation16};

constexpr ColorFloatSuite1 kColorFloat = {
    RgbFloatToHls, HlsFloatToRgb, RgbFloatToYiq, YiqFloatToRgb,
    LuminanceF,    HueF,          LightnessF,    SaturationF};

}  // namespace

// ---- 8-bit HostUtils functions

ErrorCode Luminance8(EffectRef, const void* pixel, void* result) {
    // The result takes four bytes here, while the other three 8-bit functions write a single byte.
    Write(result, LuminanceHundredths(ReadPixel<Pixel8>(pixel)));
    return Err_None;
}

ErrorCode Hue8(EffectRef, const void* pixel, void* result) {
    Write(result, static_cast<uint8_t>(HueLevel(ReadPixel<Pixel8>(pixel))));
    return Err_None;
}

ErrorCode Lightness8(EffectRef, const void* pixel, void* result) {
    Write(result,
          static_cast<uint8_t>(LightnessLevel(ReadPixel<Pixel8>(pixel))));
    return Err_None;
}

ErrorCode Saturation8(EffectRef, const void* pixel, void* result) {
    Write(result,
          static_cast<uint8_t>(SaturationLevel(ReadPixel<Pixel8>(pixel))));
    return Err_None;
}

// The tables are constants with static storage, so the references stay valid for the whole run and
// can be shared between threads.
const Color16Suite1& Color16Functions() { return kColor16; }
const ColorFloatSuite1& ColorFloatFunctions() { return kColorFloat; }

}  // namespace minihost
