// SPDX-License-Identifier: Apache-2.0
// Byte-exact guard of whole renders through the built module: every depth,
// map placement, edge wrap, expand setting, map channel choice, downsampling,
// pixel aspect, odd sizes and origins, and the copy path, each rendered and
// hashed, the hash compared with render_golden.txt. The golden file holds
// the hashes of the renders before any speed work, so a faster sampler,
// pixel function or copy path that changes one output bit fails here with
// the name of the case.
//
// The suite also runs once at each processor level of the host's samplers,
// pinned by DMAP_CPU_LEVEL (tests/minihost/CMakeLists.txt): every level
// renders the same bytes.
//
// DMAP_WRITE_RENDER_GOLDEN=1 rewrites the file from the current build
// instead of comparing; it is meant to be run only on a build whose output
// is known to be right.
#include "minihost/cpu_level.h"
#include "minihost/host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using minihost::Depth;
using minihost::EffectInstance;
using minihost::FrameInputs;
using minihost::Image;
using minihost::ImageOptions;
using minihost::RenderRequest;

std::shared_ptr<const minihost::Module> DisplacementModule() {
    static const std::shared_ptr<const minihost::Module> module =
        minihost::Module::Load(DMAP_MODULE_PATH);
    return module;
}

// FNV-1a over the geometry and every pixel byte of every row (padding
// excluded).
uint64_t Hash(const Image& image) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](const void* data, std::size_t n) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ bytes[i]) * 1099511628211ull;
        }
    };
    const int32_t geometry[5] = {static_cast<int32_t>(image.depth()),
                                 image.width(), image.height(),
                                 image.origin_x(), image.origin_y()};
    add(geometry, sizeof geometry);
    const std::size_t row = static_cast<std::size_t>(image.width()) *
                            minihost::PixelSize(image.depth());
    for (int32_t y = 0; y < image.height(); ++y) add(image.row(y), row);
    return h;
}

// A small deterministic generator, so the pictures are the same everywhere.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    uint8_t Level() { return static_cast<uint8_t>(Next() & 0xFF); }

private:
    uint32_t state_;
};

// Noise with every kind of alpha (opaque, clear, between), a flat patch
// (four identical neighbours) and a smooth ramp, at the given depth, with
// out-of-range and NaN channels added where the depth can hold them.
Image Picture(Depth depth, int32_t width, int32_t height, uint32_t seed,
              int32_t origin_x, int32_t origin_y) {
    Noise noise(seed);
    Image eight(Depth::k8, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            Pixel8& p = eight.at<Pixel8>(x, y);
            const uint32_t kind = noise.Next() % 10;
            p.alpha = kind < 6 ? 255 : kind == 6 ? 0 : noise.Level();
            if (x < 6 && y < 5) {
                p = {255, 90, 160, 30};
            } else if (y % 4 == 3) {
                p.red = static_cast<uint8_t>(x * 7 + y);
                p.green = static_cast<uint8_t>(128 + x - y * 3);
                p.blue = static_cast<uint8_t>(y * 11);
            } else {
                p.red = noise.Level();
                p.green = noise.Level();
                p.blue = noise.Level();
            }
        }
    }
    Image out = minihost::ConvertDepth(eight, depth);
    if (depth == Depth::k16 && width > 5 && height > 3) {
        out.at<Pixel16>(width - 2, 1) = {40000, 33000, 65535, 100};
        out.at<Pixel16>(3, height - 2) = {32768, 32769, 0, 32768};
    }
    if (depth == Depth::kFloat && width > 5 && height > 3) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        out.at<PixelFloat>(width - 2, 1) = {1.5f, -0.25f, 2.0f, 0.5f};
        out.at<PixelFloat>(4, height - 2) = {0.75f, nan, 0.25f, 1.0f};
        out.at<PixelFloat>(width - 3, height - 1) = {-0.5f, 0.5f, 3.0f, 0.1f};
    }
    out.set_origin(origin_x, origin_y);
    return out;
}

// One render: the images' sizes and origins, the settings, the request.
struct Case {
    std::string name;
    Depth depth = Depth::k8;
    int32_t input_w = 37, input_h = 23, input_x = 0, input_y = 0;
    int32_t map_w = 29, map_h = 17, map_x = 0, map_y = 0;
    bool map = true;
    const char* behavior = "Center Map";
    bool wrap = false;
    bool expand = false;
    const char* horiz = "Red";
    const char* vert = "Green";
    double max_horiz = 7.25;
    double max_vert = -5.5;
    Ratio scale_x{1, 1}, scale_y{1, 1}, aspect{1, 1};
};

const char* const kChannels[] = {
    "Red",       "Green",      "Blue", "Alpha", "Luminance", "Hue",
    "Lightness", "Saturation", "Full", "Half",  "Off"};
const char* const kBehaviors[] = {"Center Map", "Stretch Map to Fit",
                                  "Tile Map"};

std::string Slug(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') out += static_cast<char>(std::tolower(c));
    }
    return out;
}

