// SPDX-License-Identifier: Apache-2.0
// The command driver and the smart-render protocol, seen from the probe
// module: set-up, parameters, checkouts, output, handoff, failures, frames.
#include "minihost/host.h"
#include "minihost/services.h"
#include "tests/minihost/probe_handle.h"
#include "tests/support/rect_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using minihost::Depth;
using minihost::EffectInstance;
using minihost::Error;
using minihost::FrameInputs;
using minihost::Image;
using minihost::RenderRequest;

// Pixel (x, y) of a numbered image holds x + 10 y in red.
Image Numbered(Depth depth, int32_t width, int32_t height) {
    // The pattern is drawn in 8 bits and then converted, so the same numbers exist at each depth.
    // The casts wrap at 256, and red repeats between rows once an image is wider than 10; alpha
    // stays 255, so a downsample weights all pixels alike.
    Image eight(Depth::k8, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            eight.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(x + 10 * y),
                                      static_cast<uint8_t>(y), 7};
        }
    }
    return minihost::ConvertDepth(eight, depth);
}

// Nothing is left held once an instance is gone.
void ExpectNothingHeld() {
    const minihost::LiveResources r = minihost::CountLiveResources();
    EXPECT_EQ(r.handles, 0);
    EXPECT_EQ(r.string_tables, 0);
    EXPECT_EQ(r.suite_references, 0);
    EXPECT_EQ(r.suite_worlds, 0);
}

// Each test calls Start itself instead of relying on SetUp, because the probe's configuration has
// to be in place before the instance is built: the module already runs its set-up commands in that
// constructor, and some tests make those fail.
class InstanceTest : public ::testing::Test {
protected:
    void Start(const probe::Config& config = probe::Config()) {
        probe_ = std::make_unique<probe::ProbeHandle>(config);
        instance_ = std::make_unique<EffectInstance>(
            minihost::Module::Load(MINIHOST_PROBE_MODULE));
    }
    // The order matters. Destroying the instance first lets its clean-up finish before the counts
    // are taken, and the probe outlives the module's last calls. Both pointers may be null here,
    // as in a test that never fills instance_.
    void TearDown() override {
        instance_.reset();
        ExpectNothingHeld();
        probe_.reset();
    }
    // This is a reference to the probe's record, not a snapshot. A test that compares two calls
    // has to copy the first result before making the second.
    const probe::Observed& observed() const { return probe_->observed(); }

    std::unique_ptr<probe::ProbeHandle> probe_;
    std::unique_ptr<EffectInstance> instance_;
};

