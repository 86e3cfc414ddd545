// SPDX-License-Identifier: Apache-2.0
// The suite table, "PF World Suite", the utility table's order, and the
// world operations fill and copy.
#include "minihost/cpu_level.h"
#include "minihost/detail.h"
#include "minihost/host.h"
#include "minihost/services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using minihost::Depth;
using minihost::Image;

// Each suite is acquired twice to tell a shared, counted table from a fresh one per call: both
// pointers must be equal while the count rises by two.
TEST(SuiteTableTest, HandsOutEachSuiteByNameAndVersionAndCountsIt) {
    const struct {
        const char* name;
        int32_t version;
    } suites[] = {
        {WORLD_SUITE_NAME, WORLD_SUITE_VERSION},
        {COLOR16_SUITE_NAME, COLOR16_SUITE_VERSION},
        {COLOR_FLOAT_SUITE_NAME, COLOR_FLOAT_SUITE_VERSION},
        {SAMPLING_FLOAT_SUITE_NAME, SAMPLING_FLOAT_SUITE_VERSION},
        {ITERATE_FLOAT_SUITE_NAME, ITERATE_FLOAT_SUITE_VERSION},
    };
    const SuiteTable& table = minihost::Suites();
    for (const auto& s : suites) {
        SCOPED_TRACE(s.name);
        // The total is checked relative to this reading, but HeldSuiteReferences is checked as an
        // absolute 2, so nothing else may hold the suite when its turn starts.
        const int64_t before = minihost::CountLiveResources().suite_references;
        const void* a = nullptr;
        const void* b = nullptr;
        ASSERT_EQ(table.acquire_suite(s.name, s.version, &a), Err_None);
        ASSERT_EQ(table.acquire_suite(s.name, s.version, &b), Err_None);
        EXPECT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        EXPECT_EQ(minihost::HeldSuiteReferences(s.name, s.version), 2);
        EXPECT_EQ(minihost::CountLiveResources().suite_references, before + 2);
        EXPECT_EQ(table.release_suite(s.name, s.version), Err_None);
        EXPECT_EQ(table.release_suite(s.name, s.version), Err_None);
        EXPECT_EQ(minihost::CountLiveResources().suite_references, before);
        // A release beyond what is held is refused, not counted below 0.
        EXPECT_EQ(table.release_suite(s.name, s.version), Err_BadCallbackParam);
        EXPECT_EQ(minihost::HeldSuiteReferences(s.name, s.version), 0);
    }
}

TEST(SuiteTableTest, UnknownNamesAndVersionsAreMissing) {
    const SuiteTable& table = minihost::Suites();
    for (const auto& [name, version] :
         {std::pair<const char*, int32_t>{WORLD_SUITE_NAME, 1},
          {"PF World suite", 2},
          {"PF Color16 Suite", 2},
          {"", 1}}) {
        // The variable starts at a non-null address, so the check below proves that a failed
        // acquisition writes null itself instead of leaving the old value in place.
        const void* suite = &table;
        EXPECT_EQ(table.acquire_suite(name, version, &suite), Err_MissingSuite)
            << name;
        EXPECT_EQ(suite, nullptr);
    }
    const void* suite = nullptr;
    EXPECT_EQ(table.acquire_suite(nullptr, 2, &suite), Err_MissingSuite);
    // A failed lookup must not be counted. The absolute 0 also relies on earlier tests in the same
    // process having released what they acquired.
    EXPECT_EQ(minihost::CountLiveResources().suite_references, 0);
}

