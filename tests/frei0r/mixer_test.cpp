// SPDX-License-Identifier: Apache-2.0
// One frei0r instance in process: its frames against the host library's own
// render of the same pixels, straight alpha kept, the frame time, frames it
// cannot render, and calls from several host threads.
#include "frei0r/mixer.h"
#include "frei0r/plugin.h"

#include <frei0r.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace dmap::frei0r {
namespace {

// Most tests send generated frames through a Mixer and compare the result byte for byte with
// Reference, which renders the same pixels through minihost. Settings are therefore written twice:
// as a host gives them, for Apply, and as the module holds them, for Reference. Messages are
// checked by capturing standard error around the calls. The module is loaded on first use and
// shared by every test through this function, whose static is initialised once even when threads
// meet here.
const std::shared_ptr<const Plugin>& TheLoadedPlugin() {
    static const std::shared_ptr<const Plugin> plugin =
        Plugin::Load(DMAP_MODULE);
    return plugin;
}

// The position in params is the index that Mixer takes. A misspelt address throws, so it cannot
// pass for an index out of range, which Mixer ignores.
int IndexOf(const std::string& address) {
    const auto& params = TheLoadedPlugin()->params;
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].address == address) return static_cast<int>(i);
    }
    throw std::runtime_error("no parameter " + address);
}

// RGBA 8888 frames in which neighbouring pixels differ and alpha varies,
// colour behind transparent pixels included.
std::vector<uint32_t> Pattern(uint32_t width, uint32_t height, uint32_t seed) {
    // The cast comes before the product, so the multiplication is done in size_t and not in 32
    // bits.
    std::vector<uint32_t> frame(static_cast<size_t>(width) * height);
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < frame.size() * 4; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        bytes[i] = static_cast<unsigned char>(state >> 24);
    }
    for (size_t i = 0; i < frame.size(); i += 7) bytes[i * 4 + 3] = 0;
    // The opaque pass runs second and wins where both meet: pixel 28 is a multiple of 7 and also 3
    // + 5 * 5, so it ends with alpha 255.
    for (size_t i = 3; i < frame.size(); i += 5) bytes[i * 4 + 3] = 255;
    return frame;
}

// What the frame renders to through the host library itself, with the
// module's values set by the module's own indices.
struct Setting {
    const char* address;
    int32_t value;  // the module's value
};

// Builds the expected frame without Mixer: converts both frames to the host library's images, sets
// the module's values directly, renders and converts back.
std::vector<uint32_t> Reference(const std::vector<uint32_t>& layer,
                                const std::vector<uint32_t>& map,
                                uint32_t width, uint32_t height,
                                const std::vector<Setting>& settings) {
    const Plugin& plugin = *TheLoadedPlugin();
    minihost::EffectInstance instance(plugin.module);
    for (const Setting& s : settings) {
        // Two numberings meet here: IndexOf gives the position in params, and info.index is the
        // module's own index for that parameter.
        instance.SetValue(plugin.params[IndexOf(s.address)].info.index,
                          s.value);
    }
    auto image = [&](const std::vector<uint32_t>& frame) {
        minihost::Image out(Depth::k8, static_cast<int32_t>(width),
                            static_cast<int32_t>(height));
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
        for (int32_t y = 0; y < out.height(); ++y) {
            for (int32_t x = 0; x < out.width(); ++x, b += 4) {
                // Pixel8 starts with alpha while the frei0r bytes end with it, so alpha moves from
                // fourth to first place. No colour is multiplied by alpha on the way.
                out.at<Pixel8>(x, y) = Pixel8{b[3], b[0], b[1], b[2]};
            }
        }
        return out;
    };
    // The inputs hold pointers to these images, so both must live until Render has returned.
    const minihost::Image in = image(layer);
    const minihost::Image m = image(map);
    minihost::FrameInputs inputs;
    inputs.input = &in;
    inputs.layers[plugin.map_index] = &m;
    minihost::RenderRequest request;
    // The region is exactly the frame, so the result has the frame's size even when the module may
    // expand its output.
    request.region =
        Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    const minihost::Image result = instance.Render(inputs, request);
    EXPECT_EQ(result.width(), static_cast<int32_t>(width));
    EXPECT_EQ(result.height(), static_cast<int32_t>(height));
    // Sized from the layer, so the copy below relies on the result having the frame's dimensions.
    std::vector<uint32_t> out(layer.size());
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    for (int32_t y = 0; y < result.height(); ++y) {
        for (int32_t x = 0; x < result.width(); ++x, b += 4) {
            const Pixel8& p = result.at<Pixel8>(x, y);
            b[0] = p.red, b[1] = p.green, b[2] = p.blue, b[3] = p.alpha;
        }
    }
    return out;
}

