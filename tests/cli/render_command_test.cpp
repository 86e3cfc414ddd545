// Planning a render: frames, paths and the checks made before any frame
// renders.
#include "cli/render_command.h"

#include "cli/errors.h"
#include "declarations.h"
#include "usage_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace dmap::cli {
namespace {

using test::Declarations;
using test::UsageMessage;

// Settings fills in the three paths of a render, and each test adds the options it is about before
// passing them to PlanRender. The planning tests look at the returned plan or, through
// UsageMessage, at the exact text of the error. The CheckPlanFiles tests go one step further: they
// plan against a temporary directory and then check the planned paths on disk. No test here
// renders a frame.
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
    // Assignments keep the order of the sets, so assignments[1] below is expand-output, the
    // parameter with index 6.
    s.sets = {"max-horizontal-displacement=20", "expand-output=off"};
    s.depth = 16;
    // The two scales are given as x,y: the 1/4 after the comma is what makes scale.y.den 4.
    s.scale = "1/2,1/4";
    s.pixel_aspect = "10/11";
    s.output_type = "half";
    const RenderPlan plan = PlanRender(s, Declarations());
    // With no frames asked for, the plan still holds one frame. The size is asserted first because
    // the next lines index into the vector.
    ASSERT_EQ(plan.frames.size(), 1u);
    EXPECT_EQ(plan.frames[0].frame, 0);
    EXPECT_EQ(plan.frames[0].output, "out.exr");
    EXPECT_TRUE(plan.input_is_still);
    EXPECT_TRUE(plan.map_is_still);
    ASSERT_EQ(plan.assignments.size(), 2u);
    EXPECT_EQ(plan.assignments[1].index, 6);
    EXPECT_EQ(plan.depth, Depth::k16);
    EXPECT_EQ(plan.file_type, imageio::FileType::Half);
    EXPECT_EQ(plan.scale.y.den, 4u);
    EXPECT_EQ(plan.pixel_aspect.num, 10);
}

TEST(PlanRenderTest, SequenceWithAStillMap) {
    RenderSettings s = Settings("in.%04d.png", "map.png", "out/####.tif");
    // Both ends are included, so 9-11 plans frames 9, 10 and 11, and frames[2] is frame 11. Both
    // ways of numbering pad it to four digits: %04d and #### each give 0011.
    s.frames = "9-11";
    const RenderPlan plan = PlanRender(s, Declarations());
    ASSERT_EQ(plan.frames.size(), 3u);
    EXPECT_FALSE(plan.input_is_still);
    EXPECT_TRUE(plan.map_is_still);
    EXPECT_EQ(plan.frames[2].frame, 11);
    EXPECT_EQ(plan.frames[2].input, "in.0011.png");
    // A map name without a frame number is used as it stands for every frame.
    EXPECT_EQ(plan.frames[2].map, "map.png");
    EXPECT_EQ(plan.frames[2].output, "out/0011.tif");
}

TEST(PlanRenderTest, CommandLinesThatAskForNothingValid) {
    const auto params = Declarations();
    // Each case pairs settings with the whole message expected, so a change of wording in the
    // argument checks has to be made here too.
    const struct {
        RenderSettings settings;
        std::string message;
    } cases[] = {
        {Settings("in.%04d.png", "map.png", "out.%04d.png"),
         "\"in.%04d.png\" numbers frames; give the frames to render with "
         "--frames FIRST-LAST."},
        {[] {
             // The lambda is called on the spot, which lets a case set a field that Settings does
             // not take while staying inside the table.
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
        {Settings("in.png", "map.png", "out.jpg"),
         "Cannot write \"out.jpg\": unknown image format; the name must end "
         "in .png, .tif, .tiff or .exr."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             // half is a known type, accepted for the .exr output above; here it is refused
             // because of the .png name.
             s.output_type = "half";
             return s;
         }(),
         "--output-type half: PNG files do not store it."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             // int is no type name at all, so the message lists the accepted names and does not
             // speak of the file format.
             s.output_type = "int";
             return s;
         }(),
         "--output-type takes uint8, uint16, half or float, not \"int\"."},
        {[] {
             auto s = Settings("in.png", "map.png", "out.png");
             s.depth = 12;
             return s;
         }(),
         "--depth takes 8, 16 or 32, not 12."},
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
        // UsageMessage gives "(no error)" when nothing is thrown, which matches no case, so
        // settings that are wrongly accepted fail here.
        EXPECT_EQ(UsageMessage([&] { PlanRender(c.settings, params); }),
                  c.message);
    }
}

// Gives each test a fresh directory holding the input of frame 1 and a map, and removes it
// afterwards.
class CheckPlanFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dmap-plan-XXXXXX")
                .string();
        // mkdtemp replaces the X's inside the string itself, so dir_ can be taken from pattern
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // One byte is enough, since the check of these files passes without a decodable image.
        // There is no in.0002.png, which the test of a missing frame depends on.
        std::ofstream(dir_ / "in.0001.png") << "x";
        std::ofstream(dir_ / "map.png") << "x";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string P(const char* name) const { return (dir_ / name).string(); }

    // Plans and checks in one go and returns the text of the ImageError. A UsageError from the
    // planning is not caught here and would fail the test.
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
    // Frame 1 is still present, so the error can only come from looking at frame 2 as well.
    s.frames = "1-2";
    EXPECT_EQ(FileMessage(s), "Cannot read \"" + P("in.0002.png") +
                                  "\": the file does not exist.");
    s.frames = "1";
    // The input exists again for frame 1, which leaves the output's directory as the one thing
    // wrong. The message names the path with its frame number filled in.
    s.output = P("missing/out.%04d.png");
    EXPECT_EQ(FileMessage(s), "Cannot write \"" + P("missing/out.0001.png") +
                                  "\": the directory \"" + P("missing") +
                                  "\" does not exist.");
}

}  // namespace
}  // namespace dmap::cli