// Comparing the addresses entry by entry catches two swapped services, which the compiler accepts
// when their signatures are the same.
TEST(SuiteTableTest, TablesHoldTheServicesInTheirOrder) {
    const void* suite = nullptr;
    const SuiteTable& table = minihost::Suites();
    table.acquire_suite(SAMPLING_FLOAT_SUITE_NAME, 1, &suite);
    const auto* sampling = static_cast<const SamplingFloatSuite1*>(suite);
    EXPECT_EQ(sampling->nearest_sample_float, minihost::NearestSampleFloat);
    // The bilinear samplers are the processor level's own.
    const minihost::detail::Samplers& level =
        minihost::detail::ActiveSamplers();
    EXPECT_EQ(sampling->sample_at_float, level.at_float);
    EXPECT_EQ(sampling->area_sample_float, minihost::AreaSampleFloat);
    // The sampling table is read before its reference goes back; the same variable then receives
    // the iteration table.
    table.release_suite(SAMPLING_FLOAT_SUITE_NAME, 1);
    table.acquire_suite(ITERATE_FLOAT_SUITE_NAME, 2, &suite);
    EXPECT_EQ(
        static_cast<const IterateFloatSuite2*>(suite)->for_each_pixel_float,
        minihost::ForEachPixelFloat);
    table.release_suite(ITERATE_FLOAT_SUITE_NAME, 2);

    const HostUtils& u = minihost::HostUtilities();
    // The 8-bit and 16-bit samplers are compared with the same level table as the float one above,
    // so the utility table and the suite must agree on one processor level.
    EXPECT_EQ(u.sample_at8, level.at8);
    EXPECT_EQ(u.copy_world, minihost::CopyWorld);
    EXPECT_EQ(u.fill_world, minihost::FillWorld);
    EXPECT_EQ(u.for_each_pixel8, minihost::ForEachPixel8);
    EXPECT_EQ(u.format_text, minihost::FormatText);
    EXPECT_EQ(u.luminance8, minihost::Luminance8);
    EXPECT_EQ(u.saturation8, minihost::Saturation8);
    EXPECT_EQ(u.sample_at16, level.at16);
    EXPECT_EQ(u.for_each_pixel16, minihost::ForEachPixel16);
}

// Gives the world suite without keeping a reference: the acquisition is paired with a release at
// once, so the suite counts checked by other tests are not disturbed. The result is used after
// that release, so it relies on the table staying in place at a count of 0.
const WorldSuite2& WorldSuite() {
    const void* suite = nullptr;
    minihost::AcquireSuite(WORLD_SUITE_NAME, WORLD_SUITE_VERSION, &suite);
    minihost::ReleaseSuite(WORLD_SUITE_NAME, WORLD_SUITE_VERSION);
    return *static_cast<const WorldSuite2*>(suite);
}

// Each depth is tried with both values of alternate: k8 reports the same format either way, while
// k16 and kFloat report two different ones.
TEST(WorldSuiteTest, ReportsThePixelFormatOfEachDepth) {
    const struct {
        Depth depth;
        bool alternate;
        uint32_t format;
    } cases[] = {
        {Depth::k8, false, 0x62677261u},     {Depth::k8, true, 0x62677261u},
        {Depth::k16, false, 0x36316561u},    {Depth::k16, true, 0x61444340u},
        {Depth::kFloat, false, 0x32336561u}, {Depth::kFloat, true, 0x41444340u},
    };
    for (const auto& c : cases) {
        const Image image(c.depth, 2, 2, {.alternate_format = c.alternate});
        uint32_t format = 0;
        ASSERT_EQ(WorldSuite().query_pixel_format(image.world(), &format),
                  Err_None);
        EXPECT_EQ(format, c.format);
        // The suite finds the format from the world alone and Image reports its own; the two
        // answers must not drift apart.
        EXPECT_EQ(image.pixel_format(), c.format);
    }
    // A world the host did not make has no format.
    PixelWorld foreign{};
    uint32_t format = 0;
    EXPECT_EQ(WorldSuite().query_pixel_format(&foreign, &format),
              Err_BadCallbackParam);
}

