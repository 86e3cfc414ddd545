// SPDX-License-Identifier: Apache-2.0
// The host's colour functions: one formula at every depth, results in the
// documented forms.
#include "minihost/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The documented formulas in double precision, on 0..1 channels.
struct Measures {
    // All four values are fractions of 1 whatever the depth, hue included: a full turn is 1, so
    // pure green is 1/3. That common scale lets results from each depth be held against one
    // reference.
    double luminance, hue, lightness, saturation;
};

// Grey has no spread between its channels, so hue and saturation stay 0 and neither division by d
// is reached. For 200, 100, 100 the sum of max and min is 300/255, above 1, so saturation is 100 /
// (510 - 300) = 0.476, which is 121 of 255 once rounded.
Measures Reference(double r, double g, double b) {
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double d = mx - mn;
    Measures m{0.299 * r + 0.587 * g + 0.114 * b, 0.0, (mx + mn) / 2, 0.0};
    if (d > 0) {
        m.saturation = mx + mn <= 1.0 ? d / (mx + mn) : d / (2 - mx - mn);
        // Hue is counted in sixths of a turn from the largest channel: red at 0, green at 2, blue
        // at 4. On a tie the earlier test wins, so yellow is measured from red: (1 - 0) / 1 = 1
        // sixth, or 42.5 of 255.
        double sixths = mx == r   ? (g - b) / d
                        : mx == g ? 2 + (b - r) / d
                                  : 4 + (r - g) / d;
        // Only the red branch can go below 0, when blue exceeds green. Colour 255, 0, 1 gives
        // -1/255, which becomes 5.996 sixths, a hue just under 1.
        if (sixths < 0) sixths += 6;
        m.hue = sixths / 6;
    }
    return m;
}

// Colours on the 8-bit grid, so that every depth can hold them closely.
const int kColours[][3] = {
    {0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
    {0, 255, 0},   {0, 0, 255},     {255, 255, 0},   {200, 100, 100},
    {10, 20, 250}, {255, 0, 1},     {3, 200, 197},   {90, 30, 160},
};

// Luminance arrives as an int32 in hundredths of a level, so white is 25500 and needs both
// divisions to become 1. The other three arrive as a single byte at the start of the slot.
Measures Measure8(const Pixel8& p) {
    unsigned char slot[8];
    Measures m{};
    int32_t lum = 0;
    minihost::Luminance8(nullptr, &p, &lum);
    m.luminance = lum / 100.0 / 255.0;
    std::memset(slot, 0, sizeof slot);
    minihost::Hue8(nullptr, &p, slot);
    m.hue = slot[0] / 255.0;
    minihost::Lightness8(nullptr, &p, slot);
    m.lightness = slot[0] / 255.0;
    minihost::Saturation8(nullptr, &p, slot);
    m.saturation = slot[0] / 255.0;
    return m;
}

// The scale here is 32768 for full, not 65535. Luminance again counts hundredths of a level, while
// the other results are one uint16 each.
Measures Measure16(const Pixel16& p) {
    const Color16Suite1& suite = minihost::Color16Functions();
    Measures m{};
    int32_t lum = 0;
    suite.luminance(nullptr, &p, &lum);
    m.luminance = lum / 100.0 / 32768.0;
    uint16_t level = 0;
    suite.hue(nullptr, &p, &level);
    m.hue = level / 32768.0;
    suite.lightness(nullptr, &p, &level);
    m.lightness = level / 32768.0;
    suite.saturation(nullptr, &p, &level);
    m.saturation = level / 32768.0;
    return m;
}

// Float results are already on the unit scale and are taken unscaled. The indices into v must
// follow the field order of Measures, because the return fills the struct by position.
Measures MeasureFloat(const PixelFloat& p) {
    const ColorFloatSuite1& suite = minihost::ColorFloatFunctions();
    float v[4] = {};
    suite.luminance(nullptr, &p, &v[0]);
    suite.hue(nullptr, &p, &v[1]);
    suite.lightness(nullptr, &p, &v[2]);
    suite.saturation(nullptr, &p, &v[3]);
    return Measures{v[0], v[1], v[2], v[3]};
}

// Hue is compared around the circle: a result of 0.999 against 0.001 gives fmod(2.498 - 0.5 + 0.5,
// 1) - 0.5 = -0.002, not 0.998. The added 1 keeps the argument positive, since fmod takes the sign
// of its dividend.
void ExpectNear(const Measures& got, const Measures& want, double tolerance,
                const char* depth, const int* c) {
    SCOPED_TRACE(::testing::Message() << depth << " colour " << c[0] << ", "
                                      << c[1] << ", " << c[2]);
    EXPECT_NEAR(got.luminance, want.luminance, tolerance);
    // A hue of 1 is the hue 0.
    EXPECT_NEAR(std::fmod(got.hue + 1.0 - want.hue + 0.5, 1.0) - 0.5, 0.0,
                tolerance);
    EXPECT_NEAR(got.lightness, want.lightness, tolerance);
    EXPECT_NEAR(got.saturation, want.saturation, tolerance);
}

// Every depth gives the formula's value, to its own rounding: half a level
// of the result plus what quantizing the channels moves it (saturation
// divides by max + min, so a small input change counts a few times).
TEST(ColorFunctionsTest, EveryDepthFollowsTheOneFormula) {
    for (const auto& c : kColours) {
        const double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
        const Measures want = Reference(r, g, b);
        const Pixel8 p8{255, static_cast<uint8_t>(c[0]),
                        static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2])};
        auto level16 = [](double v) {
            return static_cast<uint16_t>(std::lround(v * 32768));
        };
        const Pixel16 p16{32768, level16(r), level16(g), level16(b)};
        const PixelFloat pf{1.0f, static_cast<float>(r), static_cast<float>(g),
                            static_cast<float>(b)};
        // The 8-bit inputs are exact, so only the rounding of the result is allowed for. Yellow's
        // hue of 42.5 lands exactly half a level away, and the 1e-9 keeps floating-point error
        // from failing it.
        ExpectNear(Measure8(p8), want, 0.5 / 255 + 1e-9, "8-bit", c);
        ExpectNear(Measure16(p16), want, 2.0 / 32768, "16-bit", c);
        ExpectNear(MeasureFloat(pf), want, 1e-6, "float", c);
    }
}

