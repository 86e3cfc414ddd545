// SPDX-License-Identifier: Apache-2.0
// The exact 32-bit helpers at the edges of their ranges.
#include "render/fixed_math.h"
#include "tests/support/test_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace dmap {
namespace {

// Checks the 32-bit helpers at the values where plain C++ arithmetic would overflow, round another
// way or be undefined. Addition, subtraction and left shift wrap, while conversions from double
// and scaled products saturate. Fixed tables cover the edges, and a pseudo-random sweep compares
// the two forms of the scaled product. A value can only be expected to saturate or to wrap
// according to its helper, so the two groups must not be mixed up.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(FixedMathTest, WrappingArithmeticIsModular) {
    EXPECT_EQ(WrapAdd(kMax, 1), kMin);
    EXPECT_EQ(WrapAdd(kMin, -1), kMax);
    EXPECT_EQ(WrapAdd(kMin, kMin), 0);
    EXPECT_EQ(WrapAdd(-5, 3), -2);
    EXPECT_EQ(WrapSub(kMin, 1), kMax);
    EXPECT_EQ(WrapSub(kMax, -1), kMin);
    // The negative of INT32_MIN does not fit in 32 bits, so it wraps to itself.
    EXPECT_EQ(WrapSub(0, kMin), kMin);
    EXPECT_EQ(WrapSub(7, 9), -2);
    EXPECT_EQ(WrapShiftLeft(1, 16), 0x10000);
    EXPECT_EQ(WrapShiftLeft(-1, 16), -0x10000);
    EXPECT_EQ(WrapShiftLeft(0x8000, 16), kMin);
    // Only the low 16 bits survive the shift; they are all ones, which leaves 0xFFFF0000, or
    // -0x10000.
    EXPECT_EQ(WrapShiftLeft(kMax, 16), -0x10000);
    EXPECT_EQ(WrapShiftLeft(kMin, 16), 0);
}

TEST(FixedMathTest, ArithmeticShiftRoundsTowardMinusInfinity) {
    EXPECT_EQ(ShiftRightArithmetic(0x18000, 16), 1);
    // In 16.16 this is -0.25, which becomes -1; a division would give 0.
    EXPECT_EQ(ShiftRightArithmetic(-0x4000, 16), -1);
    EXPECT_EQ(ShiftRightArithmetic(-0x10000, 16), -1);
    EXPECT_EQ(ShiftRightArithmetic(-0x10001, 16), -2);
    EXPECT_EQ(ShiftRightArithmetic(kMin, 16), -32768);
    EXPECT_EQ(ShiftRightArithmetic(kMax, 16), 32767);
}

// One input with the result of both conversions, so that they can be compared at the same edge.
struct ConversionCase {
    double in;
    int32_t truncated;
    int32_t rounded;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, TruncatesAndRoundsWithinTheRange) {
    const ConversionCase& c = GetParam();
    EXPECT_EQ(TruncateToInt32(c.in), c.truncated) << c.in;
    EXPECT_EQ(RoundHalfAwayToInt32(c.in), c.rounded) << c.in;
}

// Test names come from the input alone and must be unique within the suite, so an input may appear
// only once. Rounding adds 0.5 away from zero and then truncates: -1.75 becomes -2.25 and then -2.
// NaN converts to 0 and values out of range stop at the nearer bound.
INSTANTIATE_TEST_SUITE_P(
    Values, ConversionTest,
    ::testing::Values(
        ConversionCase{0.0, 0, 0}, ConversionCase{-0.0, 0, 0},
        ConversionCase{0.5, 0, 1}, ConversionCase{-0.5, 0, -1},
        // The sum with 0.5 is rounded in double before the
        // truncation: the literal add-half rule, not exact
        // rounding.
        ConversionCase{0.49999999999999994, 0, 1}, ConversionCase{2.5, 2, 3},
        ConversionCase{-2.5, -2, -3}, ConversionCase{-1.75, -1, -2},
        ConversionCase{2147483647.0, kMax, kMax},
        ConversionCase{2147483647.5, kMax, kMax},
        ConversionCase{2147483648.0, kMax, kMax},
        ConversionCase{-2147483648.0, kMin, kMin},
        ConversionCase{-2147483648.75, kMin, kMin},
        ConversionCase{-2147483649.0, kMin, kMin},
        ConversionCase{1e300, kMax, kMax}, ConversionCase{-1e300, kMin, kMin},
        ConversionCase{kInf, kMax, kMax}, ConversionCase{-kInf, kMin, kMin},
        ConversionCase{kNaN, 0, 0}, ConversionCase{-kNaN, 0, 0}),
    [](const auto& info) { return test::NumberName(info.param.in); });

