// SPDX-License-Identifier: Apache-2.0
// Map value extraction: flattening toward grey, the eleven channel choices
// per depth, the reading of colour-function results and their calls.
#include "render/map_values.h"

#include "render/depth_traits.h"
#include "tests/render/pixel_fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace dmap::test {
namespace {

// Checks how one map sample becomes a horizontal and a vertical map value at 8-bit, 16-bit and
// float depth. The flattening tests call a depth's Flatten directly; most of the others put two
// channel choices into a PixelRig context and run ExtractMapValues, whose results depend on the
// flattened sample, a constant or a colour-function result. The rig's fake colour functions hand
// back preset bytes and log the pixel they were given, so results must be preset before the
// extraction and the log read after it. Choices, presets and log last as long as the rig, so a
// test that extracts repeatedly has to renew what it depends on.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Float results are exact single-precision arithmetic on these inputs, so
// they are compared within EXPECT_FLOAT_EQ's 4 ulps; NaN must stay NaN and
// a zero keeps its sign.
void ExpectFloat(float actual, float expected) {
    // NaN has to be sorted out first: it compares unequal to everything, itself included, so both
    // comparisons further down would fail on an expected NaN.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else if (expected == 0.0f) {
        EXPECT_EQ(actual, 0.0f);
        // -0.0f == 0.0f holds, so the comparison above cannot tell the two zeros apart and the
        // sign needs its own check. The flattening case with a blue of -0.0f relies on this to
        // demand +0.0f.
        EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << actual;
    } else {
        EXPECT_FLOAT_EQ(actual, expected);
    }
}

// For PixelFloat this overload wins over the template below because a non-template is preferred on
// an equal match. Without it, float pixels would be compared with EXPECT_EQ and an expected NaN
// could not pass.
void ExpectPixel(const PixelFloat& actual, const PixelFloat& expected) {
    ExpectFloat(actual.alpha, expected.alpha);
    ExpectFloat(actual.red, expected.red);
    ExpectFloat(actual.green, expected.green);
    ExpectFloat(actual.blue, expected.blue);
}

// Integer channels have no rounding tolerance here: an error of one level fails.
template <class Pixel>
void ExpectPixel(const Pixel& actual, const Pixel& expected) {
    EXPECT_EQ(actual.alpha, expected.alpha);
    EXPECT_EQ(actual.red, expected.red);
    EXPECT_EQ(actual.green, expected.green);
    EXPECT_EQ(actual.blue, expected.blue);
}

template <class Pixel>
struct FlattenCase {
    // Initialisers list alpha first, then red, green and blue.
    Pixel in;
    Pixel expected;
};

