// SPDX-License-Identifier: Apache-2.0
// The preview's renders against `dmap render`'s: at every depth, scale and
// output extent the page's picture is the file's pixels converted to 8
// bits, a proxy render is the render at the proxy's scale, and requests
// the command line would refuse are refused.
#include "cli/preview/session.h"

#include "pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace dmap::cli::preview {
namespace {

using pipeline::LoadImage;
using pipeline::UsageError;

namespace fs = std::filesystem;

// 8-bit straight RGBA rows, as the page receives them.
std::vector<uint8_t> Rgba8(const minihost::Image& image) {
    const minihost::Image eight = minihost::ConvertDepth(image, Depth::k8);
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < eight.height(); ++y) {
        for (int32_t x = 0; x < eight.width(); ++x) {
            const Pixel8& p = eight.at<Pixel8>(x, y);
            out.insert(out.end(), {p.red, p.green, p.blue, p.alpha});
        }
    }
    return out;
}

std::vector<uint8_t> After(const Picture& picture) {
    const auto bytes = static_cast<size_t>(picture.width) *
                       static_cast<size_t>(picture.height) * 4;
    return {picture.pixels->begin(), picture.pixels->begin() + bytes};
}

class SessionFixture {
protected:
    SessionFixture() {
        std::string p =
            (fs::temp_directory_path() / "dmap-preview-XXXXXX").string();
        EXPECT_NE(::mkdtemp(p.data()), nullptr);
        dir_ = p;
    }
    ~SessionFixture() { fs::remove_all(dir_); }

    Session MakeSession(const std::string& output) const {
        PreviewSettings s;
        s.input = DMAP_EXAMPLES "/input.png";
        s.map = DMAP_EXAMPLES "/map.png";
        s.output = (dir_ / output).string();
        return Session(s, minihost::Module::Load(DMAP_MODULE));
    }

    static Picture Render(Session& session, const PageRequest& request) {
        std::optional<Picture> picture =
            session.Render(request, [] { return false; });
        EXPECT_TRUE(picture.has_value());
        return picture.value_or(Picture{});
    }

    fs::path dir_;
};

struct RenderCase {
    const char* name;
    PageRequest request;
    Depth depth;  // what the request renders at
};

class PreviewSessionRenderTest : public SessionFixture,
                                 public ::testing::TestWithParam<RenderCase> {};

// The Write button's TIFF holds every depth exactly, so the page's picture
// must be that file's pixels converted for display.
TEST_P(PreviewSessionRenderTest, PictureIsTheWrittenFileConverted) {
    Session session = MakeSession("out.tif");
    const Picture picture = Render(session, GetParam().request);
    session.Write(GetParam().request);
    const minihost::Image written =
        LoadImage((dir_ / "out.tif").string(), GetParam().depth);
    ASSERT_EQ(picture.width, written.width());
    ASSERT_EQ(picture.height, written.height());
    EXPECT_TRUE(After(picture) == Rgba8(written));
}

// While a control moves the page asks for a proxy: the same render at the
// scale times the proxy.
TEST_P(PreviewSessionRenderTest, ProxyIsTheRenderAtItsScale) {
    Session session = MakeSession("out.png");
    PageRequest proxied = GetParam().request;
    proxied.proxy = "1/2";
    PageRequest scaled = GetParam().request;
    scaled.scale =
        scaled.scale == std::optional<std::string>("1/2") ? "1/4" : "1/2";
    const Picture a = Render(session, proxied);
    const Picture b = Render(session, scaled);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.origin_x, b.origin_x);
    EXPECT_TRUE(*a.pixels == *b.pixels);
    EXPECT_EQ(a.command.find("proxy"), std::string::npos);
    // The reduced input and map kept from the first render serve the
    // next ones at the scale, whatever else changed, and the input shown
    // beside them is the one picture.
    PageRequest moved = proxied;
    moved.sets.push_back("max-horizontal-displacement=-20");
    const Picture c = Render(session, moved);
    const Picture again = Render(session, proxied);
    EXPECT_FALSE(*c.pixels == *a.pixels);
    EXPECT_TRUE(*again.pixels == *a.pixels);
    EXPECT_EQ(again.before, a.before);
    EXPECT_EQ(session.Before(a.before->id), a.before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    , PreviewSessionRenderTest,
    ::testing::Values(
        RenderCase{"Defaults8", {}, Depth::k8},
        RenderCase{"Expanded16",
                   {{"max-horizontal-displacement=30",
                     "max-vertical-displacement=-12.25"},
                    "16", {}, {}, {}, {}},
                   Depth::k16},
        RenderCase{"FloatHalfLuminance",
                   {{"use-for-horizontal-displacement=luminance",
                     "edge-behavior=on"},
                    "32", "1/2", {}, {}, {}},
                   Depth::kFloat},
        RenderCase{"TiledAnamorphic8",
                   {{"displacement-map-behavior=tile-map",
                     "expand-output=off"},
                    "8", {}, "2/1", {}, {}},
                   Depth::k8}),
    [](const ::testing::TestParamInfo<RenderCase>& info) {
        return std::string(info.param.name);
    });
