// SPDX-License-Identifier: Apache-2.0
// The wrap-around samplers on small worlds: which pixels are read, the two
// copy shortcuts, the weights and the alpha-weighted blend at every depth.
#include "render/wrap_sample.h"

#include "render/depth_traits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace dmap {
namespace {

// Checks the three wrap-around samplers against small padded worlds built in memory. TestWorld
// owns the pixels and the SampleSpec that leads to them, and the Sampler trait ties each depth to
// its function and two test pixels, so one typed body runs for 8-bit, 16-bit and float. The typed
// tests cover wrapping, bit-exact copies and worlds without pixels. The weight tests call Weights
// directly, while the tables for each depth send four pixels through Blend and compare the result
// with fixed figures.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Not constexpr like its neighbours, because std::nanf is an ordinary run-time function.
const float kNaN = std::nanf("");

// Converts to 16.16 fixed point. F(-0.25) is -16384, which lies in column -1 with fraction 49152,
// so a negative position leans towards the column on its right. The value must stay below 32768 in
// size, hence kMin and kMax for the extremes.
constexpr Fixed F(double v) { return static_cast<Fixed>(v * 65536.0); }

// A host-style image: rows row_bytes apart (padded beyond the pixels), or
// stored bottom-up with a negative row_bytes.
template <class Pixel>
class TestWorld {
public:
    // Ten Pixel8 columns give a stride of 52 bytes, 40 of pixels and 12 of padding. With four rows
    // stored bottom-up, row 0 starts at byte 156 and each further row lies 52 bytes lower, so row
    // 3 ends up at byte 0.
    TestWorld(int32_t width, int32_t height, bool bottom_up = false)
        : stride_(static_cast<int32_t>(width * sizeof(Pixel) + 12)),
          storage_(static_cast<size_t>(stride_) * height + 1) {
        world_.width = width;
        world_.height = height;
        unsigned char* first = storage_.data();
        world_.row_bytes = stride_;
        if (bottom_up) {
            first += static_cast<size_t>(stride_) * (height - 1);
            world_.row_bytes = -stride_;
        }
        world_.data = first;
        // The spec holds the address of this object's own world_, and world_ points into storage_.
        // A TestWorld therefore has to stay where it was built; a copy would still refer to the
        // original.
        spec_.src_world = &world_;
    }

    void Set(int32_t x, int32_t y, const Pixel& p) {
        std::memcpy(Address(x, y), &p, sizeof p);
    }
    Pixel Get(int32_t x, int32_t y) const {
        Pixel p;
        std::memcpy(&p, Address(x, y), sizeof p);
        return p;
    }
    void Fill(const Pixel& p) {
        for (int32_t y = 0; y < world_.height; ++y) {
            for (int32_t x = 0; x < world_.width; ++x) Set(x, y, p);
        }
    }

    PixelWorld& world() { return world_; }
    const SampleSpec* spec() const { return &spec_; }

private:
    // Goes through world_ rather than storage_, so the test reads pixels by the same data pointer
    // and signed row_bytes that the sampler receives. There is no range check: x and y must lie
    // inside the world.
    unsigned char* Address(int32_t x, int32_t y) const {
        return static_cast<unsigned char*>(world_.data) +
               static_cast<std::ptrdiff_t>(y) * world_.row_bytes +
               static_cast<std::ptrdiff_t>(x) * sizeof(Pixel);
    }

