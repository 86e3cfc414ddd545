// SPDX-License-Identifier: Apache-2.0
// The host's bilinear samplers: equal to the plug-in's wrap-around samplers
// wherever all four neighbours are inside, transparent outside.
#include "minihost/cpu_level.h"
#include "minihost/host.h"
#include "minihost/services.h"
#include "render/wrap_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using minihost::Depth;
using minihost::Image;

struct Depth8 {
    using Pixel = Pixel8;
    static constexpr Depth kDepth = Depth::k8;
    static constexpr SampleFunction kHost = minihost::SampleAt8;
    static constexpr SampleFunction kWrap = dmap::WrapSample8;
    static constexpr double kFull = 255;
    static constexpr SampleFunction minihost::detail::Samplers::*kLevel =
        &minihost::detail::Samplers::at8;
};
struct Depth16 {
    using Pixel = Pixel16;
    static constexpr Depth kDepth = Depth::k16;
    static constexpr SampleFunction kHost = minihost::SampleAt16;
    static constexpr SampleFunction kWrap = dmap::WrapSample16;
    static constexpr double kFull = 32768;
    static constexpr SampleFunction minihost::detail::Samplers::*kLevel =
        &minihost::detail::Samplers::at16;
};
struct DepthFloat {
    using Pixel = PixelFloat;
    static constexpr Depth kDepth = Depth::kFloat;
    static constexpr SampleFunction kHost = minihost::SampleAtFloat;
    static constexpr SampleFunction kWrap = dmap::WrapSampleFloat;
    static constexpr double kFull = 1.0;
    static constexpr SampleFunction minihost::detail::Samplers::*kLevel =
        &minihost::detail::Samplers::at_float;
};

// Channels from 0..1 values, rounded to the nearest level.
template <class D>
typename D::Pixel MakePixel(double a, double r, double g, double b) {
    using Channel = decltype(D::Pixel::alpha);
    auto c = [](double v) {
        if constexpr (std::is_floating_point_v<Channel>) {
            return static_cast<Channel>(v);
        } else {
            return static_cast<Channel>(v * D::kFull + 0.5);
        }
    };
    return typename D::Pixel{c(a), c(r), c(g), c(b)};
}

// Random pixels with many transparent and opaque ones and repeated runs,
// so that every shortcut and the blend all occur.
template <class D>
Image RandomImage(int32_t width, int32_t height, uint32_t seed) {
    Image image(D::kDepth, width, height, {.origin_x = 7, .origin_y = -3});
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            auto& p = image.at<typename D::Pixel>(x, y);
            const uint32_t kind = rng() % 6;
            if (kind == 0 && x > 0) {
                p = image.at<typename D::Pixel>(x - 1, y);
            } else {
                const double a = kind == 1 ? 0.0 : kind == 2 ? 1.0 : unit(rng);
                p = MakePixel<D>(a, unit(rng), unit(rng), unit(rng));
            }
        }
    }
    return image;
}

template <class P>
bool SameBits(const P& a, const P& b) {
    return std::memcmp(&a, &b, sizeof(P)) == 0;
}

// What two samplers' results must share: every channel's bits, except that
// any NaN matches any NaN. Which NaN arithmetic on NaNs gives (its sign and
// payload) depends on the order of the operands, which the optimiser may
// swap in a commutative sum; that a NaN stays a NaN, and every other value
// with its bits (signed zeros and infinities included), holds at every
// optimisation level.
bool SameValues(const PixelFloat& a, const PixelFloat& b) {
    const float pa[] = {a.alpha, a.red, a.green, a.blue};
    const float pb[] = {b.alpha, b.red, b.green, b.blue};
    for (int c = 0; c < 4; ++c) {
        const bool both_nan = std::isnan(pa[c]) && std::isnan(pb[c]);
        if (!both_nan && std::memcmp(&pa[c], &pb[c], sizeof pa[c]) != 0) {
            return false;
        }
    }
    return true;
}

template <class D>
class SamplerTest : public ::testing::Test {};

using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(SamplerTest, Depths);

