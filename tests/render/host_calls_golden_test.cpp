// SPDX-License-Identifier: Apache-2.0
// What the host sees, held as the render golden holds pixels: a table of
// copy-path scenes and of host calls failing, at every depth, each sent
// through the module's entry point to the recording host. Each scene's
// calls in order (with the rectangles of every fill and copy), its result
// and a hash of the output are compared with host_calls_golden.txt, so a
// later speed-up that changes which calls the module makes, in what order,
// with which arguments, or what it returns and leaves drawn fails here with
// the scene's name.
//
// DMAP_WRITE_HOST_CALLS_GOLDEN=1 rewrites the file from the current build
// instead of comparing; it is meant only for a build whose calls are known
// to be right.
#include "host/effect_api.h"
#include "params/param_ids.h"
#include "render/smart_pre_render.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" ErrorCode EffectMainExtra(int32_t command, CommandIn* in,
                                     CommandOut* out, ParamRecord** params,
                                     PixelWorld* output, void* extra);

namespace dmap::test {
namespace {

struct Geometry {
    int32_t x, y, w, h;
};

struct Scene {
    const char* label;
    Geometry input, output;
    bool map_rect = true;     // the pre-render handed a map rectangle over
    bool map_world = true;    // the map layer has an image
    bool input_world = true;  // the input layer has an image
    const char* failing = nullptr;  // the host call that fails, if any
    ErrorCode code = 0;
    int occurrence = 1;
};

constexpr Geometry kSmall{0, 0, 4, 3};

const Scene kScenes[] = {
    // The copy path: no map rectangle, no map image, no input image.
    {"CopyCoversTheOutput", kSmall, kSmall, false},
    {"CopyInsideALargerOutput", {0, 0, 100, 80}, {-10, -10, 120, 100}, false},
    {"CopyOfALargerInput", {-3, -2, 10, 8}, kSmall, false},
    {"CopyApart", {0, 100, 4, 3}, kSmall, false},
    {"CopyEmptyInput", {0, 0, 0, 0}, kSmall, false},
    {"CopyWithoutAMapImage", kSmall, kSmall, true, false},
    {"CopyWithoutAnInputImage", kSmall, kSmall, false, true, false},
    // The copy path's calls failing.
    {"ClearFails99", kSmall, kSmall, false, true, true, "fill_world", 99},
    {"ClearFails516", kSmall, kSmall, false, true, true, "fill_world", 516},
    {"ClearFailsMax", kSmall, kSmall, false, true, true, "fill_world",
     INT32_MAX},
    {"CopyFails99", kSmall, kSmall, false, true, true, "copy_world", 99},
    {"CopyFails516", kSmall, kSmall, false, true, true, "copy_world", 516},
    {"CopyFailsMax", kSmall, kSmall, false, true, true, "copy_world",
     INT32_MAX},
    {"CopyInsideFails",
     {0, 0, 100, 80},
     {-10, -10, 120, 100},
     false,
     true,
     true,
     "copy_world",
     99},
    // The render's other calls failing before anything is drawn.
    {"InputCheckoutFails", kSmall, kSmall, true, true, true,
     "fetch_layer_pixels:0", 7},
    {"OutputCheckoutFails", kSmall, kSmall, true, true, true, "fetch_output",
     7},
    {"MapCheckoutFails", kSmall, kSmall, true, true, true,
     "fetch_layer_pixels:1", 7},
    {"SamplingSuiteMissing", kSmall, kSmall, false, true, true,
     "acquire_suite:PF SamplingFloat Suite", 7},
    {"BehaviorReadFails", kSmall, kSmall, true, true, true, "fetch_param", 7},
    {"WrapReadFails", kSmall, kSmall, true, true, true, "fetch_param", 7, 2},
    {"ColourSuiteMissing", kSmall, kSmall, true, true, true,
     "acquire_suite:PF Color16 Suite", 7},
    {"ColourFloatSuiteMissing", kSmall, kSmall, true, true, true,
     "acquire_suite:PF ColorFloat Suite", 7},
};

const int32_t kDepths[] = {8, 16, 32};

uint64_t Hash(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::string RectText(const Rect& r) {
    std::ostringstream s;
    s << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    return s.str();
}

// The scene rendered at one depth, as one line: result, calls (runs of one
// call written once with their count), output hash.
std::string Record(const Scene& scene, int32_t depth) {
    RecordingHost host;
    host.RunGlobalSetup();
    PixelWorld* input = host.NewWorld(depth, scene.input.w, scene.input.h,
                                      scene.input.x, scene.input.y);
    RecordingHost::FillBytes(input, 0x5A);
    PixelWorld* map = host.NewWorld(depth, 2, 2);
    RecordingHost::FillBytes(map, 0x80);
    PixelWorld* output = host.NewWorld(depth, scene.output.w, scene.output.h,
                                       scene.output.x, scene.output.y);
    RecordingHost::FillBytes(output, 0xC3);
    if (scene.input_world) host.layers[CheckoutId_Input] = input;
    if (scene.map_world) host.layers[CheckoutId_Map] = map;
    host.output_world = output;
    Rect map_rect{0, 0, 2, 2};
    host.render_input.handoff_data = scene.map_rect ? &map_rect : nullptr;
    host.SetValue(DISP_MAP_BEHAVIOR, CenterMap);
    host.SetValue(DISP_EDGE_WRAP, 0);
    host.SetValue(DISP_HORIZ_CHANNEL, Red);
    host.SetValue(DISP_VERT_CHANNEL, Green);
    host.SetValue(DISP_MAX_HORIZ, 10 * 65536);
    host.SetValue(DISP_MAX_VERT, 10 * 65536);
    if (scene.failing != nullptr)
        host.FailCall(scene.failing, scene.code, scene.occurrence);
    host.calls.clear();

    const ErrorCode code = EffectMainExtra(Cmd_SmartRender, &host.in, &host.out,
                                           nullptr, nullptr, &host.render_args);

    std::ostringstream line;
    if (depth == 32) {
        line << "float_";
    } else {
        line << "d" << depth << "_";
    }
    line << scene.label << " code=" << code
         << " flags=" << (host.out.flags & OutFlag_ShowMessage) << " calls=";
    std::size_t fill = 0, copy = 0, fetch = 0;
    std::string previous;
    int run = 0;
    const auto flush = [&] {
        if (run == 0) return;
        line << previous;
        if (run > 1) line << "*" << run;
        line << ";";
    };
    for (const std::string& call : host.calls) {
        // Streams rather than string sums: gcc's -Wrestrict misreads the
        // sums at -O3.
        std::ostringstream text;
        text << call;
        if (call == "fill_world" && fill < host.fills.size()) {
            const auto& f = host.fills[fill++];
            text << "(" << (f.color ? "colour" : "none") << ","
                 << (f.rect ? RectText(*f.rect) : "none") << ")";
        } else if (call == "fetch_param" && fetch < host.fetches.size()) {
            text << "(" << host.fetches[fetch++].index << ")";
        } else if (call == "copy_world" && copy < host.copies.size()) {
            const auto& c = host.copies[copy++];
            text << "(" << RectText(c.src_rect) << ">" << RectText(c.dst_rect)
                 << ")";
        }
        const std::string item = text.str();
        if (item == previous) {
            ++run;
            continue;
        }
        flush();
        previous = item;
        run = 1;
    }
    flush();
    line << " suites=" << (host.SuitesBalanced() ? "balanced" : "held")
         << " out=" << std::hex << Hash(RecordingHost::Bytes(output));
    return line.str();
}

std::vector<std::string> RecordAll() {
    std::vector<std::string> lines;
    for (const int32_t depth : kDepths)
        for (const Scene& scene : kScenes)
            lines.push_back(Record(scene, depth));
    return lines;
}

TEST(HostCallsGolden, EverySceneMakesTheRecordedCalls) {
    const std::vector<std::string> lines = RecordAll();
    const char* write = std::getenv("DMAP_WRITE_HOST_CALLS_GOLDEN");
    if (write != nullptr && std::string(write) == "1") {
        std::ofstream file(DMAP_HOST_CALLS_GOLDEN);
        file << "# Host calls of copy-path and failure scenes; see "
                "host_calls_golden_test.cpp.\n";
        for (const std::string& line : lines) file << line << "\n";
        GTEST_SKIP() << "rewrote " << DMAP_HOST_CALLS_GOLDEN;
    }
    std::ifstream file(DMAP_HOST_CALLS_GOLDEN);
    ASSERT_TRUE(file) << "cannot read " << DMAP_HOST_CALLS_GOLDEN;
    std::map<std::string, std::string> golden;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        golden[line.substr(0, line.find(' '))] = line;
    }
    EXPECT_EQ(golden.size(), lines.size()) << "scenes added or removed";
    for (const std::string& line : lines) {
        const std::string name = line.substr(0, line.find(' '));
        const auto it = golden.find(name);
        if (it == golden.end()) {
            ADD_FAILURE() << "no recorded calls for " << name;
            continue;
        }
        EXPECT_EQ(line, it->second) << name;
    }
}

}  // namespace
}  // namespace dmap::test
