// SPDX-License-Identifier: Apache-2.0
// The displacement pixel functions with hand-built contexts and recording
// samplers: where the map and the input are sampled, at every depth.
#include "render/displace_pixel.h"

#include "render/depth_traits.h"
#include "tests/render/pixel_fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace dmap::test {
namespace {

// Calls the pixel functions on a PixelRig whose fake samplers record their calls and return a
// chosen colour or result code. The output position, less the map offset, is scaled and perhaps
// tiled, and the map is sampled there; the sampled channels become distances that move the
// position where the input is sampled. The recorded positions are therefore what most tests
// compare. The typed tests run the shared steps at three depths, and the later ones check the
// arithmetic of each depth. Positions are 16.16 fixed point, so 0x10000 is one pixel.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Binds a depth to its pixel function and the pixels the typed tests need, so one test body serves
// three depths. The primary template has no definition: a depth without a specialisation does not
// compile.
template <class D>
struct Depth;
template <>
struct Depth<Depth8> {
    static constexpr PixelFunction kFunction = &DisplacePixel8;
    // Alpha comes first. The colour channels sit at the value that deflects nothing: 128 here,
    // 16384 at 16 bits and 0.5 in float.
    static constexpr Pixel8 kGrey{255, 128, 128, 128};
    // Put in the output before each run, so that an output nobody wrote to can be told from a
    // result.
    static constexpr Pixel8 kSentinel{1, 2, 3, 4};
};
template <>
struct Depth<Depth16> {
    static constexpr PixelFunction kFunction = &DisplacePixel16;
    static constexpr Pixel16 kGrey{32768, 16384, 16384, 16384};
    static constexpr Pixel16 kSentinel{1, 2, 3, 4};
};
template <>
struct Depth<DepthFloat> {
    static constexpr PixelFunction kFunction = &DisplacePixelFloat;
    static constexpr PixelFloat kGrey{1.0f, 0.5f, 0.5f, 0.5f};
    static constexpr PixelFloat kSentinel{0.1f, 0.2f, 0.3f, 0.4f};
};

template <class D>
class DisplacePixelTest : public ::testing::Test {
protected:
    using Pixel = typename D::Pixel;

    // A grey map adds no distance, so tests of positions and control flow see only what they set
    // up themselves.
    DisplacePixelTest() { rig.map.Returns(Depth<D>::kGrey); }

    ErrorCode Run(int32_t x, int32_t y) {
        // Without this reset, a pixel left by an earlier run could pass for the result of this
        // one.
        out = Depth<D>::kSentinel;
        return Depth<D>::kFunction(&rig.ctx, x, y, nullptr, &out);
    }

    // Where the map was sampled for the last pixel.
    SamplerCall MapCall() const { return rig.map.calls.back(); }
    // There must be a recorded call to return, so tests assert that Run succeeded before they ask
    // for it.
    SamplerCall SrcCall() const { return rig.src.calls.back(); }

    bool OutIsSentinel() const {
        // Comparing bytes works for the three pixel types alike and needs no equality operator.
        return std::memcmp(&out, &Depth<D>::kSentinel, sizeof out) == 0;
    }