// clang-format on

struct RefusalCase {
    const char* name;
    PageRequest request;
    const char* message;  // a part of the message
};

class PreviewSessionRefusalTest : public SessionFixture,
                                  public ::testing::TestWithParam<RefusalCase> {
};

TEST_P(PreviewSessionRefusalTest, RefusedWithItsMessage) {
    Session session = MakeSession("out.png");
    try {
        session.Render(GetParam().request, [] { return false; });
        ADD_FAILURE() << "rendered";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message),
                  std::string::npos)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PreviewSessionRefusalTest,
    ::testing::Values(
        RefusalCase{"SliderOutOfRange",
                    {{"max-horizontal-displacement=40000"}, {}, {}, {}, {}, {}},
                    "max-horizontal-displacement: 40000 is out of range; "
                    "give a number from -32000.0 to 32000.0."},
        RefusalCase{"UnknownChoice",
                    {{"displacement-map-behavior=wobble"}, {}, {}, {}, {}, {}},
                    "\"wobble\" is not one of its choices"},
        RefusalCase{"Depth", {{}, "12", {}, {}, {}, {}}, "--depth takes 8"},
        RefusalCase{"DepthText",
                    {{}, "deep", {}, {}, {}, {}},
                    "--depth takes 8, 16 or 32, not \"deep\"."},
        RefusalCase{"Scale", {{}, {}, "2/1", {}, {}, {}}, "--scale"},
        RefusalCase{"FrameOfAStill",
                    {{}, {}, {}, {}, "3", {}},
                    "Frame 3 is not one of this preview's"},
        RefusalCase{"ProxyAboveOne",
                    {{}, {}, {}, {}, {}, "3/2"},
                    "The proxy scale is a downsampling"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
        return std::string(info.param.name);
    });

// A request made stale by a newer one is dropped and renders nothing.
TEST(PreviewRequestLineTest, OlderRequestsAreStale) {
    RequestLine line;
    const uint64_t late = line.Enter(200);
    EXPECT_FALSE(line.Stale(late));
    const uint64_t early = line.Enter(100);  // sent before, arrived after
    EXPECT_TRUE(line.Stale(early));
    EXPECT_FALSE(line.Stale(late));
    EXPECT_TRUE(line.Stale(late - 1));
    const uint64_t next = line.Enter(300);
    EXPECT_TRUE(line.Stale(late));
    EXPECT_FALSE(line.Stale(next));
}

// A request that turns stale while it renders stops between rows, well
// before the frame's last row, and the session renders the next one whole.
class PreviewSessionTest : public SessionFixture, public ::testing::Test {};

TEST_F(PreviewSessionTest, RenderStopsWhenItTurnsStale) {
    Session session = MakeSession("out.tif");
    const Picture whole = Render(session, {});
    std::atomic<int> asked{0};
    const std::optional<Picture> stopped =
        session.Render({}, [&asked] { return ++asked > 3; });
    EXPECT_FALSE(stopped.has_value());
    EXPECT_GT(asked.load(), 3);
    EXPECT_LT(asked.load(), whole.height);
    EXPECT_EQ(After(Render(session, {})), After(whole));
}

}  // namespace
}  // namespace dmap::cli::preview
