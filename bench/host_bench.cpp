// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the host library's hot path and of whole frames: the
// host's bilinear samplers on one thread, its pixel iteration over a
// 1920 × 1080 frame at one thread and at every core, and a whole-frame
// render at each depth through the built module.
//
// Every benchmark iteration is one frame; items are pixels, so
// items_per_second is pixels per second. Benchmarks with a thread count
// measure wall-clock time.
#include "bench/bench_common.h"

#include "minihost/host.h"
#include "minihost/services.h"
#include "params/param_ids.h"

#include <benchmark/benchmark.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using dmap_bench::BenchWorld;
using dmap_bench::kFrameHeight;
using dmap_bench::kFramePixels;
using dmap_bench::kFrameWidth;
using dmap_bench::SamplePlace;

template <class Pixel>
struct HostDepth;

template <>
struct HostDepth<Pixel8> {
    static constexpr const char* kSuffix = "8";
    static constexpr minihost::Depth kDepth = minihost::Depth::k8;
    static constexpr SampleFunction kSample = minihost::SampleAt8;
    static constexpr IterateFunction kIterate = minihost::ForEachPixel8;
};

template <>
struct HostDepth<Pixel16> {
    static constexpr const char* kSuffix = "16";
    static constexpr minihost::Depth kDepth = minihost::Depth::k16;
    static constexpr SampleFunction kSample = minihost::SampleAt16;
    static constexpr IterateFunction kIterate = minihost::ForEachPixel16;
};

template <>
struct HostDepth<PixelFloat> {
    static constexpr const char* kSuffix = "Float";
    static constexpr minihost::Depth kDepth = minihost::Depth::kFloat;
    static constexpr SampleFunction kSample = minihost::SampleAtFloat;
    static constexpr IterateFunction kIterate = minihost::ForEachPixelFloat;
};

// ----------------------------------------------------------- samplers

template <class Pixel>
void SampleFrames(benchmark::State& state, SamplePlace place, bool flat) {
    static BenchWorld<Pixel> noise =
        dmap_bench::NoiseWorld<Pixel>(kFrameWidth, kFrameHeight);
    static BenchWorld<Pixel> flat_world =
        dmap_bench::FlatWorld<Pixel>(kFrameWidth, kFrameHeight);
    static BenchWorld<Pixel> out(kFrameWidth, kFrameHeight);
    SampleSpec spec{};
    spec.src_world = flat ? flat_world.world() : noise.world();
    dmap_bench::RunSamplerFrames<Pixel>(state, HostDepth<Pixel>::kSample, spec,
                                        place, out);
}

// ---------------------------------------------------------- iteration

// The least a pixel function can do: copy one pixel, the context, into the
// target. What remains is the iteration's own cost per pixel.
template <class Pixel>
ErrorCode CopyContextPixel(void* refcon, int32_t, int32_t, void*,
                           void* out_pixel) {
    *static_cast<Pixel*>(out_pixel) = *static_cast<const Pixel*>(refcon);
    return Err_None;
}

// The iteration as the render calls it: the target is also the source and
// the whole world is covered. The arena's size is the thread count, as an
// effect instance's thread setting makes it.
template <class Pixel>
void IterateFrames(benchmark::State& state) {
    static BenchWorld<Pixel> world(kFrameWidth, kFrameHeight);
    Pixel colour = dmap_bench::FlatPixel<Pixel>();
    CommandIn command_in{};
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    ErrorCode failed = Err_None;
    for (auto _ : state) {
        arena.execute([&] {
            failed |= HostDepth<Pixel>::kIterate(
                &command_in, 0, kFrameHeight, world.world(), nullptr, &colour,
                CopyContextPixel<Pixel>, world.world());
        });
        benchmark::ClobberMemory();
    }
    if (failed != Err_None) {
        state.SkipWithError("the iteration returned an error");
    }
    state.SetItemsProcessed(state.iterations() * kFramePixels);
}

// -------------------------------------------------------- whole frames

