// SPDX-License-Identifier: Apache-2.0
// Frame ranges and frame-numbered paths.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace dmap::pipeline {
namespace {

// Covers the text given to --frames and the paths that carry a frame field. ParseFrameRange reads
// one range and ParseFrameList a comma-separated list with optional steps, while PathPattern turns
// a frame number into a path and, through FramesOnDisk, finds the numbers again from file names.
// The parsing tests work on text alone; the disk tests fill a temporary directory of their own.
// Bad input shows as a UsageError, and where the wording matters its message is compared whole.
TEST(ParseFrameRangeTest, RangesAndSingleFrames) {
    // A dash can be a sign or the separator: "-5--1" is -5, the separator, then -1, and "-3-2"
    // runs from -3 to 2.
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
    // 2147483647 - (-2147483648) + 1 is 4294967296, which needs a count wider than 32 bits.
    EXPECT_EQ(ParseFrameRange("-2147483648-2147483647").count(), 4294967296);
}

TEST(ParseFrameRangeTest, MalformedRangesAreUsageErrors) {
    // Spaces and trailing characters are refused rather than skipped, and a number too large for
    // 32 bits is an error, not clamped.
    for (const char* text :
         {"", "a-b", "1-", "1..5", "1-5x", "3 -5", "99999999999"}) {
        EXPECT_THROW(ParseFrameRange(text), UsageError) << text;
    }
    try {
        // Well formed but reversed, so it gets a message of its own instead of the general one.
        ParseFrameRange("9-3");
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(),
                     "--frames 9-3: the last frame comes before the first.");
    }
}

TEST(ParseFrameListTest, FramesRangesStepsAndLists) {
    using Frames = std::vector<int32_t>;
    // A step starts from the first frame and need not land on the last: "1-10x2" ends at 9,
    // "1-10x3" at 10. The parts of a list keep the order given, so "5,1-2" is not sorted.
    const struct {
        const char* text;
        Frames frames;
    } cases[] = {
        {"7", {7}},
        {"1-4", {1, 2, 3, 4}},
        {"1-10x2", {1, 3, 5, 7, 9}},
        {"1-10x3", {1, 4, 7, 10}},
        {"1,3,5-9", {1, 3, 5, 6, 7, 8, 9}},
        {"5,1-2", {5, 1, 2}},
        {"-5--3", {-5, -4, -3}},
        {"-3-3x3", {-3, 0, 3}},
        {"2147483646-2147483647", {2147483646, 2147483647}},
        {"-2147483648-2147483647x2147483647", {-2147483648, -1, 2147483646}},
    };
    // The last case steps from -2147483648 to -1 to 2147483646. The next step would pass the
    // 32-bit limit, so the end has to be noticed without overflowing.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseFrameList(c.text), c.frames) << c.text;
    }
}

TEST(ParseFrameListTest, MalformedAndHugeListsAreUsageErrors) {
    // Ends at the opening quote; each row adds the refused text, the closing quote and the full
    // stop.
    const std::string usage =
        "--frames takes frames, ranges FIRST-LAST and stepped ranges "
        "FIRST-LASTxSTEP separated by commas, for example 1-48 or 1-10x2,20, "
        "not \"";
    // A step must be positive and needs a range, so "1-10x0" and "1x2" both get the usage text. A
    // reversed range inside a list is reported with the whole list quoted.
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"", usage + "\"."},
        {"1-", usage + "1-\"."},
        {"1,,2", usage + "1,,2\"."},
        {"1,", usage + "1,\"."},
        {"1-10x0", usage + "1-10x0\"."},
        {"1-10x-2", usage + "1-10x-2\"."},
        {"1x2", usage + "1x2\"."},
        {"1-5 ", usage + "1-5 \"."},
        {"99999999999", usage + "99999999999\"."},
        {"1,9-3",
         "--frames \"1,9-3\": in a range the last frame comes "
         "before the first."},
        // Refused as soon as counted: nothing is listed.
        {"0-2147483647",
         "--frames \"0-2147483647\" asks for more than "
         "50000 frames; render a long sequence in parts."},
        {"1-1000000",
         "--frames \"1-1000000\" asks for more than 50000 "
         "frames; render a long sequence in parts."},
        {"1-30000,1-30000",
         "--frames \"1-30000,1-30000\" asks for more "
         "than 50000 frames; render a long sequence in "
         "parts."},
    };
    // The limit of 50000 applies to the whole list: "1-30000,1-30000" has two parts that would
    // each pass, but 60000 frames together, and repeats count again.
    for (const auto& c : cases) {
        try {
            ParseFrameList(c.text);
            // Reached only when nothing was thrown. It records the failure and goes on to the next
            // case, where FAIL would leave the test.
            ADD_FAILURE() << c.text;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.message) << c.text;
        }
    }
    // Steps are counted, not the span: 1, 3, up to 99999 are 50000 frames, exactly the number
    // still allowed.
    EXPECT_EQ(ParseFrameList("1-100000x2").size(), 50000u);
}