    PixelRig<Pixel> rig;
    Pixel out{};
};

using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(DisplacePixelTest, Depths);

TYPED_TEST(DisplacePixelTest, SamplersGetTheContextsRecordsAndTheOutput) {
    // The fixture is a dependent base class in a typed test, so its members are found only through
    // this->.
    ASSERT_EQ(this->Run(3, 4), Err_None);
    ASSERT_EQ(this->rig.map.calls.size(), 1u);
    ASSERT_EQ(this->rig.src.calls.size(), 1u);
    const SamplerCall map = this->MapCall();
    const SamplerCall src = this->SrcCall();
    EXPECT_EQ(map.ref, nullptr);
    EXPECT_EQ(map.spec, &this->rig.ctx.map_samp);
    // The map colour goes to a pixel of its own. Only the input sampler is given the output, so
    // map data cannot end up in the result.
    EXPECT_NE(map.out, static_cast<void*>(&this->out));
    EXPECT_EQ(src.ref, nullptr);
    EXPECT_EQ(src.spec, &this->rig.ctx.src_samp);
    EXPECT_EQ(src.out, static_cast<void*>(&this->out));
}

struct PositionCase {
    const char* name;
    int32_t x, y;
    Fixed offset_x, offset_y;
    Fixed scale_x, scale_y;
    Fixed map_x, map_y;
};

TYPED_TEST(DisplacePixelTest, MapPositionIsOffsetScaledAndTruncated) {
    // The position is ((x << 16) - offset) * scale. "stretched" gives 3.0 * 1.5 = 4.5 and (2.0 -
    // 0.5) * 0.5 = 0.75. "truncated toward zero" scales -1 and -3 by a half: -0.5 becomes 0 and
    // -1.5 becomes -1. The shift and the subtraction wrap: 40000 << 16 is 2621440000, which less
    // 2^32 is -1673527296. The product saturates instead: INT32_MIN * 1.5 stays INT32_MIN.
    const PositionCase cases[] = {
        {"unplaced", 5, 7, 0, 0, 0x10000, 0x10000, 0x50000, 0x70000},
        {"offset", 5, 7, 0x30000, -0x20000, 0x10000, 0x10000, 0x20000, 0x90000},
        {"stretched", 3, 2, 0, 0x8000, 0x18000, 0x8000, 0x48000, 0xC000},
        {"truncated toward zero", 0, 0, 1, 3, 0x8000, 0x8000, 0, -1},
        {"output column beyond 32767 wraps", 40000, -32768, 0, 0, 0x10000,
         0x10000, -1673527296, kMin},
        {"difference wraps", kMax, kMin, kMin, kMax, 0x10000, 0x10000,
         2147418112, -2147483647},
        {"product saturates", kMax, kMin, 0, kMin, kMax, 0x18000, -2147483647,
         kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->rig.ctx.map_offset_x = c.offset_x;
        this->rig.ctx.map_offset_y = c.offset_y;
        this->rig.ctx.map_scale_x = c.scale_x;
        this->rig.ctx.map_scale_y = c.scale_y;
        ASSERT_EQ(this->Run(c.x, c.y), Err_None);
        EXPECT_EQ(this->MapCall().x, c.map_x);
        EXPECT_EQ(this->MapCall().y, c.map_y);
    }
}

struct TileCase {
    Fixed position;  // the map position before tiling, on both axes
    Fixed tiled_x;   // by a tile 100.0 wide
    Fixed tiled_y;   // by a tile 3.0 high
};

TYPED_TEST(DisplacePixelTest, TilingTakesTheFlooredRemainder) {
    this->rig.ctx.tile_map = 1;
    this->rig.ctx.tile_width = 0x640000;
    this->rig.ctx.tile_height = 0x30000;
    // The result lies from 0 to just below the tile size, for negative positions too. -0.5 becomes
    // 99.5 across and 2.5 down, and 250.25 becomes 50.25 and 1.25. INT32_MIN is -32768.0, which is
    // 32.0 above the next lower multiple of 100.
    const TileCase cases[] = {
        {-0x8000, 0x638000, 0x28000},   {0, 0, 0},
        {0x640000, 0, 0x10000},         {0xFA4000, 0x324000, 0x14000},
        {-0xFA0000, 0x320000, 0x20000}, {kMin, 0x200000, 0x10000},
        {kMax, 0x43FFFF, 0x1FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        // At output (0, 0) the map position is minus the map offset.
        this->rig.ctx.map_offset_x = WrapSub(0, c.position);
        // A plain minus would overflow for INT32_MIN. The wrapped difference is INT32_MIN again,
        // and the pixel function's own wrapping subtraction turns it back into the wanted
        // position.
        this->rig.ctx.map_offset_y = WrapSub(0, c.position);
        ASSERT_EQ(this->Run(0, 0), Err_None);
        EXPECT_EQ(this->MapCall().x, c.tiled_x);
        EXPECT_EQ(this->MapCall().y, c.tiled_y);
    }
}

TYPED_TEST(DisplacePixelTest, UntiledPositionsOutsideTheMapStay) {
    // The tile sizes are set but tile_map is not, so -0.5 stays instead of becoming 99.5, and
    // 4096.0 is not reduced either.
    this->rig.ctx.tile_width = 0x640000;
    this->rig.ctx.tile_height = 0x640000;
    this->rig.ctx.map_offset_x = 0x8000;
    this->rig.ctx.map_offset_y = -0x10000000;
    ASSERT_EQ(this->Run(0, 0), Err_None);
    EXPECT_EQ(this->MapCall().x, -0x8000);
    EXPECT_EQ(this->MapCall().y, 0x10000000);
}

TYPED_TEST(DisplacePixelTest, TilingWithoutATileSizeLeavesThePosition) {
    this->rig.ctx.tile_map = 1;
    // A zero or negative size has no remainder to take, so each axis keeps its position, -0.5 and
    // 5.0, even with tiling on.
    this->rig.ctx.tile_width = 0;
    this->rig.ctx.tile_height = -0x10000;
    this->rig.ctx.map_offset_x = 0x8000;
    this->rig.ctx.map_offset_y = -0x50000;
    ASSERT_EQ(this->Run(0, 0), Err_None);
    EXPECT_EQ(this->MapCall().x, -0x8000);
    EXPECT_EQ(this->MapCall().y, 0x50000);
}

TYPED_TEST(DisplacePixelTest, FailedMapSampleEndsTheCall) {
    this->rig.map.result = 517;
    // Luminance comes from a colour function, so an empty colours.calls below proves that the
    // channels are not evaluated after the map sampler failed.
    this->rig.ctx.horiz_channel = MapChannel::Luminance;
    EXPECT_EQ(this->Run(1, 1), 517);
    EXPECT_TRUE(this->rig.src.calls.empty());
    EXPECT_TRUE(this->rig.colours.calls.empty());
    EXPECT_TRUE(this->OutIsSentinel());
}

TYPED_TEST(DisplacePixelTest, InputSamplerResultIsReturnedUnchanged) {
    // Positive and negative codes are both tried, so the result may not be reduced to success or
    // failure.
    for (ErrorCode code : {0, -1, 4, 516}) {
        this->rig.src.result = code;
        EXPECT_EQ(this->Run(0, 0), code);
    }
}

TYPED_TEST(DisplacePixelTest, InputSampleGoesStraightToTheOutput) {
    using Pixel = typename TypeParam::Pixel;
    const Pixel sample = Depth<TypeParam>::kGrey;
    this->rig.src.Returns(sample);
    ASSERT_EQ(this->Run(2, 2), Err_None);
    EXPECT_EQ(std::memcmp(&this->out, &sample, sizeof sample), 0);
}

TYPED_TEST(DisplacePixelTest, ExtremeOffsetsAndMaximaWrapTheInputPosition) {
    this->rig.ctx.horiz_channel = MapChannel::Full;
    // Off deflects by a negative amount, and multiplied by the negative max_vert this gives a
    // positive distance. That is why both axes end at the same bound.
    this->rig.ctx.vert_channel = MapChannel::Off;
    this->rig.ctx.max_horiz = kMax;
    this->rig.ctx.max_vert = kMin;
    this->rig.ctx.src_offset_x = kMax;
    this->rig.ctx.src_offset_y = kMin;
    ASSERT_EQ(this->Run(1, -1), Err_None);
    // The distances saturate to INT32_MAX and the sums wrap.
    EXPECT_EQ(this->SrcCall().x, WrapAdd(WrapAdd(kMax, 0x10000), kMax));
    EXPECT_EQ(this->SrcCall().y, WrapAdd(WrapAdd(kMin, -0x10000), kMax));
}

TEST(DisplacePixel8Test, WholePixel) {
    PixelRig<Pixel8> rig;
    rig.ctx.max_horiz = 0x1400;
    rig.ctx.max_vert = 0x1400;
    // Red 200 is 72 above the middle value 128 and green 100 is 28 below it. 72 * 0x1400 is
    // 368640, or 5.625 pixels, and -28 * 0x1400 is -143360, or -2.1875 pixels.
    rig.map.Returns(Pixel8{255, 200, 100, 0});
    Pixel8 out{};
    int in_pixel = 0;
    ASSERT_EQ(DisplacePixel8(&rig.ctx, 5, 7, &in_pixel, &out), Err_None);
    // The same pixel again without an input pixel: both calls must sample the same positions, so
    // the result may not depend on that argument.
    ASSERT_EQ(DisplacePixel8(&rig.ctx, 5, 7, nullptr, &out), Err_None);
    ASSERT_EQ(rig.map.calls.size(), 2u);
    ASSERT_EQ(rig.src.calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rig.map.calls[i].x, 0x50000);
        EXPECT_EQ(rig.map.calls[i].y, 0x70000);
        // 5 + 5.625 and 7 - 2.1875 pixels.
        EXPECT_EQ(rig.src.calls[i].x, 0xAA000);
        EXPECT_EQ(rig.src.calls[i].y, 0x4D000);
    }
}

TEST(DisplacePixel8Test, SourceOffsetMovesTheInputPosition) {
    PixelRig<Pixel8> rig;
    rig.map.Returns(Pixel8{255, 0, 255, 0});
    rig.ctx.src_offset_x = -0x30000;
    rig.ctx.src_offset_y = 0x20000;
    rig.ctx.max_horiz = 0x1400;
    Pixel8 out{};
    ASSERT_EQ(DisplacePixel8(&rig.ctx, 4, 4, nullptr, &out), Err_None);
    // Column 4 with an offset of -3 is 1.0, and red 0 moves it by -128 * 0x1400 = -655360, ten
    // pixels to the left. The vertical maximum is not set, so green 255 adds nothing and the row
    // is 4 + 2 = 6.0.
    EXPECT_EQ(rig.src.calls.back().x, 0x10000 - 655360);
    EXPECT_EQ(rig.src.calls.back().y, 0x60000);
}

// The distance on each axis, for the pixel at (0, 0) with no offsets: the
// input position itself.
template <class Pixel>
struct DistanceCase {
    const char* name;
    int16_t horiz;
    int16_t vert;
    Pixel sample;
    Fixed distance_x;
    Fixed distance_y;
};

// Builds a new rig for each case, so no recorded call or setting carries over.
template <class Pixel, class Function>
void CheckDistances(const DistanceCase<Pixel>& c, Fixed max,
                    Function function) {
    SCOPED_TRACE(c.name);
    PixelRig<Pixel> rig;
    rig.ctx.max_horiz = max;
    rig.ctx.max_vert = max;
    rig.ctx.horiz_channel = c.horiz;
    rig.ctx.vert_channel = c.vert;
    rig.map.Returns(c.sample);
    Pixel out{};
    // A failed assertion returns from this helper only; the caller's loop goes on to the next
    // case.
    ASSERT_EQ(function(&rig.ctx, 0, 0, nullptr, &out), Err_None);
    EXPECT_EQ(rig.src.calls.back().x, c.distance_x);
    EXPECT_EQ(rig.src.calls.back().y, c.distance_y);
}

// A maximum displacement of 10 pixels, divided by 128 for the integer
// depths as the smart render stores it.
constexpr Fixed kMax10Integer = 0x1400;
// Not divided by 128, because a float deflection is itself 16.16: white gives 65536, and 65536 *
// 0xA0000 / 65536 is the full ten pixels.
constexpr Fixed kMax10Float = 0xA0000;

TEST(DisplacePixel8Test, DistancesAtTheExtremes) {
    using M = MapChannel;
    const Pixel8 opaque{255, 255, 0, 128};
    const Pixel8 clear{0, 255, 0, 77};
    // The distance is (value - 128) * 0x1400, which is not symmetric: 255 gives 127 steps, or
    // 650240, and 0 gives -128 steps, or -655360. Half is one step below the middle across and
    // exactly on it down. With alpha 0 the colour channels deflect nothing, whatever they hold,
    // but the alpha channel still counts as black.
    const DistanceCase<Pixel8> cases[] = {
        {"full", M::Full, M::Full, opaque, 650240, 650240},
        {"off", M::Off, M::Off, opaque, -655360, -655360},
        {"half", M::Half, M::Half, opaque, -5120, 0},
        {"white and black", M::Red, M::Green, opaque, 650240, -655360},
        {"middle grey", M::Blue, M::Blue, opaque, 0, 0},
        {"transparent colour", M::Red, M::Green, clear, 0, 0},
        {"transparent alpha", M::Alpha, M::Blue, clear, -655360, 0},
    };
    for (const auto& c : cases) {
        CheckDistances(c, kMax10Integer, DisplacePixel8);
    }
}

TEST(DisplacePixel16Test, DistancesAtTheExtremes) {
    using M = MapChannel;
    const Pixel16 opaque{32768, 32768, 0, 16384};
    const Pixel16 clear{0, 32768, 0, 5};
    // Here the range is symmetric: 32768 and 0 lie 127.5 steps either side of 16384, and 127.5 *
    // 0x1400 is 652800. Half is half a step off the middle, to the left across and downwards in
    // the positive direction, hence -2560 and 2560.
    const DistanceCase<Pixel16> cases[] = {
        {"full", M::Full, M::Full, opaque, 652800, 652800},
        {"off", M::Off, M::Off, opaque, -652800, -652800},
        {"half", M::Half, M::Half, opaque, -2560, 2560},
        {"white and black", M::Red, M::Green, opaque, 652800, -652800},
        {"middle grey", M::Blue, M::Blue, opaque, 0, 0},
        {"transparent colour", M::Red, M::Green, clear, 0, 0},
        {"transparent alpha", M::Alpha, M::Blue, clear, -652800, 0},
    };
    for (const auto& c : cases) {
        CheckDistances(c, kMax10Integer, DisplacePixel16);
    }
}

TEST(DisplacePixelFloatTest, DistancesAtTheExtremes) {
    using M = MapChannel;
    // Blue 0.75 is halfway from grey to white, so it gives half of the ten pixels, 327680.
    const PixelFloat opaque{1.0f, 1.0f, 0.0f, 0.75f};
    const PixelFloat clear{0.0f, 1.0f, 0.0f, 0.2f};
    // clang-format off
    const DistanceCase<PixelFloat> cases[] = {
        {"full", M::Full, M::Full, opaque, 655360, 655360},
        {"off", M::Off, M::Off, opaque, -655360, -655360},
        {"half", M::Half, M::Half, opaque, 0, 0},
        {"white and black", M::Red, M::Green, opaque, 655360, -655360},
        {"three quarters", M::Blue, M::Blue, opaque, 327680, 327680},
        {"transparent colour", M::Red, M::Green, clear, 0, 0},
        {"transparent alpha", M::Alpha, M::Blue, clear, -655360, 0},
        {"just below grey", M::Red, M::Green,
         {1.0f, 0.5f - 0x1p-18f, 0.5f - 0x1p-19f, 0.0f}, -10, 0},
        {"just above grey", M::Red, M::Green,
         {1.0f, 0.5f + 0x1p-18f, 0.5f + 0x1p-19f, 0.0f}, 10, 0},
        {"beyond white and black limited", M::Red, M::Green,
         {1.0f, 7.0f, -3.0f, 0.0f}, 655360, -655360},
        {"infinite channels limited", M::Red, M::Green,
         {1.0f, kInf, -kInf, 0.0f}, 655360, -655360},
        // A NaN value deflects nothing, whatever channel carries it.
        {"NaN colour", M::Red, M::Green, {1.0f, kNaN, 0.0f, 0.0f}, 0,
         -655360},
        {"NaN alpha", M::Red, M::Alpha, {kNaN, 1.0f, 0.0f, 0.0f}, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Map channels are limited to 0 to 1 before use, so 7.0 acts as white. A value 2^-18 below
        // grey is half a unit of deflection and rounds to -1, which times ten pixels is -10; at
        // 2^-19 it rounds to 0.
        CheckDistances(c, kMax10Float, DisplacePixelFloat);
    }
}

// Colour-function results are not limited: a NaN result deflects nothing,
// an infinite or huge one saturates its distance instead of overflowing.
TEST(DisplacePixelFloatTest, UnlimitedColourResults) {
    const struct {
        float result;
        Fixed distance;
    } cases[] = {
        {kNaN, 0},
        {-kNaN, 0},
        {kInf, kMax},
        {-kInf, kMin},
        {std::numeric_limits<float>::max(), kMax},
        {-std::numeric_limits<float>::max(), kMin},
        {1e9f, kMax},
        {2.0f, 3 * 655360},
        {-1.0f, -3 * 655360},
        {0.5f + 1e-10f, 0},
    };
    // 2.0 lies three times as far from 0.5 as white does, hence 3 * 655360. The smallest case,
    // 0.5f + 1e-10f, is exactly 0.5f, because the addend is far below the spacing of floats there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        PixelRig<PixelFloat> rig;
        rig.ctx.max_horiz = kMax10Float;
        rig.ctx.horiz_channel = MapChannel::Luminance;
        // Sets what the fake luminance function returns, so the value reaches the deflection
        // without passing through a map channel.
        rig.colours.Set(kLuminance, c.result);
        rig.map.Returns(PixelFloat{1.0f, 0.5f, 0.5f, 0.5f});
        PixelFloat out{};
        ASSERT_EQ(DisplacePixelFloat(&rig.ctx, 0, 0, nullptr, &out), Err_None);
        EXPECT_EQ(rig.src.calls.back().x, c.distance);
    }
}

TEST(DisplacePixelFloatTest, DeflectionRoundsHalvesAwayFromZero) {
    // The deflection is (value - 0.5) * 131072, rounded. An offset of 2^-18 gives 0.5 and rounds
    // to 1, 2^-19 gives 0.25 and rounds to 0, and 0x1.8p-17 gives 1.5 and rounds to 2.
    const struct {
        float value;
        int32_t deflection;
    } cases[] = {
        {0.5f, 0},
        {1.0f, 65536},
        {0.0f, -65536},
        {0.75f, 32768},
        {0.5f - 0x1p-18f, -1},
        {0.5f + 0x1p-18f, 1},
        {0.5f - 0x1p-19f, 0},
        {0.5f + 0x1p-19f, 0},
        {0.5f + 0x1.8p-17f, 2},
        {kNaN, 0},
        {kInf, kMax},
        {-kInf, kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(DepthFloat::Deflection(c.value), c.deflection);
    }
}

}  // namespace
}  // namespace dmap::test