TYPED_TEST(SamplerTest, EqualsWrapSamplerWhereAllNeighboursAreInside) {
    using D = TypeParam;
    const Image image = RandomImage<D>(13, 9, 1234);
    SampleSpec spec{};
    spec.src_world = image.world();
    std::mt19937 rng(99);
    const uint32_t fractions[] = {0, 1, 0x8000, 0xFFFF, 0x4000, 0xC000};
    for (int i = 0; i < 20000; ++i) {
        const int32_t xi = static_cast<int32_t>(rng() % (image.width() - 1));
        const int32_t yi = static_cast<int32_t>(rng() % (image.height() - 1));
        const uint32_t fx = i % 3 == 0 ? fractions[rng() % 6] : rng() & 0xFFFF;
        const uint32_t fy = i % 5 == 0 ? fractions[rng() % 6] : rng() & 0xFFFF;
        const Fixed x =
            static_cast<Fixed>((static_cast<uint32_t>(xi) << 16) | fx);
        const Fixed y =
            static_cast<Fixed>((static_cast<uint32_t>(yi) << 16) | fy);
        typename D::Pixel host{}, wrap{};
        ASSERT_EQ(D::kHost(nullptr, x, y, &spec, &host), Err_None);
        ASSERT_EQ(D::kWrap(nullptr, x, y, &spec, &wrap), Err_None);
        ASSERT_TRUE(SameBits(host, wrap))
            << "at column " << xi << " + " << fx << "/65536, row " << yi
            << " + " << fy << "/65536";
    }
}

// Any bytes a pixel can hold: channels across the whole range of the type
// (16-bit ones above full, floats negative, above 1, infinite and NaN),
// with alphas of full and 0 common so that every path of the blend runs.
template <class D>
Image AnyBitsImage(int32_t width, int32_t height, uint32_t seed) {
    using P = typename D::Pixel;
    using Channel = decltype(P::alpha);
    Image image(D::kDepth, width, height);
    std::mt19937 rng(seed);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan,  -nan, inf,   -inf,   0.0f,  -0.0f,
                              1.0f, 2.5f, -0.5f, 1e-40f, 3e38f, 0.25f};
    auto channel = [&]() -> Channel {
        if constexpr (std::is_floating_point_v<Channel>) {
            if (rng() % 4 == 0) return specials[rng() % std::size(specials)];
            return std::uniform_real_distribution<float>(-0.25f, 1.25f)(rng);
        } else {
            return static_cast<Channel>(rng());
        }
    };
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            P p{channel(), channel(), channel(), channel()};
            const uint32_t kind = rng() % 4;
            if (kind == 0) p.alpha = static_cast<Channel>(D::kFull);
            if (kind == 1) p.alpha = 0;
            if (kind == 2 && x > 0 && rng() % 2 == 0) {
                p = image.at<P>(x - 1, y);
            }
            image.at<P>(x, y) = p;
        }
    }
    return image;
}

// Every processor level this build has and this processor runs gives the
// baseline's bits, NaN included, inside, at the border and outside.
TYPED_TEST(SamplerTest, EveryProcessorLevelGivesTheBaselineBits) {
    using D = TypeParam;
    using minihost::detail::CpuLevel;
    const Image image = AnyBitsImage<D>(11, 7, 77);
    SampleSpec spec{};
    spec.src_world = image.world();
    const SampleFunction baseline =
        minihost::detail::SamplersFor(CpuLevel::kBaseline)->*D::kLevel;
    std::mt19937 rng(4321);
    int levels = 0;
    for (CpuLevel level : minihost::detail::kCpuLevels) {
        const minihost::detail::Samplers* samplers =
            minihost::detail::SamplersFor(level);
        if (level == CpuLevel::kBaseline || samplers == nullptr ||
            !minihost::detail::ProcessorHas(level)) {
            continue;
        }
        ++levels;
        const SampleFunction sample = samplers->*D::kLevel;
        for (int i = 0; i < 40000; ++i) {
            // Columns and rows from two before the world to one past it.
            const int32_t xi =
                static_cast<int32_t>(rng() % (image.width() + 3)) - 2;
            const int32_t yi =
                static_cast<int32_t>(rng() % (image.height() + 3)) - 2;
            const uint32_t fx = i % 7 == 0 ? 0 : rng() & 0xFFFF;
            const uint32_t fy = i % 11 == 0 ? 0 : rng() & 0xFFFF;
            const Fixed x =
                static_cast<Fixed>(static_cast<uint32_t>(xi) * 65536u | fx);
            const Fixed y =
                static_cast<Fixed>(static_cast<uint32_t>(yi) * 65536u | fy);
            typename D::Pixel want{}, got{};
            ASSERT_EQ(baseline(nullptr, x, y, &spec, &want), Err_None);
            ASSERT_EQ(sample(nullptr, x, y, &spec, &got), Err_None);
            ASSERT_TRUE(SameBits(want, got))
                << minihost::detail::CpuLevelName(level) << " at column " << xi
                << " + " << fx << "/65536, row " << yi << " + " << fy
                << "/65536";
        }
    }
    if (levels == 0) GTEST_SKIP() << "this processor runs the baseline only";
}