TEST(PathPatternTest, FieldsTakeTheFrameNumber) {
    // The padding width includes the minus sign, so -5 in four places is "-005". Each field in a
    // path takes the same frame, and "%%" beside a field gives one percent sign. A percent sign
    // that starts no known field, as in "50%.png" or "odd%4d.png", stays plain text.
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
    // Thirteen places are refused by the constructor, before a frame is asked for.
    EXPECT_THROW(PathPattern("x.#############.png"), UsageError);
    EXPECT_THROW(PathPattern("x.%013d.png"), UsageError);
}

class FramesOnDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string p =
            (std::filesystem::temp_directory_path() / "dmap-frames-XXXXXX")
                .string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer.
        ASSERT_NE(::mkdtemp(p.data()), nullptr);
        dir_ = p;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string P(const std::string& name) const {
        return (dir_ / name).string();
    }
    // The temporary stream closes at once and leaves an empty file; only names matter to these
    // tests.
    void Touch(const std::string& name) const { std::ofstream(P(name)); }

    std::filesystem::path dir_;
};

TEST_F(FramesOnDiskTest, TheFilesThePatternNamesInFrameOrder) {
    // The names mix matches with near misses: wrong padding, another extension, an added suffix,
    // letters or nothing in place of the number, and a literal '#'.
    for (const char* name :
         {"in.0010.png", "in.0002.png", "in.-003.png", "in.0100.png",
          "in.12345.png", "in.002.png", "in.00002.png", "in.0007.exr",
          "in.0003.png.tmp", "in.abcd.png", "in..png", "other.0004.png",
          "in.#.png", "x1.png", "x10.png", "x01.png", "x-1.png"}) {
        Touch(name);
    }
    // The name fits the four-digit pattern but belongs to a directory, so 5 is missing from the
    // lists below.
    std::filesystem::create_directory(P("in.0005.png"));
    using Frames = std::vector<int32_t>;
    // #### and %04d pad to four digits and take longer numbers whole; %d
    // and # take no padding.
    EXPECT_EQ(PathPattern(P("in.####.png")).FramesOnDisk(),
              (Frames{-3, 2, 10, 100, 12345}));
    EXPECT_EQ(PathPattern(P("in.%04d.png")).FramesOnDisk(),
              (Frames{-3, 2, 10, 100, 12345}));
    // A file counts when formatting its number gives its name back. With three digits, 2 gives
    // "002" and 12345 stays whole, but 10 would be "010", not "0010", and -3 would be "-03", not
    // "-003".
    EXPECT_EQ(PathPattern(P("in.%03d.png")).FramesOnDisk(), (Frames{2, 12345}));
    // "x01.png" is left out, because 1 without padding is "x1.png".
    EXPECT_EQ(PathPattern(P("x%d.png")).FramesOnDisk(), (Frames{-1, 1, 10}));
    EXPECT_EQ(PathPattern(P("x#.png")).FramesOnDisk(), (Frames{-1, 1, 10}));
    EXPECT_EQ(PathPattern(P("none.####.png")).FramesOnDisk(), Frames{});
    // A missing directory gives an empty list, just like a directory without matches.
    EXPECT_EQ(PathPattern(P("gone/in.####.png")).FramesOnDisk(), Frames{});
    // The field may stand in the directory part for ForFrame, but a search of the disk refuses it
    // there.
    EXPECT_THROW(PathPattern(P("f%02d/in.png")).FramesOnDisk(), UsageError);
}

}  // namespace
}  // namespace dmap::pipeline