TEST_F(InstanceTest, SetUpKeepsWhatTheModuleAnnouncedAndDeclared) {
    Start();
    EXPECT_EQ(instance_->version(), EFFECT_VERSION(1, 2, 3, 0, 4));
    EXPECT_TRUE(instance_->thread_safe());
    EXPECT_TRUE(instance_->SupportsDepth(Depth::k16));
    EXPECT_TRUE(instance_->SupportsDepth(Depth::kFloat));
    // The three escaped bytes are the UTF-8 form of a curly apostrophe, and the line break inside
    // the name is kept as it is.
    EXPECT_EQ(instance_->registration().name, "Probe\nEffect\xE2\x80\x99s");

    const auto& params = instance_->params();
    ASSERT_EQ(params.size(), static_cast<std::size_t>(probe::kParamCount));
    // Index 0 is the effect's own input layer. LayerParams() leaves it out and lists just the
    // further layers, here the map.
    EXPECT_EQ(params[0].kind, minihost::ParamKind::Layer);
    EXPECT_EQ(params[probe::kMapParam].name, "Map");
    EXPECT_EQ(instance_->LayerParams(), std::vector<int32_t>{probe::kMapParam});

    const minihost::ParamInfo& amount = params[probe::kAmountParam];
    EXPECT_EQ(amount.kind, minihost::ParamKind::Slider);
    // The declared value (one) and the default (two) differ on purpose, so the check on a new
    // instance further down can tell which of them was used.
    EXPECT_EQ(amount.value, FIXED_ONE);
    EXPECT_EQ(amount.default_value, 2 * FIXED_ONE);
    EXPECT_EQ(amount.hard_min, -10 * FIXED_ONE);
    EXPECT_EQ(amount.soft_max, 5 * FIXED_ONE);
    EXPECT_EQ(amount.decimals, 2);

    // The module overwrote its texts after each declaration: the host kept
    // copies.
    const minihost::ParamInfo& mode = params[probe::kModeParam];
    EXPECT_EQ(mode.choices,
              (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(mode.choice_count, 3);
    EXPECT_STREQ(mode.record.u.popup.choice_labels, "Alpha|Beta|Gamma");
    const minihost::ParamInfo& grow = params[probe::kGrowParam];
    EXPECT_EQ(grow.name, "");
    EXPECT_EQ(grow.label, "Grow");
    EXPECT_STREQ(grow.record.u.checkbox.label, "Grow");
    EXPECT_EQ(grow.flags, 128u);
    EXPECT_EQ(grow.value, 0);
    EXPECT_EQ(grow.default_value, 1);

    // A new instance starts from the defaults.
    EXPECT_EQ(instance_->ValueAt(probe::kAmountParam, 0), 2 * FIXED_ONE);
    EXPECT_EQ(instance_->ValueAt(probe::kModeParam, 0), 2);
    EXPECT_EQ(instance_->ValueAt(probe::kGrowParam, 0), 1);
    // A layer parameter holds no number, and kParamCount is one past the last index; both have to
    // be refused instead of being stored.
    EXPECT_THROW(instance_->SetValue(probe::kMapParam, 1), Error);
    EXPECT_THROW(instance_->SetValue(probe::kParamCount, 1), Error);
}

TEST_F(InstanceTest, AboutReturnsTheFormattedMessage) {
    Start();
    // The %ld in the expected text is plain output. A message sent through a formatter a second
    // time would consume it and read an argument that was never passed.
    EXPECT_EQ(instance_->About(), "Probe v1.2 (100%ld sure)");
}

// At half scale the 10 x 6 input becomes 5 x 3, and the 7 x 5 map becomes 4 x 3 because partial
// columns and rows round up. The grants give rectangles in these reduced pixels, while full_width
// and full_height stay at the size of the caller's images.
TEST_F(InstanceTest, DownsampledRenderGrantsLayersAtTheRendersScale) {
    Start();
    const Image input = Numbered(Depth::k8, 10, 6);
    const Image map = Numbered(Depth::k16, 7, 5);  // converted to 8 bits
    RenderRequest request;
    request.frame = 3;
    request.scale_x = {1, 2};
    request.scale_y = {1, 2};
    request.pixel_aspect = {2, 1};
    const Image out = instance_->Render(
        FrameInputs{&input, {{probe::kMapParam, &map}}}, request);

    const probe::Observed& o = observed();
    EXPECT_EQ(o.input_grant.out_rect, (Rect{0, 0, 5, 3}));
    EXPECT_EQ(o.input_grant.max_out_rect, (Rect{0, 0, 5, 3}));
    EXPECT_EQ(o.input_grant.full_width, 10);
    EXPECT_EQ(o.input_grant.full_height, 6);
    // The size request of an empty rectangle delivers nothing but tells the
    // map's extent and full size.
    EXPECT_EQ(o.map_size_result, Err_None);
    EXPECT_EQ(o.map_size_grant.out_rect, (Rect{0, 0, 0, 0}));
    EXPECT_EQ(o.map_size_grant.max_out_rect, (Rect{0, 0, 4, 3}));
    EXPECT_EQ(o.map_size_grant.full_width, 7);
    EXPECT_EQ(o.map_size_grant.full_height, 5);
    EXPECT_EQ(o.map_grant.out_rect, (Rect{0, 0, 4, 3}));
    EXPECT_FALSE(o.map_world_null);
    EXPECT_EQ(o.map_world_width, 4);
    EXPECT_EQ(o.map_world_height, 3);
    EXPECT_EQ(o.output_format, PixelFormat_ARGB32);

    EXPECT_EQ(o.layer_width, 10);
    EXPECT_EQ(o.layer_height, 6);
    EXPECT_EQ(o.scale_x.num, 1);
    EXPECT_EQ(o.scale_x.den, 2u);
    EXPECT_EQ(o.pixel_aspect.num, 2);
    EXPECT_EQ(o.frame_time, 3);
    // The request names no region, so the module is asked for the widest rectangle there is. It is
    // then free to answer with its own bounds, and the render must repeat the same request.
    EXPECT_EQ(o.pre_render_request.rect, (Rect{-32768, -32768, 32768, 32768}));
    EXPECT_EQ(o.pre_render_request.channels_needed, 15);
    EXPECT_EQ(o.render_request.rect, o.pre_render_request.rect);

    // The output covers the pre-render's out_rect: the input widened by 2.
    EXPECT_EQ(out.bounds(), (Rect{-2, -2, 7, 5}));
    const Image reduced = minihost::Downsample(input, {1, 2}, {1, 2});
    for (int32_t y = 0; y < out.height(); ++y) {
        for (int32_t x = 0; x < out.width(); ++x) {
            // Pixel indices count from the corner of the buffer, which lies at (-2, -2). Output
            // pixel (2, 2) is therefore input pixel (0, 0), and the border of two around the input
            // has to be all zero, alpha included.
            const int32_t ix = x - 2, iy = y - 2;
            const bool inside = ix >= 0 && iy >= 0 && ix < 5 && iy < 3;
            const Pixel8 want = inside ? reduced.at<Pixel8>(ix, iy) : Pixel8{};
            const Pixel8& got = out.at<Pixel8>(x, y);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof want), 0)
                << x << ", " << y;
        }
    }
    // The data the pre-render hands to the render is made once and must be freed once; a second
    // free or a missing one would show here.
    EXPECT_EQ(o.handoffs_made, 1);
    EXPECT_EQ(o.handoffs_freed, 1);
}

