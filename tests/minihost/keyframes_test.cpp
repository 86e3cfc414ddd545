// SPDX-License-Identifier: Apache-2.0
// Parameter values over time: linear keys interpolate and round, held keys
// step.
#include "minihost/host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using minihost::Keyframe;
using minihost::Keyframes;

TEST(KeyframesTest, LinearKeysInterpolateAndRoundHalvesAwayFromZero) {
    const Keyframes k(Keyframes::Interpolation::Linear,
                      {{10, 0}, {0, 100}, {20, -3}});
    const struct {
        double frame;
        int32_t value;
    } cases[] = {
        {-5, 100},  // before the first key: the first value
        {0, 100},   {2.5, 75}, {5, 50},
        {9.999, 0}, {10, 0},   {12, -1},  // -0.6 rounds to -1
        {15, -2},                         // -1.5 rounds away from zero
        {20, -3},   {1e9, -3},            // after the last key: the last value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(k.ValueAt(c.frame), c.value) << c.frame;
    }
    EXPECT_EQ(k.ValueAt(std::numeric_limits<double>::quiet_NaN()), 100);
}

TEST(KeyframesTest, LinearFixedValuesStayExactAtTheKeys) {
    // 0 to 40 pixels over frames 1..48, as the command line writes it.
    const Keyframes k(Keyframes::Interpolation::Linear,
                      {{1, 0}, {48, 40 * FIXED_ONE}});
    EXPECT_EQ(k.ValueAt(1), 0);
    EXPECT_EQ(k.ValueAt(48), 40 * FIXED_ONE);
    const double t = (24.0 - 1.0) / 47.0;
    EXPECT_EQ(k.ValueAt(24),
              static_cast<int32_t>(std::lround(t * 40 * FIXED_ONE)));
}

TEST(KeyframesTest, HeldKeysKeepEachValueUntilTheNext) {
    const Keyframes k(Keyframes::Interpolation::Hold,
                      {{0, 1}, {10, 3}, {20, 2}});
    EXPECT_EQ(k.ValueAt(-1), 1);
    EXPECT_EQ(k.ValueAt(9.99), 1);
    EXPECT_EQ(k.ValueAt(10), 3);
    EXPECT_EQ(k.ValueAt(19), 3);
    EXPECT_EQ(k.ValueAt(25), 2);
}

TEST(KeyframesTest, AddReplacesAKeyAtTheSameFrame) {
    Keyframes k(7);
    EXPECT_EQ(k.ValueAt(100), 7);
    k.Add(0, 9);
    EXPECT_EQ(k.keys().size(), 1u);
    EXPECT_EQ(k.ValueAt(-100), 9);
}

TEST(KeyframesTest, RefusesAnEmptyOrNonFiniteKeyList) {
    EXPECT_THROW(Keyframes(Keyframes::Interpolation::Linear, {}),
                 minihost::Error);
    EXPECT_THROW(Keyframes(Keyframes::Interpolation::Hold,
                           {{std::numeric_limits<double>::infinity(), 1}}),
                 minihost::Error);
}

}  // namespace
