// SPDX-License-Identifier: Apache-2.0
// Sample and channel conversions between files and worlds.
#include "imageio/pixel_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace dmap::imageio {
namespace {

// level * to / from rounded to nearest, from a double oracle. None of the
// rescales used here meets an exact half except 32768 -> 65535 at 16384,
// whose half rounds up.
uint32_t Oracle(uint32_t level, uint32_t from, uint32_t to) {
    // The product is formed in double, where it is exact for these scales, so only the quotient is
    // rounded. Level 1 of 255 to 32768 gives 128.502, plus 0.5 is 129.002, and floor leaves 129.
    return static_cast<uint32_t>(
        std::floor(static_cast<double>(level) * to / from + 0.5));
}

struct RescaleCase {
    uint32_t from, to;
};

// Fixture for the TEST_P only. The plain TESTs below carry the same suite name but derive from
// ::testing::Test and take no parameter.
class RescaleLevelTest : public ::testing::TestWithParam<RescaleCase> {};

TEST_P(RescaleLevelTest, MatchesRoundedQuotientAtEveryLevel) {
    const RescaleCase c = GetParam();
    // Full scale itself is a level, hence <=. ASSERT ends the case at the first mismatch instead
    // of reporting up to 65536 of them.
    for (uint32_t v = 0; v <= c.from; ++v) {
        ASSERT_EQ(RescaleLevel(v, c.from, c.to), Oracle(v, c.from, c.to))
            << v << " of " << c.from << " to " << c.to;
    }
}

INSTANTIATE_TEST_SUITE_P(FileAndWorldScales, RescaleLevelTest,
                         ::testing::Values(RescaleCase{255, 32768},
                                           RescaleCase{65535, 32768},
                                           RescaleCase{65535, 255},
                                           RescaleCase{32768, 65535},
                                           RescaleCase{32768, 255}),
                         [](const auto& info) {
                             // gtest needs a unique name for each case. Both scales go into it
                             // because 65535 and 32768 each appear twice as the source.
                             return "From" + std::to_string(info.param.from) +
                                    "To" + std::to_string(info.param.to);
                         });

TEST(RescaleLevelTest, SixteenBitWorldSurvivesSixteenBitFileExactly) {
    using T = WorldTraits<Pixel16>;
    // World levels lie almost two file levels apart, so no two share a file level and each finds
    // its way back. Level 16384 becomes 32767.5, rounded up to 32768, which returns as 16384.25
    // and so 16384.
    for (uint32_t v = 0; v <= PIXEL16_WHITE; ++v) {
        uint16_t file = 0;
        T::ToSample(static_cast<uint16_t>(v), file);
        ASSERT_EQ(T::FromSample(file), v);
    }
}

// The other way a 16-bit file's 65536 levels cannot all fit the world's
// 32769: through a 16-bit world 32769 of them come back exactly and the
// other 32767 one level off, none further, as docs/image-files.md says.
TEST(RescaleLevelTest, SixteenBitFileLevelsComeBackWithinOne) {
    using T = WorldTraits<Pixel16>;
    int exact = 0;
    int off_by_one = 0;
    for (uint32_t v = 0; v <= 65535; ++v) {
        uint16_t back = 0;
        // File level 1 shows the loss: 0.500008 of a world level rounds to 1, and 1 writes as
        // 1.99997, so 2 comes back.
        T::ToSample(T::FromSample(static_cast<uint16_t>(v)), back);
        // v is an unsigned 32-bit value. Without the casts the subtraction would be unsigned and
        // wrap to a huge number whenever back is the smaller.
        const int diff = std::abs(static_cast<int>(back) - static_cast<int>(v));
        ASSERT_LE(diff, 1) << v;
        (diff == 0 ? exact : off_by_one) += 1;
    }
    // One exact return for each world level 0 to 32768; together the two counts make up all 65536
    // file levels.
    EXPECT_EQ(exact, 32769);
    EXPECT_EQ(off_by_one, 32767);
    // Through a float world every level comes back.
    using F = WorldTraits<PixelFloat>;
    // A float's 24-bit significand places a 16-bit level with an error far below half a level, so
    // rounding on the way out recovers it.
    for (uint32_t v = 0; v <= 65535; ++v) {
        uint16_t back = 0;
        F::ToSample(F::FromSample(static_cast<uint16_t>(v)), back);
        ASSERT_EQ(back, v);
    }
}

TEST(RescaleLevelTest, EightBitLevelsSurviveEveryWiderType) {
    for (uint32_t v = 0; v <= 255; ++v) {
        const auto c = static_cast<uint8_t>(v);
        uint16_t wide = 0;
        WorldTraits<Pixel8>::ToSample(c, wide);
        // 65535 / 255 is exactly 257, so widening needs no rounding: 128 becomes 32896.
        EXPECT_EQ(wide, v * 257);
        EXPECT_EQ(WorldTraits<Pixel8>::FromSample(wide), v);
        // Here the scales do not divide evenly, and rounding twice must still return the level:
        // 128 becomes 16448.25, stored as 16448, which goes back as 127.998 and so 128.
        const uint16_t level16 = WorldTraits<Pixel16>::FromSample(c);
        uint8_t back = 0;
        WorldTraits<Pixel16>::ToSample(level16, back);
        EXPECT_EQ(back, v);
        float f = 0;
        WorldTraits<Pixel8>::ToSample(c, f);
        EXPECT_EQ(WorldTraits<Pixel8>::FromSample(f), v);
    }
}

TEST(RescaleLevelTest, SixteenBitLevelsAboveFullWriteAsFull) {
    uint16_t file = 0;
    // A uint16_t can hold more than the world's full level, so the value has to be limited before
    // it is narrowed. Rescaled as it is, 40000 would give 79999, which wraps to 14463 in 16 bits.
    WorldTraits<Pixel16>::ToSample(40000, file);
    EXPECT_EQ(file, 65535);
    uint8_t narrow = 0;
    WorldTraits<Pixel16>::ToSample(65535, narrow);
    EXPECT_EQ(narrow, 255);
}

// One input to QuantizeUnit: full is the level that 1.0 maps to, and name becomes the test's
// suffix, so it must be unique and hold only characters gtest accepts.
struct QuantizeCase {
    const char* name;
    float value;
    uint32_t full;
    uint32_t expected;
};

class QuantizeUnitTest : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(QuantizeUnitTest, RoundsAndClamps) {
    const QuantizeCase c = GetParam();
    EXPECT_EQ(QuantizeUnit(c.value, c.full), c.expected) << c.value;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Covers three groups: values outside 0..1, which clamp to an end; NaN, which compares false with
// everything and must still give a definite level, 0; and rounding. 0.5 of 255 is 127.5 and goes
// up to 128, 0.25 of 65535 is 16383.75 and gives 16384, while 0.49 of a level falls to 0.
INSTANTIATE_TEST_SUITE_P(
    Values, QuantizeUnitTest,
    ::testing::Values(QuantizeCase{"Zero", 0.0f, 255, 0},
                      QuantizeCase{"NegativeZero", -0.0f, 255, 0},
                      QuantizeCase{"Negative", -1.0f, 255, 0},
                      QuantizeCase{"NaN", kNaN, 255, 0},
                      QuantizeCase{"MinusInfinity", -kInf, 255, 0},
                      QuantizeCase{"Infinity", kInf, 255, 255},
                      QuantizeCase{"One", 1.0f, 255, 255},
                      QuantizeCase{"AboveOne", 7.5f, 32768, 32768},
                      QuantizeCase{"HalfTo8", 0.5f, 255, 128},
                      QuantizeCase{"HalfTo16", 0.5f, 32768, 16384},
                      QuantizeCase{"HalfLevelUp", 0.5f / 255.0f, 255, 1},
                      QuantizeCase{"BelowHalfLevel", 0.49f / 255.0f, 255, 0},
                      QuantizeCase{"JustBelowOne", 1.0f - 1e-7f, 65535, 65535},
                      QuantizeCase{"QuarterTo65535", 0.25f, 65535, 16384}),
    [](const auto& info) { return std::string(info.param.name); });

// Samples per pixel, then the positions of red, green, blue and alpha within the pixel. Grey
// layouts point all three colours at sample 0, and -1 stands for no alpha.
constexpr ChannelLayout kRgba{4, 0, 1, 2, 3};
constexpr ChannelLayout kGrey{1, 0, 0, 0, -1};
constexpr ChannelLayout kGreyAlpha{2, 0, 0, 0, 1};
constexpr ChannelLayout kRgb{3, 0, 1, 2, -1};

TEST(ConvertRowToWorldTest, ReordersRgbaToArgb) {
    const uint8_t src[] = {10, 20, 30, 40, 50, 60, 70, 80};
    Pixel8 dst[2]{};
    ConvertRowToWorld(src, kRgba, false, 2, dst);
    EXPECT_EQ(dst[0].alpha, 40);
    EXPECT_EQ(dst[0].red, 10);
    EXPECT_EQ(dst[0].green, 20);
    EXPECT_EQ(dst[0].blue, 30);
    // Sample 7, which is 1 * 4 + 3: the second pixel shows that the source advances by the
    // layout's channel count.
    EXPECT_EQ(dst[1].alpha, 80);
    EXPECT_EQ(dst[1].blue, 70);
}

TEST(ConvertRowToWorldTest, GreyAndRgbBecomeOpaque) {
    const uint16_t grey[] = {0, 65535, 32768};
    Pixel16 g[3]{};
    ConvertRowToWorld(grey, kGrey, false, 3, g);
    for (const Pixel16& p : g) {
        EXPECT_EQ(p.alpha, PIXEL16_WHITE);
        EXPECT_EQ(p.red, p.green);
        EXPECT_EQ(p.red, p.blue);
    }
    EXPECT_EQ(g[1].red, PIXEL16_WHITE);
    // 32768 is full in a 16-bit world but about half in a 16-bit file: 32768 * 32768 / 65535 is
    // 16384.25.
    EXPECT_EQ(g[2].red, 16384);

    const float rgb[] = {0.25f, 0.5f, 2.0f};
    PixelFloat c[1]{};
    ConvertRowToWorld(rgb, kRgb, false, 1, c);
    EXPECT_EQ(c[0].alpha, 1.0f);
    // Float worlds keep values above 1; only integer depths clamp.
    EXPECT_EQ(c[0].blue, 2.0f);

    const uint8_t ga[] = {200, 17};
    Pixel8 p[1]{};
    ConvertRowToWorld(ga, kGreyAlpha, false, 1, p);
    EXPECT_EQ(p[0].alpha, 17);
    EXPECT_EQ(p[0].green, 200);
}

TEST(ConvertRowToWorldTest, PremultipliedColourIsDividedByAlpha) {
    const float src[] = {0.25f, 0.125f, 0.5f, 0.5f,   // alpha 0.5
                         0.3f,  kNaN,   kInf, 0.0f,   // alpha 0: kept
                         kNaN,  0.2f,   0.1f, kNaN};  // alpha NaN: kept
    PixelFloat dst[3]{};
    ConvertRowToWorld(src, kRgba, true, 3, dst);
    // The alpha and colours are powers of two, so the quotients are exact in float and can be
    // compared with EXPECT_EQ: 0.25 / 0.5 is 0.5 and 0.125 / 0.5 is 0.25.
    EXPECT_EQ(dst[0].alpha, 0.5f);
    EXPECT_EQ(dst[0].red, 0.5f);
    EXPECT_EQ(dst[0].green, 0.25f);
    EXPECT_EQ(dst[0].blue, 1.0f);
    EXPECT_EQ(dst[1].red, 0.3f);
    EXPECT_TRUE(std::isnan(dst[1].green));
    EXPECT_EQ(dst[1].blue, kInf);
    EXPECT_TRUE(std::isnan(dst[2].alpha));
    EXPECT_TRUE(std::isnan(dst[2].red));
    EXPECT_EQ(dst[2].green, 0.2f);

    // The same samples into 8 bits: red is 0.25 / 0.5 = 0.5, then 127.5 rounded up to 128. Values
    // left undivided still pass through the clamp, which settles NaN and infinity.
    Pixel8 q[3]{};
    ConvertRowToWorld(src, kRgba, true, 3, q);
    EXPECT_EQ(q[0].alpha, 128);
    EXPECT_EQ(q[0].red, 128);
    EXPECT_EQ(q[0].blue, 255);
    EXPECT_EQ(q[1].green, 0);   // NaN
    EXPECT_EQ(q[1].blue, 255);  // +inf
    EXPECT_EQ(q[2].alpha, 0);
}

// The writer multiplies exactly where the reader divides (alpha above 0
// and finite), so premultiplied samples over any alpha come back as they
// were: colour over alpha 0, negative, infinite or NaN untouched, and
// half-representable colour over ordinary alpha through the division and
// the multiplication in float.
TEST(ConvertRowFromWorldTest, PremultipliedSamplesComeBackOverEveryAlpha) {
    // The first six fail the test for a finite alpha above 0, the last five pass it. 1e-30 is
    // tiny, yet 0.5 / 1e-30 is 5e29, still within float's range, so the multiplication can undo
    // it.
    const float alphas[] = {0.0f, -0.0f, -0.5f, kInf, -kInf, kNaN,
                            0.5f, 0.3f,  1.0f,  2.5f, 1e-30f};
    const float colours[] = {0.5f, 0.25f, 0.125f, -0.75f, kInf, kNaN};
    std::vector<float> samples;
    for (float a : alphas) {
        // A window of three slides over the six colours, giving four pixels for each alpha: 44
        // pixels, 176 samples.
        for (size_t i = 0; i + 2 < std::size(colours); ++i) {
            samples.insert(samples.end(),
                           {colours[i], colours[i + 1], colours[i + 2], a});
        }
    }
    const auto n = static_cast<int32_t>(samples.size() / 4);
    std::vector<PixelFloat> world(samples.size() / 4);
    ConvertRowToWorld(samples.data(), kRgba, true, n, world.data());
    std::vector<float> back(samples.size());
    ConvertRowFromWorld(world.data(), n, true, back.data());
    for (size_t i = 0; i < samples.size(); ++i) {
        // Integer division finds the pixel's first sample, and 3 more its alpha: sample 9 is in
        // pixel 2, whose alpha is sample 11.
        const float a = samples[i / 4 * 4 + 3];
        // Where the reader divides, an infinite or NaN colour stays so;
        // elsewhere every value is exact, bit for bit.
        if (std::isnan(samples[i])) {
            // NaN is unequal to itself, so it is tested by kind and not by value.
            EXPECT_TRUE(std::isnan(back[i])) << i;
        } else if (std::isinf(samples[i]) || !(a > 0.0f) || std::isinf(a)) {
            // Comparing bytes tells -0.0 from 0.0, which EXPECT_EQ on floats would take as equal.
            EXPECT_EQ(std::memcmp(&back[i], &samples[i], 4), 0)
                << i << ": " << samples[i] << " over " << a;
        } else {
            EXPECT_EQ(back[i], samples[i]) << samples[i] << " over " << a;
        }
    }
}

TEST(ConvertRowFromWorldTest, WritesRgbaAndPremultipliesOnRequest) {
    // The pixel's members run alpha, red, green, blue, while the row written is red, green, blue,
    // alpha; so the leading 0.5 comes out as straight[3].
    const PixelFloat src[2] = {{0.5f, 0.5f, 1.0f, kNaN},
                               {0.0f, kInf, 0.25f, 1.0f}};
    float straight[8]{};
    ConvertRowFromWorld(src, 2, false, straight);
    EXPECT_EQ(straight[0], 0.5f);
    EXPECT_EQ(straight[1], 1.0f);
    EXPECT_TRUE(std::isnan(straight[2]));
    EXPECT_EQ(straight[3], 0.5f);
    EXPECT_EQ(straight[4], kInf);

    float premultiplied[8]{};
    ConvertRowFromWorld(src, 2, true, premultiplied);
    EXPECT_EQ(premultiplied[0], 0.25f);
    EXPECT_EQ(premultiplied[1], 0.5f);
    EXPECT_TRUE(std::isnan(premultiplied[2]));
    EXPECT_EQ(premultiplied[4], kInf);  // alpha 0: kept, not inf * 0
    EXPECT_EQ(premultiplied[5], 0.25f);

    // Full alpha, half red, no green, full blue. Red is 16384 * 255 / 32768 = 127.5, which rounds
    // up to 128.
    const Pixel16 p16[1] = {{32768, 16384, 0, 32768}};
    uint8_t narrow[4]{};
    ConvertRowFromWorld(p16, 1, false, narrow);
    EXPECT_EQ(narrow[0], 128);
    EXPECT_EQ(narrow[1], 0);
    EXPECT_EQ(narrow[2], 255);
    EXPECT_EQ(narrow[3], 255);
}

}  // namespace
}  // namespace dmap::imageio