// Images the caller prepared are what the module reads; the layers' full
// sizes still come from the caller's own images.
TEST_F(InstanceTest, PreparedLayersAreTakenAsGiven) {
    Start();
    const Image input = Numbered(Depth::k8, 10, 6);
    const Image map = Numbered(Depth::k16, 7, 5);
    RenderRequest request;
    request.scale_x = {1, 2};
    request.scale_y = {1, 2};
    const FrameInputs inputs{&input, {{probe::kMapParam, &map}}};
    const Image plain = instance_->Render(inputs, request);

    // The same images prepared by the caller render the same.
    const Image ours = minihost::Downsample(input, {1, 2}, {1, 2});
    const Image sixteen = minihost::Downsample(map, {1, 2}, {1, 2});
    // The map is reduced at its own 16 bits and only then brought to the render's 8 bits. A
    // prepared image has to match the render in both scale and depth before it is handed in.
    const Image reduced_map = minihost::ConvertDepth(sixteen, Depth::k8);
    RenderRequest given = request;
    // Key 0 stands for the input, other keys for layer parameters. The map stores plain pointers,
    // so the images have to outlive the Render call.
    given.prepared = {{0, &ours}, {probe::kMapParam, &reduced_map}};
    const Image same = instance_->Render(inputs, given);
    ASSERT_EQ(same.bounds(), plain.bounds());
    for (int32_t y = 0; y < plain.height(); ++y) {
        // Rows may be padded, and the padding has no defined content here. Comparing row by row
        // over just the pixels' bytes keeps it out of the result.
        ASSERT_EQ(
            std::memcmp(same.row(y), plain.row(y),
                        sizeof(Pixel8) * static_cast<size_t>(plain.width())),
            0)
            << "row " << y;
    }
    // Other pixels handed in are the ones read.
    Image marked = minihost::Downsample(input, {1, 2}, {1, 2});
    // One pixel is changed in the prepared copy but not in the caller's input. Finding it in the
    // output proves which image was read; it turns up at (2, 2) because the output is grown by two
    // on each side.
    marked.at<Pixel8>(0, 0) = {255, 1, 2, 3};
    given.prepared[0] = &marked;
    const Image out = instance_->Render(inputs, given);
    const Pixel8 got = out.at<Pixel8>(2, 2);
    EXPECT_EQ((std::vector<int>{got.alpha, got.red, got.green, got.blue}),
              (std::vector<int>{255, 1, 2, 3}));
    EXPECT_EQ(observed().input_grant.full_width, 10);
    EXPECT_EQ(observed().map_size_grant.full_width, 7);
    // One of another depth than the render's is refused.
    given.prepared[probe::kMapParam] = &sixteen;
    EXPECT_THROW(instance_->Render(inputs, given), Error);
}