TEST(WorldSuiteTest, NewWorldsAreClearedCountedAndDisposed) {
    const WorldSuite2& ws = WorldSuite();
    for (int32_t depth : {8, 16, 32}) {
        PixelWorld* world = nullptr;
        ASSERT_EQ(ws.new_world(nullptr, 5, 3, depth, &world), Err_None);
        ASSERT_NE(world, nullptr);
        EXPECT_EQ(world->width, 5);
        EXPECT_EQ(world->height, 3);
        // A pixel has four channels of depth / 8 bytes, so five pixels take 5 * depth / 2 bytes:
        // 20, 40 and 80. The strict comparison demands padding after them, so rows cannot be
        // treated as one contiguous block.
        EXPECT_GT(world->row_bytes, 5 * depth / 2);
        for (int32_t y = 0; y < 3; ++y) {
            // Rows are reached through row_bytes, and the inner loop stops at the last pixel byte,
            // so nothing is asked of the padding.
            const auto* row = static_cast<const unsigned char*>(world->data) +
                              y * world->row_bytes;
            for (int32_t i = 0; i < 5 * depth / 2; ++i) ASSERT_EQ(row[i], 0);
        }
        EXPECT_EQ(minihost::CountLiveResources().suite_worlds, 1);
        EXPECT_EQ(ws.dispose_world(nullptr, world), Err_None);
        EXPECT_EQ(minihost::CountLiveResources().suite_worlds, 0);
        // A world can be disposed once; the same pointer is refused with an error code the second
        // time.
        EXPECT_EQ(ws.dispose_world(nullptr, world), Err_BadCallbackParam);
    }
    PixelWorld* world = nullptr;
    EXPECT_EQ(ws.new_world(nullptr, 5, 3, 12, &world), Err_BadCallbackParam);
    // 32768 is one more than a signed 16-bit number can hold, and it is refused although the world
    // would be one row high. The pointer is null after both refusals, so there is nothing to
    // dispose.
    EXPECT_EQ(ws.new_world(nullptr, 32768, 1, 8, &world), Err_BadCallbackParam);
    EXPECT_EQ(world, nullptr);
}

// A null colour clears to zero and a null rectangle means the whole world. The second fill gives
// both, and its 8-bit colour has to be scaled to 16-bit channels.
TEST(FillWorldTest, ClearsOrFillsTheRectangleAtTheWorldsDepth) {
    Image image(Depth::k16, 4, 3);
    for (int32_t y = 0; y < 3; ++y) {
        // Four different non-zero channels make sure that a clear which misses one of them is
        // noticed.
        for (int32_t x = 0; x < 4; ++x) image.at<Pixel16>(x, y) = {1, 2, 3, 4};
    }
    ASSERT_EQ(minihost::FillWorld(nullptr, nullptr, nullptr, image.world()),
              Err_None);
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            const Pixel16& p = image.at<Pixel16>(x, y);
            ASSERT_EQ(p.alpha | p.red | p.green | p.blue, 0);
        }
    }
    const Pixel8 white{255, 255, 128, 0};
    // The right and bottom edges are exclusive and the right edge 10 is cut to the width 4, so the
    // fill covers just the pixels (2, 1) and (3, 1).
    const Rect rect{2, 1, 10, 2};  // clipped to the world
    ASSERT_EQ(minihost::FillWorld(nullptr, &white, &rect, image.world()),
              Err_None);
    const Pixel16& p = image.at<Pixel16>(3, 1);
    EXPECT_EQ(p.alpha, 32768);
    EXPECT_EQ(p.green, 16448);  // 128 × 32768 / 255, nearest
    EXPECT_EQ(p.blue, 0);
    // Pixel (1, 1) lies just left of the rectangle and (3, 2) just below it; both must still hold
    // the zeros of the first fill.
    EXPECT_EQ(image.at<Pixel16>(1, 1).alpha, 0);
    EXPECT_EQ(image.at<Pixel16>(3, 2).alpha, 0);
    EXPECT_EQ(minihost::FillWorld(nullptr, nullptr, nullptr, nullptr),
              Err_BadCallbackParam);
}