// A host's value for a setting: what the frei0r side is given.
struct HostValue {
    // An address, as in Setting, so that one name leads to the right index on both sides.
    const char* address;
    double number;     // doubles and booleans
    const char* text;  // strings, when not null
};

// A value with text is set as a string and any other as a number, so text must be null for doubles
// and booleans.
void Apply(Mixer& mixer, const std::vector<HostValue>& values) {
    for (const HostValue& v : values) {
        if (v.text != nullptr) {
            // SetParam is given the address of this pointer, not the text itself, as the frei0r
            // interface passes strings.
            f0r_param_string text = const_cast<char*>(v.text);
            mixer.SetParam(IndexOf(v.address), &text);
        } else {
            mixer.SetParam(IndexOf(v.address), &v.number);
        }
    }
}

// Turns pixels into the host's 0 to 1, which spans -32000 to 32000: 0 pixels is 0.5, 5 pixels is
// 32005 / 64000 = 0.500078125, and -32000 is 0.
double Pixels(double px) { return (px + 32000.0) / 64000.0; }

// Standard error while a function runs.
template <class F>
std::string CaptureStderr(F&& f) {
    // Text already buffered must go to the real standard error before descriptor 2 is changed.
    std::fflush(stderr);
    // mkstemp writes the final name into this array, which is why it is not a pointer to a
    // literal.
    char path[] = "/tmp/frei0r-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    // Keeps the real standard error so that it can be put back. The change affects the whole
    // process, so output from other threads would be captured too.
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    f();
    // Flushed again while descriptor 2 is still the file, or buffered text would appear on the
    // real stream and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Descriptor 2 shared its file offset with fd, which therefore stands at the end of what was
    // written and has to be moved back to the start.
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(fd);
    ::unlink(path);
    return text;
}

// host and module must describe the same settings in their two forms; a parameter missing from
// both stays at its default.
struct RenderCase {
    const char* label;
    uint32_t width, height;
    std::vector<HostValue> host;
    std::vector<Setting> module;
};