TEST_F(InstanceTest, TheRequestedRegionBoundsTheOutput) {
    Start();
    const Image input = Numbered(Depth::kFloat, 10, 6);
    RenderRequest request;
    request.region = Rect{1, -1, 4, 3};
    const Image out = instance_->Render(FrameInputs{&input, {}}, request);
    EXPECT_EQ(out.depth(), Depth::kFloat);
    EXPECT_EQ(out.bounds(), (Rect{1, -1, 4, 3}));
    // The input is granted only where the region meets it: rows -1..3 cut against 0..6 leave 0..3,
    // while columns 1..4 lie wholly inside. The output still covers the full region, including the
    // row above the input.
    EXPECT_EQ(observed().input_grant.out_rect, (Rect{1, 0, 4, 3}));
    EXPECT_EQ(observed().output_format, PixelFormat_ARGB128);
}

TEST_F(InstanceTest, AMapParameterWithoutALayerGivesNoWorld) {
    Start();
    const Image input = Numbered(Depth::k16, 4, 4);
    // Without growth the output has the input's bounds, so the whole image can be compared at the
    // end.
    instance_->SetValue(probe::kGrowParam, 0);
    const Image out = instance_->Render(FrameInputs{&input, {}}, {});
    const probe::Observed& o = observed();
    // A missing layer is no error for the module: the checkout succeeds with empty rectangles and
    // zero sizes, and the pixels come back as a null world it has to test for.
    EXPECT_TRUE(o.map_world_null);
    EXPECT_EQ(o.map_grant.out_rect, (Rect{0, 0, 0, 0}));
    EXPECT_EQ(o.map_grant.max_out_rect, (Rect{0, 0, 0, 0}));
    EXPECT_EQ(o.map_grant.full_width, 0);
    EXPECT_TRUE(out.SamePixels(input));
}

TEST_F(InstanceTest, ParameterValuesFollowTheirKeyframesAtTheFramesTime) {
    Start();
    const Image input = Numbered(Depth::k8, 3, 3);
    // Slider values run straight between keyframes: frame 5 is halfway from 0 to 10, which gives 5
    // × FIXED_ONE.
    instance_->SetKeyframes(probe::kAmountParam,
                            {{0, 0}, {10, 10 * FIXED_ONE}});
    // Choices hold until the next keyframe instead of blending. Frame 5 lies between the keys at 4
    // and 8, so it keeps 3; a straight line would give 2.75, which is no choice at all.
    instance_->SetKeyframes(probe::kModeParam, {{0, 1}, {4, 3}, {8, 2}});
    RenderRequest request;
    request.frame = 5;
    instance_->Render(FrameInputs{&input, {}}, request);
    EXPECT_EQ(observed().amount, 5 * FIXED_ONE);
    EXPECT_EQ(observed().mode, 3);
}

