// Frame ranges and frame-numbered paths.
#include "cli/frames.h"

#include "cli/errors.h"

#include <gtest/gtest.h>

namespace dmap::cli {
namespace {

// Checks how range text becomes inclusive first and last frames, and how a path pattern puts a
// frame number into a file name. Table rows share no state, and a failure prints the row's text. A
// dash can separate or negate, so "-5--1" runs from -5 to -1.
TEST(ParseFrameRangeTest, RangesAndSingleFrames) {
    const struct {
        const char* text;
        int32_t first, last;
    } cases[] = {{"1-48", 1, 48}, {"7", 7, 7},
                 {"0-0", 0, 0},   {"-5--1", -5, -1},
                 {"-3-2", -3, 2}, {"100-2147483647", 100, 2147483647}};
    for (const auto& c : cases) {
        const FrameRange r = ParseFrameRange(c.text);
        EXPECT_EQ(r.first, c.first) << c.text;
        EXPECT_EQ(r.last, c.last) << c.text;
    }
    // Both ends count, so the full int32_t range holds 2147483647 + 2147483648 + 1 frames, one
    // more than a 32-bit count can hold.
    EXPECT_EQ(ParseFrameRange("-2147483648-2147483647").count(), 4294967296);
}

TEST(ParseFrameRangeTest, MalformedRangesAreUsageErrors) {
    // Eleven nines exceed int32_t and must be refused, not wrapped.
    for (const char* text :
         {"", "a-b", "1-", "1..5", "1-5x", "3 -5", "99999999999"}) {
        EXPECT_THROW(ParseFrameRange(text), UsageError) << text;
    }
    try {
        ParseFrameRange("9-3");
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(),
                     "--frames 9-3: the last frame comes before the first.");
    }
}

TEST(PathPatternTest, FieldsTakeTheFrameNumber) {
    // The width includes the minus sign, so -5 in %04d gives -005. Without its zero, %4d stays
    // literal text.
    const struct {
        const char* text;
        bool sequence;
        int32_t frame;
        const char* path;
    } cases[] = {
        {"out.%04d.png", true, 7, "out.0007.png"},
        {"out.####.exr", true, 12, "out.0012.exr"},
        {"out.#.exr", true, 12, "out.12.exr"},
        {"out.%d.tif", true, 123456, "out.123456.tif"},
        {"f%04d/x%04d.png", true, 3, "f0003/x0003.png"},
        {"neg.%04d.png", true, -5, "neg.-005.png"},
        {"still.png", false, 3, "still.png"},
        {"50%.png", false, 3, "50%.png"},
        {"100%%_%02d.png", true, 4, "100%_04.png"},
        {"odd%4d.png", false, 4, "odd%4d.png"},
        {"trailing%", false, 1, "trailing%"},
    };
    for (const auto& c : cases) {
        const PathPattern p(c.text);
        EXPECT_EQ(p.is_sequence(), c.sequence) << c.text;
        EXPECT_EQ(p.ForFrame(c.frame), c.path) << c.text;
    }
    // Both spellings ask for 13 digits and are refused at construction, before any frame is
    // formatted.
    EXPECT_THROW(PathPattern("x.#############.png"), UsageError);
    EXPECT_THROW(PathPattern("x.%013d.png"), UsageError);
}

}  // namespace
}  // namespace dmap::cli
