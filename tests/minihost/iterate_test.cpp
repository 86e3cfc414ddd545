// SPDX-License-Identifier: Apache-2.0
// The host's pixel iteration: every pixel once with its place, the first
// error stops it, and the thread count does not change the result.
#include "minihost/host.h"
#include "minihost/services.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

using minihost::Depth;
using minihost::Image;

// Runs the three pixel iterators through one typed suite, then checks stopping on error and
// independence from the thread count in plain tests. Each depth struct ties a pixel type, a depth
// tag and an iterator together, so a typed test body is compiled once for each depth. The
// callbacks get their state through the refcon pointer, and since the iterator may call them from
// several threads at once, the counters behind it are atomic. Results are read only after the
// iterator has returned.
struct Depth8 {
    using Pixel = Pixel8;
    static constexpr Depth kDepth = Depth::k8;
    static constexpr IterateFunction kIterate = minihost::ForEachPixel8;
};
struct Depth16 {
    using Pixel = Pixel16;
    static constexpr Depth kDepth = Depth::k16;
    static constexpr IterateFunction kIterate = minihost::ForEachPixel16;
};
struct DepthFloat {
    using Pixel = PixelFloat;
    static constexpr Depth kDepth = Depth::kFloat;
    static constexpr IterateFunction kIterate = minihost::ForEachPixelFloat;
};

template <class D>
class IterateTest : public ::testing::Test {};

using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(IterateTest, Depths);

// Writes its place into the target and copies the source's alpha, so that
// a pixel visited twice, skipped or handed the wrong source shows.
template <class P>
ErrorCode Stamp(void* refcon, int32_t x, int32_t y, void* in, void* out) {
    auto* visits = static_cast<std::atomic<int>*>(refcon);
    // Relaxed order is enough because the counter publishes no other data.
    visits->fetch_add(1, std::memory_order_relaxed);
    auto* o = static_cast<P*>(out);
    // Adding to the old value, not assigning, exposes a second visit: at x = 5 a target that
    // starts at zero holds 6 after one visit and 12 after two. The extra 1 lets column 0 and row 0
    // leave a mark too.
    o->red = static_cast<decltype(o->red)>(o->red + x + 1);
    o->green = static_cast<decltype(o->green)>(o->green + y + 1);
    o->alpha = in ? static_cast<const P*>(in)->alpha : 0;
    return Err_None;
}

TYPED_TEST(IterateTest, VisitsEveryPixelOfTheAreaOnceWithItsPlace) {
    using D = TypeParam;
    using P = typename D::Pixel;
    Image src(D::kDepth, 40, 30);
    // The target is wider than the source and has padded rows, so an iterator that used the
    // source's stride or ignored the padding would write to the wrong pixels.
    Image dst(D::kDepth, 50, 30, {.row_padding = 24});
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            // Source alphas run from 1 to 7 and are never 0, so a real source pixel cannot be
            // mistaken for an absent one.
            src.at<P>(x, y).alpha =
                static_cast<decltype(P::alpha)>((x + y) % 7 + 1);
        }
    }
    std::atomic<int> visits{0};
    // Right and bottom are exclusive: 45 - 5 = 40 columns and 29 - 2 = 27 rows. The area runs five
    // columns past the source's right edge.
    const Rect area{5, 2, 45, 29};
    ASSERT_EQ(D::kIterate(nullptr, 0, 30, src.world(), &area, &visits, Stamp<P>,
                          dst.world()),
              Err_None);
    EXPECT_EQ(visits.load(), 40 * 27);
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 50; ++x) {
            const P& p = dst.at<P>(x, y);
            const bool inside = x >= 5 && x < 45 && y >= 2 && y < 29;
            SCOPED_TRACE(::testing::Message() << x << ", " << y);
            ASSERT_EQ(p.red, inside ? x + 1 : 0);
            ASSERT_EQ(p.green, inside ? y + 1 : 0);
            // Beyond the source's 40 columns the source pixel is absent.
            const double alpha = inside && x < 40 ? (x + y) % 7 + 1 : 0;
            ASSERT_EQ(p.alpha, alpha);
        }
    }
}

