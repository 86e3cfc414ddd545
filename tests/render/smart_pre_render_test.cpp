// SPDX-License-Identifier: Apache-2.0
// Region negotiation: the widened input checkout, the output rectangles, the
// map checkout of each placement, the map rectangle, and what every failure
// leaves in the reply.
#include "render/smart_pre_render.h"

#include "params/param_ids.h"
#include "tests/support/failing_new.h"
#include "tests/support/recording_host.h"
#include "tests/support/rect_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace dmap::test {
namespace {

// Checks the region negotiation done by SmartPreRender against a fake host that holds parameter
// values, answers layer requests from preset grants and records the calls made to it. A test
// builds a PreRenderHost, adjusts settings and grants, calls Run, then reads the reply and the
// recorded requests. The reply starts out holding kUnwritten and the address of g_host_handoff, so
// a field that was never written can be told from one that was. The failure tests record the calls
// of a successful run, then make each one fail in turn on a new host.
constexpr Rect kUnwritten{-7777, -7777, -7777, -7777};
int g_host_handoff;  // what the host left in handoff_data

// A full-resolution 100 x 80 layer, a request for all of it, a 50 x 40
// map, maxima of 0, Red horizontally, Green vertically, CenterMap.
struct PreRenderHost : RecordingHost {
    // The request carries distinct non-zero values in its flag, field and reserved bytes, so a
    // copy that drops or resets one of them shows up in ExpectCopiedWhole.
    PreRenderHost() {
        RegionRequest& r = pre_input.output_request;
        r.rect = {0, 0, 100, 80};
        r.field_select = 2;
        r.channels_needed = ChannelMask_Red | ChannelMask_Green;
        r.preserve_flag = 1;
        r.reserved_bytes[0] = 9;
        r.host_reserved[0] = 11;
        r.host_reserved[3] = 44;
        pre_input.bit_depth = 8;
        pre_reply.out_rect = kUnwritten;
        pre_reply.max_out_rect = kUnwritten;
        pre_reply.handoff_data = &g_host_handoff;

        SetValue(DISP_MAX_HORIZ, 0);
        SetValue(DISP_MAX_VERT, 0);
        SetValue(DISP_EXPAND_OUTPUT, 0);
        SetValue(DISP_HORIZ_CHANNEL, Red);
        SetValue(DISP_VERT_CHANNEL, Green);
        SetValue(DISP_MAP_BEHAVIOR, CenterMap);
        SetInputGrant({0, 0, 100, 80});
        // A grant holds the delivered rectangle, the largest rectangle and the full width and
        // height. The map grants leave both rectangles empty, so the map's size can come from 50
        // and 40 alone.
        grants[CheckoutId_MapSize] = {{0, 0, 0, 0}, {0, 0, 0, 0}, 50, 40};
        grants[CheckoutId_Map] = {{0, 0, 0, 0}, {0, 0, 0, 0}, 50, 40};
    }

    // The full size stays 100 x 80 whatever rectangles a test passes, so the delivered area can
    // differ from the layer's own size.
    void SetInputGrant(Rect out_rect, Rect max_out_rect = {0, 0, 100, 80}) {
        grants[CheckoutId_Input] = {out_rect, max_out_rect, 100, 80};
    }
    // Both values are 16.16 fixed point: 10 * 65536 is ten pixels, 0x8000 half a pixel.
    void SetPads(Fixed horiz, Fixed vert) {
        SetValue(DISP_MAX_HORIZ, horiz);
        SetValue(DISP_MAX_VERT, vert);
    }

    // The tests here call SmartPreRender through this wrapper, so the two byte comparisons also
    // hold for the runs in which a host call or an allocation fails.
    ErrorCode Run() {
        const CommandOut before = out;
        const RegionRequest host_request = pre_input.output_request;
        const ErrorCode err = SmartPreRender(&in, &out, &pre_args);
        EXPECT_EQ(std::memcmp(&before, &out, sizeof out), 0)
            << "CommandOut touched";
        // The input request is widened and has its flags changed. This proves that was done on a
        // copy and not in the host's own structure.
        EXPECT_EQ(std::memcmp(&host_request, &pre_input.output_request,
                              sizeof host_request),
                  0)
            << "the host's request changed";
        return err;
    }