// Pixel (x, y) holds x + 10 y, so each copied pixel tells where it came from.
Image Numbered(int32_t width, int32_t height) {
    Image image(Depth::k8, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // The number has to fit in 8 bits: the largest world used here, 6 × 5, reaches 5 + 40
            // = 45. Alpha 255 marks a pixel as copied, which red alone cannot do because pixel (0,
            // 0) holds 0.
            image.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(x + 10 * y), 0,
                                      0};
        }
    }
    return image;
}

TEST(CopyWorldTest, CopiesRectanglesClippedToBothWorlds) {
    const Image src = Numbered(6, 5);
    Image dst(Depth::k8, 5, 5);
    const Rect from{1, 1, 4, 3};
    const Rect to{3, 2, 6, 4};  // one column beyond the target
    ASSERT_EQ(
        minihost::CopyWorld(nullptr, src.world(), dst.world(), &from, &to),
        Err_None);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 5; ++x) {
            const bool inside = x >= 3 && y >= 2 && y < 4;
            // The target lies 2 columns and 1 row from the source, so target (3, 2) takes source
            // (1, 1), which is 11, and (4, 3) takes (2, 2), which is 22. Source column 3 would
            // land in column 5 and is dropped.
            const int expected = inside ? (x - 2) + 10 * (y - 1) : 0;
            EXPECT_EQ(dst.at<Pixel8>(x, y).red, expected) << x << ", " << y;
            EXPECT_EQ(dst.at<Pixel8>(x, y).alpha, inside ? 255 : 0);
        }
    }
    // Rectangles starting before the worlds move in together.
    Image dst2(Depth::k8, 3, 3);
    const Rect from2{-1, 0, 2, 2};
    const Rect to2{0, 0, 3, 2};
    ASSERT_EQ(
        minihost::CopyWorld(nullptr, src.world(), dst2.world(), &from2, &to2),
        Err_None);
    // Target column 0 would come from source column -1, so it stays untouched. Target (1, 1) comes
    // from source (0, 1), which is 10; moving just the source edge would shift the picture by one
    // column.
    EXPECT_EQ(dst2.at<Pixel8>(0, 0).alpha, 0);
    EXPECT_EQ(dst2.at<Pixel8>(1, 1).red, 10);
    EXPECT_EQ(dst2.at<Pixel8>(2, 1).red, 11);
}

TEST(CopyWorldTest, OverlappingCopiesWithinOneWorldKeepTheSource) {
    Image image = Numbered(5, 5);
    // The target starts one pixel right of and below the source, so a plain copy from the top left
    // would read pixels it had already overwritten. Target (2, 2) must get 11 from (1, 1), not the
    // 0 that (1, 1) itself receives from (0, 0).
    const Rect from{0, 0, 4, 4};
    const Rect to{1, 1, 5, 5};
    ASSERT_EQ(
        minihost::CopyWorld(nullptr, image.world(), image.world(), &from, &to),
        Err_None);
    for (int32_t y = 1; y < 5; ++y) {
        for (int32_t x = 1; x < 5; ++x) {
            EXPECT_EQ(image.at<Pixel8>(x, y).red, (x - 1) + 10 * (y - 1));
        }
    }
}

TEST(CopyWorldTest, DifferentSizesScaleByNearestPixel) {
    const Image src = Numbered(4, 2);
    Image dst(Depth::k8, 2, 1);
    // Null rectangles stand for the whole worlds, so this halves both directions. The centre 0.5
    // maps to 0.5 × 2 = 1.0, exactly between columns 0 and 1, and the higher one is taken.
    ASSERT_EQ(minihost::CopyWorld(nullptr, src.world(), dst.world(), nullptr,
                                  nullptr),
              Err_None);
    // Target centres 0.5 and 1.5 fall on source columns 1 and 3, row 1.
    EXPECT_EQ(dst.at<Pixel8>(0, 0).red, 11);
    EXPECT_EQ(dst.at<Pixel8>(1, 0).red, 13);
}