const char* DepthSlug(Depth depth) {
    switch (depth) {
        case Depth::k8: return "d8";
        case Depth::k16: return "d16";
        case Depth::kFloat: return "dfloat";
    }
    return "";
}

// Geometries beside the base one, each with red and green driving the axes.
struct Variant {
    const char* name;
    void (*apply)(Case&);
};

// clang-format off
const Variant kVariants[] = {
    {"half_scale", [](Case& c) { c.scale_x = {1, 2}; c.scale_y = {1, 2}; }},
    {"odd_scale", [](Case& c) { c.scale_x = {2, 3}; c.scale_y = {3, 4}; }},
    {"aspect", [](Case& c) { c.aspect = {2, 1}; }},
    {"aspect_odd", [](Case& c) { c.aspect = {10, 11}; c.horiz = "Luminance"; }},
    {"zero", [](Case& c) { c.max_horiz = 0; c.max_vert = 0; }},
    {"whole", [](Case& c) { c.max_horiz = 128; c.max_vert = -256; }},
    {"far", [](Case& c) { c.max_horiz = -300.5; c.max_vert = 250.25; }},
    {"big_map",
     [](Case& c) {
         c.map_w = 45; c.map_h = 31; c.map_x = -5; c.map_y = 3;
     }},
    {"odd_origins",
     [](Case& c) {
         c.input_x = -3; c.input_y = 5; c.map_x = 7; c.map_y = -2;
         c.input_w = 31; c.input_h = 19;
     }},
    {"tiny", [](Case& c) { c.input_w = 1; c.input_h = 2; c.map_w = 2;
                           c.map_h = 1; }},
    {"no_map", [](Case& c) { c.map = false; }},
    {"colour_both",
     [](Case& c) { c.horiz = "Hue"; c.vert = "Saturation"; }},
};
// clang-format on

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
        for (const char* behavior : kBehaviors) {
            for (bool wrap : {false, true}) {
                for (bool expand : {false, true}) {
                    Case base;
                    base.depth = depth;
                    base.behavior = behavior;
                    base.wrap = wrap;
                    base.expand = expand;
                    const std::string prefix = std::string(DepthSlug(depth)) +
                                               "_" + Slug(behavior) +
                                               (wrap ? "_wrap" : "_nowrap") +
                                               (expand ? "_expand" : "_fixed");
                    // Every choice on both axes, each with another choice on
                    // the other axis.
                    for (std::size_t i = 0; i < std::size(kChannels); ++i) {
                        Case c = base;
                        c.horiz = kChannels[i];
                        c.vert = kChannels[(i + 3) % std::size(kChannels)];
                        c.name =
                            prefix + "_" + Slug(c.horiz) + "_" + Slug(c.vert);
                        cases.push_back(c);
                    }
                    for (const Variant& v : kVariants) {
                        Case c = base;
                        v.apply(c);
                        c.name = prefix + "_" + v.name;
                        cases.push_back(c);
                    }
                }
            }
        }
    }
    return cases;
}

class Renderer {
public:
    Renderer() : effect_(DisplacementModule()) {}

    int32_t Param(const std::string& name) const {
        for (const minihost::ParamInfo& p : effect_.params()) {
            if (p.name == name || (p.name.empty() && p.label == name)) {
                return p.index;
            }
        }
        ADD_FAILURE() << "no parameter " << name;
        return -1;
    }

    void SetChoice(const std::string& param, const std::string& label) {
        const int32_t index = Param(param);
        const auto& choices =
            effect_.params()[static_cast<std::size_t>(index)].choices;
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (choices[i] == label) {
                effect_.SetValue(index, static_cast<int32_t>(i + 1));
                return;
            }
        }
        ADD_FAILURE() << "no choice " << label;
    }

    // Sets the parameters of c and renders it once.
    Image Render(const Case& c) {
        SetChoice("Use For Horizontal Displacement", c.horiz);
        SetChoice("Use For Vertical Displacement", c.vert);
        SetChoice("Displacement Map Behavior", c.behavior);
        effect_.SetValue(Param("Max Horizontal Displacement"),
                         static_cast<int32_t>(c.max_horiz * FIXED_ONE));
        effect_.SetValue(Param("Max Vertical Displacement"),
                         static_cast<int32_t>(c.max_vert * FIXED_ONE));
        effect_.SetValue(Param("Edge Behavior"), c.wrap ? 1 : 0);
        effect_.SetValue(Param("Expand Output"), c.expand ? 1 : 0);
        const Image input =
            Picture(c.depth, c.input_w, c.input_h, 11, c.input_x, c.input_y);
        const Image map =
            Picture(c.depth, c.map_w, c.map_h, 29, c.map_x, c.map_y);
        FrameInputs inputs{&input, {}};
        if (c.map) inputs.layers[Param("Displacement Map Layer")] = &map;
        RenderRequest request;
        request.scale_x = c.scale_x;
        request.scale_y = c.scale_y;
        request.pixel_aspect = c.aspect;
        return effect_.Render(inputs, request);
    }

    EffectInstance& effect() { return effect_; }

