// SPDX-License-Identifier: Apache-2.0
// The copy path against a plain copy of the frame: a 3840 × 2160 frame
// rendered through the built module with both axes off (the module clears
// the output and copies the input onto it), at 8-bit and float, at one
// thread and at every core, beside one memcpy of the same frame into a
// buffer that is already mapped. The host's part, the clear followed by the
// copy, is what the ratio of the two measures.
//
// Every benchmark iteration is one frame; items are pixels.
#include "minihost/host.h"
#include "params/param_ids.h"

#include <benchmark/benchmark.h>
#include <tbb/info.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;

// Both axes read nothing from the map: the pre-render asks for no map and
// the render takes the copy path.
std::unique_ptr<minihost::EffectInstance> LoadCopyInstance(std::string& error) {
    try {
        auto instance = std::make_unique<minihost::EffectInstance>(
            minihost::Module::Load(DMAP_MODULE_PATH));
        instance->SetValue(dmap::DISP_HORIZ_CHANNEL, dmap::Off);
        instance->SetValue(dmap::DISP_VERT_CHANNEL, dmap::Off);
        return instance;
    } catch (const minihost::Error& e) {
        error = e.what();
        return nullptr;
    }
}

minihost::Image NoiseImage(minihost::Depth depth) {
    minihost::Image image(depth, kWidth, kHeight);
    const std::size_t bytes =
        static_cast<std::size_t>(kWidth) * minihost::PixelSize(depth);
    uint32_t state = 12345;
    for (int32_t y = 0; y < kHeight; ++y) {
        auto* row = static_cast<unsigned char*>(image.row(y));
        for (std::size_t i = 0; i < bytes; ++i) {
            state = state * 1664525u + 1013904223u;
            row[i] = static_cast<unsigned char>(state >> 24);
        }
    }
    return image;
}

void CopyPathFrames(benchmark::State& state, minihost::Depth depth) {
    std::string error;
    static std::unique_ptr<minihost::EffectInstance> instance =
        LoadCopyInstance(error);
    if (!instance) {
        state.SkipWithError(error.c_str());
        return;
    }
    const minihost::Image input = NoiseImage(depth);
    const minihost::FrameInputs inputs{&input, {}};
    try {
        instance->SetThreads(static_cast<int32_t>(state.range(0)));
        for (auto _ : state) {
            minihost::Image out = instance->Render(inputs, {});
            benchmark::DoNotOptimize(out.world());
        }
    } catch (const minihost::Error& e) {
        error = e.what();
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

// What the copy path is held against: one copy of the frame's bytes on one
// thread, into a buffer written before, so that no page is mapped while
// timing.
void MemcpyFrames(benchmark::State& state, minihost::Depth depth) {
    const std::size_t bytes =
        static_cast<std::size_t>(kPixels) * minihost::PixelSize(depth);
    std::vector<unsigned char> from(bytes, 1);
    std::vector<unsigned char> to(bytes, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int threads = tbb::info::default_concurrency();
    benchmark::AddCustomContext("threads (all cores)", std::to_string(threads));
    const struct {
        const char* suffix;
        minihost::Depth depth;
    } depths[] = {{"8", minihost::Depth::k8},
                  {"Float", minihost::Depth::kFloat}};
    for (const auto& d : depths) {
        const minihost::Depth depth = d.depth;
        benchmark::RegisterBenchmark(
            (std::string("Memcpy4K") + d.suffix).c_str(),
            [depth](benchmark::State& s) { MemcpyFrames(s, depth); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("CopyPath4K") + d.suffix).c_str(),
            [depth](benchmark::State& s) { CopyPathFrames(s, depth); })
            ->ArgName("threads")
            ->Arg(1)
            ->Arg(threads)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