TEST(Frei0rMixer, FramesEqualTheHostLibrarysRender) {
    // The module holds pixels in 16.16 fixed point, so one pixel is 65536. 33.5 pixels is 33 *
    // 65536 + 32768, and 0.3 pixels is 19660.8, which rounds to the 19661 of the last case. A
    // choice can be given by address, by its shown name or by number, as in "stretch-map-to-fit",
    // "Tile Map" and "5".
    const Fixed px = 65536;
    // clang-format off
    const RenderCase cases[] = {
        {"defaults", 64, 48, {}, {}},
        {"both maxima, wrap, the alpha channel", 64, 48,
         {{"max-horizontal-displacement", Pixels(14), nullptr},
          {"max-vertical-displacement", Pixels(-20), nullptr},
          {"edge-behavior", 1.0, nullptr},
          {"use-for-horizontal-displacement", 0, "alpha"}},
         {{"max-horizontal-displacement", 14 * px},
          {"max-vertical-displacement", -20 * px},
          {"edge-behavior", 1},
          {"use-for-horizontal-displacement", 4}}},
        {"tiled, hue and luminance, an odd size", 37, 23,
         {{"displacement-map-behavior", 0, "Tile Map"},
          {"use-for-horizontal-displacement", 0, "hue"},
          {"use-for-vertical-displacement", 0, "5"},
          {"max-horizontal-displacement", Pixels(33.5), nullptr}},
         {{"displacement-map-behavior", 3},
          {"use-for-horizontal-displacement", 6},
          {"use-for-vertical-displacement", 5},
          {"max-horizontal-displacement", 33 * px + px / 2}}},
        {"stretched, beyond the slider range, no expansion", 40, 8,
         {{"displacement-map-behavior", 0, "stretch-map-to-fit"},
          {"max-vertical-displacement", Pixels(250), nullptr},
          {"expand-output", 0.0, nullptr}},
         {{"displacement-map-behavior", 2},
          {"max-vertical-displacement", 250 * px},
          {"expand-output", 0}}},
        {"one pixel", 1, 1,
         {{"max-horizontal-displacement", Pixels(0.3), nullptr}},
         {{"max-horizontal-displacement", 19661}}},
    };
    // clang-format on
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Different seeds give a layer and a map that differ, so mixing up the two inputs would
        // change the result.
        const auto layer = Pattern(c.width, c.height, 1);
        const auto map = Pattern(c.width, c.height, 2);
        Mixer mixer(TheLoadedPlugin(), c.width, c.height);
        Apply(mixer, c.host);
        // Filled with a fixed value so that pixels the mixer fails to write do not pass unnoticed.
        std::vector<uint32_t> out(layer.size(), 0xDEADBEEF);
        mixer.Update(0.0, layer.data(), map.data(), out.data());
        EXPECT_EQ(out, Reference(layer, map, c.width, c.height, c.module));
    }
}

TEST(Frei0rMixer, StraightColourPassesThroughUnchanged) {
    // With neither axis reading the map the module copies its input: every
    // byte comes back, colour behind transparent pixels included.
    const auto layer = Pattern(24, 16, 3);
    const auto map = Pattern(24, 16, 4);
    Mixer mixer(TheLoadedPlugin(), 24, 16);
    Apply(mixer, {{"use-for-horizontal-displacement", 0, "off"},
                  {"use-for-vertical-displacement", 0, "off"}});
    std::vector<uint32_t> out(layer.size());
    mixer.Update(1.0, layer.data(), map.data(), out.data());
    EXPECT_EQ(out, layer);
}

TEST(Frei0rMixer, TheHostsSecondsAreTheFrameTimeInMilliseconds) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Halves round away from zero: 0.0005 s is 0.5 ms and becomes 1, and -0.0005 becomes -1. Times
    // beyond the range of int32_t stop at its ends, as 1e12 s would be 1e15 ms, and NaN becomes 0.
    const std::pair<double, int32_t> cases[] = {
        {0.0, 0},           {1.0, 1000},       {0.04, 40},
        {0.0416667, 42},    {-1.5, -1500},     {0.0005, 1},
        {-0.0005, -1},      {kNaN, 0},         {kInf, INT32_MAX},
        {-kInf, INT32_MIN}, {1e12, INT32_MAX}, {-1e12, INT32_MIN},
    };
    for (const auto& [seconds, units] : cases) {
        EXPECT_EQ(FrameTimeFromSeconds(seconds), units) << seconds;
    }
}

TEST(Frei0rMixer, ValuesReadBackInTheHostsForms) {
    Mixer mixer(TheLoadedPlugin(), 8, 8);
    double number = -1;
    // Nothing has been set yet, so the first three reads give the defaults: 5 pixels, expansion on
    // and the green channel.
    mixer.GetParam(IndexOf("max-horizontal-displacement"), &number);
    EXPECT_DOUBLE_EQ(number, Pixels(5));
    mixer.GetParam(IndexOf("expand-output"), &number);
    EXPECT_EQ(number, 1.0);
    f0r_param_string text = nullptr;
    mixer.GetParam(IndexOf("use-for-vertical-displacement"), &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "green");
    // A choice set by its number reads back as its address, so what a host reads need not be the
    // text it gave.
    Apply(mixer, {{"displacement-map-behavior", 0, "3"}});
    mixer.GetParam(IndexOf("displacement-map-behavior"), &text);
    EXPECT_STREQ(text, "tile-map");
}

