// SPDX-License-Identifier: Apache-2.0
// Rendering of whole frames: the map placement and the rest of the context,
// the depth's functions and suites, the copy path, the release order, every
// failure, and frames rendered end to end through the entry point.
#include "render/smart_render.h"

#include "host/effect_suites.h"
#include "params/param_ids.h"
#include "params/string_table.h"
#include "render/displace_context.h"
#include "render/displace_pixel.h"
#include "render/render_params.h"
#include "render/smart_pre_render.h"
#include "render/wrap_sample.h"
#include "tests/support/recording_host.h"
#include "tests/support/rect_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Drives SmartRender on small worlds held by a fake host that records calls, fills, copies,
// iterations and suite use. RenderHost prepares a frame and copies the DisplaceContext when the
// iteration starts; tests change its settings or images, call Run, then compare the context, the
// call log or the output bytes. The output starts filled with kSentinel, so untouched, cleared and
// drawn pixels can be told apart. One group fails each recorded call in turn, and the last group
// takes whole frames through EffectMainExtra, where the rectangle made by the pre-render is passed
// on to the render and freed afterwards.
extern "C" ErrorCode EffectMainExtra(int32_t command, CommandIn* in,
                                     CommandOut* out, ParamRecord** params,
                                     PixelWorld* output, void* extra);

namespace dmap::test {
namespace {

constexpr uint8_t kSentinel = 0x5A;  // what an untouched output holds

// A pixel given as fractions of full intensity, stored at world's depth:
// rounded to the nearest level for 8 and 16 bits, as it is for float.
using Colour = std::array<double, 4>;  // alpha, red, green, blue

// The world's depth picks the storage. Values should lie between 0 and 1 for the two integer
// depths, since a larger one does not fit the level range and is cut by the cast.
void SetPixel(PixelWorld* world, int32_t x, int32_t y, const Colour& c) {
    switch (RecordingHost::DepthOf(world)) {
        case 8: {
            auto& p = RecordingHost::At<Pixel8>(world, x, y);
            // A level is the fraction times 255, rounded: 0.5 gives 127.5 and is stored as 128.
            // The map's middle grey is therefore exactly 128.
            p = {static_cast<uint8_t>(std::lround(c[0] * 255)),
                 static_cast<uint8_t>(std::lround(c[1] * 255)),
                 static_cast<uint8_t>(std::lround(c[2] * 255)),
                 static_cast<uint8_t>(std::lround(c[3] * 255))};
            break;
        }
        case 16: {
            auto& p = RecordingHost::At<Pixel16>(world, x, y);
            // Full intensity at 16 bits is 32768 and not 65535, so 0.5 is stored exactly as 16384.
            p = {static_cast<uint16_t>(std::lround(c[0] * 32768)),
                 static_cast<uint16_t>(std::lround(c[1] * 32768)),
                 static_cast<uint16_t>(std::lround(c[2] * 32768)),
                 static_cast<uint16_t>(std::lround(c[3] * 32768))};
            break;
        }
        default: {
            auto& p = RecordingHost::At<PixelFloat>(world, x, y);
            // Stored without rounding to levels or limiting, so values above 1 would survive here.
            p = {static_cast<float>(c[0]), static_cast<float>(c[1]),
                 static_cast<float>(c[2]), static_cast<float>(c[3])};
            break;
        }
    }
}

void Paint(PixelWorld* world,
           const std::function<Colour(int32_t, int32_t)>& colour) {
    // Writes visible pixels only. Row padding keeps its earlier content, which PaddingIntact
    // relies on.
    for (int32_t y = 0; y < world->height; ++y)
        for (int32_t x = 0; x < world->width; ++x)
            SetPixel(world, x, y, colour(x, y));
}

// Every pixel tells where it came from.
Colour Pattern(int32_t x, int32_t y) {
    // Red alone names the pixel as long as x stays below 16: (2, 1) gets 19 / 256. Alpha is 1, so
    // no painted pixel can be mistaken for the zeros of a cleared one.
    return {1.0, (1 + x + 16 * y) / 256.0, (1 + y) / 32.0, 0.25};
}

// Opaque middle grey. At 8 bits it is stored as 128, at 16 bits as 16384 and in float as 0.5.
constexpr Colour kGrey{1.0, 0.5, 0.5, 0.5};

// Compares the stored bytes and so demands exact equality, for float too. Both worlds must have
// the same depth, because the pixel size is taken from the first.
bool SamePixel(const PixelWorld* a, int32_t ax, int32_t ay, const PixelWorld* b,
               int32_t bx, int32_t by) {
    return std::memcmp(RecordingHost::PixelAt(a, ax, ay),
                       RecordingHost::PixelAt(b, bx, by),
                       RecordingHost::PixelSize(a)) == 0;
}

bool IsZero(const PixelWorld* w, int32_t x, int32_t y) {
    const auto* p =
        static_cast<const uint8_t*>(RecordingHost::PixelAt(w, x, y));
    // Looks at all bytes, alpha included, so opaque black does not pass for a cleared pixel.
    for (int32_t i = 0; i < RecordingHost::PixelSize(w); ++i)
        if (p[i] != 0) return false;
    return true;
}

// The calls that draw into an image, in the order they were made.
std::vector<std::string> Drawing(const std::vector<std::string>& calls) {
    // The iteration is not in the list although it writes pixels as well. The result therefore
    // describes the copy path: a clear, and then perhaps a copy.
    std::vector<std::string> drawing;
    for (const std::string& call : calls)
        if (call == "fill_world" || call == "copy_world")
            drawing.push_back(call);
    return drawing;
}

// Checks the row padding as well as the visible bytes, so a write past the end of a row is found
// too.
bool Untouched(const PixelWorld* w) {
    for (uint8_t b : RecordingHost::Bytes(w))
        if (b != kSentinel) return false;
    return RecordingHost::PaddingIntact(w);
}

// The id is used directly as an index into the string table, and the entry's key is turned into
// its default text. It must lie within the table.
std::string Text(int32_t id) {
    return RecordingHost::ResolveDefault(EffectStringTable().entries[id].key);
}

// A render host with the global block, a 4 x 3 input and output at origin
// (0, 0), a grey 2 x 2 map, the map rectangle {0, 0, 50, 40} of a
// 100 x 80 layer, CenterMap, wrap off, Red and Green, maxima of 10 pixels.
// The context handed to the iteration is kept in ctx.
struct RenderHost : RecordingHost {
    explicit RenderHost(int32_t depth_bits, int32_t w = 4, int32_t h = 3)
        : depth(depth_bits) {
        // The global setup comes first, because the render needs the global block that it leaves
        // with the host.
        RunGlobalSetup();
        input = NewWorld(depth, w, h);
        Paint(input, Pattern);
        output = NewWorld(depth, w, h);
        FillBytes(output, kSentinel);
        map = NewWorld(depth, 2, 2);
        Paint(map, [](int32_t, int32_t) { return kGrey; });
        layers[CheckoutId_Input] = input;
        layers[CheckoutId_Map] = map;
        output_world = output;
        // The handoff points at a member of this object and not at an allocated record. The host
        // must therefore not free it, and a RenderHost must stay where it was built.
        render_input.handoff_data = &map_rect;
        SetValue(DISP_MAP_BEHAVIOR, CenterMap);
        SetValue(DISP_EDGE_WRAP, 0);
        SetValue(DISP_HORIZ_CHANNEL, Red);
        SetValue(DISP_VERT_CHANNEL, Green);
        SetValue(DISP_MAX_HORIZ, 10 * 65536);
        SetValue(DISP_MAX_VERT, 10 * 65536);
        // Keeps a copy, so that the context can still be examined after SmartRender has returned.
        // The lambda holds this, which is one more reason not to copy or move the object.
        on_iterate = [this](void* refcon) {
            ctx = *static_cast<const DisplaceContext*>(refcon);
            // Lets a test prove that an iteration took place. Without one, ctx still holds its
            // zeros and would compare as if it had been filled in.
            ++contexts;
        };
    }

    ErrorCode Run() { return SmartRender(&in, &out, &render_args); }

