// SPDX-License-Identifier: Apache-2.0
// Renders through the built Displacement Map module, loaded with dlopen:
// what the host sees of the effect, and what it renders at every depth.
// Parameters are found by the names the module declares, as a user would.
#include "minihost/host.h"
#include "minihost/services.h"
#include "tests/support/rect_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using minihost::Depth;
using minihost::EffectInstance;
using minihost::FrameInputs;
using minihost::Image;
using minihost::RenderRequest;

std::shared_ptr<const minihost::Module> DisplacementModule() {
    static const std::shared_ptr<const minihost::Module> module =
        minihost::Module::Load(DMAP_MODULE_PATH);
    return module;
}

// A parameter by its declared name, or by its checkbox label when its name
// is empty.
int32_t Param(const EffectInstance& effect, const std::string& name) {
    for (const minihost::ParamInfo& p : effect.params()) {
        if (p.name == name || (p.name.empty() && p.label == name)) {
            return p.index;
        }
    }
    ADD_FAILURE() << "no parameter " << name;
    return -1;
}

// A popup's choice by its label, counted from 1.
int32_t Choice(const EffectInstance& effect, int32_t index,
               const std::string& label) {
    const auto& choices =
        effect.params()[static_cast<std::size_t>(index)].choices;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == label) return static_cast<int32_t>(i + 1);
    }
    ADD_FAILURE() << "no choice " << label;
    return 0;
}

// Pixel (x, y) of the 8-bit pattern is unique for small images, so a
// moved pixel tells where it came from.
Image Pattern(Depth depth, int32_t width, int32_t height) {
    Image eight(Depth::k8, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            eight.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(x * 5 + y * 11),
                                      static_cast<uint8_t>(x * 3),
                                      static_cast<uint8_t>(255 - y * 9)};
        }
    }
    return minihost::ConvertDepth(eight, depth);
}

// Smooth content: neighbouring pixels differ by a few levels at most.
Image Smooth(Depth depth, int32_t width, int32_t height, double phase) {
    Image f(Depth::kFloat, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            f.at<PixelFloat>(x, y) = {
                1.0f,
                static_cast<float>(0.5 + 0.4 * std::sin(x * 0.11 + phase)),
                static_cast<float>(0.5 + 0.4 * std::cos(y * 0.13 - phase)),
                static_cast<float>(0.5 + 0.3 * std::sin((x + y) * 0.07))};
        }
    }
    return minihost::ConvertDepth(f, depth);
}

Image Flat(Depth depth, int32_t width, int32_t height,
           const PixelFloat& value) {
    Image f(Depth::kFloat, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) f.at<PixelFloat>(x, y) = value;
    }
    return minihost::ConvertDepth(f, depth);
}

template <class P>
bool SameBits(const P& a, const P& b) {
    return std::memcmp(&a, &b, sizeof(P)) == 0;
}

// Pixel (x, y) of an image as float channels, at any depth.
PixelFloat At(const Image& image, int32_t x, int32_t y) {
    switch (image.depth()) {
        case Depth::k8: {
            const Pixel8& p = image.at<Pixel8>(x, y);
            return {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f,
                    p.blue / 255.0f};
        }
        case Depth::k16: {
            const Pixel16& p = image.at<Pixel16>(x, y);
            return {p.alpha / 32768.0f, p.red / 32768.0f, p.green / 32768.0f,
                    p.blue / 32768.0f};
        }
        case Depth::kFloat: return image.at<PixelFloat>(x, y);
    }
    return {};
}

// Exact comparison of every pixel of out against the input pixel that
// source(x, y) names in output coordinates (or transparent when it names
// none).
template <class P, class Source>
void ExpectMoved(const Image& out, const Image& input, Source source) {
    for (int32_t y = 0; y < out.height(); ++y) {
        for (int32_t x = 0; x < out.width(); ++x) {
            int32_t sx = 0, sy = 0;
            const bool inside = source(x, y, sx, sy);
            const P want = inside ? input.at<P>(sx, sy) : P{};
            ASSERT_TRUE(SameBits(out.at<P>(x, y), want))
                << "output " << x << ", " << y << " from " << sx << ", " << sy;
        }
    }
}