private:
    EffectInstance effect_;
};

std::map<std::string, uint64_t> ReadGolden() {
    std::map<std::string, uint64_t> golden;
    std::ifstream file(DMAP_RENDER_GOLDEN);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, hash;
        fields >> name >> hash;
        golden[name] = std::stoull(hash, nullptr, 16);
    }
    return golden;
}

bool Writing() {
    const char* v = std::getenv("DMAP_WRITE_RENDER_GOLDEN");
    return v != nullptr && std::string(v) == "1";
}

// A run pinned to a processor level renders at that level; where the
// processor lacks it the run is skipped, never passed at another level.
// The caller returns when this skipped or failed.
void RequirePinnedLevel() {
    const char* pinned = std::getenv("DMAP_CPU_LEVEL");
    if (pinned == nullptr) return;
    const auto level = minihost::detail::ParseCpuLevel(pinned);
    ASSERT_TRUE(level.has_value()) << "DMAP_CPU_LEVEL=" << pinned;
    if (!minihost::detail::ProcessorHas(*level)) {
        GTEST_SKIP() << "this processor lacks " << pinned;
    }
    ASSERT_EQ(minihost::detail::ActiveCpuLevel(), *level)
        << "pinned to " << pinned << ", running " << minihost::SamplingLevel();
}

std::string Hex(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Every case, at every thread count the host offers a render: one thread
// and all of them must agree with each other and with the file.
TEST(RenderGolden, EveryCaseRendersTheRecordedBytes) {
    RequirePinnedLevel();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<Case> cases = AllCases();
    Renderer renderer;
    if (Writing()) {
        std::ofstream file(DMAP_RENDER_GOLDEN);
        file << "# Hashes of whole renders; see render_golden_test.cpp.\n";
        for (const Case& c : cases) {
            file << c.name << ' ' << Hex(Hash(renderer.Render(c))) << '\n';
        }
        GTEST_SKIP() << "wrote " << DMAP_RENDER_GOLDEN;
    }
    const std::map<std::string, uint64_t> golden = ReadGolden();
    ASSERT_EQ(golden.size(), cases.size()) << "golden file out of date";
    for (int32_t threads : {1, 0}) {
        renderer.effect().SetThreads(threads);
        for (const Case& c : cases) {
            const auto want = golden.find(c.name);
            ASSERT_NE(want, golden.end()) << c.name;
            EXPECT_EQ(Hex(Hash(renderer.Render(c))), Hex(want->second))
                << c.name << " on " << threads << " threads";
        }
    }
}

// A sequence through RenderFrames, frames of different depths' sizes
// interleaved, gives each frame the bytes it has alone: buffers a sequence
// reuses carry nothing of an earlier frame.
TEST(RenderGolden, SequencesRenderEachFrameAsAlone) {
    if (Writing()) GTEST_SKIP();
    RequirePinnedLevel();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::map<std::string, uint64_t> golden = ReadGolden();
    std::vector<Case> cases;
    for (const Case& c : AllCases()) {
        if (c.horiz == std::string("Red") && c.vert == std::string("Alpha") &&
            c.behavior == std::string("Center Map")) {
            cases.push_back(c);
        }
    }
    ASSERT_FALSE(cases.empty());
    // One parameter set serves every frame: the first case's settings.
    Renderer renderer;
    const Case& settings = cases.front();
    static_cast<void>(renderer.Render(settings));
    std::vector<std::shared_ptr<Image>> inputs, maps;
    const int32_t map_layer = renderer.Param("Displacement Map Layer");
    std::vector<uint64_t> got(cases.size() * 3);
    const int64_t count = static_cast<int64_t>(got.size());
    renderer.effect().RenderFrames(
        count,
        [&](int64_t i) {
            Case c = settings;
            c.depth = cases[static_cast<std::size_t>(i) % cases.size()].depth;
            minihost::FrameJob job;
            job.input = std::make_shared<Image>(Picture(
                c.depth, c.input_w, c.input_h, 11, c.input_x, c.input_y));
            job.layers[map_layer] = std::make_shared<Image>(
                Picture(c.depth, c.map_w, c.map_h, 29, c.map_x, c.map_y));
            return job;
        },
        [&](int64_t i, Image&& out) {
            got[static_cast<std::size_t>(i)] = Hash(out);
        });
    for (std::size_t i = 0; i < got.size(); ++i) {
        Case c = settings;
        c.depth = cases[i % cases.size()].depth;
        const std::string name = std::string(DepthSlug(c.depth)) +
                                 settings.name.substr(settings.name.find('_'));
        const auto want = golden.find(name);
        ASSERT_NE(want, golden.end()) << name;
        EXPECT_EQ(Hex(got[i]), Hex(want->second))
            << "frame " << i << " " << name;
    }
}

}  // namespace