// Exact values of the integer depths, rounding included.
TEST(ColorFunctionsTest, IntegerResultsRoundAsDocumented) {
    // Luminance is listed in hundredths of a level and rounds up at halves too: pure red is 0.299
    // * 25500 = 7624.5, expected as 7625.
    const struct {
        Pixel8 p;
        int32_t luminance;
        uint8_t hue, lightness, saturation;
    } cases[] = {
        {{255, 255, 255, 255}, 25500, 0, 255, 0},
        {{255, 255, 0, 0}, 7625, 0, 128, 255},      // lightness 127.5 up
        {{255, 0, 255, 0}, 14969, 85, 128, 255},    // 149.685 up
        {{255, 255, 255, 0}, 22593, 43, 128, 255},  // hue 42.5 up
        {{255, 200, 100, 100}, 12990, 0, 150, 121},
        {{0, 128, 128, 128}, 12800, 0, 128, 0},  // alpha plays no part
    };
    for (const auto& c : cases) {
        // The braces turn each uint8_t into an int, as a stream would otherwise print it as a
        // character.
        SCOPED_TRACE(::testing::Message()
                     << int{c.p.red} << ", " << int{c.p.green} << ", "
                     << int{c.p.blue});
        const Measures m = Measure8(c.p);
        // Multiplying back undoes the divisions in Measure8, and lround recovers the exact integer
        // that the function returned.
        EXPECT_EQ(std::lround(m.luminance * 255 * 100), c.luminance);
        EXPECT_EQ(std::lround(m.hue * 255), c.hue);
        EXPECT_EQ(std::lround(m.lightness * 255), c.lightness);
        EXPECT_EQ(std::lround(m.saturation * 255), c.saturation);
    }
    const Pixel16 white{32768, 32768, 32768, 32768};
    int32_t lum = 0;
    minihost::Color16Functions().luminance(nullptr, &white, &lum);
    // Full level times 100 does not fit in 16 bits, which is why this result is an int32 at this
    // depth as well.
    EXPECT_EQ(lum, 3276800);
}