// The module fails after its pre-render has already left data behind. The host has to free that
// data on the way out and still report the module's own text, prefixed with the effect's name and
// followed by the code.
TEST_F(InstanceTest, AFailedRenderCarriesItsMessageAndCodeAndFreesTheHandoff) {
    probe::Config config;
    config.fail_command = Cmd_SmartRender;
    config.fail_code = 7;
    config.fail_message = "The probe broke.";
    Start(config);
    const Image input = Numbered(Depth::k8, 3, 3);
    try {
        instance_->Render(FrameInputs{&input, {}}, {});
        FAIL() << "rendered";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 7);
        EXPECT_STREQ(e.what(),
                     "Probe\nEffect\xE2\x80\x99s: The probe broke. (error 7)");
    }
    EXPECT_EQ(observed().handoffs_made, 1);
    EXPECT_EQ(observed().handoffs_freed, 1);
}

// With no message from the module, the host has to word the error itself, naming the stage, the
// frame and the code. The data left by the failed pre-render is freed although no render takes it
// over.
TEST_F(InstanceTest, AFailedPreRenderFreesTheHandoffItLeft) {
    probe::Config config;
    config.fail_command = Cmd_SmartPreRender;
    config.fail_code = 9;
    Start(config);
    const Image input = Numbered(Depth::k8, 3, 3);
    RenderRequest request;
    request.frame = 12;
    try {
        instance_->Render(FrameInputs{&input, {}}, request);
        FAIL() << "rendered";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 9);
        const std::string what = e.what();
        EXPECT_NE(what.find("pre-render of frame 12 failed (error 9)"),
                  std::string::npos)
            << what;
    }
    EXPECT_EQ(observed().renders, 0);
    EXPECT_EQ(observed().handoffs_freed, 1);
}

TEST_F(InstanceTest, MessagesShownWithSuccessBecomeNotices) {
    probe::Config config;
    config.success_message = "Rendered with care.";
    Start(config);
    const Image input = Numbered(Depth::k8, 2, 2);
    instance_->Render(FrameInputs{&input, {}}, {});
    // The vector holds exactly one entry, so the text is neither lost nor recorded twice, and a
    // message alone does not turn a successful render into a failure.
    EXPECT_EQ(instance_->notices(),
              std::vector<std::string>{"Rendered with care."});
}

// The render itself succeeds, yet the call throws because the module acquired a suite and never
// gave it back. The error names the suite and its version so that the module's author can find the
// missing release.
TEST_F(InstanceTest, ASuiteLeftHeldIsReported) {
    probe::Config config;
    config.leak_suite = true;
    Start(config);
    const Image input = Numbered(Depth::k8, 2, 2);
    try {
        instance_->Render(FrameInputs{&input, {}}, {});
        FAIL() << "rendered";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("\"PF World Suite\" version 2"), std::string::npos)
            << what;
    }
    // Reporting the leak does not release the reference. The test gives it back by hand, or the
    // count of held suites in TearDown would fail.
    EXPECT_EQ(minihost::HeldSuiteReferences(WORLD_SUITE_NAME, 2), 1);
    minihost::ReleaseSuite(WORLD_SUITE_NAME, 2);
}

TEST_F(InstanceTest, AnOutputBeyondTheAddressableLimitIsRefused) {
    probe::Config config;
    // Growth applies to both sides of each axis: 100 + 2 × 20000 = 40100 columns and 10 + 2 ×
    // 20000 = 40010 rows. The size is known only from the pre-render's answer, so the refusal
    // falls between the two commands and the data already handed over has to be freed.
    config.grow_pixels = 20000;
    Start(config);
    const Image input = Numbered(Depth::k8, 100, 10);
    try {
        instance_->Render(FrameInputs{&input, {}}, {});
        FAIL() << "rendered";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("40100 x 40010"), std::string::npos) << what;
        EXPECT_NE(what.find("32767"), std::string::npos) << what;
    }
    EXPECT_EQ(observed().renders, 0);
    EXPECT_EQ(observed().handoffs_freed, 1);
}