TYPED_TEST(SamplerTest, PixelsOutsideTheWorldAreTransparent) {
    using D = TypeParam;
    using P = typename D::Pixel;
    Image image(D::kDepth, 4, 3);
    const P white = MakePixel<D>(1, 1, 1, 1);
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x) image.at<P>(x, y) = white;
    }
    SampleSpec spec{};
    spec.src_world = image.world();
    auto sample = [&](Fixed x, Fixed y) {
        P out = MakePixel<D>(0.5, 0.5, 0.5, 0.5);
        EXPECT_EQ(D::kHost(nullptr, x, y, &spec, &out), Err_None);
        return out;
    };
    // Half-way past the last column: half the alpha, the colour still white.
    EXPECT_TRUE(SameBits(sample(0x38000, 0x10000), MakePixel<D>(0.5, 1, 1, 1)));
    // A quarter before column 0: three quarters of the alpha.
    EXPECT_TRUE(
        SameBits(sample(-0x4000, 0x10000), MakePixel<D>(0.75, 1, 1, 1)));
    // Whole positions and neighbourhoods outside: all zeros.
    for (const auto& [x, y] : {std::pair{-0x10000, 0},
                               {0x40000, 0x10000},
                               {0x50000, 0x18000},
                               {0, -0x20000},
                               {std::numeric_limits<Fixed>::min(), 0},
                               {std::numeric_limits<Fixed>::max(),
                                std::numeric_limits<Fixed>::max()}}) {
        EXPECT_TRUE(SameBits(sample(x, y), P{})) << x << ", " << y;
    }
}

TYPED_TEST(SamplerTest, WholePositionsCopyThePixelBitForBit) {
    using D = TypeParam;
    using P = typename D::Pixel;
    Image image(D::kDepth, 3, 2, {.row_padding = 40});
    ASSERT_GT(image.row_bytes(), 3 * static_cast<int32_t>(sizeof(P)) + 16);
    // Transparent, yet coloured: a blend would drop the colour.
    const P ghost = MakePixel<D>(0, 0.25, 0.5, 0.75);
    image.at<P>(2, 1) = ghost;
    SampleSpec spec{};
    spec.src_world = image.world();
    P out{};
    ASSERT_EQ(D::kHost(nullptr, 0x20000, 0x10000, &spec, &out), Err_None);
    EXPECT_TRUE(SameBits(out, ghost));
}

TYPED_TEST(SamplerTest, FourIdenticalNeighboursInsideAreCopiedBitForBit) {
    using D = TypeParam;
    using P = typename D::Pixel;
    Image image(D::kDepth, 3, 2, {.row_padding = 12});
    // Transparent, yet coloured: a blend would give all zeros.
    const P ghost = MakePixel<D>(0, 0.25, 0.5, 0.75);
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 3; ++x) image.at<P>(x, y) = ghost;
    }
    SampleSpec spec{};
    spec.src_world = image.world();
    for (const auto& [x, y] : {std::pair{0x8000, 0x4000},
                               {0x1FFFF, 0xFFFF},
                               {0x10001, 0},
                               {0, 0x8000}}) {
        P out{};
        ASSERT_EQ(D::kHost(nullptr, x, y, &spec, &out), Err_None);
        EXPECT_TRUE(SameBits(out, ghost)) << x << ", " << y;
    }
    // Past the last column the outside neighbours are clear, not copies.
    P out = ghost;
    ASSERT_EQ(D::kHost(nullptr, 0x28000, 0x4000, &spec, &out), Err_None);
    EXPECT_TRUE(SameBits(out, P{}));
}