// The result slot holds exactly the documented form and nothing more.
TEST(ColorFunctionsTest, ResultsWriteOnlyTheirOwnBytes) {
    const Pixel8 p8{255, 10, 200, 30};
    const Pixel16 p16{32768, 1000, 30000, 2000};
    unsigned char slot[8];
    for (ColorFunction fn :
         {minihost::Hue8, minihost::Lightness8, minihost::Saturation8}) {
        std::memset(slot, 0xAB, sizeof slot);
        fn(nullptr, &p8, slot);
        // The check starts after the result's own size: one byte here, two for the 16-bit
        // functions and four for luminance.
        for (int i = 1; i < 8; ++i) EXPECT_EQ(slot[i], 0xAB) << i;
    }
    const Color16Suite1& suite = minihost::Color16Functions();
    for (ColorFunction fn : {suite.hue, suite.lightness, suite.saturation}) {
        std::memset(slot, 0xAB, sizeof slot);
        fn(nullptr, &p16, slot);
        for (int i = 2; i < 8; ++i) EXPECT_EQ(slot[i], 0xAB) << i;
    }
    std::memset(slot, 0xAB, sizeof slot);
    minihost::Luminance8(nullptr, &p8, slot);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(slot[i], 0xAB) << i;
}

// Out-of-range and non-finite channels are limited first: NaN counts as 0.
TEST(ColorFunctionsTest, FloatChannelsAreLimitedToTheUnitRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        PixelFloat p;
        PixelFloat same_as;
    } cases[] = {
        {{1, nan, 0, 0}, {1, 0, 0, 0}},
        {{1, inf, -inf, 0.5f}, {1, 1, 0, 0.5f}},
        {{1, 2.0f, -1.0f, nan}, {1, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        const Measures got = MeasureFloat(c.p);
        const Measures want = MeasureFloat(c.same_as);
        // Equality is exact because limited channels must enter the formula as the very same
        // values. It also catches a NaN that gets through, since NaN equals nothing.
        EXPECT_EQ(got.luminance, want.luminance);
        EXPECT_EQ(got.hue, want.hue);
        EXPECT_EQ(got.lightness, want.lightness);
        EXPECT_EQ(got.saturation, want.saturation);
    }
    // 16-bit levels above full count as full.
    const Pixel16 over{32768, 65535, 0, 0};
    const Pixel16 full{32768, 32768, 0, 0};
    EXPECT_EQ(Measure16(over).luminance, Measure16(full).luminance);
}

TEST(ColorFunctionsTest, HlsAndYiqConvertBackAndForth) {
    const Color16Suite1& s16 = minihost::Color16Functions();
    const ColorFloatSuite1& sf = minihost::ColorFloatFunctions();
    for (const auto& c : kColours) {
        SCOPED_TRACE(::testing::Message()
                     << c[0] << ", " << c[1] << ", " << c[2]);
        // Multiplying by 128 keeps the levels whole and below full: 255 becomes 32640, not 32768.
        const Pixel16 p{32768, static_cast<uint16_t>(c[0] * 128),
                        static_cast<uint16_t>(c[1] * 128),
                        static_cast<uint16_t>(c[2] * 128)};
        HlsPixel16 hls{};
        Pixel16 back{};
        s16.rgb_to_hls(nullptr, &p, &hls);
        s16.hls_to_rgb(nullptr, &hls, &back);
        // back starts zeroed, so a full alpha here must have been carried through the HLS pixel.
        // The YIQ form is three floats with no alpha, so only its colours are compared.
        EXPECT_EQ(back.alpha, 32768);
        EXPECT_NEAR(back.red, p.red, 2);
        EXPECT_NEAR(back.green, p.green, 2);
        EXPECT_NEAR(back.blue, p.blue, 2);
        float yiq[3];
        s16.rgb_to_yiq(nullptr, &p, yiq);
        s16.yiq_to_rgb(nullptr, yiq, &back);
        EXPECT_NEAR(back.red, p.red, 1);
        EXPECT_NEAR(back.green, p.green, 1);
        EXPECT_NEAR(back.blue, p.blue, 1);

        const PixelFloat pf{1.0f, c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f};
        HlsPixelFloat hf{};
        PixelFloat bf{};
        sf.rgb_to_hls(nullptr, &pf, &hf);
        sf.hls_to_rgb(nullptr, &hf, &bf);
        EXPECT_NEAR(bf.red, pf.red, 1e-5);
        EXPECT_NEAR(bf.green, pf.green, 1e-5);
        EXPECT_NEAR(bf.blue, pf.blue, 1e-5);
        // The lightness inside the HLS pixel must agree with the separate lightness function, not
        // merely survive the round trip.
        EXPECT_FLOAT_EQ(hf.lightness, MeasureFloat(pf).lightness);
    }
}

}  // namespace
