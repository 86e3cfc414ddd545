// SPDX-License-Identifier: Apache-2.0
// Host images: padded rows, the addressable limit, depth conversion and the
// box filter of downsampled renders.
#include "minihost/host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using minihost::Depth;
using minihost::Image;

// Five float pixels take 80 bytes, already a multiple of 16, so the strict comparison asks for
// padding even where the packed row is aligned. Code that steps down an image therefore has to add
// row_bytes, not width times pixel size.
TEST(ImageTest, RowsArePaddedAndTheWorldDescribesTheImage) {
    for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
        Image image(depth, 5, 3, {.origin_x = -2, .origin_y = 4});
        const PixelWorld* w = image.world();
        EXPECT_GT(w->row_bytes, 5 * minihost::PixelSize(depth));
        EXPECT_EQ(w->row_bytes % 16, 0);
        EXPECT_EQ(w->width, 5);
        EXPECT_EQ(w->height, 3);
        EXPECT_EQ(w->origin_x, -2);
        EXPECT_EQ(w->origin_y, 4);
        EXPECT_EQ(image.row(1),
                  static_cast<const char*>(w->data) + w->row_bytes);
        // The edges are half-open and follow from origin plus size: right is -2 + 5 = 3, bottom is
        // 4 + 3 = 7.
        const Rect b = image.bounds();
        EXPECT_EQ(b.left, -2);
        EXPECT_EQ(b.top, 4);
        EXPECT_EQ(b.right, 3);
        EXPECT_EQ(b.bottom, 7);
    }
}

// A pointer taken from world() before a move has to stay valid after it, so the struct cannot live
// inside the Image object itself. The moved-from image is read on purpose: it must report itself
// empty.
TEST(ImageTest, MovingKeepsTheWorldInPlace) {
    Image a(Depth::k8, 2, 2);
    PixelWorld* world = a.world();
    Image b = std::move(a);
    EXPECT_EQ(b.world(), world);
    EXPECT_TRUE(a.empty());
}

// The three sizes break the limit in width, in height and in both. The last would need 160 GB at
// 16 bytes a pixel, so the refusal has to come from a size check, with a message naming both the
// size and the limit.
TEST(ImageTest, RefusesWhatFixedPointCannotAddressBeforeAllocating) {
    for (const auto& [w, h] :
         {std::pair{32768, 1}, {1, 32768}, {100000, 100000}}) {
        try {
            Image image(Depth::kFloat, w, h);
            FAIL() << w << " x " << h << " was allocated";
        } catch (const minihost::Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(std::to_string(w) + " x " + std::to_string(h)),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find("32767"), std::string::npos) << what;
        }
    }
    EXPECT_THROW(Image(Depth::k8, -1, 2), minihost::Error);
    // 32767 is the largest side accepted; 32768 above is the first refused.
    EXPECT_NO_THROW(Image(Depth::k8, 32767, 1));
}

TEST(ConvertDepthTest, ConvertsEachWayToTheNearestLevel) {
    Image image(Depth::k8, 4, 1, {.origin_x = 3});
    const uint8_t levels[] = {0, 128, 255, 1};
    for (int32_t x = 0; x < 4; ++x) {
        image.at<Pixel8>(x, 0) = {255, levels[x], 0, 0};
    }
    const Image wide = minihost::ConvertDepth(image, Depth::k16);
    EXPECT_EQ(wide.origin_x(), 3);
    // Each level is v × 32768 / 255 to the nearest: 128 gives 16448.25, so 16448, and 1 gives
    // 128.502, so 129. Truncating would turn the last into 128.
    const uint16_t wide_levels[] = {0, 16448, 32768, 129};
    for (int32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(wide.at<Pixel16>(x, 0).red, wide_levels[x]);
        EXPECT_EQ(wide.at<Pixel16>(x, 0).alpha, 32768);
    }
    EXPECT_TRUE(minihost::ConvertDepth(wide, Depth::k8).SamePixels(image));
    const Image f = minihost::ConvertDepth(image, Depth::kFloat);
    EXPECT_FLOAT_EQ(f.at<PixelFloat>(1, 0).red, 128.0f / 255.0f);
    EXPECT_TRUE(minihost::ConvertDepth(f, Depth::k8).SamePixels(image));

    Image odd(Depth::kFloat, 4, 1);
    // In the order alpha, red, green, blue: NaN becomes 0, 2.0 is clamped to 32768, -1.0 to 0, and
    // 0.5 lands on 16384.
    odd.at<PixelFloat>(0, 0) = {std::numeric_limits<float>::quiet_NaN(), 2.0f,
                                -1.0f, 0.5f};
    const Image q = minihost::ConvertDepth(odd, Depth::k16);
    EXPECT_EQ(q.at<Pixel16>(0, 0).alpha, 0);
    EXPECT_EQ(q.at<Pixel16>(0, 0).red, 32768);
    EXPECT_EQ(q.at<Pixel16>(0, 0).green, 0);
    EXPECT_EQ(q.at<Pixel16>(0, 0).blue, 16384);
}

