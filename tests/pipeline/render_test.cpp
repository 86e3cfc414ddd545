// SPDX-License-Identifier: Apache-2.0
// Planning a render: frames, paths and the checks made before any frame
// renders.
#include "pipeline/pipeline.h"

#include "declarations.h"
#include "usage_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace dmap::pipeline {
namespace {

using test::Declarations;
using test::UsageMessage;

// Plans renders from hand-filled settings and compares the plan, or the error message, with what
// is expected. Settings supplies the three paths, and tests set further fields before handing the
// result to PlanRender. The first tests need no files on disk; the fixture adds a temporary
// directory, because missing files, links and frames found on disk need real ones. CheckPlanFiles
// takes a finished plan, so PlanRender has to succeed first. Messages of UsageError and ImageError
// are collected by separate helpers, so a test also pins down which kind is thrown.
RenderSettings Settings(std::string input, std::string map,
                        std::string output) {
    RenderSettings s;
    s.input = std::move(input);
    s.map = std::move(map);
    s.output = std::move(output);
    return s;
}

TEST(PlanRenderTest, StillRenderIsFrameZero) {
    RenderSettings s = Settings("in.png", "map.png", "out.exr");
    s.sets = {"max-horizontal-displacement=20", "expand-output=off"};
    s.depth = 16;
    s.scale = "1/2,1/4";
    s.pixel_aspect = "10/11";
    s.output_type = "half";
    const RenderPlan plan = PlanRender(s, Declarations());
    ASSERT_EQ(plan.frames.size(), 1u);
    EXPECT_EQ(plan.frames[0].frame, 0);
    EXPECT_EQ(plan.frames[0].output, "out.exr");
    EXPECT_TRUE(plan.input_is_still);
    EXPECT_TRUE(plan.map_is_still);
    ASSERT_EQ(plan.assignments.size(), 2u);
    // Entry 1 of sets is expand-output, yet its index is 6, so an index does not follow the order
    // of sets.
    EXPECT_EQ(plan.assignments[1].index, 6);
    EXPECT_EQ(plan.depth, Depth::k16);
    EXPECT_EQ(plan.file_type, imageio::FileType::Half);
    EXPECT_EQ(plan.scale.y.den, 4u);
    EXPECT_EQ(plan.pixel_aspect->num, 10);
}

TEST(PlanRenderTest, SequenceWithAStillMap) {
    RenderSettings s = Settings("in.%04d.png", "map.png", "out/####.tif");
    s.frames = "9-11";
    const RenderPlan plan = PlanRender(s, Declarations());
    ASSERT_EQ(plan.frames.size(), 3u);
    EXPECT_FALSE(plan.input_is_still);
    EXPECT_TRUE(plan.map_is_still);
    EXPECT_EQ(plan.frames[2].frame, 11);
    // Both number patterns, %04d and ####, pad to four digits, so frame 11 becomes 0011. The map
    // path has no pattern and is repeated unchanged.
    EXPECT_EQ(plan.frames[2].input, "in.0011.png");
    EXPECT_EQ(plan.frames[2].map, "map.png");
    EXPECT_EQ(plan.frames[2].output, "out/0011.tif");
}

TEST(PlanRenderTest, CommandLinesThatAskForNothingValid) {
    const auto params = Declarations();
    // Cases that need more than the three paths build their settings in a lambda called on the
    // spot. The test creates none of these files, so dir/../in.png and ./in.png have to be
    // recognised as one file from their paths. The message still quotes the output as it was
    // given.
    const struct {
        RenderSettings settings;
        std::string message;
    } cases[] = {
        {Settings("in.png", "map.%04d.png", "out.%04d.png"),
         "\"map.%04d.png\" numbers frames; give the frames to render with "
         "--frames FIRST-LAST."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             s.frames = "1-3";
             return s;
         }(),
         "Frames 1 to 3 need an OUTPUT that numbers frames, with %04d or "
         "####, not \"out.png\"."},
        {Settings("in.png", "map.png", "in.png"),
         "The output \"in.png\" is also an input of frame 0; write it "
         "elsewhere."},
        {Settings("dir/../in.png", "map.png", "./in.png"),
         "The output \"./in.png\" is also an input of frame 0; write it "
         "elsewhere."},
        {Settings("in.png", "map.png", "map.png"),
         "The output \"map.png\" is also an input of frame 0; write it "
         "elsewhere."},
        {Settings("in.png", "map.png", "out.xyz"),
         "Cannot write \"out.xyz\": unknown image format; the name must end "
         "in the extension of a format written, such as .exr, .tif, .png, "
         ".dpx or .jpg (docs/image-files.md lists them all)."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             s.output_type = "half";
             return s;
         }(),
         "--output-type half: PNG files do not store it."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             s.output_type = "int";
             return s;
         }(),
         "--output-type takes uint8, uint16, half or float, not \"int\"."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             s.depth = 12;
             return s;
         }(),
         "--depth takes 8, 16 or 32, not \"12\"."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             s.sets = {"wobble=1"};
             return s;
         }(),
         "Unknown parameter \"wobble\". The parameters are: "
         "use-for-horizontal-displacement, max-horizontal-displacement, "
         "displacement-map-behavior, edge-behavior, expand-output."},
    };
    for (const auto& c : cases) {
        // A plan that is accepted yields "(no error)", which matches no case and so fails the
        // comparison.
        EXPECT_EQ(UsageMessage([&] { PlanRender(c.settings, params); }),
                  c.message);
    }
}