TEST(CopyWorldTest, RefusesWorldsOfDifferentDepths) {
    const Image a(Depth::k8, 2, 2);
    Image b(Depth::k16, 2, 2);
    // Both worlds are 2 × 2, so the depth is the one reason to refuse: a copy does not convert
    // between pixel types.
    EXPECT_EQ(
        minihost::CopyWorld(nullptr, a.world(), b.world(), nullptr, nullptr),
        Err_BadCallbackParam);
}

// ---------------------------------------------- a clear deferred in a call

// Within a module's call the host may defer a clear of a whole world and
// merge it with the copy that follows; what the module and the caller then
// see must be what clearing at once gives. Each scene runs on worlds full
// of other bytes, once outside any call (every operation made at once) and
// once inside one, ended as a command ends; the bytes must agree.
struct Worlds {
    // The worlds a and b have the same size so that a copy between them need not scale. The small
    // world forces scaling, and other_depth matches in size so that its depth alone makes a copy
    // fail.
    Image a{Depth::kFloat, 7, 5};
    Image b{Depth::kFloat, 7, 5};
    Image small{Depth::kFloat, 3, 2};
    Image other_depth{Depth::k8, 7, 5};
};

// Gives each pixel byte a value that depends on seed, column and row, cut to 8 bits, so that
// misplaced pixels show. With seed 50, byte 3 of row 2 is 50 + 21 + 26 + 1 = 98. Padding is not
// written.
void Scribble(Image& image, uint8_t seed) {
    for (int32_t y = 0; y < image.height(); ++y) {
        auto* row = static_cast<uint8_t*>(image.row(y));
        const std::size_t bytes = static_cast<std::size_t>(image.width()) *
                                  minihost::PixelSize(image.depth());
        for (std::size_t i = 0; i < bytes; ++i) {
            row[i] = static_cast<uint8_t>(seed + i * 7 + y * 13 + 1);
        }
    }
}

// Joins the rows without their padding, which Scribble does not set and which could differ between
// two runs for no reason that matters.
std::vector<uint8_t> BytesOf(const Image& image) {
    std::vector<uint8_t> bytes;
    const std::size_t row = static_cast<std::size_t>(image.width()) *
                            minihost::PixelSize(image.depth());
    for (int32_t y = 0; y < image.height(); ++y) {
        const auto* p = static_cast<const uint8_t*>(image.row(y));
        bytes.insert(bytes.end(), p, p + row);
    }
    return bytes;
}

// Copied pixels of a 3 × 3 world (for the iteration scene): each target
// pixel gets the source pixel's alpha plus 1.
ErrorCode AddOne(void*, int32_t, int32_t, void* src, void* dst) {
    auto* in = static_cast<PixelFloat*>(src);
    auto* out = static_cast<PixelFloat*>(dst);
    *out = *in;
    out->alpha += 1.0f;
    return Err_None;
}

// The error codes come back in the order of the calls, so a deferral that changes a result is
// noticed as well as one that changes pixels.
struct DeferredScene {
    const char* label;
    std::function<std::vector<ErrorCode>(Worlds&)> run;
};

ErrorCode ClearAll(Image& image) {
    return minihost::FillWorld(nullptr, nullptr, nullptr, image.world());
}

// The rectangles are taken by value so that scenes can pass braced lists; their addresses stay
// valid until CopyWorld returns.
ErrorCode Copy(Image& from, Image& to, Rect s, Rect d) {
    return minihost::CopyWorld(nullptr, from.world(), to.world(), &s, &d);
}