// The expected colours equal (c * a + 128 * (255 - a)) / 255 rounded to nearest, with alpha kept.
// Alpha 128 and red 255 give (32640 + 16256) / 255 = 191.7, so 192; alpha 254 and red 0 give 128 /
// 255 = 0.502, so 1.
TEST(FlattenTest, EightBitPullsTowardGreyByTransparency) {
    const FlattenCase<Pixel8> cases[] = {
        {{0, 0, 200, 255}, {0, 128, 128, 128}},
        {{128, 255, 0, 128}, {128, 192, 64, 128}},
        {{1, 37, 128, 255}, {1, 128, 128, 128}},
        {{64, 200, 10, 129}, {64, 146, 98, 128}},
        {{254, 0, 255, 127}, {254, 1, 255, 127}},
        {{255, 1, 2, 3}, {255, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        // The conversion to int makes the trace show a number; an 8-bit alpha streamed directly
        // would print as a character.
        SCOPED_TRACE(testing::Message() << "alpha " << int{c.in.alpha});
        // Flatten rewrites its argument, so it works on a copy of the constant case.
        Pixel8 p = c.in;
        Depth8::Flatten(p);
        ExpectPixel(p, c.expected);
    }
}

// Full scale is 32768 and grey 16384, and an exact half goes down: with alpha 1, red 32768 gives
// 536887296 / 32768 = 16384.5, expected as 16384, while blue 16383 gives 16383.99997 and is
// expected as 16384 too. Plain truncation would fail on that blue.
TEST(FlattenTest, SixteenBitPullsTowardGreyByTransparency) {
    // In the last case 32768 - 65535 is negative and wraps as an unsigned 32-bit product: red 0
    // gives 3758112768 / 32768 = 114688.5, rounded down to 114688, and minus 65536 that leaves
    // 49152.
    const FlattenCase<Pixel16> cases[] = {
        {{16384, 32768, 0, 16384}, {16384, 24576, 8192, 16384}},
        {{0, 32768, 0, 100}, {0, 16384, 16384, 16384}},
        {{1, 32768, 0, 16383}, {1, 16384, 16383, 16384}},
        {{24576, 20000, 1000, 16385}, {24576, 19096, 4846, 16385}},
        {{32768, 1, 2, 65535}, {32768, 1, 2, 65535}},
        // Out-of-range alpha and channels wrap the unsigned products and the
        // channel modulo 2^16 instead of overflowing.
        {{65535, 0, 16384, 65535}, {65535, 49152, 16384, 49149}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "alpha " << c.in.alpha);
        Pixel16 p = c.in;
        Depth16::Flatten(p);
        ExpectPixel(p, c.expected);
    }
}

// Limiting to 0..1 has to precede the blend c * a + 0.5 * (1 - a). With alpha 0.25 an infinite red
// is cut to 1 and becomes 0.25 + 0.375 = 0.625; blended first, it would stay infinite and end at
// 1.
TEST(FlattenTest, FloatLimitsAllChannelsThenPullsTowardGrey) {
    const FlattenCase<PixelFloat> cases[] = {
        {{0.5f, 1.0f, 0.0f, 0.5f}, {0.5f, 0.75f, 0.25f, 0.5f}},
        {{0.0f, 0.9f, 0.1f, 0.5f}, {0.0f, 0.5f, 0.5f, 0.5f}},
        {{2.0f, 1.5f, -0.25f, 0.3f}, {1.0f, 1.0f, 0.0f, 0.3f}},
        {{1.0f, 0.2f, 0.8f, -0.0f}, {1.0f, 0.2f, 0.8f, 0.0f}},
        {{kInf, kInf, -kInf, 0.7f}, {1.0f, 1.0f, 0.0f, 0.7f}},
        {{0.25f, kInf, -kInf, 0.5f}, {0.25f, 0.625f, 0.375f, 0.5f}},
        {{-kInf, 0.0f, 1.0f, 0.25f}, {0.0f, 0.5f, 0.5f, 0.5f}},
        // NaN passes the limiting unchanged and stays NaN; a NaN alpha
        // turns every colour channel into NaN.
        {{0.5f, kNaN, 1.0f, 0.0f}, {0.5f, kNaN, 0.75f, 0.25f}},
        {{kNaN, 1.0f, 0.0f, 0.5f}, {kNaN, kNaN, kNaN, kNaN}},
        {{1.0f, kNaN, 0.2f, 0.3f}, {1.0f, kNaN, 0.2f, 0.3f}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The index names the case because alpha would not: 0.5 and 1.0 occur more than once and
        // one alpha is NaN.
        SCOPED_TRACE(i);
        PixelFloat p = cases[i].in;
        DepthFloat::Flatten(p);
        ExpectPixel(p, cases[i].expected);
    }
}

// A fully transparent sample whose colour channels are far from grey.
template <class D>
typename D::Pixel TransparentSample();
template <>
Pixel8 TransparentSample<Depth8>() {
    // With alpha 0 each colour must flatten to 128. None of them starts there, so a test that
    // expects the centre cannot pass on an unflattened sample.
    return {0, 255, 0, 37};
}
template <>
Pixel16 TransparentSample<Depth16>() {
    return {0, 32768, 0, 1234};
}
template <>
PixelFloat TransparentSample<DepthFloat>() {
    return {0.0f, 1.0f, 0.0f, 0.9f};
}

// Runs the same expectations at each depth, with limits and types taken from D. The sample is
// passed by value, so the caller's pixel stays as it was, and Extract sets both choices every
// time, so none carries over from an earlier call.
template <class D>
class MapValuesTypedTest : public ::testing::Test {
protected:
    MapValues<D> Extract(typename D::Pixel sample, int16_t horiz,
                         int16_t vert) {
        rig.ctx.horiz_channel = horiz;
        rig.ctx.vert_channel = vert;
        return ExtractMapValues<D>(rig.ctx, sample);
    }
    PixelRig<typename D::Pixel> rig;
};

using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(MapValuesTypedTest, Depths);

TYPED_TEST(MapValuesTypedTest, TransparentColourChannelsGiveTheCentre) {
    using D = TypeParam;
    for (int16_t channel :
         {MapChannel::Red, MapChannel::Green, MapChannel::Blue}) {
        SCOPED_TRACE(channel);
        // The base class depends on the type parameter, so its members are found only through
        // this->.
        const MapValues<D> v =
            this->Extract(TransparentSample<D>(), channel, MapChannel::Alpha);
        EXPECT_EQ(v.horiz, D::kCentre);
        EXPECT_EQ(D::Deflection(v.horiz), 0);
        // Alpha itself is not pulled toward grey: the sample's 0 arrives as the off value, while
        // its colours arrive as the centre.
        EXPECT_EQ(v.vert, D::kOff);
    }
}

TYPED_TEST(MapValuesTypedTest, ChoicesOutsideTheParameterGiveTheCentre) {
    using D = TypeParam;
    // None of these matches a choice. They must give the centre, which means no deflection, and
    // not the value of Off, which is 0 and lies at the end of the range.
    for (int16_t channel : {int16_t{0}, int16_t{12}, int16_t{-1}}) {
        SCOPED_TRACE(channel);
        const MapValues<D> v =
            this->Extract(TransparentSample<D>(), channel, channel);
        EXPECT_EQ(v.horiz, D::kCentre);
        EXPECT_EQ(v.vert, D::kCentre);
    }
    // The log is not cleared inside the loop, so this covers all three values on both axes.
    EXPECT_TRUE(this->rig.colours.calls.empty());
}

TYPED_TEST(MapValuesTypedTest, EachAxisCallsItsColourFunctionOnce) {
    using D = TypeParam;
    const struct {
        int16_t horiz;
        int16_t vert;
        // Expected calls in order, the horizontal axis before the vertical. Luminance on both axes
        // is measured twice, since a result is not shared between them.
        std::vector<ColourKind> calls;
    } cases[] = {
        {MapChannel::Luminance,
         MapChannel::Luminance,
         {kLuminance, kLuminance}},
        {MapChannel::Saturation, MapChannel::Hue, {kSaturation, kHue}},
        {MapChannel::Lightness, MapChannel::Red, {kLightness}},
        {MapChannel::Full, MapChannel::Hue, {kHue}},
        {MapChannel::Red, MapChannel::Green, {}},
        {MapChannel::Alpha, MapChannel::Blue, {}},
        {MapChannel::Half, MapChannel::Off, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.horiz << ", " << c.vert);
        // The log grows with every extraction, so without this a case would also see the calls of
        // the ones before it.
        this->rig.colours.calls.clear();
        this->Extract(TransparentSample<D>(), c.horiz, c.vert);
        std::vector<ColourKind> kinds;
        for (const ColourCall& call : this->rig.colours.calls) {
            kinds.push_back(call.kind);
        }
        EXPECT_EQ(kinds, c.calls);
    }
}

TYPED_TEST(MapValuesTypedTest, ColourFunctionsSeeTheFlattenedSample) {
    using D = TypeParam;
    typename D::Pixel flattened = TransparentSample<D>();
    D::Flatten(flattened);
    // Two colour properties are chosen so that both axes make a call and both logged pixels can be
    // checked.
    this->Extract(TransparentSample<D>(), MapChannel::Hue,
                  MapChannel::Luminance);
    // An assertion, since the loop reads entries 0 and 1 and CalledWith throws on a missing one.
    ASSERT_EQ(this->rig.colours.calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ExpectPixel(this->rig.colours.template CalledWith<typename D::Pixel>(i),
                    flattened);
    }
}

TYPED_TEST(MapValuesTypedTest, FailedColourFunctionReadsAsZero) {
    using D = TypeParam;
    this->rig.colours.error = 1;
    // The fake now leaves the result slot untouched, so the zero expected below cannot have been
    // written by the colour function.
    this->rig.colours.write = false;
    const MapValues<D> v = this->Extract(
        TransparentSample<D>(), MapChannel::Luminance, MapChannel::Saturation);
    EXPECT_EQ(v.horiz, D::FromLevel(0));
    EXPECT_EQ(v.vert, D::FromLevel(0));
}

// The value of each choice on both axes, from one opaque sample and one
// set of colour-function results.
template <class Value>
struct ChoiceCase {
    int16_t channel;
    // The axes have separate expectations because Half differs at the integer depths: 0x7F0000
    // horizontally and 0x800000 vertically. At 8 bits the centre is 0x800000, at 16 bits 16384 *
    // 510 = 0x7F8000, midway between the two.
    Value horiz;
    Value vert;
};

TEST(MapValuesTest, EightBitChoices) {
    PixelRig<Pixel8> rig;
    // Hundredths of a level: 12799 is 127.99, which truncates to 127, or 0x7F0000. The other three
    // results are single bytes holding the level itself.
    rig.colours.Set(kLuminance, int32_t{12799});
    rig.colours.Set(kHue, uint8_t{10});
    rig.colours.Set(kLightness, uint8_t{20});
    rig.colours.Set(kSaturation, uint8_t{30});
    // An 8-bit level becomes level * 65536, so red 200 (0xC8) reads as 0xC80000.
    const ChoiceCase<Fixed> cases[] = {
        {MapChannel::Red, 0xC80000, 0xC80000},
        {MapChannel::Green, 0x640000, 0x640000},
        {MapChannel::Blue, 0x320000, 0x320000},
        {MapChannel::Alpha, 0xFF0000, 0xFF0000},
        {MapChannel::Luminance, 0x7F0000, 0x7F0000},
        {MapChannel::Hue, 0x0A0000, 0x0A0000},
        {MapChannel::Lightness, 0x140000, 0x140000},
        {MapChannel::Saturation, 0x1E0000, 0x1E0000},
        {MapChannel::Full, 0xFF0000, 0xFF0000},
        {MapChannel::Half, 0x7F0000, 0x800000},
        {MapChannel::Off, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        rig.ctx.horiz_channel = c.channel;
        rig.ctx.vert_channel = c.channel;
        // Opaque, so flattening changes nothing and the expected values follow from these channels
        // directly.
        Pixel8 sample{255, 200, 100, 50};
        const MapValues<Depth8> v = ExtractMapValues<Depth8>(rig.ctx, sample);
        EXPECT_EQ(v.horiz, c.horiz);
        EXPECT_EQ(v.vert, c.vert);
    }
}

TEST(MapValuesTest, SixteenBitChoices) {
    PixelRig<Pixel16> rig;
    rig.colours.Set(kLuminance, int32_t{3276800});
    rig.colours.Set(kHue, uint16_t{1000});
    rig.colours.Set(kLightness, uint16_t{65535});
    rig.colours.Set(kSaturation, uint16_t{16384});
    // A 16-bit level is multiplied by 510, which takes 32768 to 0xFF0000, the same full value as
    // at 8 bits. Colour results are not limited: a lightness of 65535 gives 65535 * 510, about
    // twice full.
    const ChoiceCase<Fixed> cases[] = {
        {MapChannel::Red, 0xFF0000, 0xFF0000},
        {MapChannel::Green, 0x7F8000, 0x7F8000},
        {MapChannel::Blue, 0, 0},
        {MapChannel::Alpha, 0xFF0000, 0xFF0000},
        {MapChannel::Luminance, 0xFF0000, 0xFF0000},
        {MapChannel::Hue, 510000, 510000},
        {MapChannel::Lightness, 65535 * 510, 65535 * 510},
        {MapChannel::Saturation, 0x7F8000, 0x7F8000},
        {MapChannel::Full, 0xFF0000, 0xFF0000},
        {MapChannel::Half, 0x7F0000, 0x800000},
        {MapChannel::Off, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        rig.ctx.horiz_channel = c.channel;
        rig.ctx.vert_channel = c.channel;
        Pixel16 sample{32768, 32768, 16384, 0};
        const MapValues<Depth16> v = ExtractMapValues<Depth16>(rig.ctx, sample);
        EXPECT_EQ(v.horiz, c.horiz);
        EXPECT_EQ(v.vert, c.vert);
    }
}

TEST(MapValuesTest, FloatChoicesTakeColourResultsAsTheyCome) {
    PixelRig<PixelFloat> rig;
    // Float luminance is the value itself, not hundredths. NaN, infinity and -2.5 must come
    // through unchanged, although the pixel's own channels are limited to 0..1.
    rig.colours.Set(kLuminance, 0.3f);
    rig.colours.Set(kHue, kNaN);
    rig.colours.Set(kLightness, kInf);
    rig.colours.Set(kSaturation, -2.5f);
    const ChoiceCase<float> cases[] = {
        {MapChannel::Red, 0.25f, 0.25f},
        {MapChannel::Green, 0.5f, 0.5f},
        {MapChannel::Blue, 0.75f, 0.75f},
        {MapChannel::Alpha, 1.0f, 1.0f},
        {MapChannel::Luminance, 0.3f, 0.3f},
        {MapChannel::Hue, kNaN, kNaN},
        {MapChannel::Lightness, kInf, kInf},
        {MapChannel::Saturation, -2.5f, -2.5f},
        {MapChannel::Full, 1.0f, 1.0f},
        {MapChannel::Half, 0.5f, 0.5f},
        {MapChannel::Off, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        rig.ctx.horiz_channel = c.channel;
        rig.ctx.vert_channel = c.channel;
        PixelFloat sample{1.0f, 0.25f, 0.5f, 0.75f};
        const MapValues<DepthFloat> v =
            ExtractMapValues<DepthFloat>(rig.ctx, sample);
        ExpectFloat(v.horiz, c.horiz);
        ExpectFloat(v.vert, c.vert);
    }
}

TEST(MapValuesTest, FloatAlphaChoiceReadsTheLimitedAlpha) {
    PixelRig<PixelFloat> rig;
    rig.ctx.horiz_channel = MapChannel::Alpha;
    rig.ctx.vert_channel = MapChannel::Red;
    // Alpha 2.0 and red 1.5 both exceed the range; read before limiting, the horizontal value
    // would be 2.0.
    PixelFloat sample{2.0f, 1.5f, 0.0f, 0.0f};
    const MapValues<DepthFloat> v =
        ExtractMapValues<DepthFloat>(rig.ctx, sample);
    EXPECT_EQ(v.horiz, 1.0f);
    EXPECT_EQ(v.vert, 1.0f);
}

// Luminance results are hundredths of a level, truncated toward zero and
// cut to the depth's channel width.
struct LuminanceCase {
    int32_t hundredths;
    Fixed value8;
    Fixed value16;
};

TEST(MapValuesTest, LuminanceIsReadInHundredthsOfALevel) {
    // -100 is level -1, whose low 8 bits are 255 and low 16 bits 65535; -99 truncates to 0. The
    // int32_t minimum gives -21474836, which leaves 236 in 8 bits and 20972 in 16.
    const LuminanceCase cases[] = {
        {12799, 0x7F0000, 127 * 510},
        {25500, 0xFF0000, 255 * 510},
        {25600, 0, 256 * 510},
        {-99, 0, 0},
        {-100, 0xFF0000, 65535 * 510},
        {3276800, 0, 0xFF0000},
        {3276899, 0, 0xFF0000},
        {6553600, 0, 0},
        {std::numeric_limits<int32_t>::min(), 236 << 16, 20972 * 510},
        {std::numeric_limits<int32_t>::max(), 20 << 16, 44564 * 510},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hundredths);
        ColourSlot slot;
        std::memcpy(slot.bytes, &c.hundredths, sizeof c.hundredths);
        EXPECT_EQ(Depth8::LuminanceValue(slot), c.value8);
        EXPECT_EQ(Depth16::LuminanceValue(slot), c.value16);
    }
}

TEST(MapValuesTest, PropertiesAreReadFromTheSlotsFirstBytes) {
    PixelRig<Pixel8> rig8;
    // Four bytes are written where the depth reads fewer. On a little-endian machine they lie as
    // 78 56 34 12, so 8 bits see 0x78 and 16 bits see 0x5678.
    rig8.colours.Set(kHue, uint32_t{0x12345678});
    rig8.ctx.horiz_channel = MapChannel::Hue;
    Pixel8 sample8{255, 0, 0, 0};
    EXPECT_EQ(ExtractMapValues<Depth8>(rig8.ctx, sample8).horiz, 0x780000);

    PixelRig<Pixel16> rig16;
    rig16.colours.Set(kHue, uint32_t{0x12345678});
    rig16.ctx.horiz_channel = MapChannel::Hue;
    Pixel16 sample16{32768, 0, 0, 0};
    EXPECT_EQ(ExtractMapValues<Depth16>(rig16.ctx, sample16).horiz,
              0x5678 * 510);
}

}  // namespace
}  // namespace dmap::test