TEST(FixedMathTest, ScaledProductTruncatesTheScaledDoubleProduct) {
    // The product is divided by 65536: 5120 * 72 = 368640. Truncation is toward zero, so -0.5
    // becomes 0 and -1.5 becomes -1 below.
    EXPECT_EQ(ScaledProduct(0x1400, 0x480000), 368640);
    EXPECT_EQ(ScaledProduct(-1, 0x8000), 0);
    EXPECT_EQ(ScaledProduct(-3, 0x8000), -1);
    EXPECT_EQ(ScaledProduct(0x10000, kMin), kMin);
    EXPECT_EQ(ScaledProduct(kMax, kMax), kMax);
    EXPECT_EQ(ScaledProduct(kMin, kMax), kMin);
    EXPECT_EQ(ScaledProduct(kMin, kMin), kMax);
}

// The integer form agrees with the double form bit for bit: at the edges
// of the exact range (where the double product starts to round), at the
// saturation bounds, and over a spread of products of every size.
TEST(FixedMathTest, ScaledProductExactMatchesTheDoubleForm) {
    // The nested loops try every ordered pair, so each factor is tested on both sides. INT32_MIN *
    // 0x10000 is exactly -2^47, the last product that fits without saturating.
    const int32_t edges[] = {
        0,         1,         -1,         2,           -3,       0x7FFF,
        0x8000,    0x10000,   -0x10000,   0x1FFFFF,    0x200000, 0x200001,
        -0x200001, 0x7FFFFFF, 0x8000000,  0x8000001,   kMax,     kMax - 1,
        kMin,      kMin + 1,  0x40000000, -0x40000000, 94906265, -94906267};
    for (int32_t a : edges) {
        for (int32_t b : edges) {
            EXPECT_EQ(ScaledProductExact(a, b), ScaledProduct(a, b))
                << a << " x " << b;
        }
    }
    // Products around 2^53, on both sides of the limit and of zero.
    for (int64_t k = -4; k <= 4; ++k) {
        // 94906265 squared is just below 2^53 and 94906266 squared just above. Divided by 65536
        // both are far outside 32 bits, so the two forms must agree on the bound for either sign.
        const int32_t a = 94906265 + static_cast<int32_t>(k);
        EXPECT_EQ(ScaledProductExact(a, a), ScaledProduct(a, a)) << a;
        EXPECT_EQ(ScaledProductExact(a, -a), ScaledProduct(a, -a)) << a;
        EXPECT_EQ(ScaledProductExact(a, a + 1), ScaledProduct(a, a + 1)) << a;
    }
    // The starting value must not be zero, since shifts and exclusive-ors would then yield only
    // zeros. Being fixed, it repeats the same sequence on every run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        // A random size of each factor, so every product magnitude occurs.
        const uint64_t r = next();
        // The shifts stay from 0 to 31, as shifting a 32-bit value by 32 would be undefined. They
        // use separate bits of r, so the sizes of the factors vary independently.
        const int shift_a = static_cast<int>(r % 32);
        const int shift_b = static_cast<int>((r >> 8) % 32);
        // The shift is done unsigned and fills with zeros, so a factor can be negative only when
        // its shift is 0. A shift of 31 leaves 0 or 1.
        const int32_t a =
            static_cast<int32_t>(static_cast<uint32_t>(next()) >> shift_a);
        const int32_t b =
            static_cast<int32_t>(static_cast<uint32_t>(next()) >> shift_b);
        ASSERT_EQ(ScaledProductExact(a, b), ScaledProduct(a, b))
            << a << " x " << b;
    }
}

// The value, the modulus and the expected remainder. The moduli in the table are all positive.
struct RemainderCase {
    int32_t v;
    int32_t m;
    int32_t expected;
};

class FlooredRemainderTest : public ::testing::TestWithParam<RemainderCase> {};

TEST_P(FlooredRemainderTest, LiesInZeroToBelowTheModulus) {
    const RemainderCase& c = GetParam();
    EXPECT_EQ(FlooredRemainder(c.v, c.m), c.expected) << c.v << " mod " << c.m;
}

// The % operator gives -1 for -1 and 10, so the modulus has to be added to reach 9; -10 already
// gives 0 and must not become 10. INT32_MIN by INT32_MAX leaves -1 and so ends at INT32_MAX - 1.
// The last case is -0.5 on a tile 100.0 wide, giving 99.5.
INSTANTIATE_TEST_SUITE_P(
    Values, FlooredRemainderTest,
    ::testing::Values(RemainderCase{0, 10, 0}, RemainderCase{9, 10, 9},
                      RemainderCase{10, 10, 0}, RemainderCase{-1, 10, 9},
                      RemainderCase{-10, 10, 0}, RemainderCase{-11, 10, 9},
                      RemainderCase{-32768, 10, 2}, RemainderCase{32767, 10, 7},
                      RemainderCase{kMin, 1, 0}, RemainderCase{kMax, 1, 0},
                      RemainderCase{kMin, kMax, kMax - 1},
                      RemainderCase{kMax, kMax, 0}, RemainderCase{kMin, 3, 1},
                      RemainderCase{-0x8000, 0x640000, 0x638000}),
    [](const auto& info) {
        // Values such as INT32_MIN appear with several moduli, so the name needs both numbers to
        // be unique.
        return test::NumberName(info.param.v) + "Mod" +
               test::NumberName(info.param.m);
    });

}  // namespace
}  // namespace dmap