const DeferredScene kDeferredScenes[] = {
    {"ClearThenCopyInside",
     [](Worlds& w) {
         // Initializers in braces are evaluated from left to right, so the clear is sure to run
         // before the copy. The scenes below rely on this too.
         return std::vector{ClearAll(w.a),
                            Copy(w.b, w.a, {1, 0, 4, 3}, {2, 1, 5, 4})};
     }},
    {"ClearThenCopyOverTheWhole",
     [](Worlds& w) {
         return std::vector{ClearAll(w.a),
                            Copy(w.b, w.a, {0, 0, 7, 5}, {0, 0, 7, 5})};
     }},
    {"ClearThenCopyClipped",
     [](Worlds& w) {
         // Clipping the source moves the start by 2 columns and 1 row, to target (6, 4), and the 7
         // × 5 world ends right after it. One pixel is copied, from source (0, 0); the other 34
         // must be cleared.
         return std::vector{ClearAll(w.a),
                            Copy(w.b, w.a, {-2, -1, 5, 3}, {4, 3, 11, 7})};
     }},
    {"ClearThenCopyWithinTheWorld",
     [](Worlds& w) {
         // The source is the world whose clear may still be waiting, so the copy must read zeros
         // and not the scribbled bytes.
         return std::vector{ClearAll(w.a),
                            Copy(w.a, w.a, {0, 0, 3, 3}, {2, 1, 5, 4})};
     }},
    {"ClearThenCopyFromIt",
     [](Worlds& w) {
         // Here the cleared world is just read: b must receive 3 × 3 zero pixels and keep its own
         // bytes around them.
         return std::vector{ClearAll(w.a),
                            Copy(w.a, w.b, {0, 0, 3, 3}, {1, 1, 4, 4})};
     }},
    {"ClearThenScaledCopy",
     [](Worlds& w) {
         // The 3 × 2 source is stretched to 6 × 4. Column 0 and row 0 lie outside the target and
         // must end up cleared.
         return std::vector{ClearAll(w.a),
                            Copy(w.small, w.a, {0, 0, 3, 2}, {1, 1, 7, 5})};
     }},
    {"ClearThenFailedCopy",
     [](Worlds& w) {
         // The copy is refused for its depth, but the clear before it was accepted and must still
         // take effect.
         return std::vector{ClearAll(w.a),
                            minihost::CopyWorld(nullptr, w.other_depth.world(),
                                                w.a.world(), nullptr, nullptr)};
     }},
    {"ClearThenEmptyCopy",
     [](Worlds& w) {
         return std::vector{ClearAll(w.a),
                            Copy(w.b, w.a, {0, 0, 0, 3}, {0, 0, 0, 3})};
     }},
    {"ClearOnly", [](Worlds& w) { return std::vector{ClearAll(w.a)}; }},
    {"ClearTwoWorldsThenCopy",
     [](Worlds& w) {
         // The copy goes into b, so the earlier clear of a must not get lost when a second world
         // is cleared.
         return std::vector{ClearAll(w.a), ClearAll(w.b),
                            Copy(w.small, w.b, {0, 0, 3, 2}, {0, 0, 3, 2})};
     }},
    {"ClearThenFillARectangle",
     [](Worlds& w) {
         const Pixel8 colour{255, 10, 20, 30};
         const Rect r{1, 1, 3, 4};
         // The clear has to reach the pixels before the fill does; carried out later, it would
         // wipe the coloured rectangle.
         return std::vector{
             ClearAll(w.a),
             minihost::FillWorld(nullptr, &colour, &r, w.a.world())};
     }},
    {"ClearThenIterate",
     [](Worlds& w) {
         // AddOne reads a as its source and must find zeros there, so that the alpha it writes to
         // b is 0 + 1 = 1.
         return std::vector{
             ClearAll(w.a),
             minihost::ForEachPixelFloat(nullptr, 0, 5, w.a.world(), nullptr,
                                         nullptr, AddOne, w.b.world())};
     }},
};

// GoogleTest finds this function through argument-dependent lookup and uses it in messages;
// without it a scene would be printed as raw bytes.
void PrintTo(const DeferredScene& scene, std::ostream* os) {
    *os << scene.label;
}

class DeferredClear : public ::testing::TestWithParam<DeferredScene> {};