// A frame's output found from the shapes of its images: the module sees
// the pre-render it sees before a render, with the same grants, then its
// data goes back to its free function and no render follows.
TEST_F(InstanceTest, OutputBoundsEndAFrameAfterItsPreRender) {
    Start();
    instance_->SetValue(probe::kGrowParam, 1);
    const Image input = Numbered(Depth::k8, 10, 6);
    const Image map = Numbered(Depth::k8, 7, 5);
    RenderRequest request;
    request.frame = 3;
    request.scale_x = {1, 2};
    request.scale_y = {2, 3};
    // This overrides the layer width told to the module, which would otherwise be the input's 10,
    // so the comparison below also covers a size the images do not supply.
    request.layer_width = 12;
    const Image out = instance_->Render(
        FrameInputs{&input, {{probe::kMapParam, &map}}}, request);
    // A copy is needed here, since OutputBounds makes the module run again and changes the record
    // that observed() refers to.
    const probe::Observed rendered = observed();

    minihost::FrameShapes shapes;
    // A shape is width, height and origin without pixels, which is all a pre-render needs.
    shapes.input = {10, 6, 0, 0};
    shapes.layers[probe::kMapParam] = {7, 5, 0, 0};
    EXPECT_EQ(instance_->OutputBounds(shapes, request), out.bounds());
    const probe::Observed& o = observed();
    const auto same = [](const LayerGrant& a, const LayerGrant& b) {
        EXPECT_EQ(a.out_rect, b.out_rect);
        EXPECT_EQ(a.max_out_rect, b.max_out_rect);
        EXPECT_EQ(a.full_width, b.full_width);
        EXPECT_EQ(a.full_height, b.full_height);
    };
    same(o.input_grant, rendered.input_grant);
    same(o.map_size_grant, rendered.map_size_grant);
    same(o.map_grant, rendered.map_grant);
    EXPECT_EQ(o.layer_width, rendered.layer_width);
    EXPECT_EQ(o.pre_render_request.rect, rendered.pre_render_request.rect);
    // The one render is the earlier call to Render. The pre-renders add up to two, one from each
    // call, and both have had their data freed.
    EXPECT_EQ(o.renders, 1);
    EXPECT_EQ(o.handoffs_made, 2);
    EXPECT_EQ(o.handoffs_freed, 2);

    // What a render refuses before its pixels, so does this.
    shapes.layers[probe::kMapParam] = {2000, 2, 31000, 0};
    EXPECT_THROW(instance_->OutputBounds(shapes, request), Error);
    EXPECT_THROW(instance_->OutputBounds({Depth::k8, {-1, 2, 0, 0}, {}}, {}),
                 Error);
    EXPECT_THROW(
        instance_->OutputBounds(
            {Depth::k8, {2, 2, 0, 0}, {{probe::kAmountParam, {}}}}, {}),
        Error);
    RenderRequest up;
    up.scale_x = {2, 1};
    EXPECT_THROW(instance_->OutputBounds({Depth::k8, {2, 2, 0, 0}, {}}, up),
                 Error);
    // The count has not moved since the last success: each refusal came before the module was
    // called.
    EXPECT_EQ(observed().handoffs_made, 2);
}

// A bad frame must cost the module nothing. The cases are a depth it did not declare, no input, an
// image for a parameter that is not a layer, a scale above one, a zero pixel aspect and a layer
// out of reach. The zero handoff count at the end shows that no pre-render got as far as leaving
// data.
TEST_F(InstanceTest, RefusesBadFramesBeforeCallingTheModule) {
    probe::Config config;
    config.flags = 0;  // no 16-bit renders
    Start(config);
    const Image input = Numbered(Depth::k8, 2, 2);
    const Image wide = Numbered(Depth::k16, 2, 2);
    EXPECT_THROW(instance_->Render(FrameInputs{&wide, {}}, {}), Error);
    EXPECT_THROW(instance_->Render(FrameInputs{nullptr, {}}, {}), Error);
    EXPECT_THROW(instance_->Render(
                     FrameInputs{&input, {{probe::kAmountParam, &input}}}, {}),
                 Error);
    RenderRequest up;
    up.scale_x = {2, 1};
    EXPECT_THROW(instance_->Render(FrameInputs{&input, {}}, up), Error);
    RenderRequest flat;
    flat.pixel_aspect = {0, 1};
    EXPECT_THROW(instance_->Render(FrameInputs{&input, {}}, flat), Error);
    // Within the addressable size, yet placed where positions cannot reach.
    const Image far(Depth::k8, 2000, 2, {.origin_x = 31000});
    try {
        instance_->Render(FrameInputs{&input, {{probe::kMapParam, &far}}}, {});
        FAIL() << "rendered";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("columns 31000..33000"), std::string::npos) << what;
    }
    EXPECT_EQ(observed().handoffs_made, 0);
    EXPECT_THROW(instance_->SetThreads(-1), Error);
}

