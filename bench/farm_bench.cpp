// SPDX-License-Identifier: Apache-2.0
// dmap farm status on a finished job: every frame checked, against the
// manifest its task recorded (a hash of each file, on every core) or, for
// comparison, decoded in full as a frame without a record is. The frames
// are 1080p PNGs, copies of one rendered frame under a thousand names, so
// that the disk (or the page cache) serves a thousand files.
#include "cli/farm.h"
#include "cli/manifest.h"
#include "imageio/image_io.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dmap::cli::FarmJob;

constexpr int32_t kFrames = 1000;

// A farm folder of a finished job of kFrames frames in chunks of 10, and
// its frames, made once.
struct FinishedJob {
    fs::path dir;
    FarmJob job;
    int64_t frame_bytes = 0;

    FinishedJob() {
        std::string p =
            (fs::temp_directory_path() / "dmap-farm-bench-XXXXXX").string();
        if (::mkdtemp(p.data()) == nullptr) std::abort();
        dir = p;
        job.frames = {1, kFrames};
        job.chunk = 10;
        job.output = "frames/f.####.png";
        job.workdir = dir.string();
        job.submissions = {{"1", {}}};
        fs::create_directories(dir / "frames");
        fs::create_directories(dir / "farm" / dmap::cli::kFarmManifestDir);

        // A frame of grain over a gradient: a PNG of about 3 MB, as a
        // rendered plate's is.
        constexpr int32_t w = 1920, h = 1080;
        std::vector<unsigned char> pixels(size_t{w} * h * 4);
        std::mt19937 random(7);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] =
                static_cast<unsigned char>((i / 4 % w) / 8 + random() % 8);
        }
        const PixelWorld world{pixels.data(), w * 4, w, h, 0, 0, nullptr};
        const fs::path first = dir / job.FramePath(1);
        dmap::imageio::WriteImage(first.string(), world, dmap::Depth::k8);
        const auto digest = dmap::cli::DigestOfFile(first.string());
        frame_bytes = digest->size;
        for (int32_t f = 1; f <= kFrames; ++f) {
            const std::string name = job.FramePath(f);
            if (f > 1) fs::copy_file(first, dir / name);
            std::ofstream(dir / "farm" / dmap::cli::kFarmManifestDir /
                              dmap::cli::TaskManifestName(job.TaskOfFrame(f)),
                          std::ios::app)
                << dmap::cli::FormatManifestLine(name, *digest);
        }
    }
    ~FinishedJob() { fs::remove_all(dir); }
};

FinishedJob& Job() {
    static FinishedJob job;
    return job;
}

dmap::cli::TaskStates AllCompleted(const FarmJob& job) {
    dmap::cli::TaskStates states;
    for (int32_t t = 0; t < job.TaskCount(); ++t) states[t] = "COMPLETED";
    return states;
}

// The figure the farm is held to: under 2 s for 1,000 frames.
void BM_StatusOfFinishedJob(benchmark::State& state) {
    FinishedJob& f = Job();
    const auto states = AllCompleted(f.job);
    for (auto _ : state) {
        const auto report =
            dmap::cli::MakeReport(f.job, states, (f.dir / "farm").string());
        if (!report.missing || !report.missing->empty()) {
            state.SkipWithError("frames reported missing");
        }
    }
    state.counters["frames"] = kFrames;
    state.counters["MB_per_frame"] = static_cast<double>(f.frame_bytes) / 1e6;
}
BENCHMARK(BM_StatusOfFinishedJob)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames without records: each one decoded, as before a task
// recorded what it wrote. 100 of them, which is slow enough.
void BM_StatusWithoutManifest(benchmark::State& state) {
    FinishedJob& f = Job();
    FarmJob job = f.job;
    job.frames = {1, 100};
    const auto states = AllCompleted(job);
    const fs::path empty = f.dir / "no-manifest";
    fs::create_directories(empty);
    for (auto _ : state) {
        const auto report = dmap::cli::MakeReport(job, states, empty.string());
        if (!report.missing || !report.missing->empty()) {
            state.SkipWithError("frames reported missing");
        }
    }
    state.counters["frames"] = 100;
}
BENCHMARK(BM_StatusWithoutManifest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