void ExpectNoSuiteHeld() {
    EXPECT_EQ(minihost::CountLiveResources().suite_references, 0);
}

class DisplacementMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        effect_ = std::make_unique<EffectInstance>(DisplacementModule());
        map_layer_ = Param(*effect_, "Displacement Map Layer");
        horiz_ = Param(*effect_, "Use For Horizontal Displacement");
        max_horiz_ = Param(*effect_, "Max Horizontal Displacement");
        vert_ = Param(*effect_, "Use For Vertical Displacement");
        max_vert_ = Param(*effect_, "Max Vertical Displacement");
        behavior_ = Param(*effect_, "Displacement Map Behavior");
        wrap_ = Param(*effect_, "Edge Behavior");
        expand_ = Param(*effect_, "Expand Output");
        Set(expand_, 0);
    }
    void TearDown() override {
        effect_.reset();
        const minihost::LiveResources r = minihost::CountLiveResources();
        EXPECT_EQ(r.handles, 0);
        EXPECT_EQ(r.string_tables, 0);
        EXPECT_EQ(r.suite_references, 0);
        EXPECT_EQ(r.suite_worlds, 0);
    }

    void Set(int32_t index, int32_t value) { effect_->SetValue(index, value); }
    void SetChoice(int32_t index, const std::string& label) {
        Set(index, Choice(*effect_, index, label));
    }
    void SetPixels(double horiz, double vert) {
        Set(max_horiz_, static_cast<int32_t>(horiz * FIXED_ONE));
        Set(max_vert_, static_cast<int32_t>(vert * FIXED_ONE));
    }

    Image Render(const Image& input, const Image* map,
                 const RenderRequest& request = RenderRequest()) {
        FrameInputs inputs{&input, {}};
        if (map != nullptr) inputs.layers[map_layer_] = map;
        Image out = effect_->Render(inputs, request);
        ExpectNoSuiteHeld();
        return out;
    }

    std::unique_ptr<EffectInstance> effect_;
    int32_t map_layer_ = 0, horiz_ = 0, max_horiz_ = 0, vert_ = 0,
            max_vert_ = 0, behavior_ = 0, wrap_ = 0, expand_ = 0;
};

TEST_F(DisplacementMapTest, RegistersAndDeclaresAsItsAuthorsSaid) {
    const minihost::Registration& r = effect_->registration();
    EXPECT_EQ(r.name, "Displacement Map");
    EXPECT_EQ(r.category, "Distort");
    EXPECT_EQ(r.match_name, "QLMN Displacement Map");
    EXPECT_EQ(r.entry_point, "EffectMainExtra");
    EXPECT_TRUE(effect_->thread_safe());
    EXPECT_TRUE(effect_->SupportsDepth(Depth::k16));
    EXPECT_TRUE(effect_->SupportsDepth(Depth::kFloat));
    EXPECT_EQ(effect_->params().size(), 9u);
    EXPECT_EQ(effect_->About().rfind("Displacement Map, v2.6\n\n", 0), 0u);
    EXPECT_EQ(
        effect_->params()[static_cast<std::size_t>(horiz_)].choices.size(),
        11u);
}

struct Depth8 {
    static constexpr Depth kDepth = Depth::k8;
    using Pixel = Pixel8;
};
struct Depth16 {
    static constexpr Depth kDepth = Depth::k16;
    using Pixel = Pixel16;
};
struct DepthFloat {
    static constexpr Depth kDepth = Depth::kFloat;
    using Pixel = PixelFloat;
};