// The module and one effect instance, loaded on first use. A module that
// cannot be loaded or set up skips the frame benchmarks with its message.
struct Renderer {
    std::string error;
    std::unique_ptr<minihost::EffectInstance> instance;
};

Renderer LoadRenderer() {
    Renderer r;
    try {
        r.instance = std::make_unique<minihost::EffectInstance>(
            minihost::Module::Load(DMAP_MODULE_PATH));
        // 20 pixels each way, the map's red and green driving the axes,
        // Center Map, no wrap, no expansion.
        r.instance->SetValue(dmap::DISP_MAX_HORIZ, 20 << 16);
        r.instance->SetValue(dmap::DISP_MAX_VERT, 20 << 16);
    } catch (const minihost::Error& e) {
        r.error = e.what();
        r.instance.reset();
    }
    return r;
}

Renderer& SharedRenderer() {
    static Renderer renderer = LoadRenderer();
    return renderer;
}

template <class Pixel, class Fn>
minihost::Image MakeImage(Fn pixel) {
    minihost::Image image(HostDepth<Pixel>::kDepth, kFrameWidth, kFrameHeight);
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        auto* row = static_cast<Pixel*>(image.row(y));
        for (int32_t x = 0; x < kFrameWidth; ++x) row[x] = pixel(x, y);
    }
    return image;
}

// Pre-render and render of one frame, the output allocated by the host,
// with a frame-sized map of the same depth (the host converts nothing).
template <class Pixel>
void RenderFrames(benchmark::State& state) {
    Renderer& r = SharedRenderer();
    if (!r.instance) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    static const minihost::Image input =
        MakeImage<Pixel>(dmap_bench::NoisePixel<Pixel>);
    static const minihost::Image map =
        MakeImage<Pixel>([](int32_t x, int32_t y) {
            return dmap_bench::GradientPixel<Pixel>(x, y, kFrameWidth,
                                                    kFrameHeight);
        });
    const minihost::FrameInputs inputs{&input, {{dmap::DISP_MAP_LAYER, &map}}};
    const minihost::RenderRequest request{};
    std::string error;
    try {
        r.instance->SetThreads(static_cast<int32_t>(state.range(0)));
        for (auto _ : state) {
            minihost::Image out = r.instance->Render(inputs, request);
            benchmark::DoNotOptimize(out.world());
        }
    } catch (const minihost::Error& e) {
        error = e.what();
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * kFramePixels);
    state.counters["Mpix"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFramePixels / 1e6,
        benchmark::Counter::kIsRate);
}

template <class Pixel>
void RegisterDepth(int threads) {
    const std::string suffix = HostDepth<Pixel>::kSuffix;
    struct SampleCase {
        const char* name;
        SamplePlace place;
        bool flat;
    };
    for (const SampleCase& c :
         {SampleCase{"/whole", SamplePlace::kWhole, false},
          SampleCase{"/fraction", SamplePlace::kFraction, false},
          SampleCase{"/fraction_flat", SamplePlace::kFraction, true}}) {
        benchmark::RegisterBenchmark(("SampleAt" + suffix + c.name).c_str(),
                                     [c](benchmark::State& state) {
                                         SampleFrames<Pixel>(state, c.place,
                                                             c.flat);
                                     })
            ->Unit(benchmark::kMillisecond);
    }
    struct ThreadedCase {
        const char* name;
        void (*run)(benchmark::State&);
    };
    for (const ThreadedCase& c :
         {ThreadedCase{"ForEachPixel", IterateFrames<Pixel>},
          ThreadedCase{"RenderFrame", RenderFrames<Pixel>}}) {
        benchmark::internal::Benchmark* b =
            benchmark::RegisterBenchmark((c.name + suffix).c_str(), c.run)
                ->ArgName("threads")
                ->Arg(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        if (threads > 1) b->Arg(threads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int threads = tbb::info::default_concurrency();
    benchmark::AddCustomContext("threads (all cores)", std::to_string(threads));
    RegisterDepth<Pixel8>(threads);
    RegisterDepth<Pixel16>(threads);
    RegisterDepth<PixelFloat>(threads);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