TYPED_TEST(IterateTest, NullAreaIsTheWholeTarget) {
    using D = TypeParam;
    using P = typename D::Pixel;
    Image dst(D::kDepth, 7, 5);
    std::atomic<int> visits{0};
    ASSERT_EQ(D::kIterate(nullptr, 0, 5, dst.world(), nullptr, &visits,
                          Stamp<P>, dst.world()),
              Err_None);
    EXPECT_EQ(visits.load(), 35);
}

TYPED_TEST(IterateTest, RefusesAWorldOfAnotherDepth) {
    using D = TypeParam;
    using P = typename D::Pixel;
    // Picks a depth that differs from the one under test: 16 bits for the 8-bit iterator, 8 bits
    // for the other two.
    const Depth other = D::kDepth == Depth::k8 ? Depth::k16 : Depth::k8;
    Image dst(other, 4, 4);
    std::atomic<int> visits{0};
    EXPECT_EQ(D::kIterate(nullptr, 0, 4, nullptr, nullptr, &visits, Stamp<P>,
                          dst.world()),
              Err_BadCallbackParam);
    EXPECT_EQ(D::kIterate(nullptr, 0, 4, nullptr, nullptr, &visits, nullptr,
                          dst.world()),
              Err_BadCallbackParam);
    // The refusal must come before the first pixel, so neither call may have reached Stamp.
    EXPECT_EQ(visits.load(), 0);
}

struct FailAt {
    int32_t x, y;
    std::atomic<int> calls{0};
};

ErrorCode FailOnePixel(void* refcon, int32_t x, int32_t y, void*, void*) {
    auto* fail = static_cast<FailAt*>(refcon);
    fail->calls.fetch_add(1, std::memory_order_relaxed);
    // 7 is just a code other than Err_None; the iterator has to hand it back unchanged.
    return x == fail->x && y == fail->y ? 7 : Err_None;
}

TEST(IterateStopTest, FirstErrorStopsTheIterationAndIsReturned) {
    Image dst(Depth::k8, 64, 2000);
    FailAt fail{3, 1};
    EXPECT_EQ(minihost::ForEachPixel8(nullptr, 0, 2000, nullptr, nullptr, &fail,
                                      FailOnePixel, dst.world()),
              7);
    // The rows after the failing one are not all visited.
    EXPECT_LT(fail.calls.load(), 64 * 2000);

    // On one thread the order is row by row: nothing after the failure runs.
    FailAt single{3, 1};
    // An arena of one slot keeps the iteration on a single thread. execute returns once the lambda
    // is done, so err can be captured by reference and read afterwards.
    tbb::task_arena one(1);
    ErrorCode err = Err_None;
    one.execute([&] {
        err = minihost::ForEachPixel8(nullptr, 0, 2000, nullptr, nullptr,
                                      &single, FailOnePixel, dst.world());
    });
    EXPECT_EQ(err, 7);
    // Row 0 makes 64 calls and row 1 makes four, x = 0 to 3, with the failing call included.
    EXPECT_EQ(single.calls.load(), 64 + 4);
}

// A pixel function whose result depends only on its place.
ErrorCode Pattern(void*, int32_t x, int32_t y, void*, void* out) {
    auto* p = static_cast<PixelFloat*>(out);
    p->alpha = static_cast<float>(x * 31 + y * 17) / 1000.0f;
    p->red = static_cast<float>(x ^ y);
    return Err_None;
}

TEST(IterateThreadsTest, OneThreadAndManyGiveIdenticalBytes) {
    Image one(Depth::kFloat, 300, 200), many(Depth::kFloat, 300, 200);
    // The default arena takes its thread count from the machine, while the other is held to one
    // thread.
    tbb::task_arena single(1), all;
    single.execute([&] {
        minihost::ForEachPixelFloat(nullptr, 0, 200, nullptr, nullptr, nullptr,
                                    Pattern, one.world());
    });
    all.execute([&] {
        minihost::ForEachPixelFloat(nullptr, 0, 200, nullptr, nullptr, nullptr,
                                    Pattern, many.world());
    });
    EXPECT_TRUE(one.SamePixels(many));
}

}  // namespace