    // Gives the first request made under this id, or null if there was none. The pointer refers
    // into layer_requests, so it must not be kept across another Run.
    const LayerRequest* RequestOf(int32_t checkout_id) const {
        for (const LayerRequest& r : layer_requests)
            if (r.checkout_id == checkout_id) return &r;
        return nullptr;
    }
    // Order and repeats are both kept, so comparing the list finds an extra, repeated or misplaced
    // checkout and not just an absent one.
    std::vector<int32_t> CheckoutOrder() const {
        std::vector<int32_t> ids;
        for (const LayerRequest& r : layer_requests)
            ids.push_back(r.checkout_id);
        return ids;
    }
    // True as soon as the pointer differs from the host's own, even if it became null. A false
    // result therefore proves that handoff_data was left exactly as the host set it.
    bool MapRectMade() const {
        return pre_reply.handoff_data != &g_host_handoff;
    }
    // Call it only after a run that made the rectangle. Before that, handoff_data still points at
    // an int, which must not be read as a Rect. The record stays owned by the reply.
    Rect MapRect() const {
        EXPECT_EQ(pre_reply.handoff_free, &DeleteMapRect);
        return *static_cast<const Rect*>(pre_reply.handoff_data);
    }
};

// Everything of request but the fields named equals host.
void ExpectCopiedWhole(const RegionRequest& request,
                       const RegionRequest& host) {
    // The rectangle and the channel mask are not compared here, because they are meant to differ
    // from the host's. The callers check those two themselves.
    EXPECT_EQ(request.preserve_flag, host.preserve_flag);
    EXPECT_EQ(request.field_select, host.field_select);
    EXPECT_EQ(std::memcmp(request.reserved_bytes, host.reserved_bytes,
                          sizeof host.reserved_bytes),
              0);
    EXPECT_EQ(std::memcmp(request.host_reserved, host.host_reserved,
                          sizeof host.host_reserved),
              0);
}

// ---------------------------------------------------------- input request

struct PadCase {
    const char* label;
    // Slider values in 16.16 fixed point. Their sign does not matter to the pad: 0x28000 and
    // -0x28000 are both 2.5 pixels in size and both pad by 2.
    Fixed h_max, v_max;
    // The expected request: the host's {0, 0, 100, 80} moved out by the whole pixels on both sides
    // of each axis. A horizontal 0x28000 gives {-2, 0, 102, 80}.
    Rect input_rect;
    // The expected value: 2 is what the host asked for and is kept, 0 stands in its place once the
    // vertical maximum is not zero.
    int32_t field_select;
};

// The instantiated cases run under the name Maxima/InputRequest, which is a different suite from
// the plain InputRequest tests below, so both can use the name.
class InputRequest : public ::testing::TestWithParam<PadCase> {};

TEST_P(InputRequest, IsWidenedByTheWholePixelsOfTheMaxima) {
    const PadCase& c = GetParam();
    PreRenderHost host;
    host.SetPads(c.h_max, c.v_max);
    ASSERT_EQ(host.Run(), Err_None);

    const auto* input = host.RequestOf(CheckoutId_Input);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->param_index, DISP_INPUT);
    EXPECT_EQ(input->time, host.in.frame_time);
    EXPECT_EQ(input->step, host.in.frame_step);
    EXPECT_EQ(input->units, host.in.time_units);
    EXPECT_EQ(input->request.rect, c.input_rect);
    // Alpha is added although the host asked for red and green alone. The mask is thus the host's
    // channels plus alpha, not a plain copy.
    EXPECT_EQ(input->request.channels_needed,
              ChannelMask_Alpha | ChannelMask_Red | ChannelMask_Green);
    EXPECT_EQ(input->request.preserve_flag, 0);
    EXPECT_EQ(input->request.field_select, c.field_select);
    // Start from the host's request and apply the two permitted changes. Whatever else differs in
    // the recorded request is then an error.
    RegionRequest expected = host.pre_input.output_request;
    expected.preserve_flag = 0;
    expected.field_select = c.field_select;
    ExpectCopiedWhole(input->request, expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Maxima, InputRequest,
    ::testing::Values(
        PadCase{"Zero", 0, 0, {0, 0, 100, 80}, 2},
        PadCase{"TwoAndAHalf", 0x28000, 0, {-2, 0, 102, 80}, 2},
        PadCase{"MinusTwoAndAHalf", -0x28000, 0, {-2, 0, 102, 80}, 2},
        // Any vertical maximum asks for the whole frame, even one below a
        // pixel that pads nothing.
        PadCase{"QuarterVertical", 0, 0x4000, {0, 0, 100, 80}, 0},
        PadCase{"NegativeVertical", 0, -0x30000, {0, -3, 100, 83}, 0},
        // The largest slider magnitudes pad by 32000 pixels.
        PadCase{"Extreme", 32000 * 65536, -32000 * 65536,
                {-32000, -32000, 32100, 32080}, 0}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

TEST(InputRequest, ASaturatedMaximumPadsByTheLargestInt16) {
    PreRenderHost host;
    host.in.pixel_aspect = {1, 4};  // 4 x 32000 pixels saturate
    host.SetPads(-32000 * 65536, 0);
    ASSERT_EQ(host.Run(), Err_None);
    // The same pad of 32767 is used on both sides although the maximum is negative, so the right
    // edge is 100 + 32767 = 32867. The vertical edges stay, as that maximum is 0.
    EXPECT_EQ(host.RequestOf(CheckoutId_Input)->request.rect,
              (Rect{-32767, 0, 100 + 32767, 80}));
    // This one is widened from the largest rectangle of the grant, {0, 0, 100, 80}, by the same
    // pad as the request.
    EXPECT_EQ(host.pre_reply.max_out_rect, (Rect{-32767, 0, 100 + 32767, 80}));
}

TEST(InputRequest, PadsSaturateAtTheEdgesOfTheRange) {
    PreRenderHost host;
    // Each horizontal edge lies 5 short of the limit of int32_t and the pad is 10, so plain
    // addition would overflow on both sides. The result has to stop at the limits.
    host.pre_input.output_request.rect = {INT32_MIN + 5, 0, INT32_MAX - 5, 80};
    host.SetPads(10 * 65536, 0);
    // The largest output rectangle is built from the grant and not from the request, so the grant
    // needs edges near the limits too for the second check to mean anything.
    host.SetInputGrant({0, 0, 100, 80}, {INT32_MIN + 5, 0, INT32_MAX - 5, 80});
    ASSERT_EQ(host.Run(), Err_None);
    EXPECT_EQ(host.RequestOf(CheckoutId_Input)->request.rect,
              (Rect{INT32_MIN, 0, INT32_MAX, 80}));
    EXPECT_EQ(host.pre_reply.max_out_rect, (Rect{INT32_MIN, 0, INT32_MAX, 80}));
}

// ------------------------------------------------------- output rectangles

TEST(OutputRect, ExpandOutputWidensByThePadsBeforeClipping) {
    for (const bool expand : {false, true}) {
        SCOPED_TRACE(expand ? "expand on" : "expand off");
        PreRenderHost host;
        // The request is larger than the widened rectangle on all sides. With a tighter one,
        // clipping would cut the widening off and both settings would give the same result.
        host.pre_input.output_request.rect = {-50, -50, 150, 130};
        host.SetPads(10 * 65536, 10 * 65536);
        host.SetValue(DISP_EXPAND_OUTPUT, expand ? 1 : 0);
        host.SetInputGrant({0, 0, 100, 80}, {0, 0, 100, 80});
        ASSERT_EQ(host.Run(), Err_None);
        // The granted {0, 0, 100, 80} grows by 10 to {-10, -10, 110, 90} with the setting on. With
        // it off, the granted rectangle is used as it is.
        EXPECT_EQ(host.pre_reply.out_rect,
                  (expand ? Rect{-10, -10, 110, 90} : Rect{0, 0, 100, 80}));
        // The largest rectangle is widened under both settings, so it does not depend on Expand
        // Output.
        EXPECT_EQ(host.pre_reply.max_out_rect, (Rect{-10, -10, 110, 90}));
    }
}

// With the setting on, the grant first grows to {-20, -20, 120, 100}, and with it off it stays at
// {-10, -10, 110, 90}. Both are larger than the request, so both end as {0, 0, 100, 80}.
TEST(OutputRect, IsClippedToTheHostsRequest) {
    for (const bool expand : {false, true}) {
        PreRenderHost host;
        host.pre_input.output_request.rect = {0, 0, 100, 80};
        host.SetPads(10 * 65536, 10 * 65536);
        host.SetValue(DISP_EXPAND_OUTPUT, expand ? 1 : 0);
        // The host delivers more input than asked for the output.
        host.SetInputGrant({-10, -10, 110, 90}, {-10, -10, 110, 90});
        ASSERT_EQ(host.Run(), Err_None);
        EXPECT_EQ(host.pre_reply.out_rect, (Rect{0, 0, 100, 80}));
        // The largest rectangle is not clipped to the request: {-10, -10, 110, 90} plus pads of 10
        // gives {-20, -20, 120, 100}.
        EXPECT_EQ(host.pre_reply.max_out_rect, (Rect{-20, -20, 120, 100}));
    }
}

// The grant's left and right edges are both 40, so there is nothing to draw. That counts as
// success and not as an error.
TEST(OutputRect, AnInputWithoutColumnsEndsTheNegotiation) {
    PreRenderHost host;
    host.SetPads(3 * 65536, 0);
    host.SetInputGrant({40, 0, 40, 80}, {0, 0, 100, 80});
    ASSERT_EQ(host.Run(), Err_None);
    EXPECT_EQ(host.pre_reply.out_rect, kUnwritten);
    // Written before the empty input is noticed: the grant's largest rectangle with the horizontal
    // pad of 3. The output rectangle is left alone, which fixes the order of these two steps.
    EXPECT_EQ(host.pre_reply.max_out_rect, (Rect{-3, 0, 103, 80}));
    EXPECT_EQ(host.CheckoutOrder(), std::vector<int32_t>{CheckoutId_Input});
    // Only the two maxima are read.
    EXPECT_EQ(host.Count("fetch_param"), 2);
    EXPECT_FALSE(host.MapRectMade());
}

// ------------------------------------------------------------ map requests

TEST(MapRequest, ChannelsAreThoseOfBothAxes) {
    PreRenderHost host;
    host.SetValue(DISP_HORIZ_CHANNEL, Red);
    host.SetValue(DISP_VERT_CHANNEL, Luminance);
    ASSERT_EQ(host.Run(), Err_None);
    const auto* map = host.RequestOf(CheckoutId_Map);
    ASSERT_NE(map, nullptr);
    // The mask comes from the channel choices of the two axes. The host's own mask names red and
    // green alone, so copying it would fail here, and so would using just the horizontal choice.
    EXPECT_EQ(map->request.channels_needed, 15);
    EXPECT_EQ(map->param_index, DISP_MAP_LAYER);
    // The map request is a fresh copy of the host's: its field and
    // preserve flag are the host's, not the input request's.
    ExpectCopiedWhole(map->request, host.pre_input.output_request);
}

TEST(MapRequest, OnlyTheLow16BitsOfAChoiceCount) {
    PreRenderHost host;
    // The bits above the low 16 are noise that must be dropped. Taken whole, neither value would
    // equal Alpha or Off, and the mask would come out differently.
    host.SetValue(DISP_HORIZ_CHANNEL, 0x10000 | Alpha);
    host.SetValue(DISP_VERT_CHANNEL, 0x70000 | Off);
    ASSERT_EQ(host.Run(), Err_None);
    ASSERT_NE(host.RequestOf(CheckoutId_Map), nullptr);
    EXPECT_EQ(host.RequestOf(CheckoutId_Map)->request.channels_needed,
              ChannelMask_Alpha);
}

// Goes through all nine pairs of the three choices that take nothing from the map. One axis that
// reads it would be enough to bring the checkouts back.
TEST(MapRequest, NoMapWhenNeitherAxisReadsIt) {
    for (const int16_t h : {Full, Half, Off})
        for (const int16_t v : {Full, Half, Off}) {
            PreRenderHost host;
            host.SetValue(DISP_HORIZ_CHANNEL, h);
            host.SetValue(DISP_VERT_CHANNEL, v);
            ASSERT_EQ(host.Run(), Err_None);
            EXPECT_EQ(host.CheckoutOrder(),
                      std::vector<int32_t>{CheckoutId_Input});
            EXPECT_FALSE(host.MapRectMade());
            // The output rectangle is settled before the channels are looked at, so it is complete
            // even though no map is asked for.
            EXPECT_EQ(host.pre_reply.out_rect, (Rect{0, 0, 100, 80}));
        }
}

struct PlacementCase {
    const char* label;
    int16_t behavior;
    // Applied to both axes. {1, 2} means half resolution.
    Ratio scale;
    // The map's size at full resolution. The expected rectangles below are in render pixels, so a
    // width of 65 at half resolution becomes 32.
    int32_t map_full_w, map_full_h;
    // input_out serves as both the delivered and the largest rectangle of the input grant.
    // host_rect is what the host asks for as output.
    Rect input_out, host_rect;
    std::vector<int32_t> checkouts;
    // The area of the map asked for, in the map's own pixels. It may reach outside the map: in the
    // centred case dx = 25 - 50 = -25, so the output's 0 to 100 becomes -25 to 75.
    Rect map_request;
    // The rectangle handed on to the render: the whole map at render resolution, whatever part of
    // it was requested.
    Rect map_rect;
};

class MapPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(MapPlacement, RequestsThePartUnderTheOutput) {
    const PlacementCase& c = GetParam();
    PreRenderHost host;
    host.SetValue(DISP_MAP_BEHAVIOR, c.behavior);
    host.in.render_scale_x = c.scale;
    host.in.render_scale_y = c.scale;
    host.pre_input.output_request.rect = c.host_rect;
    host.SetInputGrant(c.input_out, c.input_out);
    // The size request and the map checkout grant the same full size; a
    // test of TileMap that read the wrong one would see 7 x 7.
    host.grants[CheckoutId_MapSize] = {{}, {}, c.map_full_w, c.map_full_h};
    // Placements with a size request are given 7 x 7 here, so a map rectangle taken from this
    // grant would fail. Tiles make no size request, which is why their real size has to come from
    // this checkout.
    host.grants[CheckoutId_Map] =
        c.behavior == TileMap ? LayerGrant{{}, {}, c.map_full_w, c.map_full_h}
                              : LayerGrant{{}, {}, 7, 7};
    ASSERT_EQ(host.Run(), Err_None);

    EXPECT_EQ(host.CheckoutOrder(), c.checkouts);
    // Tiled cases have no such request and skip this block. The checkout order above has already
    // proved that its absence is right.
    if (const auto* size = host.RequestOf(CheckoutId_MapSize)) {
        // An empty rectangle asks for no pixels. This checkout serves to learn the map's full
        // size.
        EXPECT_EQ(size->request.rect, (Rect{0, 0, 0, 0}));
        EXPECT_EQ(size->param_index, DISP_MAP_LAYER);
    }
    const auto* map = host.RequestOf(CheckoutId_Map);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->request.rect, c.map_request);
    EXPECT_EQ(map->time, host.in.frame_time);
    ASSERT_TRUE(host.MapRectMade());
    EXPECT_EQ(host.MapRect(), c.map_rect);
}

// The size has to be known before the map's area can be worked out, so the size request comes
// ahead of the map request.
const std::vector<int32_t> kSized{CheckoutId_Input, CheckoutId_MapSize,
                                  CheckoutId_Map};
const std::vector<int32_t> kTiled{CheckoutId_Input, CheckoutId_Map};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Behaviors, MapPlacement,
    ::testing::Values(
        PlacementCase{"Center", CenterMap, {1, 1}, 50, 40, {0, 0, 100, 80},
                      {0, 0, 100, 80}, kSized, {-25, -20, 75, 60},
                      {0, 0, 50, 40}},
        PlacementCase{"Stretch", StretchMapToFit, {1, 1}, 50, 40,
                      {0, 0, 100, 80}, {0, 0, 100, 80}, kSized,
                      {0, 0, 50, 40}, {0, 0, 50, 40}},
        // The request lies on the input's delivered area, not the output's.
        PlacementCase{"Tile", TileMap, {1, 1}, 64, 32, {-5, -6, 105, 86},
                      {0, 0, 100, 80}, kTiled, {-5, -6, 105, 86},
                      {0, 0, 64, 32}},
        // Half resolution: the map 51 x 41 is 25 x 20 (truncated), the
        // layer 50 x 40; dx = 12 - 25, dy = 10 - 20.
        PlacementCase{"CenterHalfResolution", CenterMap, {1, 2}, 51, 41,
                      {0, 0, 50, 40}, {0, 0, 50, 40}, kSized,
                      {-13, -10, 37, 30}, {0, 0, 25, 20}},
        // Scales 0.33 and 0.3375 put the edges on half pixels: floor on
        // the left and top, ceil on the right and bottom.
        PlacementCase{"StretchFloorAndCeil", StretchMapToFit, {1, 1}, 33, 27,
                      {0, 0, 100, 80}, {0, 0, 100, 80}, kSized,
                      {-1, -1, 33, 27}, {0, 0, 33, 27}},
        // An unknown behaviour is placed as a stretch.
        PlacementCase{"OtherValueStretches", 0, {1, 1}, 50, 40,
                      {0, 0, 100, 80}, {0, 0, 100, 80}, kSized,
                      {0, 0, 50, 40}, {0, 0, 50, 40}},
        PlacementCase{"TileHalfResolution", TileMap, {1, 2}, 65, 33,
                      {0, 0, 50, 40}, {0, 0, 50, 40}, kTiled,
                      {0, 0, 50, 40}, {0, 0, 32, 16}}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

TEST(MapPlacement, CenterFollowsTheExpandedOutput) {
    PreRenderHost host;
    host.pre_input.output_request.rect = {-50, -50, 150, 130};
    host.SetPads(10 * 65536, 10 * 65536);
    host.SetValue(DISP_EXPAND_OUTPUT, 1);
    ASSERT_EQ(host.Run(), Err_None);
    // The centring offsets are 25 - 50 = -25 and 20 - 40 = -20. They are added to the widened
    // output {-10, -10, 110, 90} and not to the input's {0, 0, 100, 80}.
    EXPECT_EQ(host.RequestOf(CheckoutId_Map)->request.rect,
              (Rect{-35, -30, 85, 70}));
}

// A layer of no size, which hosts do not produce, must not divide by zero:
// the scale becomes 0 and the request is the map's centre, empty.
TEST(MapPlacement, StretchOverALayerOfNoSizeRequestsNothing) {
    PreRenderHost host;
    host.SetValue(DISP_MAP_BEHAVIOR, StretchMapToFit);
    // The input grant still delivers 100 x 80, so the negotiation gets past the check for an empty
    // input and reaches the division by the layer's size.
    host.in.width = 0;
    host.in.height = 0;
    ASSERT_EQ(host.Run(), Err_None);
    EXPECT_EQ(host.RequestOf(CheckoutId_Map)->request.rect,
              (Rect{25, 20, 25, 20}));
    EXPECT_EQ(host.MapRect(), (Rect{0, 0, 50, 40}));
}

// ------------------------------------------------------------- failures

enum class Out { Unwritten, ClippedNotWidened, Final };

// What the reply must hold after one failing call: the returned code, how far out_rect had got,
// and whether the other two results had been written.
struct Expect {
    ErrorCode code;
    Out out_rect;
    bool max_written;
    bool map_rect;
};

// Pads of 10 and Expand Output on make every path distinguishable: the
// host asks for {-50, -50, 150, 130}, the input delivers {0, 0, 100, 80}.
PreRenderHost* NewFailureHost(int16_t behavior) {
    // The caller owns the result. Both uses below put it into a unique_ptr at once.
    auto* host = new PreRenderHost;
    host->pre_input.output_request.rect = {-50, -50, 150, 130};
    host->SetPads(10 * 65536, 10 * 65536);
    host->SetValue(DISP_EXPAND_OUTPUT, 1);
    host->SetValue(DISP_MAP_BEHAVIOR, behavior);
    return host;
}

// What failing a call does, by its place in a full negotiation: the maxima
// (two fetches and two releases), the input checkout, Expand Output, the
// two channels and the behaviour, then the map checkouts.
Expect Expected(const std::string& call, int occurrence) {
    // Must be the same number that the test passes to FailCall, because the host's code is
    // expected back unchanged.
    constexpr ErrorCode kCode = 61;
    if (call == "fetch_param" || call == "release_param") {
        if (occurrence <= 2) return {kCode, Out::Unwritten, false, false};
        // The third fetch is Expand Output. If it fails, the clipped rectangle is already in the
        // reply but the pads are not. If its release fails, the widening has been done, so that
        // case falls through to Final.
        if (occurrence == 3 && call == "fetch_param")
            return {kCode, Out::ClippedNotWidened, true, false};
        return {kCode, Out::Final, true, false};
    }
    if (call == "request_layer:0") return {kCode, Out::Unwritten, false, false};
    return {kCode, Out::Final, true, false};  // the map checkouts
}

TEST(PreRenderFailure, EveryHostCallFailingInTurn) {
    for (const int16_t behavior : {CenterMap, TileMap}) {
        std::vector<std::string> calls;
        {
            // A run without failures supplies the list of calls that are to fail in turn, and
            // shows the final rectangles that later failures are measured against.
            std::unique_ptr<PreRenderHost> host(NewFailureHost(behavior));
            ASSERT_EQ(host->Run(), Err_None);
            EXPECT_EQ(host->pre_reply.out_rect, (Rect{-10, -10, 110, 90}));
            EXPECT_EQ(host->pre_reply.max_out_rect, (Rect{-10, -10, 110, 90}));
            EXPECT_TRUE(host->MapRectMade());
            calls = host->calls;
        }
        // Six parameters are fetched and released, which makes 12 calls, and the input and map
        // checkouts make 14. Centring adds the size request and comes to 15.
        ASSERT_EQ(calls.size(), behavior == TileMap ? 14u : 15u);
        std::map<std::string, int> seen;
        for (size_t i = 0; i < calls.size(); ++i) {
            const std::string& call = calls[i];
            // The same call name occurs several times, so the name alone does not pick a call. The
            // running count tells FailCall which occurrence has to fail.
            const int occurrence = ++seen[call];
            SCOPED_TRACE(call + " #" + std::to_string(occurrence) +
                         (behavior == TileMap ? " (tile)" : " (centre)"));
            // Each turn needs a new host. Rectangles and recorded calls left over from an earlier
            // turn would hide what this failure leaves behind.
            std::unique_ptr<PreRenderHost> host(NewFailureHost(behavior));
            host->FailCall(call, 61, occurrence);
            const Expect e = Expected(call, occurrence);
            EXPECT_EQ(host->Run(), e.code);
            const Rect out = host->pre_reply.out_rect;
            switch (e.out_rect) {
                case Out::Unwritten: EXPECT_EQ(out, kUnwritten); break;
                case Out::ClippedNotWidened:
                    EXPECT_EQ(out, (Rect{0, 0, 100, 80}));
                    break;
                case Out::Final:
                    EXPECT_EQ(out, (Rect{-10, -10, 110, 90}));
                    break;
            }
            EXPECT_EQ(host->pre_reply.max_out_rect,
                      (e.max_written ? Rect{-10, -10, 110, 90} : kUnwritten));
            // No row of Expected sets this to true: once a host call has failed, the host's own
            // handoff pointer must still be in place.
            EXPECT_EQ(host->MapRectMade(), e.map_rect);
            EXPECT_EQ(host->pre_reply.handoff_free, nullptr);
            // Nothing is asked of the host after the failing call.
            EXPECT_EQ(host->calls, std::vector<std::string>(
                                       calls.begin(), calls.begin() + i + 1));
        }
    }
}

TEST(PreRenderFailure, AMapRectangleThatCannotBeAllocatedIsOutOfMemory) {
    PreRenderHost host;
    // The switch is on for the run alone and is turned off before the checks, so that a failing
    // check does not leave it on for later tests.
    FailNothrowAllocations(true);
    const ErrorCode err = host.Run();
    FailNothrowAllocations(false);
    EXPECT_EQ(err, Err_OutOfMemory);
    EXPECT_FALSE(host.MapRectMade());
    EXPECT_EQ(host.pre_reply.handoff_free, nullptr);
    // Both rectangles are complete, which shows that the allocation comes after them. The pads are
    // 0, so they equal the input's area.
    EXPECT_EQ(host.pre_reply.out_rect, (Rect{0, 0, 100, 80}));
    EXPECT_EQ(host.pre_reply.max_out_rect, (Rect{0, 0, 100, 80}));
}

TEST(DeleteMapRect, FreesTheRecordItWasHanded) {
    PreRenderHost host;
    ASSERT_EQ(host.Run(), Err_None);
    ASSERT_TRUE(host.MapRectMade());
    // The host frees it through the deleter; a leak or a double free shows
    // under the address sanitizer.
    host.FreeHandoff();
    EXPECT_EQ(host.pre_reply.handoff_data, nullptr);
}

}  // namespace
}  // namespace dmap::test