bool AllOpaqueBlack(const std::vector<uint32_t>& frame) {
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    for (size_t i = 0; i < frame.size(); ++i, b += 4) {
        if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 255) return false;
    }
    return true;
}

// Counts line ends, which counts messages as long as each message is one line.
size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Frei0rMixer, BadValuesAreClampedOrRefusedAndSaidOnce) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const auto layer = Pattern(32, 24, 9);
    const auto map = Pattern(32, 24, 10);
    Mixer mixer(TheLoadedPlugin(), 32, 24);
    std::vector<uint32_t> out(layer.size());
    const std::string said = CaptureStderr([&] {
        // Good values first, so that the refused ones below have something other than the default
        // to leave in place.
        Apply(mixer, {{"max-horizontal-displacement", Pixels(14), nullptr},
                      {"displacement-map-behavior", 0, "tile-map"}});
        // Refused: each keeps the value set before.
        for (int i = 0; i < 10; ++i) {
            // All three are refused, and the ten rounds must give three lines, not thirty. With
            // the two clamped values below, that makes the five lines expected.
            Apply(mixer, {{"max-horizontal-displacement", kNaN, nullptr},
                          {"displacement-map-behavior", 0, "purple"},
                          {"use-for-vertical-displacement", 0, "12"}});
        }
        // Clamped to the hard range, and to on.
        Apply(mixer, {{"max-vertical-displacement", -3.0, nullptr},
                      {"edge-behavior", 7.0, nullptr}});
        // Rendered inside the capture, so a message from the render would be counted as well.
        mixer.Update(0.0, layer.data(), map.data(), out.data());
    });
    // The vertical channel is not listed because the refused "12" leaves it at its default. The
    // maximum of -3.0 is taken as 0, the low end of the scale, which is -32000 pixels.
    EXPECT_EQ(out, Reference(layer, map, 32, 24,
                             {{"max-horizontal-displacement", 14 * 65536},
                              {"displacement-map-behavior", 3},
                              {"max-vertical-displacement", -32000 * 65536},
                              {"edge-behavior", 1}}));
    // One line per bad value, however often a host sets it.
    EXPECT_EQ(Lines(said), 5u) << said;
    EXPECT_NE(said.find("Displacement Map (frei0r): max-horizontal-"
                        "displacement: NaN is not a number; the value stays "
                        "as it was.\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("\"purple\" is not one of its choices; choose "
                        "center-map, stretch-map-to-fit, tile-map (or 1 to "
                        "3). The value stays as it was."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("-3 is beyond 0 to 1, which span -32000.0 to "
                        "32000.0; 0 (-32000.0) is used."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("edge-behavior: 7 is beyond 0 to 1; it is taken as "
                        "on."),
              std::string::npos)
        << said;
}

TEST(Frei0rMixer, CarelessSetsChangeNothing) {
    Mixer mixer(TheLoadedPlugin(), 8, 8);
    const double value = 0.25;
    const std::string said = CaptureStderr([&] {
        // The valid indices are 0 to 6. Indices outside them and null value pointers are ignored
        // without a word.
        mixer.SetParam(-1, &value);
        mixer.SetParam(7, &value);
        mixer.SetParam(1, nullptr);
        // Here the value pointer is valid but the text it points to is null. This is the one call
        // of the group that gives a message.
        f0r_param_string none = nullptr;
        mixer.SetParam(0, &none);
        double read = 0;
        mixer.GetParam(99, &read);
        mixer.GetParam(1, nullptr);
    });
    // Comparing the whole output also shows that the other calls printed nothing.
    EXPECT_EQ(said,
              "Displacement Map (frei0r): use-for-horizontal-displacement: no "
              "text was given; the value stays as it was.\n");
    // The defaults are still there: the red channel and, below, 5 pixels.
    f0r_param_string text = nullptr;
    mixer.GetParam(0, &text);
    EXPECT_STREQ(text, "red");
    double read = 0;
    mixer.GetParam(1, &read);
    EXPECT_DOUBLE_EQ(read, Pixels(5));
}

TEST(Frei0rMixer, FramesItCannotRenderAreBlackAndSaySo) {
    struct Case {
        const char* label;
        uint32_t width, height;
        const char* said;
    };
    // 32768 is one more than the widest frame that renders, checked at the end of this test. The
    // second case goes over in height alone.
    const Case cases[] = {
        {"too wide", 32768, 1,
         "Frames of 32768 x 1 pixels cannot be "
         "rendered"},
        {"too high", 2, 40000,
         "Frames of 2 x 40000 pixels cannot be "
         "rendered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto layer = Pattern(c.width, c.height, 11);
        std::vector<uint32_t> out(layer.size());
        Mixer mixer(TheLoadedPlugin(), c.width, c.height);
        const std::string said = CaptureStderr([&] {
            for (int frame = 0; frame < 3; ++frame) {
                // Refilled before each frame, so the black found afterwards was written by the
                // last call and not left over from the first.
                out.assign(layer.size(), 0x12345678);
                mixer.Update(frame, layer.data(), layer.data(), out.data());
            }
        });
        EXPECT_TRUE(AllOpaqueBlack(out));
        // Three frames fail for the same reason, and the reason is given once.
        EXPECT_EQ(Lines(said), 1u) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("The frame is black."), std::string::npos) << said;
    }

    // The widest frame there is room for renders.
    const auto layer = Pattern(32767, 1, 12);
    std::vector<uint32_t> out(layer.size());
    Mixer widest(TheLoadedPlugin(), 32767, 1);
    widest.Update(0, layer.data(), layer.data(), out.data());
    // Rendering without a message is not enough at the limit; the pixels have to be right too.
    EXPECT_EQ(out, Reference(layer, layer, 32767, 1, {}));
}

TEST(Frei0rMixer, MissingFramesAndModulesGiveBlackFrames) {
    const auto layer = Pattern(16, 8, 13);
    std::vector<uint32_t> out(layer.size(), 0x12345678);
    Mixer mixer(TheLoadedPlugin(), 16, 8);
    // The map is the missing frame here; the layer is given, and the output must still be written.
    std::string said = CaptureStderr(
        [&] { mixer.Update(0, layer.data(), nullptr, out.data()); });
    EXPECT_TRUE(AllOpaqueBlack(out));
    EXPECT_NE(said.find("The host gave no frame"), std::string::npos) << said;
    // With no output there is nowhere to write even a black frame, so the call only has to return.
    mixer.Update(0, layer.data(), layer.data(), nullptr);

    // Without a loaded module: what f0r_init could not load.
    Mixer orphan(nullptr, 16, 8);
    out.assign(layer.size(), 0x12345678);
    said = CaptureStderr(
        [&] { orphan.Update(0, layer.data(), layer.data(), out.data()); });
    EXPECT_TRUE(AllOpaqueBlack(out));
    EXPECT_NE(said.find("could not be loaded"), std::string::npos) << said;

    // Frames of no pixels have nothing to write.
    for (const auto& [w, h] : {std::pair{0u, 0u}, {0u, 8u}, {8u, 0u}}) {
        Mixer empty(TheLoadedPlugin(), w, h);
        // One pixel serves as layer, map and output, so a write of even a single pixel would show.
        uint32_t untouched = 0x12345678;
        EXPECT_EQ(CaptureStderr([&] {
                      empty.Update(0, &untouched, &untouched, &untouched);
                  }),
                  "");
        EXPECT_EQ(untouched, 0x12345678u);
    }
}

TEST(Frei0rMixer, AnInstanceSaysAtMostTwentyThings) {
    Mixer mixer(TheLoadedPlugin(), 8, 8);
    const std::string said = CaptureStderr([&] {
        for (int i = 0; i < 50; ++i) {
            // Each value is different, from 2 to 51, because a repeated one would be silenced by
            // the rule of one message per bad value and never reach the limit.
            const double beyond = 2.0 + i;
            mixer.SetParam(1, &beyond);
        }
    });
    // Twenty messages and one closing line that says no more will be shown.
    EXPECT_EQ(Lines(said), 21u);
    EXPECT_NE(said.find("further messages of this instance are not shown."),
              std::string::npos);
}

TEST(Frei0rMixer, InstancesRenderAtOnceOnTheirOwnThreads) {
    // Hosts render frames of several instances at once; each instance
    // shares only the loaded plug-in with the others.
    struct Job {
        std::vector<HostValue> host;
        std::vector<Setting> module;
    };
    const Fixed px = 65536;
    const std::vector<Job> jobs = {
        {{}, {}},
        {{{"max-horizontal-displacement", Pixels(9), nullptr}},
         {{"max-horizontal-displacement", 9 * px}}},
        {{{"edge-behavior", 1.0, nullptr},
          {"max-vertical-displacement", Pixels(-30), nullptr}},
         {{"edge-behavior", 1}, {"max-vertical-displacement", -30 * px}}},
        {{{"use-for-vertical-displacement", 0, "saturation"}},
         {{"use-for-vertical-displacement", 8}}},
    };
    const auto layer = Pattern(48, 32, 5);
    const auto map = Pattern(48, 32, 6);
    std::vector<std::vector<uint32_t>> expected;
    for (const Job& j : jobs) {
        // Rendered before any thread starts, which also means that the shared plug-in is already
        // loaded by then.
        expected.push_back(Reference(layer, map, 48, 32, j.module));
    }
    // Has its full length before the threads start. Each thread appends only to its own
    // results[t], so no lock is needed.
    std::vector<std::vector<std::vector<uint32_t>>> results(jobs.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < jobs.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the joins.
        threads.emplace_back([&, t] {
            Mixer mixer(TheLoadedPlugin(), 48, 32);
            Apply(mixer, jobs[t].host);
            for (int frame = 0; frame < 3; ++frame) {
                std::vector<uint32_t> out(layer.size());
                // The frames are at 0, 0.04 and 0.08 seconds. The expected frame is the same for
                // all three, as nothing in the settings changes with time.
                mixer.Update(frame / 25.0, layer.data(), map.data(),
                             out.data());
                results[t].push_back(std::move(out));
            }
        });
    }
    // All threads must be joined before results is read.
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < jobs.size(); ++t) {
        for (const auto& out : results[t]) EXPECT_EQ(out, expected[t]) << t;
    }
}

