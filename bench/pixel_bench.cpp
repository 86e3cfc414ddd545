// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the plug-in's per-pixel code on one thread: the
// displacement pixel functions over a whole 1920 × 1080 frame, and the
// wrap-around samplers on their copy shortcuts and their blend.
//
// Every benchmark iteration is one frame; items are pixels, so
// items_per_second is pixels per second.
#include "bench/bench_common.h"
#include "bench/bench_host.h"

#include "params/param_ids.h"
#include "render/displace_context.h"
#include "render/displace_pixel.h"
#include "render/wrap_sample.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using dmap_bench::BenchWorld;
using dmap_bench::kFrameHeight;
using dmap_bench::kFrameWidth;
using dmap_bench::SamplePlace;

// The plug-in's functions of one depth and how its render scales the
// maximum displacement into the context (8 and 16 bits divide it by 128).
template <class Pixel>
struct PluginDepth;

template <>
struct PluginDepth<Pixel8> {
    static constexpr const char* kSuffix = "8";
    static constexpr PixelFunction kDisplace = dmap::DisplacePixel8;
    static constexpr SampleFunction kWrap = dmap::WrapSample8;
    static constexpr int32_t kMaxDivisor = 128;
};

template <>
struct PluginDepth<Pixel16> {
    static constexpr const char* kSuffix = "16";
    static constexpr PixelFunction kDisplace = dmap::DisplacePixel16;
    static constexpr SampleFunction kWrap = dmap::WrapSample16;
    static constexpr int32_t kMaxDivisor = 128;
};

template <>
struct PluginDepth<PixelFloat> {
    static constexpr const char* kSuffix = "Float";
    static constexpr PixelFunction kDisplace = dmap::DisplacePixelFloat;
    static constexpr SampleFunction kWrap = dmap::WrapSampleFloat;
    static constexpr int32_t kMaxDivisor = 1;
};

// 20 pixels, as Fixed: most displaced positions fall between pixels.
constexpr Fixed kMaxDisplacement = 20 << 16;
constexpr int32_t kTileSize = 256;

// The images of one depth, made once: a frame-sized input, a frame-sized
// map for Center Map, a small map for Tile Map, a flat picture for the
// samplers' identical-neighbours shortcut, and the output.
template <class Pixel>
struct Scene {
    BenchWorld<Pixel> input =
        dmap_bench::NoiseWorld<Pixel>(kFrameWidth, kFrameHeight);
    BenchWorld<Pixel> frame_map =
        dmap_bench::GradientWorld<Pixel>(kFrameWidth, kFrameHeight);
    BenchWorld<Pixel> tile_map =
        dmap_bench::GradientWorld<Pixel>(kTileSize, kTileSize);
    BenchWorld<Pixel> flat =
        dmap_bench::FlatWorld<Pixel>(kFrameWidth, kFrameHeight);
    BenchWorld<Pixel> output{kFrameWidth, kFrameHeight};
};

template <class Pixel>
Scene<Pixel>& SceneOf() {
    static Scene<Pixel> scene;
    return scene;
}

struct DisplaceCase {
    dmap::MapBehavior behavior;
    bool wrap;
    dmap::MapChannel channel;  // Red: red and green axes; Luminance: both
};