    const void* Suite(const char* name, int32_t version) const {
        // Offered suites are looked up by name and version joined with #, the same form that
        // suite_log uses.
        return OfferedSuite(std::string(name) + "#" + std::to_string(version));
    }

    int32_t depth;
    // These three pointers are shortcuts for the tests. The render reaches its images through
    // layers and output_world, so a test that swaps an image has to update those as well.
    PixelWorld* input;
    PixelWorld* output;
    PixelWorld* map;
    // Stands in for the record that the pre-render would have made, and render_input.handoff_data
    // points here. Changing it before Run changes the map placement.
    Rect map_rect{0, 0, 50, 40};
    DisplaceContext ctx{};
    int contexts = 0;
};

const int32_t kDepths[] = {8, 16, 32};

// Shared by the depth-independent checks all over this file. The instantiation on kDepths stands
// at the end, and each of these tests runs once per depth.
class EveryDepth : public ::testing::TestWithParam<int32_t> {};

std::string DepthName(const ::testing::TestParamInfo<int32_t>& info) {
    return info.param == 32 ? "Float" : "Bits" + std::to_string(info.param);
}

// ------------------------------------------------------------ placement

struct PlacementCase {
    const char* label;
    int16_t behavior;
    // The whole map in render pixels, as the pre-render would hand it over. At half resolution a
    // 50 x 40 map is given as 25 x 20.
    Rect map_rect;
    // The origin of the map image that the host delivers. It shifts the offset: an origin of 5
    // turns a centred offset of 25 into 30.
    int32_t map_origin_x, map_origin_y;
    int32_t out_origin_x, out_origin_y;
    // The layer's size at full resolution. The scales below reduce it, so 100 at {1, 2} counts as
    // 50.
    int32_t layer_w, layer_h;
    Ratio scale_x, scale_y;
    // The expected context fields, all in 16.16 fixed point: 0x230000 is 35 pixels and a scale of
    // 0x8000 is one half.
    Fixed offset_x, offset_y, scale_fx, scale_fy, tile_w, tile_h;
    uint8_t tile_map;
};

// A placement suite of its own: it checks the fields that place the map during rendering, not the
// rectangles agreed on beforehand.
class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, SetsTheMapFieldsOfTheContext) {
    const PlacementCase& c = GetParam();
    // The placement cases are run at 8 bits. The fields that differ with the depth are covered by
    // the EveryDepth tests.
    RenderHost host(8);
    host.SetValue(DISP_MAP_BEHAVIOR, c.behavior);
    host.map_rect = c.map_rect;
    host.map->origin_x = c.map_origin_x;
    host.map->origin_y = c.map_origin_y;
    host.output->origin_x = c.out_origin_x;
    host.output->origin_y = c.out_origin_y;
    host.in.width = c.layer_w;
    host.in.height = c.layer_h;
    host.in.render_scale_x = c.scale_x;
    host.in.render_scale_y = c.scale_y;
    ASSERT_EQ(host.Run(), Err_None);
    // An assertion and not an expectation: without exactly one iteration the context would be
    // stale or empty, and the checks below would report misleading numbers.
    ASSERT_EQ(host.contexts, 1);
    // For a centred map the offset is half the layer minus half the map, plus the map's origin,
    // minus the output's. With a 100 wide layer, a 50 wide map and an output origin of -10, that
    // is 50 - 25 + 0 + 10 = 35, or 0x230000.
    EXPECT_EQ(host.ctx.map_offset_x, c.offset_x);
    EXPECT_EQ(host.ctx.map_offset_y, c.offset_y);
    // A stretch gives map pixels per layer pixel, so 50 over 100 is 0x8000. Centred and tiled maps
    // keep one to one, 0x10000.
    EXPECT_EQ(host.ctx.map_scale_x, c.scale_fx);
    EXPECT_EQ(host.ctx.map_scale_y, c.scale_fy);
    // The tile size is filled in for tiles and stays 0 for the other placements. A width of 50 is
    // stored as 50 << 16 = 0x320000.
    EXPECT_EQ(host.ctx.tile_width, c.tile_w);
    EXPECT_EQ(host.ctx.tile_height, c.tile_h);
    // A flag of exactly 1 or 0, and set for tiles alone.
    EXPECT_EQ(host.ctx.tile_map, c.tile_map);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Behaviors, Placement,
    ::testing::Values(
        PlacementCase{"Center", CenterMap, {0, 0, 50, 40}, 0, 0, -10, -10,
                      100, 80, {1, 1}, {1, 1}, 0x230000, 0x1E0000, 0x10000,
                      0x10000, 0, 0, 0},
        // An odd width puts the centre on a half pixel: 25.5.
        PlacementCase{"CenterOddWidth", CenterMap, {0, 0, 51, 40}, 0, 0, 0, 0,
                      100, 80, {1, 1}, {1, 1}, 0x188000, 0x140000, 0x10000,
                      0x10000, 0, 0, 0},
        // Half resolution: a 50 x 40 layer, a 25 x 20 map: 25 - 12.5.
        PlacementCase{"CenterHalfResolution", CenterMap, {0, 0, 25, 20}, 0, 0,
                      0, 0, 100, 80, {1, 2}, {1, 2}, 0xC8000, 0xA0000,
                      0x10000, 0x10000, 0, 0, 0},
        PlacementCase{"CenterMapOrigin", CenterMap, {0, 0, 50, 40}, 5, -7, 0,
                      0, 100, 80, {1, 1}, {1, 1}, 0x1E0000, 0xD0000, 0x10000,
                      0x10000, 0, 0, 0},
        PlacementCase{"Stretch", StretchMapToFit, {0, 0, 50, 40}, 0, 0, 0, 0,
                      100, 80, {1, 1}, {1, 1}, 0, 0, 0x8000, 0x8000, 0, 0, 0},
        // 50 + 10 + (0 - 25) / 0.5 and 40 + 10 + (0 - 20) / 0.5.
        PlacementCase{"StretchOutputOrigin", StretchMapToFit, {0, 0, 50, 40},
                      0, 0, -10, -10, 100, 80, {1, 1}, {1, 1}, 0xA0000,
                      0xA0000, 0x8000, 0x8000, 0, 0, 0},
        // 50 / 3 and 40 / 3 map pixels per layer pixel, rounded to Fixed.
        PlacementCase{"StretchRoundsTheScale", StretchMapToFit,
                      {0, 0, 50, 40}, 0, 0, 0, 0, 3, 3, {1, 1}, {1, 1}, 0, 0,
                      0x10AAAB, 0xD5555, 0, 0, 0},
        PlacementCase{"Tile", TileMap, {0, 0, 50, 40}, 0, 0, 0, 0, 100, 80,
                      {1, 1}, {1, 1}, 0, 0, 0x10000, 0x10000, 0x320000,
                      0x280000, 1},
        PlacementCase{"TileOrigins", TileMap, {0, 0, 50, 40}, 3, -2, -10, -10,
                      100, 80, {1, 1}, {1, 1}, 0xD0000, 0x80000, 0x10000,
                      0x10000, 0x320000, 0x280000, 1},
        // The largest side that fits a Fixed tile size.
        PlacementCase{"TileLargest", TileMap, {0, 0, 32767, 1}, 0, 0, 0, 0,
                      100, 80, {1, 1}, {1, 1}, 0, 0, 0x10000, 0x10000,
                      0x7FFF0000, 0x10000, 1},
        // Origins far apart wrap in 32 bits as the arithmetic is written,
        // without overflowing: (-2^31 + 1 - 1) << 16 is 0.
        PlacementCase{"TileOriginsWrap", TileMap, {0, 0, 50, 40}, INT32_MIN + 1,
                      0, 1, 0, 100, 80, {1, 1}, {1, 1}, 0, 0, 0x10000,
                      0x10000, 0x320000, 0x280000, 1},
        // Half-way between two Fixed steps rounds away from zero: a layer
        // of 3/65536 of a pixel puts the map at +-1.5/65536.
        PlacementCase{"RoundsHalfUp", CenterMap, {0, 0, 0, 0}, 0, 0, 0, 0, 1,
                      1, {3, 65536}, {3, 65536}, 2, 2, 0x10000, 0x10000, 0, 0,
                      0},
        PlacementCase{"RoundsHalfDown", CenterMap, {0, 0, 0, 0}, 0, 0, 0, 0,
                      1, 1, {-3, 65536}, {-3, 65536}, -2, -2, 0x10000,
                      0x10000, 0, 0, 0},
        // A placement beyond the Fixed range saturates.
        PlacementCase{"CenterSaturates", CenterMap, {0, 0, 50, 40}, 0, 0,
                      -2000000000, 2000000000, 100, 80, {1, 1}, {1, 1},
                      INT32_MAX, INT32_MIN, 0x10000, 0x10000, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

// Placements the pixel functions cannot use render the copy path: tiles of
// no size or too wide for a Fixed, a stretch of a layer or map of no size.
struct UnusableCase {
    const char* label;
    int16_t behavior;
    // The whole part of a Fixed ends at 32767, so a tile 32768 wide is one too many. The case from
    // INT32_MIN to INT32_MAX also checks that the width itself is not computed in 32 bits, where
    // it would wrap to -1.
    Rect map_rect;
    int32_t layer_w, layer_h;
};

class UnusablePlacement : public ::testing::TestWithParam<UnusableCase> {};

// A placement that cannot be used is not an error: the render returns Err_None and shows the
// undisplaced input.
TEST_P(UnusablePlacement, CopiesTheInput) {
    const UnusableCase& c = GetParam();
    for (const int32_t depth : kDepths) {
        SCOPED_TRACE(depth);
        RenderHost host(depth);
        host.SetValue(DISP_MAP_BEHAVIOR, c.behavior);
        host.map_rect = c.map_rect;
        host.in.width = c.layer_w;
        host.in.height = c.layer_h;
        ASSERT_EQ(host.Run(), Err_None);
        EXPECT_TRUE(host.iterations.empty());
        EXPECT_EQ(host.fills.size(), 1u);
        ASSERT_EQ(host.copies.size(), 1u);
        // Input and output are both 4 x 3 at origin (0, 0), so a right copy makes them equal byte
        // for byte with nothing cleared left over.
        EXPECT_EQ(RecordingHost::Bytes(host.output),
                  RecordingHost::Bytes(host.input));
        EXPECT_TRUE(host.SuitesBalanced());
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusablePlacement,
    ::testing::Values(
        UnusableCase{"TileNoWidth", TileMap, {0, 0, 0, 40}, 100, 80},
        UnusableCase{"TileNoHeight", TileMap, {0, 0, 50, 0}, 100, 80},
        UnusableCase{"TileInverted", TileMap, {10, 0, 5, 40}, 100, 80},
        UnusableCase{"TileTooWide", TileMap, {0, 0, 32768, 40}, 100, 80},
        UnusableCase{"TileTooHigh", TileMap, {0, 0, 50, 40000}, 100, 80},
        UnusableCase{"TileSpanBeyond32Bits", TileMap,
                     {INT32_MIN, 0, INT32_MAX, 40}, 100, 80},
        UnusableCase{"StretchLayerNoWidth", StretchMapToFit, {0, 0, 50, 40},
                     0, 80},
        UnusableCase{"StretchLayerNoHeight", StretchMapToFit, {0, 0, 50, 40},
                     100, 0},
        UnusableCase{"StretchMapNoWidth", StretchMapToFit, {0, 0, 0, 40}, 100,
                     80}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

// ---------------------------------------------- the rest of the context

TEST_P(EveryDepth, FillsTheContextOnceForTheWholeRender) {
    RenderHost host(GetParam());
    // The origins differ between the images and between the axes, so a swapped axis, a swapped
    // image or a wrong sign gives another number below.
    host.input->origin_x = 3;
    host.input->origin_y = -4;
    host.output->origin_x = -2;
    host.output->origin_y = 5;
    // Only the low 16 bits of a popup's value are the choice.
    host.SetValue(DISP_HORIZ_CHANNEL, 0x30000 | Luminance);
    host.SetValue(DISP_VERT_CHANNEL, Half);
    ASSERT_EQ(host.Run(), Err_None);
    ASSERT_EQ(host.contexts, 1);
    const DisplaceContext& c = host.ctx;
    // The offset leads from output pixels to input pixels: output origin minus input origin, in
    // Fixed. Here that is -2 - 3 = -5 across and 5 - (-4) = 9 down.
    EXPECT_EQ(c.src_offset_x, -5 * 65536);
    EXPECT_EQ(c.src_offset_y, 9 * 65536);
    EXPECT_EQ(c.sampler_ref, nullptr);
    EXPECT_EQ(c.map_samp.src_world, host.map);
    EXPECT_EQ(c.src_samp.src_world, host.input);
    // Apart from the source world, both sample specs must be zero in all their bytes. The pointer
    // is cleared in a copy so that one comparison covers the rest.
    for (const SampleSpec* spec : {&c.map_samp, &c.src_samp}) {
        SampleSpec rest = *spec;
        rest.src_world = nullptr;
        const SampleSpec zero{};
        EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0);
    }
    EXPECT_EQ(c.horiz_channel, Luminance);
    EXPECT_EQ(c.vert_channel, Half);
    // The context refers to the host's own block and does not hold a copy of it.
    EXPECT_EQ(c.command_in, &host.in);

    // The host walks the whole output, which is source and target alike.
    ASSERT_EQ(host.iterations.size(), 1u);
    const RecordingHost::IterateCall& it = host.iterations[0];
    EXPECT_EQ(it.in, &host.in);
    // Progress runs from 0 to the output's height, so one step of it stands for one row.
    EXPECT_EQ(it.progress_from, 0);
    EXPECT_EQ(it.progress_to, host.output->height);
    EXPECT_EQ(it.src, host.output);
    EXPECT_EQ(it.area, nullptr);
    EXPECT_EQ(it.dst, host.output);
    // The 4 x 3 output has 12 pixels, and each was visited.
    EXPECT_EQ(host.pixels_done, 12);
    EXPECT_TRUE(host.SuitesBalanced());
}

struct DepthFunctions {
    // The name under which the host records the iteration. It is the same name that FailCall uses
    // to make it fail.
    const char* iterate;
    PixelFunction pixel_fn;
    SampleFunction host_sampler;
    SampleFunction wrap_sampler;
    // The order is luminance, hue, lightness, saturation. The checks that read this array by index
    // depend on it.
    std::array<ColorFunction, 4> colour;
};

// Works out the expected functions from what the host offers: at 8 bits all of them come from the
// utility callbacks, at 16 bits the colour functions come from a suite, and in float both the
// colour functions and the sampler do.
DepthFunctions FunctionsOf(const RenderHost& host) {
    switch (host.depth) {
        case 8:
            return {"for_each_pixel8",
                    DisplacePixel8,
                    host.utils.sample_at8,
                    WrapSample8,
                    {host.utils.luminance8, host.utils.hue8,
                     host.utils.lightness8, host.utils.saturation8}};
        case 16: {
            const auto* s = static_cast<const Color16Suite1*>(
                host.Suite(COLOR16_SUITE_NAME, COLOR16_SUITE_VERSION));
            return {"for_each_pixel16",
                    DisplacePixel16,
                    host.utils.sample_at16,
                    WrapSample16,
                    {s->luminance, s->hue, s->lightness, s->saturation}};
        }
        default: {
            const auto* s = static_cast<const ColorFloatSuite1*>(
                host.Suite(COLOR_FLOAT_SUITE_NAME, COLOR_FLOAT_SUITE_VERSION));
            // Float is the depth whose plain sampler comes from a suite. The other two take theirs
            // from the utility callbacks.
            const auto* sampling =
                static_cast<const SamplingFloatSuite1*>(host.Suite(
                    SAMPLING_FLOAT_SUITE_NAME, SAMPLING_FLOAT_SUITE_VERSION));
            return {"for_each_pixel_float",
                    DisplacePixelFloat,
                    sampling->sample_at_float,
                    WrapSampleFloat,
                    {s->luminance, s->hue, s->lightness, s->saturation}};
        }
    }
}

// Whatever the channel choices, the host iterates the depth's pixel
// function; the form it takes inside is the module's own affair.
TEST_P(EveryDepth, ChoosesTheDepthsFunctions) {
    for (const bool wrap : {false, true}) {
        // Green reads the map directly, Alpha is another plain channel and Hue needs a colour
        // function. The chosen functions must be the same for all three.
        for (const int16_t vert : {Green, Alpha, Hue}) {
            SCOPED_TRACE(wrap ? "wrap on" : "wrap off");
            SCOPED_TRACE(vert);
            RenderHost host(GetParam());
            // The value 0x100 has a low byte of zero, so a setting that was narrowed to eight bits
            // before the test would read as off.
            host.SetValue(DISP_EDGE_WRAP, wrap ? 0x100 : 0);
            host.SetValue(DISP_VERT_CHANNEL, vert);
            ASSERT_EQ(host.Run(), Err_None);
            const DepthFunctions f = FunctionsOf(host);
            ASSERT_EQ(host.iterations.size(), 1u);
            EXPECT_EQ(host.iterations[0].name, f.iterate);
            EXPECT_EQ(host.iterations[0].fn, f.pixel_fn);
            // The map is always sampled by the host; only the input wraps.
            EXPECT_EQ(host.ctx.map_sample_fn, f.host_sampler);
            // Edge Wrap swaps the sampler of the input for the module's own of the same depth, and
            // leaves the rest of the context's functions as they were.
            EXPECT_EQ(host.ctx.src_sample_fn,
                      wrap ? f.wrap_sampler : f.host_sampler);
            EXPECT_EQ(host.ctx.luminance_fn, f.colour[0]);
            EXPECT_EQ(host.ctx.hue_fn, f.colour[1]);
            EXPECT_EQ(host.ctx.lightness_fn, f.colour[2]);
            EXPECT_EQ(host.ctx.saturation_fn, f.colour[3]);
        }
    }
}

TEST_P(EveryDepth, ScalesTheMaximaPerLevelBelowFloat) {
    const struct {
        // Below float the maximum is divided by 128, the levels from the centre to the end of an
        // 8-bit channel: 655360 / 128 = 5120 = 0x1400. The 16-bit render uses the same divisor.
        // Float keeps the slider value.
        Fixed slider, per_level, as_is;
    } cases[] = {
        {10 * 65536, 0x1400, 10 * 65536},
        // Truncation toward zero: -5120.0078 is -5120.
        {-10 * 65536 - 1, -0x1400, -10 * 65536 - 1},
        {-5121, -40, -5121},
        {127, 0, 127},
    };
    for (const auto& c : cases) {
        RenderHost host(GetParam());
        host.SetValue(DISP_MAX_HORIZ, c.slider);
        // The vertical axis gets the opposite sign. Truncation toward zero treats both signs
        // alike, so its result must be the exact negative. Rounding down would turn -40.0078 into
        // -41.
        host.SetValue(DISP_MAX_VERT, -c.slider);
        ASSERT_EQ(host.Run(), Err_None);
        const Fixed expected = GetParam() == 32 ? c.as_is : c.per_level;
        EXPECT_EQ(host.ctx.max_horiz, expected) << c.slider;
        EXPECT_EQ(host.ctx.max_vert, -expected) << c.slider;
    }
}

TEST(SmartRender, MaximaFollowTheRendersResolution) {
    RenderHost host(32);
    // Ten pixels are halved by the scale and halved again by the pixel aspect across, and
    // quartered by the scale down, so both axes end at 2.5 = 0x28000. The aspect applies to the
    // horizontal axis alone.
    host.in.render_scale_x = {1, 2};
    host.in.render_scale_y = {1, 4};
    host.in.pixel_aspect = {2, 1};
    ASSERT_EQ(host.Run(), Err_None);
    EXPECT_EQ(host.ctx.max_horiz, 0x28000);
    EXPECT_EQ(host.ctx.max_vert, 0x28000);
}

// ------------------------------------------------------------ copy path

TEST_P(EveryDepth, WithoutAMapRectangleCopiesTheInput) {
    RenderHost host(GetParam(), 100, 80);
    // The output is 10 pixels larger than the input on all sides, which leaves a border that the
    // copy does not reach and that only the clear can fill.
    host.output_world = host.NewWorld(GetParam(), 120, 100, -10, -10);
    RecordingHost::FillBytes(host.output_world, kSentinel);
    // A null handoff means that the pre-render found no use for a map. That selects the copy path
    // before the map or any parameter is asked for.
    host.render_input.handoff_data = nullptr;
    ASSERT_EQ(host.Run(), Err_None);
    EXPECT_TRUE(host.fetches.empty()) << "no parameter is read";
    EXPECT_EQ(host.Count("fetch_layer_pixels:1"), 0);
    EXPECT_TRUE(host.iterations.empty());
    // One clear of the whole output in transparent black, then the copy.
    ASSERT_EQ(host.fills.size(), 1u);
    EXPECT_EQ(host.fills[0].color, nullptr);
    EXPECT_FALSE(host.fills[0].rect.has_value());
    EXPECT_EQ(host.fills[0].world, host.output_world);
    // The order matters: a clear after the copy would wipe the picture, and without a clear the
    // border would keep its old bytes.
    EXPECT_EQ(Drawing(host.calls),
              (std::vector<std::string>{"fill_world", "copy_world"}));
    ASSERT_EQ(host.copies.size(), 1u);
    EXPECT_EQ(host.copies[0].src, host.input);
    EXPECT_EQ(host.copies[0].dst, host.output_world);
    EXPECT_EQ(host.copies[0].src_rect, (Rect{0, 0, 100, 80}));
    // Given in the output's own pixels. The input's origin 0 minus the output's origin -10 places
    // it at 10 on both axes.
    EXPECT_EQ(host.copies[0].dst_rect, (Rect{10, 10, 110, 90}));
    for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 0; x < 120; ++x) {
            // The copied area is 100 x 80 in an output of 120 x 100. Inside it the pixel must
            // equal the input's at 10 less on each axis, outside it must be zero.
            const bool inside = x >= 10 && x < 110 && y >= 10 && y < 90;
            ASSERT_TRUE(inside ? SamePixel(host.output_world, x, y, host.input,
                                           x - 10, y - 10)
                               : IsZero(host.output_world, x, y))
                << x << ", " << y;
        }
    // A float render holds its sampling suite all the same.
    EXPECT_EQ(host.acquired[SAMPLING_FLOAT_SUITE_NAME],
              GetParam() == 32 ? 1 : 0);
    EXPECT_TRUE(host.SuitesBalanced());
}

TEST_P(EveryDepth, AMapLayerWithoutAnImageCopiesTheInput) {
    RenderHost host(GetParam());
    // The map rectangle is still handed over, but the map checkout now succeeds without an image.
    // That is treated like having no map and not as a failure.
    host.layers.erase(CheckoutId_Map);
    ASSERT_EQ(host.Run(), Err_None);
    // The missing image is noticed before the parameters are read, so no fetch takes place.
    EXPECT_TRUE(host.fetches.empty());
    EXPECT_TRUE(host.iterations.empty());
    EXPECT_EQ(RecordingHost::Bytes(host.output),
              RecordingHost::Bytes(host.input));
    EXPECT_TRUE(host.SuitesBalanced());
}

TEST(CopyPath, CopiesOnlyWhereTheImagesOverlap) {
    // clang-format off
    const struct {
        const char* label;
        // The first four are the input's origin and size, the last four the output's.
        int32_t in_x, in_y, in_w, in_h, out_x, out_y, out_w, out_h;
        // Images that merely touch or lie apart share no pixels, and then copy_world must not be
        // called at all.
        bool copies;
        // The same overlap in each image's own pixels. In the Corner case the shared area is x 2
        // to 4 and y 1 to 3. Less the input's origin (2, 1) that is {0, 0, 2, 2}, less the
        // output's (0, 0) it is {2, 1, 4, 3}.
        Rect src, dst;
    } cases[] = {
        {"OutputInsideInput", -3, -2, 10, 8, 0, 0, 4, 3, true, {3, 2, 7, 5},
         {0, 0, 4, 3}},
        {"Corner", 2, 1, 4, 3, 0, 0, 4, 3, true, {0, 0, 2, 2}, {2, 1, 4, 3}},
        {"TouchingEdges", 4, 0, 4, 3, 0, 0, 4, 3, false, {}, {}},
        {"Apart", 0, 100, 4, 3, 0, 0, 4, 3, false, {}, {}},
        {"EmptyInput", 0, 0, 0, 0, 0, 0, 4, 3, false, {}, {}},
        // Far edges beyond 32 bits are compared without overflow.
        {"FarOrigins", INT32_MAX - 1, 0, 4, 3, INT32_MAX - 3, 0, 4, 3, true,
         {0, 0, 2, 3}, {2, 0, 4, 3}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RenderHost host(8);
        host.layers[CheckoutId_Input] =
            host.NewWorld(8, c.in_w, c.in_h, c.in_x, c.in_y);
        host.output_world =
            host.NewWorld(8, c.out_w, c.out_h, c.out_x, c.out_y);
        host.render_input.handoff_data = nullptr;
        ASSERT_EQ(host.Run(), Err_None);
        // Always one clear of the whole output first.
        ASSERT_EQ(host.fills.size(), 1u);
        EXPECT_FALSE(host.fills[0].rect.has_value());
        const std::vector<std::string> drawing =
            c.copies ? std::vector<std::string>{"fill_world", "copy_world"}
                     : std::vector<std::string>{"fill_world"};
        EXPECT_EQ(Drawing(host.calls), drawing);
        // An assertion, because the checks below read copies[0], which exists only if a copy was
        // made.
        ASSERT_EQ(host.copies.size(), c.copies ? 1u : 0u);
        if (c.copies) {
            EXPECT_EQ(host.copies[0].src_rect, c.src);
            EXPECT_EQ(host.copies[0].dst_rect, c.dst);
        }
    }
}

TEST(CopyPath, AnInputWithoutAnImageLeavesTheOutputClear) {
    // The missing input must give the same result on both paths. With a map present it must also
    // keep the iteration from starting, as there is nothing to sample.
    for (const bool with_map : {false, true}) {
        RenderHost host(16);
        host.layers.erase(CheckoutId_Input);
        if (!with_map) host.render_input.handoff_data = nullptr;
        ASSERT_EQ(host.Run(), Err_None);
        EXPECT_TRUE(host.iterations.empty());
        EXPECT_TRUE(host.copies.empty());
        ASSERT_EQ(host.fills.size(), 1u);
        // 4 x 3 pixels of four 16-bit channels, 8 bytes each, all cleared from the sentinel to
        // zero.
        EXPECT_EQ(RecordingHost::Bytes(host.output),
                  std::vector<uint8_t>(4 * 3 * 8, 0));
    }
}

// The output checkout itself succeeds and yields no image. There is nothing to draw into, so this
// counts as an error, unlike an absent input or map.
TEST(SmartRender, AHostWithoutAnOutputImageIsABadCallback) {
    RenderHost host(8);
    host.output_world = nullptr;
    EXPECT_EQ(host.Run(), Err_BadCallbackParam);
    // The output is checked before its depth is looked up, so the world suite is not even
    // acquired.
    EXPECT_EQ(host.Count("acquire_suite:PF World Suite"), 0);
}

// ---------------------------------------------------------- suite order

TEST(SuiteOrder, ColourAfterTheIterationSamplingLast) {
    // clang-format off
    const struct {
        int32_t depth;
        // The iteration's result. The failing rows expect the same log as the successful ones,
        // which proves that an error does not skip a release.
        ErrorCode iterate_error;
        // The complete sequence of acquisitions and releases. The world suite is returned before
        // the others are taken, and the float suites are released in the reverse order of their
        // acquisition.
        std::vector<std::string> log;
    } cases[] = {
        {8, Err_None,
         {"acquire PF World Suite#2", "release PF World Suite#2"}},
        {16, Err_None,
         {"acquire PF World Suite#2", "release PF World Suite#2",
          "acquire PF Color16 Suite#1", "release PF Color16 Suite#1"}},
        {16, 9,
         {"acquire PF World Suite#2", "release PF World Suite#2",
          "acquire PF Color16 Suite#1", "release PF Color16 Suite#1"}},
        {32, Err_None,
         {"acquire PF World Suite#2", "release PF World Suite#2",
          "acquire PF SamplingFloat Suite#1", "acquire PF ColorFloat Suite#1",
          "acquire PF iterateFloat Suite#2", "release PF iterateFloat Suite#2",
          "release PF ColorFloat Suite#1", "release PF SamplingFloat Suite#1"}},
        {32, 9,
         {"acquire PF World Suite#2", "release PF World Suite#2",
          "acquire PF SamplingFloat Suite#1", "acquire PF ColorFloat Suite#1",
          "acquire PF iterateFloat Suite#2", "release PF iterateFloat Suite#2",
          "release PF ColorFloat Suite#1", "release PF SamplingFloat Suite#1"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " bits, iteration returns " +
                     std::to_string(c.iterate_error));
        RenderHost host(c.depth);
        const char* iterate = c.depth == 8    ? "for_each_pixel8"
                              : c.depth == 16 ? "for_each_pixel16"
                                              : "for_each_pixel_float";
        if (c.iterate_error != Err_None)
            host.FailCall(iterate, c.iterate_error);
        EXPECT_EQ(host.Run(), c.iterate_error);
        EXPECT_EQ(host.suite_log, c.log);
        // The colour suite goes right after the iteration: between the two
        // lie only the iteration's own calls and the release's message.
        if (c.depth != 8) {
            const std::string colour_release =
                c.depth == 16 ? "release_suite:PF Color16 Suite"
                              : "release_suite:PF ColorFloat Suite";
            // From here the test looks at the calls between the start of the iteration and the
            // release of the colour suite. If the iteration is not in the list, the search for the
            // release finds nothing and the assertion below reports it.
            const auto begin = std::find(host.calls.begin(), host.calls.end(),
                                         std::string(iterate));
            const auto end = std::find(begin, host.calls.end(), colour_release);
            ASSERT_NE(end, host.calls.end());
            // The text for a failed release is fetched before the release is tried, so it stands
            // directly in front of it.
            ASSERT_EQ(*(end - 1), "get_string");
            // Skips the iteration itself and stops before that text call. What is left may be
            // samples or the release of the iteration suite. A layer or parameter call here would
            // mean that the colour suite was held too long.
            for (auto it = begin + 1; it != end - 1; ++it)
                EXPECT_TRUE(it->rfind("sample_at", 0) == 0 ||
                            *it == "release_suite:PF iterateFloat Suite")
                    << *it;
        }
        EXPECT_TRUE(host.SuitesBalanced());
    }
}

TEST(SuiteOrder, MessagesAreFetchedJustBeforeEachAcquisitionAndRelease) {
    RenderHost host(32);
    ASSERT_EQ(host.Run(), Err_None);
    std::vector<std::string> around;
    // Starts at 1 because each match records the call in front of it.
    for (size_t i = 1; i < host.calls.size(); ++i)
        if (host.calls[i].rfind("acquire_suite:PF SamplingFloat", 0) == 0 ||
            host.calls[i].rfind("acquire_suite:PF ColorFloat", 0) == 0 ||
            host.calls[i].rfind("release_suite:PF SamplingFloat", 0) == 0 ||
            host.calls[i].rfind("release_suite:PF ColorFloat", 0) == 0)
            around.push_back(host.calls[i - 1]);
    // Two suites, each acquired once and released once, give four places. The call before each
    // must be the text call.
    EXPECT_EQ(around, std::vector<std::string>(4, "get_string"));
    // The total is also four, so the world and iteration suites are handled without fetching any
    // text.
    EXPECT_EQ(host.Count("get_string"), 4);
}

// -------------------------------------------------- messages of failures

struct MessageCase {
    const char* label;
    int32_t depth;
    // The suite that the host refuses. The others are granted as usual.
    const char* refused;
    // The string table id of the text that has to appear in out.message.
    int32_t message;
    // A refused acquisition is logged but has no matching release. Suites already held at that
    // point must still be released, as the ColorFloat row shows for the sampling suite.
    std::vector<std::string> log;
};

class SuiteRefused : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SuiteRefused, Returns516WithTheDepthsMessage) {
    const MessageCase& c = GetParam();
    RenderHost host(c.depth);
    // A flag is set beforehand to prove that the message flag is added to what is there and does
    // not replace it.
    host.out.flags = 0x1;
    // The host's own code, 3, must not come back. The result is Err_BadCallbackParam whatever the
    // host gave as its reason.
    host.FailCall(std::string("acquire_suite:") + c.refused, 3);
    EXPECT_EQ(host.Run(), Err_BadCallbackParam);
    EXPECT_EQ(host.out.flags, 0x1u | OutFlag_ShowMessage);
    EXPECT_EQ(host.out.message, Text(c.message));
    EXPECT_TRUE(host.iterations.empty());
    // The suites are acquired before anything is drawn, so a refusal leaves neither a cleared nor
    // a half-drawn output.
    EXPECT_TRUE(Untouched(host.output));
    EXPECT_EQ(host.suite_log, c.log);
    EXPECT_TRUE(host.SuitesBalanced());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Suites, SuiteRefused,
    ::testing::Values(
        MessageCase{"Color16", 16, COLOR16_SUITE_NAME,
                    StrId_Color16AcquireFailed,
                    {"acquire PF World Suite#2", "release PF World Suite#2",
                     "acquire PF Color16 Suite#1"}},
        MessageCase{"ColorFloat", 32, COLOR_FLOAT_SUITE_NAME,
                    StrId_ColorFloatAcquireFailed,
                    {"acquire PF World Suite#2", "release PF World Suite#2",
                     "acquire PF SamplingFloat Suite#1",
                     "acquire PF ColorFloat Suite#1",
                     "release PF SamplingFloat Suite#1"}},
        MessageCase{"SamplingFloat", 32, SAMPLING_FLOAT_SUITE_NAME,
                    StrId_SamplingFloatAcquireFailed,
                    {"acquire PF World Suite#2", "release PF World Suite#2",
                     "acquire PF SamplingFloat Suite#1"}}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

// KZUT_ReleaseSuite fails only without a suite table; a host that loses it
// while iterating makes both releases fail. The first failure decides the
// result; each failed release still shows its message.
TEST(SuiteRelease, AReleaseFailureCountsOnlyWhenNothingFailedBefore) {
    for (const ErrorCode iterate_error : {ErrorCode{Err_None}, ErrorCode{9}}) {
        RenderHost host(32);
        // The third sample fails, so the iteration is under way and has lost its suites when the
        // error arises. That error, 9, must win over the failed releases that follow.
        if (iterate_error != Err_None) host.FailCall("sample_at_float", 9, 3);
        const SuiteTable* table = host.in.suites;
        // Replaces the hook that the constructor set, so ctx is not filled in this test. The table
        // vanishes after all acquisitions and before the releases of the colour and sampling
        // suites.
        host.on_iterate = [&](void*) { host.in.suites = nullptr; };
        EXPECT_EQ(host.Run(), iterate_error != Err_None
                                  ? iterate_error
                                  : ErrorCode{Err_BadCallbackParam});
        host.in.suites = table;
        // The sampling suite is released last, so its text is the one left in the message buffer,
        // over the colour suite's.
        EXPECT_EQ(host.out.message, Text(StrId_SamplingFloatReleaseFailed));
        // Without the table neither release reaches the host, which is why both counts stay at 0.
        EXPECT_EQ(host.released[COLOR_FLOAT_SUITE_NAME], 0);
        EXPECT_EQ(host.released[SAMPLING_FLOAT_SUITE_NAME], 0);
    }
    // At 16 bits the colour suite is the only one still held after the iteration, so its text is
    // the one that remains.
    RenderHost host(16);
    host.on_iterate = [&](void*) { host.in.suites = nullptr; };
    EXPECT_EQ(host.Run(), Err_BadCallbackParam);
    EXPECT_EQ(host.out.message, Text(StrId_Color16ReleaseFailed));
}

// ---------------------------------------- every host call failing in turn

enum class Drawn { Untouched, Full, Prefix, Cleared };

struct Outcome {
    // The code SmartRender must return. It is not always the host's: a refused suite is turned
    // into a code of the module's own.
    ErrorCode code;
    // What the output must look like afterwards. Prefix means finished pixels up to the failing
    // one, Cleared means zeros everywhere.
    Drawn drawn;
    bool message;
};

// What failing one host call with code 61 does to a render.
Outcome Expected(const std::string& call) {
    // The same number that the test passes to FailCall. Seeing it again proves that the host's
    // code came through unchanged.
    constexpr ErrorCode kCode = 61;
    const auto starts = [&](const char* prefix) {
        // Looks for the prefix at position 0 alone, so a name that merely contains it further on
        // does not match.
        return call.rfind(prefix, 0) == 0;
    };
    // The helpers judge an acquisition by the pointer and ignore releases;
    // colour results and the text calls are not examined.
    if (starts("release_suite:") || starts("get_string") ||
        starts("luminance") || starts("hue") || starts("lightness") ||
        starts("saturation") || starts("color16:") || starts("colorfloat:"))
        return {Err_None, Drawn::Full, false};
    // Has to stand before the general test for acquisitions, which would match this name too and
    // expect another code and a message.
    if (call == "acquire_suite:PF iterateFloat Suite")
        return {Err_MissingSuite, Drawn::Untouched, false};
    if (starts("acquire_suite:"))
        return {Err_BadCallbackParam, Drawn::Untouched, true};
    // A failing sample ends the iteration at its pixel, and the pixels finished before it stay in
    // the output.
    if (starts("sample_at")) return {kCode, Drawn::Prefix, false};
    // The clear came first and succeeded.
    if (call == "copy_world") return {kCode, Drawn::Cleared, false};
    // Covers the calls before any drawing, the iteration itself and the clear. A failure in any of
    // these leaves the output as it was.
    return {kCode, Drawn::Untouched, false};
}

struct TurnCase {
    const char* label;
    int32_t depth;
    // Selects the render without a map rectangle, whose calls include the clear and the copy and
    // no iteration.
    bool copy_path;
};

class EveryCallFailing : public ::testing::TestWithParam<TurnCase> {};

// The render of a small frame is run once to learn its calls; then each
// call in turn fails. Every outcome is checked against the rule for that
// call: the code, what was drawn, the message, and the suites balanced.
TEST_P(EveryCallFailing, ReturnsItsCodeAndReleasesEverySuite) {
    const TurnCase& c = GetParam();
    // Each turn gets a host of its own, built exactly like the one whose calls were recorded.
    // Occurrence numbers match between runs only because the settings are the same.
    const auto make = [&c] {
        auto host = std::make_unique<RenderHost>(c.depth);
        // A map with a visible shift and a colour function on one axis.
        Paint(host->map, [](int32_t, int32_t) {
            return Colour{1.0, 0.75, 0.5, 0.5};
        });
        // Luminance brings calls of a colour function into the recorded list, so those get their
        // turn of failing as well.
        host->SetValue(DISP_VERT_CHANNEL, Luminance);
        if (c.copy_path) host->render_input.handoff_data = nullptr;
        return host;
    };

    std::vector<std::string> calls;
    std::vector<uint8_t> reference;
    {
        auto host = make();
        ASSERT_EQ(host->Run(), Err_None);
        calls = host->calls;
        reference = RecordingHost::Bytes(host->output);
        // Guards the reference. Had the first run drawn nothing, comparing later runs with it
        // would prove nothing.
        ASSERT_FALSE(Untouched(host->output));
    }
    std::map<std::string, int> seen;
    for (const std::string& call : calls) {
        // Counts how often this name has come up so far, because one name such as a sample or a
        // parameter fetch can occur many times in a render.
        const int occurrence = ++seen[call];
        SCOPED_TRACE(call + " #" + std::to_string(occurrence));
        auto host = make();
        host->FailCall(call, 61, occurrence);
        const Outcome e = Expected(call);
        EXPECT_EQ(host->Run(), e.code);
        // A failed clear is not drawn over.
        if (call == "fill_world") {
            // After a failed clear the output may hold anything, so the copy must not go ahead and
            // the failure has to be returned.
            EXPECT_EQ(host->Count("copy_world"), 0);
        }
        EXPECT_TRUE(host->SuitesBalanced());
        EXPECT_EQ((host->out.flags & OutFlag_ShowMessage) != 0, e.message);
        const std::vector<uint8_t> drawn = RecordingHost::Bytes(host->output);
        // Holds for all outcomes, so even a render that is cut short must stay inside its rows.
        EXPECT_TRUE(RecordingHost::PaddingIntact(host->output));
        switch (e.drawn) {
            case Drawn::Untouched: EXPECT_TRUE(Untouched(host->output)); break;
            case Drawn::Full: EXPECT_EQ(drawn, reference); break;
            case Drawn::Cleared:
                EXPECT_EQ(drawn, std::vector<uint8_t>(drawn.size(), 0));
                break;
            case Drawn::Prefix: {
                // Pixels before the failing one as in the full render, the
                // failing one and those after it untouched.
                const size_t done = static_cast<size_t>(host->pixels_done) *
                                    RecordingHost::PixelSize(host->output);
                EXPECT_TRUE(std::equal(drawn.begin(), drawn.begin() + done,
                                       reference.begin()));
                EXPECT_TRUE(
                    std::all_of(drawn.begin() + done, drawn.end(),
                                [](uint8_t b) { return b == kSentinel; }));
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Renders, EveryCallFailing,
                         ::testing::Values(TurnCase{"Bits8", 8, false},
                                           TurnCase{"Bits16", 16, false},
                                           TurnCase{"Float", 32, false},
                                           TurnCase{"CopyBits8", 8, true},
                                           TurnCase{"CopyBits16", 16, true},
                                           TurnCase{"CopyFloat", 32, true}),
                         [](const auto& info) {
                             return std::string(info.param.label);
                         });

// A checkout that fails is not the same as one without an image: its code, 17, is returned, and
// there is no fallback to copying the input.
TEST_P(EveryDepth, AFailedMapCheckoutDrawsNothing) {
    RenderHost host(GetParam());
    host.FailCall("fetch_layer_pixels:1", 17);
    EXPECT_EQ(host.Run(), 17);
    EXPECT_TRUE(host.fills.empty());
    EXPECT_TRUE(host.copies.empty());
    EXPECT_TRUE(Untouched(host.output));
    // The map is checked out ahead of the parameters, so none has been fetched by the time this
    // fails.
    EXPECT_TRUE(host.fetches.empty());
    EXPECT_TRUE(host.SuitesBalanced());
}

// -------------------------------------------- whole frames, pixel by pixel

// A map whose Red moves the input one pixel to the left (the output pixel
// at x shows the input's x + 1) and whose Green moves nothing: 8-bit red
// 130 with 64 pixels (0x8000 per level, 2 levels), float red 0.75 with 2
// pixels. 16-bit red 32768 with 0x10180 (515 per level) moves 65662/65536
// of a pixel, which the host's sampler rounds down to one.
struct Shift {
    int32_t depth;
    // The colour of the whole map. Red drives the horizontal shift, and green is middle grey so
    // that the vertical one is zero.
    Colour map;
    // The slider value before it is divided per level. At 8 bits, 64 * 65536 / 128 is 0x8000, and
    // two levels above the centre make one pixel.
    Fixed max_horiz;
};

// Compares whole pixels byte for byte, which works only for shifts that land exactly on an input
// pixel.
class OnePixelShift : public ::testing::TestWithParam<Shift> {};

TEST_P(OnePixelShift, MovesEveryPixel) {
    const Shift& s = GetParam();
    for (const bool wrap : {false, true}) {
        if (wrap && s.depth == 16) continue;  // not a whole pixel
        SCOPED_TRACE(wrap ? "wrap on" : "wrap off");
        RenderHost host(s.depth, 5, 3);
        // A map of the layer's size, centred, lies under every output pixel.
        host.map = host.NewWorld(s.depth, 5, 3);
        // The render takes its map from this table, so replacing host.map alone would leave the
        // grey 2 x 2 map in use.
        host.layers[CheckoutId_Map] = host.map;
        Paint(host.map, [&](int32_t, int32_t) { return s.map; });
        // Map and layer are both 5 x 3, so centring gives an offset of 0 and each output pixel
        // reads the map pixel at its own position.
        host.map_rect = {0, 0, 5, 3};
        host.in.width = 5;
        host.in.height = 3;
        host.SetValue(DISP_MAX_HORIZ, s.max_horiz);
        host.SetValue(DISP_EDGE_WRAP, wrap);
        ASSERT_EQ(host.Run(), Err_None);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                // The last column, x = 4, asks for input column 5, which does not exist. Without
                // wrap it must be transparent black, with wrap it shows column 5 % 5 = 0.
                const bool inside = x + 1 < 5;
                ASSERT_TRUE(inside || wrap
                                ? SamePixel(host.output, x, y, host.input,
                                            (x + 1) % 5, y)
                                : IsZero(host.output, x, y))
                    << x << ", " << y;
            }
        EXPECT_TRUE(RecordingHost::PaddingIntact(host.output));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, OnePixelShift,
    ::testing::Values(Shift{8, {1.0, 130 / 255.0, 0.5, 0.5}, 64 * 65536},
                      Shift{16, {1.0, 1.0, 0.5, 0.5}, 515 * 128},
                      Shift{32, {1.0, 0.75, 0.5, 0.5}, 2 * 65536}),
    [](const auto& info) { return "Bits" + std::to_string(info.param.depth); });

TEST(TileMap, RepeatsTheMapOverTheOutput) {
    // Map columns alternate: red 129 moves one pixel left, 127 one right.
    RenderHost host(8, 6, 2);
    host.map = host.NewWorld(8, 2, 1);
    host.layers[CheckoutId_Map] = host.map;
    SetPixel(host.map, 0, 0, {1.0, 129 / 255.0, 0.5, 0.5});
    SetPixel(host.map, 1, 0, {1.0, 127 / 255.0, 0.5, 0.5});
    // The tile is two columns wide and one row high, so both output rows read the same map row and
    // the pattern repeats every two columns.
    host.map_rect = {0, 0, 2, 1};
    host.SetValue(DISP_MAP_BEHAVIOR, TileMap);
    // 128 * 65536 / 128 is 0x10000. Red 129 is one level above the centre of 128 and red 127 one
    // below it.
    host.SetValue(DISP_MAX_HORIZ, 128 * 65536);  // one pixel per level
    host.SetValue(DISP_EDGE_WRAP, 1);
    ASSERT_EQ(host.Run(), Err_None);
    // Each row must show the input's columns in the order 1, 0, 3, 2, 5, 4. Without tiling,
    // columns 2 to 5 would have no map under them.
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_TRUE(SamePixel(host.output, x, y, host.input,
                                  x % 2 == 0 ? x + 1 : x - 1, y))
                << x << ", " << y;
}

// ------------------------------------------ end to end through the entry

// One frame through EffectMainExtra: the pre-render negotiates with a host
// that delivers the whole 6 x 4 layer and a 3 x 2 map, the output world is
// made over the reply's rectangle, then the render draws it.
struct FrameCase {
    int32_t depth;
    // Also serves as the index into the name table in FrameName, so a new placement value needs a
    // name there.
    int16_t behavior;
    bool wrap;
    bool expand;
};

std::string FrameName(const ::testing::TestParamInfo<FrameCase>& info) {
    const FrameCase& c = info.param;
    // Indexed by the placement value. Entry 0 is an empty filler, because the values of the three
    // placements start at 1.
    static const char* kBehaviors[] = {"", "Center", "Stretch", "Tile"};
    return (c.depth == 32 ? std::string("Float")
                          : "Bits" + std::to_string(c.depth)) +
           kBehaviors[c.behavior] + (c.wrap ? "Wrap" : "") +
           (c.expand ? "Expand" : "");
}

// Runs both commands on one host, so the reply of the first is the real input of the second and
// not a prepared one as in RenderHost.
class EndToEnd : public ::testing::TestWithParam<FrameCase> {};

// Channels that read middle grey as no displacement at every depth: the
// grey map and the grey that a transparent sample flattens to both give
// the centre.
bool MovesNothingOnGrey(int16_t channel) {
    // Alpha is left out on purpose: the map is opaque, so its alpha is 1 and displaces by a full
    // maximum instead of by nothing.
    return channel == Red || channel == Green || channel == Blue ||
           channel == Luminance;
}

TEST_P(EndToEnd, RendersEveryChannelChoice) {
    const FrameCase& c = GetParam();
    constexpr int32_t kW = 6;
    constexpr int32_t kH = 4;
    // The expected pad on both axes. The sliders are set to 2.5 and -2 pixels, and both come to
    // two whole pixels.
    constexpr int32_t kPad = 2;
    // Every choice on each axis, the three pairs that read no map, and
    // pairs that read only grey.
    std::vector<std::pair<int16_t, int16_t>> pairs;
    // The second value runs through 1 to 11 as well, in a shifted order: 1 pairs with 5, 7 with 11
    // and 8 with 1. Eleven pairs thus cover each choice once on each axis.
    for (int16_t h = 1; h <= 11; ++h)
        pairs.emplace_back(h, static_cast<int16_t>((h + 3) % 11 + 1));
    pairs.insert(pairs.end(), {{Full, Off},
                               {Half, Half},
                               {Off, Full},
                               {Green, Blue},
                               {Luminance, Red}});

    for (const auto& [h, v] : pairs) {
        SCOPED_TRACE("channels " + std::to_string(h) + ", " +
                     std::to_string(v));
        // A plain RecordingHost is used, because the map rectangle must come from the pre-render
        // and not from a member as in RenderHost.
        RecordingHost host;
        host.RunGlobalSetup();
        host.in.width = kW;
        host.in.height = kH;
        host.SetValue(DISP_MAX_HORIZ, kPad * 65536 + 0x8000);
        host.SetValue(DISP_MAX_VERT, -kPad * 65536);
        host.SetValue(DISP_EXPAND_OUTPUT, c.expand);
        host.SetValue(DISP_HORIZ_CHANNEL, h);
        host.SetValue(DISP_VERT_CHANNEL, v);
        host.SetValue(DISP_MAP_BEHAVIOR, c.behavior);
        host.SetValue(DISP_EDGE_WRAP, c.wrap);
        // Ten pixels beyond the layer on all sides, more than the pad of 2, so clipping to the
        // request cannot hide a wrong output rectangle.
        host.pre_input.output_request.rect = {-10, -10, kW + 10, kH + 10};
        host.pre_input.output_request.channels_needed = 15;
        host.pre_input.bit_depth = c.depth;
        host.grants[CheckoutId_Input] = {
            {0, 0, kW, kH}, {0, 0, kW, kH}, kW, kH};
        host.grants[CheckoutId_MapSize] = {{}, {}, 3, 2};
        host.grants[CheckoutId_Map] = {{0, 0, 3, 2}, {0, 0, 3, 2}, 3, 2};
        // The parameter array and the output world are null for both commands, since their data
        // travels through the last argument.
        ASSERT_EQ(EffectMainExtra(Cmd_SmartPreRender, &host.in, &host.out,
                                  nullptr, nullptr, &host.pre_args),
                  Err_None);
        const Rect r = host.pre_reply.out_rect;
        EXPECT_EQ(r, (c.expand ? Rect{-kPad, -kPad, kW + kPad, kH + kPad}
                               : Rect{0, 0, kW, kH}));
        // The expectation is worked out from the channels' own masks. A map rectangle must have
        // been made exactly when at least one axis reads the map.
        const bool reads_map = (MapChannelToMask(h) | MapChannelToMask(v)) != 0;
        EXPECT_EQ(host.pre_reply.handoff_data != nullptr, reads_map);

        PixelWorld* input = host.NewWorld(c.depth, kW, kH);
        Paint(input, Pattern);
        PixelWorld* map = host.NewWorld(c.depth, 3, 2);
        Paint(map, [](int32_t, int32_t) { return kGrey; });
        // The output covers precisely the rectangle from the reply. With expansion that is 10 x 8
        // pixels with its origin at (-2, -2).
        PixelWorld* output = host.NewWorld(c.depth, r.right - r.left,
                                           r.bottom - r.top, r.left, r.top);
        RecordingHost::FillBytes(output, kSentinel);
        host.layers[CheckoutId_Input] = input;
        host.layers[CheckoutId_Map] = map;
        host.output_world = output;
        // Passes the pre-render's record on as the host would. It is null if no map is read, which
        // leads the render to the copy path.
        host.render_input.handoff_data = host.pre_reply.handoff_data;
        ASSERT_EQ(EffectMainExtra(Cmd_SmartRender, &host.in, &host.out, nullptr,
                                  nullptr, &host.render_args),
                  Err_None);
        // The render reads the rectangle, so it may be freed only after that command has returned.
        host.FreeHandoff();

        EXPECT_TRUE(host.SuitesBalanced());
        EXPECT_TRUE(RecordingHost::PaddingIntact(output));
        EXPECT_EQ(host.out.flags & OutFlag_ShowMessage, 0u);
        if (reads_map) {
            ASSERT_EQ(host.iterations.size(), 1u);
            // The iteration must visit the whole output, including the border that expansion adds
            // around the input.
            EXPECT_EQ(host.pixels_done, output->width * output->height);
            EXPECT_TRUE(host.copies.empty());
        } else {
            EXPECT_TRUE(host.iterations.empty());
            EXPECT_EQ(host.copies.size(), 1u);
        }
        // Where nothing moves, the output is the input: on the copy path
        // and wherever both axes read grey. Outside the input the host's
        // sampler and the copy path give zeros, the wrap the other side.
        if (!reads_map || (MovesNothingOnGrey(h) && MovesNothingOnGrey(v))) {
            // On the copy path Edge Wrap has no effect, so the border stays zero there even when
            // the setting is on.
            const bool wraps = reads_map && c.wrap;
            for (int32_t y = 0; y < output->height; ++y)
                for (int32_t x = 0; x < output->width; ++x) {
                    // Turns an output pixel into layer coordinates. With expansion, x = 0 lies at
                    // ix = -2.
                    const int32_t ix = x + r.left;
                    const int32_t iy = y + r.top;
                    const bool inside =
                        ix >= 0 && ix < kW && iy >= 0 && iy < kH;
                    // Adding the size before the remainder keeps it from going negative, which is
                    // enough because the border is narrower than the layer: ix = -2 gives (-2 + 6)
                    // % 6 = 4.
                    ASSERT_TRUE(inside || wraps
                                    ? SamePixel(output, x, y, input,
                                                (ix + kW) % kW, (iy + kH) % kH)
                                    : IsZero(output, x, y))
                        << x << ", " << y;
                }
        }
    }
}

// All combinations of three depths, three placements and the two switches: 3 * 3 * 2 * 2 = 36
// frames, each of which runs through all the channel pairs.
std::vector<FrameCase> AllFrames() {
    std::vector<FrameCase> cases;
    for (const int32_t depth : kDepths)
        for (const int16_t behavior : {CenterMap, StretchMapToFit, TileMap})
            for (const bool wrap : {false, true})
                for (const bool expand : {false, true})
                    cases.push_back({depth, behavior, wrap, expand});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, EndToEnd, ::testing::ValuesIn(AllFrames()),
                         FrameName);

INSTANTIATE_TEST_SUITE_P(Depths, EveryDepth, ::testing::ValuesIn(kDepths),
                         DepthName);

}  // namespace
}  // namespace dmap::test