template <class D>
class EveryDepthTest : public DisplacementMapTest {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(EveryDepthTest, Depths);

// Middle grey (128, 16384, 0.5) is each depth's centre: nothing moves.
TYPED_TEST(EveryDepthTest, MiddleGreyMapReproducesTheInputExactly) {
    using D = TypeParam;
    const Image input = Pattern(D::kDepth, 24, 16);
    Image grey(D::kDepth, 24, 16);
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 24; ++x) {
            auto& p = grey.template at<typename D::Pixel>(x, y);
            if constexpr (D::kDepth == Depth::k8) {
                p = {255, 128, 128, 128};
            } else if constexpr (D::kDepth == Depth::k16) {
                p = {32768, 16384, 16384, 16384};
            } else {
                p = {1.0f, 0.5f, 0.5f, 0.5f};
            }
        }
    }
    this->SetPixels(40, 40);
    for (const char* channel : {"Red", "Green", "Blue", "Luminance"}) {
        SCOPED_TRACE(channel);
        this->SetChoice(this->horiz_, channel);
        this->SetChoice(this->vert_, "Red");
        const Image out = this->Render(input, &grey);
        EXPECT_TRUE(out.SamePixels(input));
    }
    this->Set(this->wrap_, 1);
    EXPECT_TRUE(this->Render(input, &grey).SamePixels(input));
}

// Every choice that reads no map takes the copy path: the output is the
// input, with or without a map, and an expanded output is transparent
// around it.
TYPED_TEST(EveryDepthTest, ChoicesThatReadNoMapCopyTheInput) {
    using D = TypeParam;
    using P = typename D::Pixel;
    const Image input = Pattern(D::kDepth, 12, 9);
    const Image map = Smooth(D::kDepth, 12, 9, 0.3);
    this->SetPixels(3, 2);
    for (const auto& [h, v] : {std::pair{"Off", "Off"},
                               {"Full", "Half"},
                               {"Half", "Full"},
                               {"Off", "Full"}}) {
        SCOPED_TRACE(std::string(h) + " / " + v);
        this->SetChoice(this->horiz_, h);
        this->SetChoice(this->vert_, v);
        EXPECT_TRUE(this->Render(input, &map).SamePixels(input));
        EXPECT_TRUE(this->Render(input, nullptr).SamePixels(input));
    }
    this->Set(this->expand_, 1);
    const Image grown = this->Render(input, &map);
    EXPECT_EQ(grown.origin_x(), -3);
    EXPECT_EQ(grown.origin_y(), -2);
    ExpectMoved<P>(grown, input,
                   [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
                       sx = x - 3;
                       sy = y - 2;
                       return sx >= 0 && sy >= 0 && sx < 12 && sy < 9;
                   });
}

// A map without an image on the layer is no failure: the input is copied.
TYPED_TEST(EveryDepthTest, AMapLayerWithoutAnImageCopiesTheInput) {
    using D = TypeParam;
    const Image input = Pattern(D::kDepth, 10, 7);
    this->SetPixels(8, 8);
    EXPECT_TRUE(this->Render(input, nullptr).SamePixels(input));
}

// Flat map values that displace by whole pixels: +3 columns, -2 rows.
// 8-bit: a level L moves (L - 128) × M / 128 pixels, so M = 128 moves a
// pixel per level. Float: a value v moves (2 v - 1) × M pixels.
template <class D>
class WholePixelTest : public DisplacementMapTest {
protected:
    Image ShiftingMap(int32_t width, int32_t height) {
        if constexpr (D::kDepth == Depth::k8) {
            this->SetPixels(128, 128);
            Image map(Depth::k8, width, height);
            for (int32_t y = 0; y < height; ++y) {
                for (int32_t x = 0; x < width; ++x) {
                    map.at<Pixel8>(x, y) = {255, 131, 126, 0};
                }
            }
            return map;
        } else {
            this->SetPixels(6, 4);
            return Flat(Depth::kFloat, width, height,
                        {1.0f, 0.75f, 0.25f, 0.0f});
        }
    }
};
using WholePixelDepths = ::testing::Types<Depth8, DepthFloat>;
TYPED_TEST_SUITE(WholePixelTest, WholePixelDepths);

TYPED_TEST(WholePixelTest, AFlatMapShiftsByAWholeNumberOfPixels) {
    using P = typename TypeParam::Pixel;
    const Image input = Pattern(TypeParam::kDepth, 20, 14);
    const Image map = this->ShiftingMap(20, 14);
    const Image out = this->Render(input, &map);
    ASSERT_EQ(out.bounds().right, 20);
    ExpectMoved<P>(out, input,
                   [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
                       sx = x + 3;
                       sy = y - 2;
                       return sx >= 0 && sy >= 0 && sx < 20 && sy < 14;
                   });
}