TEST(Frei0rMixer, OneInstanceServesCallsFromSeveralThreads) {
    // A host may call one instance from any of its threads; calls that
    // overlap, which the frei0r API forbids, come one after another.
    const auto layer = Pattern(32, 24, 7);
    const auto map = Pattern(32, 24, 8);
    const auto expected = Reference(
        layer, map, 32, 24,
        {{"max-horizontal-displacement", 12 * 65536}, {"edge-behavior", 1}});
    Mixer mixer(TheLoadedPlugin(), 32, 24);
    // One slot for each frame of each thread. t * 5 + frame is different for each pair, so thread
    // 2 puts its frame 3 in slot 13 and no two threads write the same slot.
    std::vector<std::vector<uint32_t>> results(4 * 5);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t frame = 0; frame < 5; ++frame) {
                // Every thread sets the same values before it renders, so the expected frame does
                // not depend on the order in which the calls of different threads interleave.
                Apply(mixer,
                      {{"max-horizontal-displacement", Pixels(12), nullptr},
                       {"edge-behavior", 1.0, nullptr}});
                // Reading while other threads set and render exercises GetParam as well; any order
                // of calls must give 1.0.
                double read = 0;
                mixer.GetParam(IndexOf("edge-behavior"), &read);
                EXPECT_EQ(read, 1.0);
                std::vector<uint32_t> out(layer.size());
                mixer.Update(0.5, layer.data(), map.data(), out.data());
                results[t * 5 + frame] = std::move(out);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& out : results) EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace dmap::frei0r