// Gives each test a directory of its own holding one input frame and a map, and removes it with
// everything a test added.
class CheckPlanFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dmap-plan-XXXXXX")
                .string();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
        // dir_ can be set only after the call. A failed assertion here keeps the test body from
        // running.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the test body starts. Its single byte is no image, and the file checks are still
        // expected to pass.
        std::ofstream(dir_ / "in.0001.png") << "x";
        std::ofstream(dir_ / "map.png") << "x";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string P(const char* name) const { return (dir_ / name).string(); }

    // Returns the message of an ImageError thrown by either step, planning or checking. A
    // UsageError is not caught here and would fail the test.
    std::string FileMessage(const RenderSettings& s) {
        try {
            CheckPlanFiles(PlanRender(s, Declarations()));
        } catch (const imageio::ImageError& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::filesystem::path dir_;
};

TEST_F(CheckPlanFilesTest, EveryFrameIsCheckedBeforeRendering) {
    RenderSettings s =
        Settings(P("in.%04d.png"), P("map.png"), P("out.%04d.png"));
    s.frames = "1";
    EXPECT_EQ(FileMessage(s), "(no error)");
    // Frame 1 exists and frame 2 does not, so the error shows that the check goes past the first
    // frame.
    s.frames = "1-2";
    EXPECT_EQ(FileMessage(s), "Cannot read \"" + P("in.0002.png") +
                                  "\": the file does not exist.");
    s.frames = "1";
    s.output = P("missing/out.%04d.png");
    EXPECT_EQ(FileMessage(s), "Cannot write \"" + P("missing/out.0001.png") +
                                  "\": the directory \"" + P("missing") +
                                  "\" does not exist.");
}

// Each output is checked against every input and map of every frame, by
// the file it names, before anything renders.
TEST_F(CheckPlanFilesTest, NoOutputIsAnInputOfAnyFrame) {
    namespace fs = std::filesystem;
    // With x1.png to x20.png on disk, x11.png can be both the output of one frame and the input of
    // another.
    for (int f = 1; f <= 20; ++f) {
        std::ofstream(P(("x" + std::to_string(f) + ".png").c_str())) << "x";
    }
    fs::create_directory(dir_ / "link");
    // The links give x3.png and x4.png second names. Resolving the symbolic link leads back to the
    // path of x3.png, but a hard link has no other path to resolve to, so it is recognised only by
    // comparing the files themselves.
    fs::create_symlink(dir_ / "x3.png", dir_ / "link" / "3.png");
    fs::create_hard_link(dir_ / "x4.png", dir_ / "link" / "4.png");
    // Only PlanRender runs here, so these clashes must be found while planning, before
    // CheckPlanFiles.
    const auto plan = [&](const char* in, const char* map, const char* out,
                          const char* frames) {
        RenderSettings s = Settings(P(in), P(map), P(out));
        s.frames = frames;
        return UsageMessage([&] { PlanRender(s, Declarations()); });
    };
    const std::string also = "\" is also an input of frame ";
    // Frame 1 writes x11.png, which frame 11 reads.
    EXPECT_EQ(plan("x%d.png", "map.png", "x1%d.png", "1-20"),
              "The output \"" + P("x11.png") + also +
                  "11; write it "
                  "elsewhere.");
    // Frames 1 to 9 write x11.png to x19.png and read x1.png to x9.png, so nothing overlaps. That
    // the outputs already exist is no error.
    EXPECT_EQ(plan("x%d.png", "map.png", "x1%d.png", "1-9"), "(no error)");
    // A map of a later frame, reached through another name.
    EXPECT_EQ(plan("map.png", "x%d.png", "link/%d.png", "1-5"),
              "The output \"" + P("link/3.png") + also +
                  "3; write it "
                  "elsewhere.");
    // Frame 4 is planned alone because in the range above frame 3 is reported first.
    EXPECT_EQ(plan("map.png", "x%d.png", "link/%d.png", "4"),
              "The output \"" + P("link/4.png") + also +
                  "4; write it "
                  "elsewhere.");
    // A still input, read by every frame.
    EXPECT_EQ(plan("x5.png", "map.png", "x%d.png", "30,5"),
              "The output \"" + P("x5.png") + also +
                  "30; write it "
                  "elsewhere.");
    // The link directory is a real one, so link/../x1.png names x1.png, which is the map this
    // time.
    EXPECT_EQ(plan("map.png", "x1.png", "link/../x%d.png", "1"),
              "The output \"" + P("link/../x1.png") + also +
                  "1; write it "
                  "elsewhere.");
    // Neither input is x3.png here, so the clash left is between the two outputs: a frame listed
    // twice writes the same file twice.
    EXPECT_EQ(
        plan("map.png", "map.png", "link/%d.png", "3,3"),
        "Two frames would both be written to \"" + P("link/3.png") + "\".");
}

// Without --frames a numbered input renders the frames found on disk.
TEST_F(CheckPlanFilesTest, FramesOnDiskWithoutFrames) {
    // Leaves a gap at frame 2. The plan holds frames 1 and 3 only, so entry 1 is frame 3.
    std::ofstream(P("in.0003.png")) << "x";
    RenderSettings s =
        Settings(P("in.####.png"), P("map.png"), P("out.####.png"));
    const RenderPlan plan = PlanRender(s, Declarations());
    ASSERT_EQ(plan.frames.size(), 2u);
    EXPECT_EQ(plan.frames[0].frame, 1);
    EXPECT_EQ(plan.frames[1].output, P("out.0003.png"));
    s.input = P("none.####.png");
    // FileMessage catches only ImageError, so a sequence without files must be reported as a file
    // error and not as a usage error.
    EXPECT_EQ(FileMessage(s), "Cannot read \"" + P("none.####.png") +
                                  "\": no file of the sequence exists; give "
                                  "the frames to render with --frames.");
}

}  // namespace
}  // namespace dmap::pipeline