TYPED_TEST(WholePixelTest, EdgeWrapBringsPixelsInFromTheOppositeSide) {
    using P = typename TypeParam::Pixel;
    const Image input = Pattern(TypeParam::kDepth, 20, 14);
    const Image map = this->ShiftingMap(20, 14);
    this->Set(this->wrap_, 1);
    const Image out = this->Render(input, &map);
    ExpectMoved<P>(out, input,
                   [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
                       sx = (x + 3) % 20;
                       sy = (y - 2 + 14) % 14;
                       return true;
                   });
}

TYPED_TEST(WholePixelTest, ExpandOutputGrowsTheOutputByThePads) {
    using P = typename TypeParam::Pixel;
    const Image input = Pattern(TypeParam::kDepth, 20, 14);
    const Image map = this->ShiftingMap(20, 14);
    this->Set(this->expand_, 1);
    const Image out = this->Render(input, &map);
    // The pads are the maxima's whole pixels; where the map does not reach
    // (it covers the layer only) nothing moves.
    const int32_t pad_x = TypeParam::kDepth == Depth::k8 ? 128 : 6;
    const int32_t pad_y = TypeParam::kDepth == Depth::k8 ? 128 : 4;
    EXPECT_EQ(out.bounds().left, -pad_x);
    EXPECT_EQ(out.bounds().top, -pad_y);
    EXPECT_EQ(out.bounds().right, 20 + pad_x);
    EXPECT_EQ(out.bounds().bottom, 14 + pad_y);
    ExpectMoved<P>(
        out, input, [&](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
            const int32_t lx = x - pad_x, ly = y - pad_y;  // layer coordinates
            const bool on_map = lx >= 0 && ly >= 0 && lx < 20 && ly < 14;
            sx = on_map ? lx + 3 : lx;
            sy = on_map ? ly - 2 : ly;
            return sx >= 0 && sy >= 0 && sx < 20 && sy < 14;
        });
}

// A 2 × 1 map repeated: even columns move +3, odd ones -3.
TEST_F(DisplacementMapTest, TileMapRepeatsASmallMap) {
    const Image input = Pattern(Depth::k8, 16, 6);
    Image map(Depth::k8, 2, 1);
    map.at<Pixel8>(0, 0) = {255, 131, 0, 0};
    map.at<Pixel8>(1, 0) = {255, 125, 0, 0};
    SetPixels(128, 128);
    SetChoice(horiz_, "Red");
    SetChoice(vert_, "Half");  // vertical Half is the centre: no move
    SetChoice(behavior_, "Tile Map");
    const Image out = Render(input, &map);
    ExpectMoved<Pixel8>(out, input,
                        [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
                            sx = x % 2 == 0 ? x + 3 : x - 3;
                            sy = y;
                            return sx >= 0 && sx < 16;
                        });
}

TEST_F(DisplacementMapTest, PixelAspectScalesOnlyTheHorizontalMaximum) {
    const Image input = Pattern(Depth::k8, 20, 14);
    const Image map =
        Flat(Depth::k8, 20, 14, {1.0f, 132 / 255.0f, 126 / 255.0f, 0});
    SetPixels(128, 128);
    RenderRequest request;
    request.pixel_aspect = {2, 1};  // +4 levels move 2 pixels, not 4
    const Image out = Render(input, &map, request);
    ExpectMoved<Pixel8>(out, input,
                        [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
                            sx = x + 2;
                            sy = y - 2;
                            return sx >= 0 && sy >= 0 && sx < 20 && sy < 14;
                        });
}