TEST(DownsampleTest, HalvingAveragesEachBoxWithAlphaWeights) {
    Image image(Depth::k8, 4, 2, {.origin_x = -3, .origin_y = 2});
    // The left box: opaque red, transparent green, two opaque blacks.
    image.at<Pixel8>(0, 0) = {255, 255, 0, 0};
    image.at<Pixel8>(1, 0) = {0, 0, 255, 0};
    image.at<Pixel8>(0, 1) = {255, 0, 0, 0};
    image.at<Pixel8>(1, 1) = {255, 0, 0, 0};
    // The right box: all four alike.
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 2; x < 4; ++x) {
            image.at<Pixel8>(x, y) = {200, 10, 20, 30};
        }
    }
    const Image half = minihost::Downsample(image, {1, 2}, {1, 2});
    ASSERT_EQ(half.width(), 2);
    ASSERT_EQ(half.height(), 1);
    EXPECT_EQ(half.origin_x(), -2);  // floor(-1.5)
    EXPECT_EQ(half.origin_y(), 1);
    const Pixel8 left = half.at<Pixel8>(0, 0);
    EXPECT_EQ(left.alpha, 191);  // 3/4 of 255, nearest
    EXPECT_EQ(left.red, 85);     // 1/3: the transparent green adds nothing
    EXPECT_EQ(left.green, 0);
    // A uniform box must come out unchanged: weighting by alpha 200 and dividing it out again may
    // not shift a colour by a level.
    const Pixel8 right = half.at<Pixel8>(1, 0);
    EXPECT_EQ(right.alpha, 200);
    EXPECT_EQ(right.red, 10);
    EXPECT_EQ(right.blue, 30);
}

TEST(DownsampleTest, PartialBoxesAtTheEdgeKeepTheirAlpha) {
    Image image(Depth::kFloat, 5, 1);
    for (int32_t x = 0; x < 5; ++x) {
        image.at<PixelFloat>(x, 0) = {1, 0.5f, 0, 0};
    }
    const Image third = minihost::Downsample(image, {1, 3}, {1, 1});
    ASSERT_EQ(third.width(), 2);  // ceil(5 / 3)
    // The second box spans source columns 3 to 6, but only 3 and 4 exist. The sum is divided by
    // the two columns covered; dividing by three would fade alpha to 2/3.
    EXPECT_FLOAT_EQ(third.at<PixelFloat>(1, 0).alpha, 1.0f);
    EXPECT_FLOAT_EQ(third.at<PixelFloat>(1, 0).red, 0.5f);

    // A ratio that is not one over a whole number: 2/3 of 3 columns.
    Image ramp(Depth::kFloat, 3, 1);
    for (int32_t x = 0; x < 3; ++x) {
        ramp.at<PixelFloat>(x, 0) = {1, static_cast<float>(x), 0, 0};
    }
    const Image two = minihost::Downsample(ramp, {2, 3}, {1, 1});
    ASSERT_EQ(two.width(), 2);
    // Column 0 covers source 0..1.5: (0 × 1 + 1 × 0.5) / 1.5.
    EXPECT_FLOAT_EQ(two.at<PixelFloat>(0, 0).red, 1.0f / 3.0f);
    // Column 1 covers source 1.5..3: (1 × 0.5 + 2 × 1) / 1.5. Float results above 1 are kept, not
    // clamped.
    EXPECT_FLOAT_EQ(two.at<PixelFloat>(1, 0).red, 5.0f / 3.0f);
}

TEST(DownsampleTest, RefusesRatiosOutsideZeroToOne) {
    const Image image(Depth::k8, 4, 4);
    EXPECT_THROW(minihost::Downsample(image, {2, 1}, {1, 1}), minihost::Error);
    EXPECT_THROW(minihost::Downsample(image, {0, 1}, {1, 1}), minihost::Error);
    EXPECT_THROW(minihost::Downsample(image, {1, 1}, {1, 0}), minihost::Error);
    // 3/3 is judged by its value, one, so an unreduced ratio is accepted and hands back equal
    // pixels.
    EXPECT_TRUE(minihost::Downsample(image, {3, 3}, {1, 1}).SamePixels(image));
}

}  // namespace