TYPED_TEST(SamplerTest, RejectsAMissingWorld) {
    using D = TypeParam;
    typename D::Pixel out{};
    SampleSpec spec{};
    EXPECT_EQ(D::kHost(nullptr, 0, 0, &spec, &out), Err_BadCallbackParam);
    EXPECT_EQ(D::kHost(nullptr, 0, 0, nullptr, &out), Err_BadCallbackParam);
}

// Non-finite and out-of-range channels go through the same arithmetic as
// the wrap-around sampler's: the same values, NaN for NaN.
TEST(FloatSamplerTest, NonFiniteChannelsMatchTheWrapSampler) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan, inf, -inf, 2.5f, -0.5f, 0.0f, 1.0f, 0.3f};
    Image image(Depth::kFloat, 6, 6);
    std::mt19937 rng(5);
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            image.at<PixelFloat>(x, y) =
                PixelFloat{specials[rng() % 8], specials[rng() % 8],
                           specials[rng() % 8], specials[rng() % 8]};
        }
    }
    SampleSpec spec{};
    spec.src_world = image.world();
    for (int i = 0; i < 5000; ++i) {
        const Fixed x = static_cast<Fixed>(rng() % (5 << 16));
        const Fixed y = static_cast<Fixed>(rng() % (5 << 16));
        PixelFloat host{}, wrap{};
        minihost::SampleAtFloat(nullptr, x, y, &spec, &host);
        dmap::WrapSampleFloat(nullptr, x, y, &spec, &wrap);
        ASSERT_TRUE(SameValues(host, wrap)) << x << ", " << y;
    }
}

TEST(FloatSamplerTest, NearestTakesThePixelNearestThePosition) {
    Image image(Depth::kFloat, 3, 1);
    for (int32_t x = 0; x < 3; ++x) {
        image.at<PixelFloat>(x, 0) = PixelFloat{1.0f, x * 0.25f, 0.0f, 0.0f};
    }
    SampleSpec spec{};
    spec.src_world = image.world();
    const struct {
        Fixed x;
        float red;  // -1: outside, transparent
    } cases[] = {{0, 0.0f},        {0x7FFF, 0.0f},   {0x8000, 0.25f},
                 {0x28000, -1.0f}, {-0x8001, -1.0f}, {-0x8000, 0.0f}};
    for (const auto& c : cases) {
        PixelFloat out{9, 9, 9, 9};
        ASSERT_EQ(minihost::NearestSampleFloat(nullptr, c.x, 0, &spec, &out),
                  Err_None);
        if (c.red < 0) {
            EXPECT_TRUE(SameBits(out, PixelFloat{})) << c.x;
        } else {
            EXPECT_EQ(out.red, c.red) << c.x;
            EXPECT_EQ(out.alpha, 1.0f) << c.x;
        }
    }
}

TEST(FloatSamplerTest, AreaSampleAveragesTheBoxWithAlphaWeights) {
    Image image(Depth::kFloat, 4, 1);
    image.at<PixelFloat>(0, 0) = PixelFloat{1.0f, 1.0f, 0.0f, 0.0f};
    image.at<PixelFloat>(1, 0) = PixelFloat{0.0f, 0.0f, 1.0f, 0.0f};
    image.at<PixelFloat>(2, 0) = PixelFloat{0.5f, 0.0f, 0.0f, 1.0f};
    SampleSpec spec{};
    spec.src_world = image.world();
    spec.x_radius = FIXED_ONE;  // columns 0, 1 and 2 around column 1
    PixelFloat out{};
    ASSERT_EQ(minihost::AreaSampleFloat(nullptr, FIXED_ONE, 0, &spec, &out),
              Err_None);
    EXPECT_FLOAT_EQ(out.alpha, 0.5f);       // (1 + 0 + 0.5) / 3
    EXPECT_FLOAT_EQ(out.red, 1.0f / 1.5f);  // the transparent one adds nothing
    EXPECT_FLOAT_EQ(out.green, 0.0f);
    EXPECT_FLOAT_EQ(out.blue, 0.5f / 1.5f);

    // Radius 0 is the bilinear sample.
    spec.x_radius = 0;
    PixelFloat bilinear{};
    minihost::SampleAtFloat(nullptr, 0x8000, 0, &spec, &bilinear);
    ASSERT_EQ(minihost::AreaSampleFloat(nullptr, 0x8000, 0, &spec, &out),
              Err_None);
    EXPECT_TRUE(SameBits(out, bilinear));
}

}  // namespace