TEST_P(DeferredClear, EndsAsAClearAtOnceWould) {
    const DeferredScene& scene = GetParam();
    // Both runs build their own worlds from the same seeds, so any difference in the results comes
    // from in_call.
    const auto run = [&](bool in_call) {
        Worlds w;
        Scribble(w.a, 1);
        Scribble(w.b, 50);
        Scribble(w.small, 100);
        Scribble(w.other_depth, 150);
        std::vector<ErrorCode> codes;
        if (in_call) {
            // The context is declared before the scope that refers to it, so it is destroyed after
            // it.
            minihost::detail::CallContext call;
            minihost::detail::ContextScope scope(&call);
            codes = scene.run(w);
            // Carries out a clear that no later operation has taken up. It must come before
            // BytesOf: in ClearOnly nothing else would bring the zeros into a.
            minihost::detail::FinishPendingClear(&call);
            EXPECT_EQ(call.pending_clear, nullptr);
        } else {
            codes = scene.run(w);
        }
        // Bytes are compared because scribbled floats can be NaN, which is not equal to itself.
        // The small world and other_depth are left out, as the scenes just read them.
        return std::tuple{codes, BytesOf(w.a), BytesOf(w.b)};
    };
    const auto [codes_now, a_now, b_now] = run(false);
    const auto [codes_call, a_call, b_call] = run(true);
    EXPECT_EQ(codes_call, codes_now);
    EXPECT_EQ(a_call, a_now);
    EXPECT_EQ(b_call, b_now);
}

INSTANTIATE_TEST_SUITE_P(Scenes, DeferredClear,
                         ::testing::ValuesIn(kDeferredScenes),
                         [](const auto& info) {
                             // The label becomes part of the test's name, so labels must be unique
                             // and made of letters, digits or underscores.
                             return std::string(info.param.label);
                         });

// Worlds large enough for the host to stream its stores past the caches:
// the clear merged with a copy inside, with one over the whole and with
// none, and a copy alone, each ending as the same operations made at once.
TEST(DeferredClearTest, LargeWorldsEndAsAClearAtOnceWould) {
    // Both inside rectangles measure 1087 × 988, so the copy does not scale, and the target leaves
    // a border on all four sides for the clear to fill.
    const Rect inside_from{3, 2, 1090, 990};
    const Rect inside_to{5, 4, 1092, 992};
    const Rect whole{0, 0, 1100, 1000};
    const struct {
        const char* label;
        bool clear;
        const Rect* from;
        const Rect* to;
    } scenes[] = {
        {"ClearThenCopyInside", true, &inside_from, &inside_to},
        {"ClearThenCopyOverTheWhole", true, &whole, &whole},
        {"ClearOnly", true, nullptr, nullptr},
        {"CopyInside", false, &inside_from, &inside_to},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.label);
        const auto run = [&](bool in_call) {
            Image a(Depth::kFloat, 1100, 1000);
            Image b(Depth::kFloat, 1100, 1000);
            Scribble(a, 1);
            Scribble(b, 50);
            minihost::detail::CallContext call;
            // The optional lets the scope start on a condition and still last to the end of the
            // lambda. It is declared after the context, so it ends first.
            std::optional<minihost::detail::ContextScope> scope;
            if (in_call) scope.emplace(&call);
            if (scene.clear) {
                EXPECT_EQ(ClearAll(a), Err_None);
            }
            if (scene.from != nullptr) {
                EXPECT_EQ(Copy(b, a, *scene.from, *scene.to), Err_None);
            }
            // This runs in both cases; outside a call the context was not made current, so no
            // clear is waiting in it.
            minihost::detail::FinishPendingClear(&call);
            return BytesOf(a);
        };
        // A mismatch reports a plain false instead of the contents of two vectors of 17.6 million
        // bytes; the trace names the scene.
        EXPECT_TRUE(run(true) == run(false));
    }
}

}  // namespace