// The context the render fills for these images: layer, output and maps
// share the origin 0, 0, so Center Map with a frame-sized map and Tile Map
// both place map pixel 0, 0 on output pixel 0, 0. The hue, lightness and
// saturation functions stay null: no benchmarked channel reaches them.
template <class Pixel>
dmap::DisplaceContext MakeContext(Scene<Pixel>& scene, const DisplaceCase& c,
                                  CommandIn* command_in) {
    const dmap_bench::HostFunctions host =
        dmap_bench::HostFunctionsFor<Pixel>();
    dmap::DisplaceContext ctx{};
    const bool tile = c.behavior == dmap::TileMap;
    const PixelWorld* map =
        tile ? scene.tile_map.world() : scene.frame_map.world();
    ctx.map_scale_x = 0x10000;
    ctx.map_scale_y = 0x10000;
    if (tile) {
        ctx.tile_map = 1;
        ctx.tile_width = kTileSize << 16;
        ctx.tile_height = kTileSize << 16;
    }
    ctx.map_samp.src_world = map;
    ctx.src_samp.src_world = scene.input.world();
    const bool red = c.channel == dmap::Red;
    ctx.horiz_channel = red ? dmap::Red : dmap::Luminance;
    ctx.vert_channel = red ? dmap::Green : dmap::Luminance;
    ctx.max_horiz = kMaxDisplacement / PluginDepth<Pixel>::kMaxDivisor;
    ctx.max_vert = kMaxDisplacement / PluginDepth<Pixel>::kMaxDivisor;
    ctx.command_in = command_in;
    ctx.map_sample_fn = host.sample;
    ctx.src_sample_fn = c.wrap ? PluginDepth<Pixel>::kWrap : host.sample;
    ctx.luminance_fn = host.luminance;
    return ctx;
}

// One frame: the pixel function for every output pixel, row by row, as
// one thread of the host's iteration runs it.
template <class Pixel>
void DisplaceFrames(benchmark::State& state, DisplaceCase c) {
    Scene<Pixel>& scene = SceneOf<Pixel>();
    CommandIn command_in{};
    dmap::DisplaceContext ctx = MakeContext(scene, c, &command_in);
    const PixelFunction displace = PluginDepth<Pixel>::kDisplace;
    ErrorCode failed = Err_None;
    for (auto _ : state) {
        for (int32_t y = 0; y < kFrameHeight; ++y) {
            Pixel* row = scene.output.row(y);
            for (int32_t x = 0; x < kFrameWidth; ++x) {
                failed |= displace(&ctx, x, y, nullptr, row + x);
            }
        }
        benchmark::ClobberMemory();
    }
    if (failed != Err_None) {
        state.SkipWithError("a pixel function returned an error");
    }
    state.SetItemsProcessed(state.iterations() * dmap_bench::kFramePixels);
}

template <class Pixel>
void WrapFrames(benchmark::State& state, SamplePlace place, bool flat) {
    Scene<Pixel>& scene = SceneOf<Pixel>();
    SampleSpec spec{};
    spec.src_world = flat ? scene.flat.world() : scene.input.world();
    dmap_bench::RunSamplerFrames<Pixel>(state, PluginDepth<Pixel>::kWrap, spec,
                                        place, scene.output);
}

template <class Pixel>
void RegisterDepth() {
    const std::string suffix = PluginDepth<Pixel>::kSuffix;
    for (dmap::MapBehavior behavior : {dmap::CenterMap, dmap::TileMap}) {
        for (bool wrap : {false, true}) {
            for (dmap::MapChannel channel : {dmap::Red, dmap::Luminance}) {
                const std::string name =
                    "DisplacePixel" + suffix +
                    (behavior == dmap::TileMap ? "/tile" : "/center") +
                    (wrap ? "/wrap_on" : "/wrap_off") +
                    (channel == dmap::Red ? "/red" : "/luminance");
                const DisplaceCase c{behavior, wrap, channel};
                benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State&
                                                                   state) {
                    DisplaceFrames<Pixel>(state, c);
                })->Unit(benchmark::kMillisecond);
            }
        }
    }
    struct WrapCase {
        const char* name;
        SamplePlace place;
        bool flat;
    };
    for (const WrapCase& w :
         {WrapCase{"/whole", SamplePlace::kWhole, false},
          WrapCase{"/fraction", SamplePlace::kFraction, false},
          WrapCase{"/fraction_flat", SamplePlace::kFraction, true}}) {
        benchmark::RegisterBenchmark(("WrapSample" + suffix + w.name).c_str(),
                                     [w](benchmark::State& state) {
                                         WrapFrames<Pixel>(state, w.place,
                                                           w.flat);
                                     })
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterDepth<Pixel8>();
    RegisterDepth<Pixel16>();
    RegisterDepth<PixelFloat>();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