    // Declared before storage_ because members are initialised in declaration order and the size
    // of storage_ is computed from the stride.
    int32_t stride_;
    std::vector<unsigned char> storage_;
    PixelWorld world_{};
    SampleSpec spec_{};
};

// Left undefined, so a depth without a specialisation fails to compile instead of running with no
// sampler.
template <class D>
struct Sampler;
template <>
struct Sampler<Depth8> {
    static constexpr SampleFunction kFunction = &WrapSample8;
    // A pixel that tells which column and row it came from.
    static Pixel8 Marked(int32_t x, int32_t y) {
        // The factors keep the largest test world in range: column 9 gives 180 and row 3 gives
        // 150, both within a byte, and no two pixels of a 10 x 4 world are alike.
        return {255, static_cast<uint8_t>(20 * x), static_cast<uint8_t>(50 * y),
                7};
    }
    // Alpha 0 with colour left in place tells the paths apart: a copy keeps 200, 100, 50, whereas
    // a blend gives zeros.
    static Pixel8 ClearColoured() { return {0, 200, 100, 50}; }
};
template <>
struct Sampler<Depth16> {
    static constexpr SampleFunction kFunction = &WrapSample16;
    static Pixel16 Marked(int32_t x, int32_t y) {
        return {32768, static_cast<uint16_t>(1000 * x),
                static_cast<uint16_t>(3000 * y), 7};
    }
    static Pixel16 ClearColoured() { return {0, 20000, 100, 65535}; }
};
template <>
struct Sampler<DepthFloat> {
    static constexpr SampleFunction kFunction = &WrapSampleFloat;
    // Dyadic channels, so that a blend of a pixel with itself is exact.
    static PixelFloat Marked(int32_t x, int32_t y) {
        return {1.0f, 0.0625f * static_cast<float>(x),
                0.125f * static_cast<float>(y), 0.5f};
    }
    // The NaN and infinity would not survive arithmetic unchanged, so a matching result can only
    // be a copy of the bytes.
    static PixelFloat ClearColoured() { return {0.0f, kNaN, -2.0f, kInf}; }
};

template <class Pixel>
bool SameBits(const Pixel& a, const Pixel& b) {
    // Compares bytes, not values, since a NaN channel is unequal to itself under == and 0.0f
    // equals -0.0f.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class D>
class WrapSampleTypedTest : public ::testing::Test {
protected:
    using Pixel = typename D::Pixel;

    // Every pixel of the world marked with its position.
    static void Mark(TestWorld<Pixel>& w) {
        for (int32_t y = 0; y < w.world().height; ++y) {
            for (int32_t x = 0; x < w.world().width; ++x) {
                w.Set(x, y, Sampler<D>::Marked(x, y));
            }
        }
    }

    static Pixel Sample(const TestWorld<Pixel>& w, Fixed x, Fixed y) {
        Pixel out;
        // The output starts as 0xAB bytes, so a channel the sampler leaves unwritten shows up as a
        // mismatch instead of passing as a lucky zero.
        std::memset(&out, 0xAB, sizeof out);
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns a pixel.
        EXPECT_EQ(Sampler<D>::kFunction(nullptr, x, y, w.spec(), &out),
                  Err_None);
        return out;
    }
};

using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(WrapSampleTypedTest, Depths);

TYPED_TEST(WrapSampleTypedTest, IntegerPositionsCopyTheWrappedPixel) {
    // The remainder has to be non-negative for positions left of the world: column -11 of 10 is 9,
    // not -1. kMin is position -32768, which gives column 2 of 10 and row 0 of 4, and 32767 gives
    // column 7 and row 3.
    const struct {
        Fixed x, y;
        int32_t column, row;
    } cases[] = {
        {F(0), F(0), 0, 0},   {F(-1), F(0), 9, 0},    {F(10), F(0), 0, 0},
        {F(9), F(3), 9, 3},   {F(-40), F(-8), 0, 0},  {F(23), F(-1), 3, 3},
        {F(-11), F(4), 9, 0}, {kMin, F(32767), 2, 3}, {F(32767), kMin, 7, 0},
    };
    for (bool bottom_up : {false, true}) {
        TestWorld<typename TypeParam::Pixel> w(10, 4, bottom_up);
        this->Mark(w);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.x << ", " << c.y
                                            << (bottom_up ? " bottom-up" : ""));
            EXPECT_TRUE(
                SameBits(this->Sample(w, c.x, c.y), w.Get(c.column, c.row)));
        }
    }
}

TYPED_TEST(WrapSampleTypedTest, CopiesAreBitForBitEvenWhenTransparent) {
    TestWorld<typename TypeParam::Pixel> w(3, 3);
    this->Mark(w);
    // The position has no fraction, so the neighbours do not matter and the transparent pixel must
    // come back with its colour intact.
    w.Set(1, 2, Sampler<TypeParam>::ClearColoured());
    EXPECT_TRUE(SameBits(this->Sample(w, F(1), F(2)),
                         Sampler<TypeParam>::ClearColoured()));
}

TYPED_TEST(WrapSampleTypedTest, FourIdenticalNeighboursAreCopied) {
    TestWorld<typename TypeParam::Pixel> w(2, 2);
    w.Fill(Sampler<TypeParam>::ClearColoured());
    // A blend of transparent pixels would give zeros.
    for (Fixed x : {F(0.5), F(1.75), kMax}) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(SameBits(this->Sample(w, x, F(0.25)),
                             Sampler<TypeParam>::ClearColoured()));
    }
}