// One scene at the three depths. The map's quantization and the depths'
// scales (8-bit reaches 127/128 of the maximum, 16-bit 127.5/128, float all
// of it) move samples by under 0.1 pixel here; on content that changes by
// at most 0.045 per pixel that is within 0.01, and the 8-bit quantization
// of the result adds half a level. Pixels whose samples could leave the
// input are not compared.
TEST_F(DisplacementMapTest, DepthsAgreeWithinTheirQuantization) {
    SetPixels(5, 4);
    SetChoice(horiz_, "Luminance");
    SetChoice(vert_, "Blue");
    const Image input8 = Smooth(Depth::k8, 40, 30, 0.0);
    const Image map8 = Smooth(Depth::k8, 40, 30, 1.7);
    std::vector<Image> outs;
    for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
        const Image input = minihost::ConvertDepth(input8, depth);
        const Image map = minihost::ConvertDepth(map8, depth);
        outs.push_back(Render(input, &map));
    }
    const double tolerance = 0.01 + 0.5 / 255;
    for (std::size_t i = 1; i < outs.size(); ++i) {
        for (int32_t y = 6; y < 24; ++y) {
            for (int32_t x = 6; x < 34; ++x) {
                const PixelFloat a = At(outs[0], x, y), b = At(outs[i], x, y);
                ASSERT_NEAR(a.alpha, b.alpha, tolerance)
                    << i << ": " << x << ", " << y;
                ASSERT_NEAR(a.red, b.red, tolerance)
                    << i << ": " << x << ", " << y;
                ASSERT_NEAR(a.green, b.green, tolerance)
                    << i << ": " << x << ", " << y;
                ASSERT_NEAR(a.blue, b.blue, tolerance)
                    << i << ": " << x << ", " << y;
            }
        }
    }
}

// Half resolution reduces the input and the map by two and halves the
// maxima; it matches the full render reduced by two up to where the two
// put their samples: the reduced map is the mean of four map pixels and a
// reduced sample the mean of four displaced ones, which on content changing
// by at most 0.09 per reduced pixel stay within about a tenth of a reduced
// pixel of each other, so within 0.01.
TEST_F(DisplacementMapTest, HalfResolutionMatchesADownsampledFullRender) {
    SetPixels(8, 6);
    SetChoice(horiz_, "Green");
    SetChoice(vert_, "Red");
    const Image input = Smooth(Depth::kFloat, 64, 48, 0.5);
    const Image map = Smooth(Depth::kFloat, 64, 48, 2.2);
    const Image full = Render(input, &map);
    RenderRequest half_request;
    half_request.scale_x = {1, 2};
    half_request.scale_y = {1, 2};
    const Image half = Render(input, &map, half_request);
    const Image reduced = minihost::Downsample(full, {1, 2}, {1, 2});
    ASSERT_EQ(half.bounds().right, reduced.bounds().right);
    ASSERT_EQ(half.bounds().bottom, reduced.bounds().bottom);
    const double tolerance = 0.01;
    for (int32_t y = 5; y < 19; ++y) {
        for (int32_t x = 6; x < 26; ++x) {
            const PixelFloat a = At(half, x, y), b = At(reduced, x, y);
            ASSERT_NEAR(a.alpha, b.alpha, tolerance) << x << ", " << y;
            ASSERT_NEAR(a.red, b.red, tolerance) << x << ", " << y;
            ASSERT_NEAR(a.green, b.green, tolerance) << x << ", " << y;
            ASSERT_NEAR(a.blue, b.blue, tolerance) << x << ", " << y;
        }
    }
}

TEST_F(DisplacementMapTest, OneThreadAndManyGiveIdenticalBytes) {
    SetPixels(7.5, -3.25);
    SetChoice(horiz_, "Hue");
    SetChoice(vert_, "Saturation");
    SetChoice(behavior_, "Stretch Map to Fit");
    Set(expand_, 1);
    const Image input = Pattern(Depth::k16, 90, 70);
    const Image map = Smooth(Depth::k16, 33, 21, 0.9);
    effect_->SetThreads(1);
    const Image one = Render(input, &map);
    effect_->SetThreads(0);
    const Image many = Render(input, &map);
    EXPECT_TRUE(one.SamePixels(many));
}

