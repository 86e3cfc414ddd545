// SPDX-License-Identifier: Apache-2.0
// Ratios, scales and extents at a downsampling.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

namespace dmap::pipeline {
namespace {

// Feeds command-line text to the ratio and scale parsers and applies ratios to pixel extents. A
// parsed scale holds one ratio for each axis, and ScaledExtent takes such a ratio. Rejected text
// shows up as a UsageError, matched either by its full message or only by its type.
TEST(ParseRatioTest, FractionsAndWholeNumbers) {
    const Ratio half = ParseRatio("1/2", "--x");
    EXPECT_EQ(half.num, 1);
    EXPECT_EQ(half.den, 2u);
    const Ratio wide = ParseRatio("40/33", "--x");
    EXPECT_EQ(wide.num, 40);
    EXPECT_EQ(wide.den, 33u);
    const Ratio two = ParseRatio("2", "--x");
    EXPECT_EQ(two.num, 2);
    EXPECT_EQ(two.den, 1u);
    for (const char* bad : {"", "0/1", "1/0", "-1/2", "1/-2", "a/b", "1/2/3",
                            "0.5", "3000000000/1", "1 /2"}) {
        try {
            // The option name passed in opens the message, so it must agree with the text expected
            // below. Reaching the next line means nothing was thrown.
            ParseRatio(bad, "--pixel-aspect");
            ADD_FAILURE() << bad;
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "--pixel-aspect takes N/D with whole numbers N and D "
                      "above 0, not \"" +
                          std::string(bad) + "\".");
        }
    }
}

TEST(ParseScaleTest, OneOrTwoAxes) {
    const Scale both = ParseScale("1/2");
    EXPECT_EQ(both.x.num, 1);
    EXPECT_EQ(both.y.den, 2u);
    const Scale axes = ParseScale("1/2,1/4");
    EXPECT_EQ(axes.x.den, 2u);
    EXPECT_EQ(axes.y.den, 4u);
    const Scale full = ParseScale("1");
    EXPECT_EQ(full.x.num, 1);
    EXPECT_EQ(full.x.den, 1u);
    // A scale may not exceed 1 on either axis, although ParseRatio itself accepts 40/33.
    EXPECT_THROW(ParseScale("2/1"), UsageError);
    EXPECT_THROW(ParseScale("1/2,3/2"), UsageError);
    EXPECT_THROW(ParseScale("1/2,"), UsageError);
}

TEST(ScaledExtentTest, RoundsUp) {
    EXPECT_EQ(ScaledExtent(101, Ratio{1, 2}), 51);
    EXPECT_EQ(ScaledExtent(100, Ratio{1, 2}), 50);
    // 32767 / 3 is 10922.33, so the extent becomes 10923.
    EXPECT_EQ(ScaledExtent(32767, Ratio{1, 3}), 10923);
    EXPECT_EQ(ScaledExtent(0, Ratio{1, 4}), 0);
    EXPECT_EQ(ScaledExtent(32767, Ratio{1, 1}), 32767);
}

}  // namespace
}  // namespace dmap::pipeline