TEST_F(InstanceTest, SetUpFailuresThrowTheModulesMessageAndCleanUp) {
    probe::Config config;
    config.fail_command = Cmd_GlobalSetup;
    config.fail_code = 5;
    config.fail_message = "No set-up today.";
    probe_ = std::make_unique<probe::ProbeHandle>(config);
    // One loaded module serves all three attempts, so the later ones also show that a failed
    // set-up leaves it usable for the next instance.
    const auto module = minihost::Module::Load(MINIHOST_PROBE_MODULE);
    try {
        EffectInstance instance(module);
        FAIL() << "set up";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 5);
        EXPECT_NE(std::string(e.what()).find("No set-up today."),
                  std::string::npos);
    }
    // Parameter set-up failing: global set-down still runs, so the
    // module's global handle is given back.
    config.fail_command = Cmd_ParamsSetup;
    // Resetting first is needed. A plain assignment would build the new probe before destroying
    // the old one, whose destructor would then put the defaults over the new configuration.
    probe_.reset();  // its destructor restores the defaults
    probe_ = std::make_unique<probe::ProbeHandle>(config);
    // The braces matter: EffectInstance(module) as a statement would declare a variable called
    // module instead of building an instance from it.
    EXPECT_THROW(EffectInstance{module}, Error);
    EXPECT_EQ(minihost::CountLiveResources().handles, 0);

    // No command is made to fail any more, so the error can come only from the missing
    // smart-render flag.
    config.fail_command = -1;
    config.flags2 = 0;  // no smart render
    probe_.reset();
    probe_ = std::make_unique<probe::ProbeHandle>(config);
    EXPECT_THROW(EffectInstance{module}, Error);
}

// Renders frames with the probe waiting for company, and records the order
// in which they finished.
std::vector<int64_t> RenderEight(EffectInstance& instance) {
    const auto input = std::make_shared<const Image>(Numbered(Depth::k8, 4, 4));
    std::mutex mutex;
    std::vector<int64_t> finished;
    // The callbacks capture locals by reference, which relies on RenderFrames not returning while
    // one can still run. They may be called from several threads, so the list is guarded by the
    // mutex. The jobs share one input image through its shared_ptr.
    instance.RenderFrames(
        8,
        [&](int64_t i) {
            minihost::FrameJob job;
            job.request.frame = static_cast<int32_t>(i);
            job.input = input;
            return job;
        },
        [&](int64_t i, Image&& out) {
            // The width is 4 + 2 × 2, as the probe grows its output by default.
            EXPECT_EQ(out.width(), 8);
            std::lock_guard<std::mutex> lock(mutex);
            finished.push_back(i);
        });
    return finished;
}