// Frames at once: each frame renders what it renders alone, with the
// slider's keyframes at its own time.
TEST_F(DisplacementMapTest, FramesRenderedAtOnceMatchSingleRenders) {
    effect_->SetKeyframes(max_horiz_, {{0, 0}, {9, 30 * FIXED_ONE}});
    const auto input =
        std::make_shared<const Image>(Smooth(Depth::k8, 48, 32, 0.2));
    const auto map =
        std::make_shared<const Image>(Smooth(Depth::k8, 48, 32, 1.1));
    std::mutex mutex;
    std::vector<Image> frames(10);
    effect_->RenderFrames(
        10,
        [&](int64_t i) {
            minihost::FrameJob job;
            job.request.frame = static_cast<int32_t>(i);
            job.input = input;
            job.layers[map_layer_] = map;
            return job;
        },
        [&](int64_t i, Image&& out) {
            std::lock_guard<std::mutex> lock(mutex);
            frames[static_cast<std::size_t>(i)] = std::move(out);
        });
    ExpectNoSuiteHeld();
    for (int32_t i : {0, 4, 9}) {
        RenderRequest request;
        request.frame = i;
        EXPECT_TRUE(frames[static_cast<std::size_t>(i)].SamePixels(
            Render(*input, map.get(), request)))
            << "frame " << i;
    }
    EXPECT_FALSE(frames[0].SamePixels(frames[9]));
}

// Far more callers of Render at once than there are cores, each with its
// own frame: every one renders what it renders alone. In the
// ThreadSanitizer build these calls run on the callers' own threads, which
// the sanitizer sees, never on the task library's workers.
TEST_F(DisplacementMapTest, MoreRenderCallersThanCoresEachRenderTheirFrame) {
    effect_->SetKeyframes(max_horiz_, {{0, 0}, {40, 20 * FIXED_ONE}});
    SetChoice(horiz_, "Luminance");
    const Image input = Pattern(Depth::kFloat, 40, 24);
    const Image map = Smooth(Depth::kFloat, 40, 24, 0.7);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int callers = static_cast<int>(std::min(2 * cores + 1, 64u));
    std::vector<Image> frames(static_cast<std::size_t>(callers));
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                RenderRequest request;
                request.frame = i;
                FrameInputs inputs{&input, {}};
                inputs.layers[map_layer_] = &map;
                frames[static_cast<std::size_t>(i)] =
                    effect_->Render(inputs, request);
            });
        }
        for (std::thread& t : threads) t.join();
    }
    ExpectNoSuiteHeld();
    effect_->SetThreads(1);
    for (int i : {0, callers / 2, callers - 1}) {
        RenderRequest request;
        request.frame = i;
        EXPECT_TRUE(frames[static_cast<std::size_t>(i)].SamePixels(
            Render(input, &map, request)))
            << "frame " << i;
    }
}

// The rows of the pixel iteration are told as they finish, from the
// rendering threads, for progress within a frame.
TEST_F(DisplacementMapTest, RowsAreToldAsTheIterationFinishesThem) {
    SetPixels(3.5, 2.0);
    const Image input = Pattern(Depth::k8, 64, 48);
    const Image map = Smooth(Depth::k8, 64, 48, 0.3);
    std::atomic<int64_t> rows{0};
    RenderRequest request;
    request.on_rows = [&rows](int64_t n) { rows += n; };
    const Image out = Render(input, &map, request);
    EXPECT_GT(rows.load(), 0);
    EXPECT_LE(rows.load(), out.height());
    EXPECT_TRUE(out.SamePixels(Render(input, &map)));
}

// A caller that gives up stops the iteration between rows: the render
// throws Cancelled, the module gives back all it took, and the next render
// is whole. A question that never says stop changes nothing.
TEST_F(DisplacementMapTest, CancelledRenderStopsBetweenRows) {
    SetPixels(3.5, 2.0);
    const Image input = Pattern(Depth::k16, 64, 480);
    const Image map = Smooth(Depth::k16, 64, 480, 0.3);
    std::atomic<int64_t> asked{0};
    RenderRequest request;
    request.cancelled = [&asked] { return ++asked > 5; };
    EXPECT_THROW(Render(input, &map, request), minihost::Cancelled);
    EXPECT_LT(asked.load(), 480);
    ExpectNoSuiteHeld();

    RenderRequest carry_on;
    carry_on.cancelled = [] { return false; };
    EXPECT_TRUE(Render(input, &map, carry_on).SamePixels(Render(input, &map)));
}