TYPED_TEST(WrapSampleTypedTest, OneColumnWorldIsItsOwnRightNeighbour) {
    TestWorld<typename TypeParam::Pixel> w(1, 3);
    this->Mark(w);
    // Row 2 has no fraction but its lower neighbour is row 0, which is marked differently, so
    // neither copy condition holds. The pixel is blended with itself at fractions 0.5, 0.75, 0.25
    // and 65535/65536 and must still come out exactly.
    for (Fixed x : {F(0.5), F(-3.25), kMin + 0x4000, kMax}) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(SameBits(this->Sample(w, x, F(2)), w.Get(0, 2)));
    }
}

TYPED_TEST(WrapSampleTypedTest, WorldWithoutPixelsGivesZeros) {
    using Pixel = typename TypeParam::Pixel;
    const Pixel zero{};
    for (auto [width, height] : {std::pair{0, 3}, std::pair{3, 0},
                                 std::pair{-1, 5}, std::pair{5, kMin}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        // The world has real storage and just its size is overwritten, so the zeros must come from
        // the size check and not from a null data pointer, which is tried separately below.
        TestWorld<Pixel> w(1, 1);
        w.world().width = width;
        w.world().height = height;
        EXPECT_TRUE(SameBits(this->Sample(w, F(0.5), F(0.5)), zero));
    }
    TestWorld<Pixel> no_data(2, 2);
    no_data.world().data = nullptr;
    EXPECT_TRUE(SameBits(this->Sample(no_data, F(1), F(1)), zero));

    // The value-initialised spec has a null src_world. Zeros are expected together with Err_None,
    // so a missing world does not count as a failure.
    SampleSpec no_world{};
    Pixel out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(Sampler<TypeParam>::kFunction(nullptr, 0, 0, &no_world, &out),
              Err_None);
    EXPECT_TRUE(SameBits(out, zero));
}

TEST(WrapWeightsTest, IntegerWeightsSumToOneAndTruncate) {
    // Weights are in the order P, R, B, BR. For 0x4000, 0xC000 they are 0.75 x 0.25, 0.25 x 0.25,
    // 0.75 x 0.75 and 0.25 x 0.75 of 65536. Where products are cut, the remainder goes to P: at
    // 65535, 65535 BR is 65534, R and B drop to 0 and P gets the missing 2.
    const struct {
        uint32_t fx, fy;
        NeighbourWeights<uint32_t> w;
    } cases[] = {
        {0, 0, {65536, 0, 0, 0}},
        {0x8000, 0, {32768, 32768, 0, 0}},
        {0, 0x4000, {49152, 0, 16384, 0}},
        {0x8000, 0x8000, {16384, 16384, 16384, 16384}},
        {0x4000, 0xC000, {12288, 4096, 36864, 12288}},
        {1, 1, {65536, 0, 0, 0}},
        {65535, 65535, {2, 0, 0, 65534}},
        {65535, 0, {1, 65535, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fx << ", " << c.fy);
        EXPECT_EQ(Depth8::Weights(c.fx, c.fy), c.w);
        EXPECT_EQ(Depth16::Weights(c.fx, c.fy), c.w);
    }
    // The step of 257 reaches fx 65535 exactly, as 255 x 257, so the sweep includes the largest
    // horizontal fraction.
    for (uint32_t fx = 0; fx < 65536; fx += 257) {
        for (uint32_t fy = 0; fy < 65536; fy += 251) {
            const auto w = Depth8::Weights(fx, fy);
            // The first term is widened to 64 bits so that a sum that overflowed 32 bits could not
            // wrap round and look right.
            ASSERT_EQ(uint64_t{w[0]} + w[1] + w[2] + w[3], 65536u)
                << fx << ", " << fy;
        }
    }
}

TEST(WrapWeightsTest, FloatWeights) {
    const auto half = DepthFloat::Weights(DepthFloat::ToFraction(0x8000),
                                          DepthFloat::ToFraction(0x8000));
    EXPECT_EQ(half, (NeighbourWeights<float>{0.25f, 0.25f, 0.25f, 0.25f}));
    // Both fractions are 1 - 2^-16. Their exact product is 1 - 2^-15 + 2^-32, and single precision
    // drops the last term. The expected weights still add up to 1, with P at 0 instead of 2^-32.
    const auto far = DepthFloat::Weights(DepthFloat::ToFraction(65535),
                                         DepthFloat::ToFraction(65535));
    EXPECT_EQ(far[0], 0.0f);
    EXPECT_EQ(far[1], 0x1p-16f);
    EXPECT_EQ(far[2], 0x1p-16f);
    EXPECT_EQ(far[3], 1.0f - 0x1p-15f);
}

// A 2 x 2 world holding P, R, B and BR, sampled at the given fractions from
// column 0, row 0.
template <class D>
typename D::Pixel Blend(const typename D::Pixel (&n)[4], Fixed fx, Fixed fy) {
    // With fractions from 0 to 0xFFFF the position stays in column 0, row 0, so n[0] to n[3] take
    // the weights in the order P, R, B, BR without any wrapping.
    TestWorld<typename D::Pixel> w(2, 2);
    w.Set(0, 0, n[0]);
    w.Set(1, 0, n[1]);
    w.Set(0, 1, n[2]);
    w.Set(1, 1, n[3]);
    typename D::Pixel out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(Sampler<D>::kFunction(nullptr, fx, fy, w.spec(), &out), Err_None);
    return out;
}

template <class Pixel>
struct BlendCase {
    const char* name;
    Pixel n[4];
    Fixed fx, fy;
    Pixel expected;
};

template <class Pixel>
void ExpectSame(const Pixel& a, const Pixel& b) {
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(a.red, b.red);
    EXPECT_EQ(a.green, b.green);
    EXPECT_EQ(a.blue, b.blue);
}

TEST(WrapSample8Test, AlphaWeightedBlend) {
    // Fills the lower row where fy is 0. It is opaque, so any weight wrongly given to that row
    // would show. As worked examples, alphas 255 and 85 at half each average to 170, and red is
    // 200 x 255 / 340 = 150. A lone alpha of 1 with weight 32768 rounds up to 1, but with 32767 it
    // rounds to 0 and the whole pixel becomes zero.
    const Pixel8 red{255, 255, 0, 0};
    // clang-format off
    const BlendCase<Pixel8> cases[] = {
        {"white over transparent black",
         {{255, 255, 255, 255}, {0, 0, 0, 0}, red, red}, 0x8000, 0,
         {128, 255, 255, 255}},
        {"four ways",
         {{255, 0, 0, 0}, {255, 100, 0, 0}, {255, 200, 0, 0},
          {255, 255, 0, 0}},
         0x8000, 0x8000, {255, 139, 0, 0}},
        {"colour weighted by alpha",
         {{255, 200, 0, 10}, {85, 0, 0, 10}, red, red}, 0x8000, 0,
         {170, 150, 0, 10}},
        {"weighted alpha sum 32768",
         {{1, 10, 20, 30}, {0, 200, 200, 200}, red, red}, 0x8000, 0,
         {1, 10, 20, 30}},
        {"weighted alpha sum 32767",
         {{0, 9, 9, 9}, {1, 200, 100, 50}, red, red}, 0x7FFF, 0,
         {0, 0, 0, 0}},
        {"far corner outweighs the pixel",
         {{255, 255, 255, 255}, {0, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}},
         0xFFFF, 0xFFFF, {0, 0, 0, 0}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSame(Blend<Depth8>(c.n, c.fx, c.fy), c.expected);
    }
}

TEST(WrapSample8Test, ExtremePositionsBlendTheWrappedColumns) {
    // Alpha is 255 everywhere, so colours are plain weighted means: between column 9 (180) and
    // column 0 (0), halves give 90 and a quarter of column 9 gives 45.
    TestWorld<Pixel8> w(10, 4);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 10; ++x) {
            w.Set(x, y,
                  {255, static_cast<uint8_t>(20 * x),
                   static_cast<uint8_t>(50 * y), 7});
        }
    }
    const struct {
        Fixed x, y;
        Pixel8 expected;
    } cases[] = {
        // Column 9 and column 0 with 32768 each.
        {F(9.5), F(1), {255, 90, 50, 7}},
        // Column 9 weight 16384, column 0 weight 49152.
        {F(-0.25), F(2), {255, 45, 100, 7}},
        // The last row with row 0.
        {F(3), F(3.5), {255, 60, 75, 7}},
        // Column 32767 is 7, with almost all weight on column 8.
        {kMax, kMin, {255, 160, 0, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        Pixel8 out{};
        ASSERT_EQ(WrapSample8(nullptr, c.x, c.y, w.spec(), &out), Err_None);
        ExpectSame(out, c.expected);
    }
}

TEST(WrapSample16Test, AlphaWeightedBlendReducedAndLimited) {
    // Full scale at this depth is 32768, not 65535. In the limiting case the four alphas and
    // weights are equal, yet green is expected at 300, twice its plain mean of 150, while red
    // stops at 32768.
    const Pixel16 white{32768, 32768, 32768, 32768};
    const Pixel16 black{32768, 0, 0, 0};
    // clang-format off
    const BlendCase<Pixel16> cases[] = {
        {"white over transparent black",
         {white, {0, 0, 0, 0}, black, black}, 0x8000, 0,
         {16384, 32768, 32768, 32768}},
        {"smallest fractions keep the pixel",
         {white, black, black, black}, 1, 1, white},
        {"colour above full is limited",
         {{1, 32768, 0, 0}, {1, 32768, 100, 0}, {1, 32768, 200, 0},
          {1, 32768, 300, 0}},
         0x8000, 0x8000, {1, 32768, 300, 0}},
        {"weighted alpha sum 32768",
         {{1, 1000, 2000, 3000}, {0, 5, 5, 5}, black, black}, 0x8000, 0,
         {1, 1000, 2000, 3000}},
        {"weighted alpha sum 32767",
         {{0, 9, 9, 9}, {1, 20000, 100, 50}, black, black}, 0x7FFF, 0,
         {0, 0, 0, 0}},
        // Red's sum of 2 x 65535 x 65535 wraps modulo 2^32.
        {"out-of-range channels wrap the sums",
         {{65535, 65535, 65535, 65535}, {65535, 65535, 0, 0}, black, black},
         0x8000, 0, {65535, 32766, 32768, 32768}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSame(Blend<Depth16>(c.n, c.fx, c.fy), c.expected);
    }
}

// Float results are compared within 1e-6, the fractions and weights here
// being exact in single precision; NaN must stay NaN.
void ExpectNear(const PixelFloat& a, const PixelFloat& b) {
    const float got[4] = {a.alpha, a.red, a.green, a.blue};
    const float want[4] = {b.alpha, b.red, b.green, b.blue};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // NaN and infinity need their own branches: NaN compares unequal to everything, and the
        // difference of two equal infinities is NaN, which no tolerance accepts.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << got[i];
        } else if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]);
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-6f);
        }
    }
}