// A new output's pixels are 0 for the module and, where it draws nothing,
// for the caller, even where its buffer held an earlier frame: sizes whose
// buffers the host keeps for reuse, one of them large enough for its
// clears to bypass the caches.
TEST_F(InstanceTest, AnOutputLeftPartlyUndrawnIsClearElsewhere) {
    const struct {
        Depth depth;
        int32_t width, height;
    } frames[] = {{Depth::k8, 600, 500}, {Depth::kFloat, 1100, 1000}};
    Start();
    instance_->SetValue(probe::kGrowParam, 0);
    for (const auto& f : frames) {
        SCOPED_TRACE(std::string(minihost::DepthName(f.depth)) + " " +
                     std::to_string(f.width));
        const Image input = Numbered(f.depth, f.width, f.height);
        // Configure changes the probe under a living instance, so the same instance, with the
        // buffers kept for reuse, goes through both renders.
        probe_->Configure(probe::Config());
        const void* first = nullptr;
        {
            const Image copied = instance_->Render(FrameInputs{&input, {}}, {});
            ASSERT_TRUE(copied.SamePixels(input));
            first = copied.row(0);
        }
        probe::Config in_place;
        in_place.draw_in_place = true;
        probe_->Configure(in_place);
        const Image drawn = instance_->Render(FrameInputs{&input, {}}, {});
        // Only a buffer used before shows that a used one is cleared.
        EXPECT_EQ(drawn.row(0), first);
        EXPECT_TRUE(observed().output_was_clear);
        const std::size_t pixel = minihost::PixelSize(f.depth);
        const std::size_t bytes = pixel * static_cast<std::size_t>(f.width);
        for (int32_t y = 0; y < drawn.height(); ++y) {
            const auto* row = static_cast<const unsigned char*>(drawn.row(y));
            for (std::size_t i = 0; i < bytes; ++i) {
                // The probe fills the first pixel of each row with 0xab and touches nothing else,
                // so the remaining bytes of the row must be zero.
                ASSERT_EQ(row[i], i < pixel ? 0xab : 0) << "row " << y;
            }
        }
    }
}

TEST_F(InstanceTest, AThreadSafeModuleRendersFramesAtOnce) {
    probe::Config config;
    // A render waits until two are running or the time is up. The long limit is only spent when
    // frames fail to overlap, so a working host finishes quickly. The order of completion is left
    // open, and just the number of frames is checked.
    config.wait_for_renders = 2;
    config.wait_ms = 5000;
    Start(config);
    instance_->SetThreads(4);
    const std::vector<int64_t> finished = RenderEight(*instance_);
    EXPECT_EQ(finished.size(), 8u);
    EXPECT_GE(observed().max_concurrent_renders, 2);
    EXPECT_EQ(observed().handoffs_freed, 8);
}

TEST_F(InstanceTest, OtherModulesRenderOneFrameAtATimeInOrder) {
    probe::Config config;
    // Leaving out the thread-safe flag must outweigh the four threads asked for below. As no
    // second render ever arrives, each wait can run to its limit, so it is kept short: eight
    // frames at 20 ms come to 160 ms.
    config.flags2 = OutFlag2_SmartRender;
    config.wait_for_renders = 2;
    config.wait_ms = 20;
    Start(config);
    instance_->SetThreads(4);
    EXPECT_EQ(RenderEight(*instance_),
              (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(observed().max_concurrent_renders, 1);
}

TEST_F(InstanceTest, TheFirstFailureOfManyFramesIsRethrown) {
    probe::Config config;
    config.fail_command = Cmd_SmartRender;
    config.fail_code = 11;
    Start(config);
    try {
        RenderEight(*instance_);
        FAIL() << "rendered";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 11);
    }
    // How many frames start before the failure stops the run is not fixed, so made and freed are
    // compared with each other and not with a number.
    EXPECT_EQ(observed().handoffs_made, observed().handoffs_freed);
}

TEST_F(InstanceTest, AbsurdThreadCountsAreRefused) {
    Start();
    instance_->SetThreads(minihost::kMaxThreads);
    for (const int32_t threads : {-1, minihost::kMaxThreads + 1, 1000000}) {
        EXPECT_THROW(instance_->SetThreads(threads), Error) << threads;
    }
    // A refused count must leave the earlier setting alone; the largest accepted value is still in
    // force after three failures.
    EXPECT_EQ(instance_->threads(), minihost::kMaxThreads);
}

}  // namespace