// The output a frame's pre-render alone announces, from the shapes of its
// images, is the one its render makes: with the output expanded or not,
// each placement of the map, images placed off the origin, maps of other
// sizes or none, a region asked for, downsampled and at each depth.
TEST_F(DisplacementMapTest, OutputBoundsAreTheRendersWithoutRendering) {
    const struct {
        double horiz, vert;
        bool expand;
        const char* behavior;
        int32_t input_x, input_y;  // where the input's first pixel lies
        int32_t map_w, map_h;      // 0: no map
        Ratio scale;
        std::optional<Rect> region;
        Depth depth;
    } cases[] = {
        {5, 5, false, "Center Map", 0, 0, 20, 14, {1, 1}, {}, Depth::k8},
        {5, 5, true, "Center Map", 0, 0, 20, 14, {1, 1}, {}, Depth::k8},
        {-7.5,
         300,
         true,
         "Stretch Map to Fit",
         -3,
         4,
         9,
         31,
         {1, 1},
         {},
         Depth::k16},
        {12, 0, true, "Tile Map", 2, -5, 3, 2, {1, 2}, {}, Depth::kFloat},
        {40, 9, true, "Center Map", 0, 0, 20, 14, {2, 3}, {}, Depth::k8},
        {40, 9, true, "Center Map", 0, 0, 0, 0, {1, 1}, {}, Depth::k8},
        {40,
         9,
         true,
         "Center Map",
         0,
         0,
         20,
         14,
         {1, 1},
         Rect{-10, 3, 15, 40},
         Depth::k16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behavior) + ", expand " +
                     std::to_string(c.expand) + ", scale " +
                     std::to_string(c.scale.num) + "/" +
                     std::to_string(c.scale.den));
        SetPixels(c.horiz, c.vert);
        Set(expand_, c.expand ? 1 : 0);
        SetChoice(behavior_, c.behavior);
        const Image input = Pattern(c.depth, 23, 17);
        Image placed = input.Clone();
        placed.set_origin(c.input_x, c.input_y);
        const Image map =
            Smooth(c.depth, std::max(c.map_w, 1), std::max(c.map_h, 1), 0.4);
        RenderRequest request;
        request.frame = 4;
        request.scale_x = request.scale_y = c.scale;
        request.region = c.region;
        request.layer_width = 20;
        request.layer_height = 15;
        const Image out = Render(placed, c.map_w > 0 ? &map : nullptr, request);

        minihost::FrameShapes shapes;
        shapes.depth = c.depth;
        shapes.input = {23, 17, c.input_x, c.input_y};
        if (c.map_w > 0) shapes.layers[map_layer_] = {c.map_w, c.map_h, 0, 0};
        EXPECT_EQ(effect_->OutputBounds(shapes, request), out.bounds());
        ExpectNoSuiteHeld();
    }
}

// An output beyond what positions address is refused by the pre-render
// alone with the message a render of the frame gives.
TEST_F(DisplacementMapTest, OutputBoundsRefuseWhatARenderRefuses) {
    SetPixels(16400, 0);
    Set(expand_, 1);
    const Image input = Pattern(Depth::k8, 10, 4);
    const Image map = Smooth(Depth::k8, 10, 4, 0.1);
    RenderRequest request;
    request.frame = 7;
    std::string rendered;
    try {
        Render(input, &map, request);
    } catch (const minihost::Error& e) {
        rendered = e.what();
    }
    EXPECT_NE(rendered.find("The output of frame 7 would be 32810 x 4 pixels"),
              std::string::npos)
        << rendered;
    minihost::FrameShapes shapes;
    shapes.input = {10, 4, 0, 0};
    shapes.layers[map_layer_] = {10, 4, 0, 0};
    try {
        effect_->OutputBounds(shapes, request);
        ADD_FAILURE() << "no error";
    } catch (const minihost::Error& e) {
        EXPECT_EQ(e.what(), rendered);
    }
    ExpectNoSuiteHeld();
}

}  // namespace
