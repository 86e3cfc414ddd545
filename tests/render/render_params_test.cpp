// SPDX-License-Identifier: Apache-2.0
// The maximum displacements at the render's resolution and the map channel
// masks.
#include "render/render_params.h"

#include "params/param_ids.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace dmap::test {
namespace {

// Checks how parameter values are read from the host and turned into maximum displacements, and
// which map channels a choice needs. Each displacement or read test builds its own RecordingHost,
// sets slider values and ratios or a failing call on it, runs the function on host.in, then
// compares the outputs and the logged fetches and releases. Failures must be set up before the
// call under test. The mask tests need no host. This constant marks an output as not written, so
// it must differ from every expected maximum.
constexpr Fixed kUnset = 0x12345678;

// One set of ratios and sliders with the maxima they must give. Ratios are numerator then
// denominator, and 65536 is one pixel, so 0x50000 is 5 pixels. The horizontal maximum is scale *
// slider / aspect, the vertical one scale * slider: at half resolution 0xA0000 becomes 0x50000,
// and an aspect of {2, 1} halves only the horizontal.
struct MaxCase {
    const char* label;
    Ratio scale_x, scale_y, aspect;
    Fixed horiz_slider, vert_slider;
    Fixed horiz, vert;
};

class MaxDisplacements : public ::testing::TestWithParam<MaxCase> {};

TEST_P(MaxDisplacements, FollowDownsamplingAndAspect) {
    const MaxCase& c = GetParam();
    RecordingHost host;
    host.in.render_scale_x = c.scale_x;
    host.in.render_scale_y = c.scale_y;
    host.in.pixel_aspect = c.aspect;
    host.SetValue(DISP_MAX_HORIZ, c.horiz_slider);
    host.SetValue(DISP_MAX_VERT, c.vert_slider);
    // Starting from the marker shows that an expected 0, as for a zero divisor, was really
    // written.
    Fixed h = kUnset;
    Fixed v = kUnset;
    // An assertion, because after a failure the maxima and the fetch log would say nothing about
    // the arithmetic.
    ASSERT_EQ(GetMaxDisplacements(&host.in, &h, &v), Err_None);
    EXPECT_EQ(h, c.horiz);
    EXPECT_EQ(v, c.vert);

    // Both sliders read at the frame's time, each released.
    ASSERT_EQ(host.fetches.size(), 2u);
    EXPECT_EQ(host.fetches[0].index, DISP_MAX_HORIZ);
    EXPECT_EQ(host.fetches[1].index, DISP_MAX_VERT);
    for (const auto& f : host.fetches) {
        EXPECT_EQ(f.time, host.in.frame_time);
        EXPECT_EQ(f.step, host.in.frame_step);
        EXPECT_EQ(f.units, host.in.time_units);
    }
    EXPECT_EQ(host.params_released, 2);
}

// The ends a result is held to when it leaves the Fixed range: 32000 * 65536 is 2097152000, which
// fits, but doubled by an aspect of {1, 2} it is 4194304000 and must become the maximum.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MaxDisplacements,
    ::testing::Values(
        MaxCase{"FullResolution", {1, 1}, {1, 1}, {1, 1}, 0x50000, 0x50000,
                0x50000, 0x50000},
        MaxCase{"HalfResolution", {1, 2}, {1, 2}, {1, 1}, 0xA0000, 0xA0000,
                0x50000, 0x50000},
        MaxCase{"WidePixelsHalveOnlyHorizontal", {1, 1}, {1, 1}, {2, 1},
                0xA0000, 0xA0000, 0x50000, 0xA0000},
        MaxCase{"PerAxisDownsampling", {1, 2}, {1, 4}, {1, 1}, 0xA0000,
                0xA0000, 0x50000, 0x28000},
        // 65536 / 3 = 21845.33 and -21845.33 truncate toward zero.
        MaxCase{"ThirdTruncatesTowardZero", {1, 3}, {1, 3}, {1, 1}, 65536,
                -65536, 21845, -21845},
        MaxCase{"NegativeThird", {1, 3}, {1, 3}, {1, 1}, -65536, 65536,
                -21845, 21845},
        // (1/3) * 196610 * (3/1) is 196609.99..., whereas 196610 * 3 / 9
        // would give 196610: the quotients come first, then the products
        // from left to right.
        MaxCase{"HorizontalQuotientsFirst", {1, 3}, {1, 1}, {1, 3}, 196610,
                0, 196609, 0},
        // (7 * 45) / 5 is 63 exactly; (7 / 5) * 45 would give 62.99...
        MaxCase{"VerticalMultipliedFirst", {1, 1}, {7, 5}, {1, 1}, 0, 45, 0,
                63},
        // 32000 pixels on pixels half as wide as high exceed a Fixed.
        MaxCase{"SaturatesAboveTheRange", {1, 1}, {1, 1}, {1, 2},
                32000 * 65536, 32000 * 65536, kMax, 32000 * 65536},
        MaxCase{"SaturatesBelowTheRange", {1, 1}, {1, 1}, {1, 2},
                -32000 * 65536, -32000 * 65536, kMin, -32000 * 65536},
        // Ratios the host never sends: a zero divisor gives no displacement.
        MaxCase{"ZeroAspectNumerator", {1, 1}, {1, 1}, {0, 1}, 0x50000,
                0x50000, 0, 0x50000},
        MaxCase{"ZeroScaleDenominators", {1, 0}, {1, 0}, {1, 1}, 0x50000,
                0x50000, 0, 0},
        MaxCase{"ZeroEverywhere", {0, 0}, {0, 0}, {0, 0}, 0x50000, 0x50000,
                0, 0}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

struct FailureCase {
    const char* call;
    // Counted from 1 per call name, so the second fetch_param is the vertical slider's.
    int occurrence;
    // True when the failure comes only after the horizontal maximum has been stored, that is,
    // while the vertical slider is being read.
    bool horiz_written;
};

class MaxDisplacementFailure : public ::testing::TestWithParam<FailureCase> {};

// The first failing call ends the function with its code; a maximum not yet
// reached keeps what its variable held.
TEST_P(MaxDisplacementFailure, StopsAtTheFirstFailingCall) {
    const FailureCase& c = GetParam();
    RecordingHost host;
    host.SetValue(DISP_MAX_HORIZ, 0x30000);
    host.SetValue(DISP_MAX_VERT, 0x40000);
    // 33 is a code that a success cannot produce, so getting it back shows that the host's own
    // error is passed on.
    host.FailCall(c.call, 33, c.occurrence);
    Fixed h = kUnset;
    Fixed v = kUnset;
    EXPECT_EQ(GetMaxDisplacements(&host.in, &h, &v), 33);
    // A failed release also counts as not reached: the slider's value was fetched, yet its maximum
    // stays unset. The slider value is expected unchanged because this host's ratios are left at
    // their defaults.
    EXPECT_EQ(h, c.horiz_written ? 0x30000 : kUnset);
    EXPECT_EQ(v, kUnset);
    // A failed fetch is counted as well. After a failure on the horizontal slider, the vertical
    // one must not be fetched at all.
    EXPECT_EQ(host.Count("fetch_param"), c.horiz_written ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MaxDisplacementFailure,
    ::testing::Values(FailureCase{"fetch_param", 1, false},
                      FailureCase{"release_param", 1, false},
                      FailureCase{"fetch_param", 2, true},
                      FailureCase{"release_param", 2, true}),
    [](const auto& info) {
        // Call name and occurrence together keep the names distinct, as in fetch_param1 and
        // fetch_param2.
        return std::string(info.param.call) +
               std::to_string(info.param.occurrence);
    });

// A value counts as read once fetched: a failed release still returns it,
// a failed fetch does not, and no release follows a failed fetch.
TEST(ReadParamValue, WritesTheValueOnceFetched) {
    const struct {
        const char* fail;
        ErrorCode code;
        // -1 is what the variable holds before the call, so for the failed fetch it means
        // untouched.
        int32_t value;
        // Counts attempts, so a release that fails still counts as 1.
        int releases;
    } cases[] = {
        {"", Err_None, 0x70003, 1},
        {"fetch_param", 8, -1, 0},
        {"release_param", 8, 0x70003, 1},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        host.SetValue(DISP_MAP_BEHAVIOR, 0x70003);
        if (*c.fail != '\0') host.FailCall(c.fail, 8);
        int32_t value = -1;
        EXPECT_EQ(ReadParamValue(&host.in, DISP_MAP_BEHAVIOR, &value), c.code);
        EXPECT_EQ(value, c.value) << c.fail;
        EXPECT_EQ(host.params_released, c.releases) << c.fail;
        ASSERT_EQ(host.fetches.size(), 1u);
        EXPECT_EQ(host.fetches[0].index, DISP_MAP_BEHAVIOR);
        EXPECT_EQ(host.fetches[0].time, host.in.frame_time);
    }
    // ReadParamValue returns all 32 bits, here with the upper half set; PopupChoice keeps the low
    // 16 as a signed number, so 0x70003 gives 3 and -1 stays -1.
    EXPECT_EQ(PopupChoice(0x70003), 3);
    EXPECT_EQ(PopupChoice(-1), -1);
}

// The masks are sums of 1 for alpha, 2 for red, 4 for green and 8 for blue. Red gives 2 + 1 = 3,
// and the four colour properties give 2 + 4 + 8 = 14. Constants and values that match no choice,
// up to the int16_t limits, give 0.
TEST(MapChannelToMask, FollowsTheChannelTable) {
    const struct {
        int16_t channel;
        int32_t mask;
    } cases[] = {
        {Red, 3},        {Green, 5}, {Blue, 9},       {Alpha, 1},
        {Luminance, 14}, {Hue, 14},  {Lightness, 14}, {Saturation, 14},
        {Full, 0},       {Half, 0},  {Off, 0},        {0, 0},
        {12, 0},         {-1, 0},    {INT16_MAX, 0},  {INT16_MIN, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapChannelToMask(c.channel), c.mask) << c.channel;
}

TEST(MapChannelToMask, ConstantChoicesOnBothAxesNeedNoMap) {
    // Covers all nine pairs. The two masks are joined with OR, so a single bit from either axis
    // would make the result nonzero.
    for (int16_t h : {Full, Half, Off})
        for (int16_t v : {Full, Half, Off})
            EXPECT_EQ(MapChannelToMask(h) | MapChannelToMask(v), 0);
}

}  // namespace
}  // namespace dmap::test