TEST(WrapSampleFloatTest, AlphaWeightedBlendUnlimited) {
    const PixelFloat white{1.0f, 1.0f, 1.0f, 1.0f};
    const PixelFloat grey{1.0f, 0.25f, 0.5f, 0.75f};
    // Used both as input and as expected output. At fractions 0xFFFF the weight of P is exactly 0,
    // and since 0 x NaN is NaN, the pixel must be left out of the sums for the result to be grey.
    const PixelFloat nan{kNaN, kNaN, kNaN, kNaN};
    // clang-format off
    const BlendCase<PixelFloat> cases[] = {
        {"white over transparent black",
         {white, {0.0f, 0.0f, 0.0f, 0.0f}, grey, grey}, 0x8000, 0,
         {0.5f, 1.0f, 1.0f, 1.0f}},
        {"four ways",
         {{1.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.25f, 0.0f, 0.0f},
          {1.0f, 0.5f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f, 0.0f}},
         0x8000, 0x8000, {1.0f, 0.4375f, 0.0f, 0.0f}},
        {"zero alpha sum",
         {{0.0f, 0.7f, 0.7f, 0.7f}, {0.0f, 0.2f, 0.2f, 0.2f}, grey, grey},
         0x8000, 0, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"alphas cancelling to zero",
         {{-1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 0.5f, 0.5f, 0.5f}, grey, grey},
         0x8000, 0, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"values beyond full pass unlimited",
         {{2.0f, 1.5f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, grey, grey},
         0x8000, 0, {1.0f, 1.5f, 1.0f, 1.0f}},
        {"pixel without weight takes no part",
         {nan, grey, grey, grey}, 0xFFFF, 0xFFFF, grey},
        {"NaN alpha", {{kNaN, 0.5f, 0.5f, 0.5f}, white, grey, grey}, 0x8000,
         0, nan},
        {"NaN colour", {{1.0f, kNaN, 0.0f, 0.0f}, white, grey, grey}, 0x8000,
         0, {1.0f, kNaN, 0.5f, 0.5f}},
        {"infinite alpha",
         {{kInf, 0.5f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f, 0.0f}, grey, grey},
         0x8000, 0, {kInf, kNaN, kNaN, kNaN}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectNear(Blend<DepthFloat>(c.n, c.fx, c.fy), c.expected);
    }
}

}  // namespace
}  // namespace dmap
