// SPDX-License-Identifier: Apache-2.0
// What reading and writing in the image worker process costs: a 4K frame
// (3840 by 2160, RGBA) read and written through the library's API, which
// hands the file to dmap-imageio-worker, beside the same decoding done by
// the image library in this process with the same row chunks and
// conversion. The difference is the worker's share; its start, paid once
// for each worker a run starts (a run's frames share them), is timed on
// its own. Writes also check the file before it replaces the target
// (TIFF's by reading it back), which the in-process write does not.
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/library_reader.h"
#include "imageio/pixel_convert.h"
#include "imageio/worker/client.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace OIIO = OIIO_NAMESPACE;
using namespace dmap;
using namespace dmap::imageio;

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;

struct Frame {
    std::vector<PixelFloat> pixels;
    PixelWorld world{};
    Frame() : pixels(static_cast<size_t>(kWidth) * kHeight) {
        for (size_t i = 0; i < pixels.size(); ++i) {
            const float v = static_cast<float>(i % 4099) / 4099.0f;
            pixels[i] = PixelFloat{1.0f, v, 1.0f - v, v * v};
        }
        world = PixelWorld{pixels.data(),
                           static_cast<int32_t>(kWidth * sizeof(PixelFloat)),
                           kWidth,
                           kHeight,
                           0,
                           0,
                           nullptr};
    }
};

std::string Scratch(const char* name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("dmap-imageio-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

const char* const kNames[] = {"frame.exr", "frame.tif"};

const std::string& FileOf(int64_t which) {
    static const std::vector<std::string> files = [] {
        Frame frame;
        std::vector<std::string> paths;
        for (const char* name : kNames) {
            paths.push_back(Scratch(name));
            WriteImage(paths.back(), frame.world, Depth::kFloat);
        }
        return paths;
    }();
    return files[static_cast<size_t>(which)];
}

// What a run pays once for each worker it starts: the process started,
// the image library loaded (its few hundred shared libraries linked) and
// a first request answered.
void BM_StartWorker(benchmark::State& state) {
    const worker::Subject subject{"", "starting"};
    for (auto _ : state) {
        worker::Connection connection(subject);
        connection.Call(worker::Kind::CloseInput, {}, subject);
    }
}

void BM_ReadThroughWorker(benchmark::State& state) {
    const std::string& path = FileOf(state.range(0));
    Frame frame;
    ImageReader(path).Read(frame.world, Depth::kFloat);  // the worker starts
    for (auto _ : state) {
        ImageReader reader(path);
        reader.Read(frame.world, Depth::kFloat);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetLabel(kNames[state.range(0)]);
}

// The same rows decoded here and converted as the reader converts them.
void BM_ReadInProcess(benchmark::State& state) {
    const std::string& path = FileOf(state.range(0));
    Frame frame;
    for (auto _ : state) {
        LibraryReader reader(path, 0);
        const OIIO::ImageSpec& h = reader.header();
        const int32_t channels = h.nchannels;
        const size_t row_samples = static_cast<size_t>(h.width) * channels;
        const int32_t chunk =
            ChunkRows(std::max<size_t>(row_samples * sizeof(float),
                                       h.scanline_bytes(true)),
                      h.tile_height);
        std::vector<float> rows(row_samples * static_cast<size_t>(chunk));
        const ChannelLayout layout{channels, 0, 1, 2, channels > 3 ? 3 : -1};
        for (int32_t y0 = 0, y1 = 0; y0 < h.height; y0 = y1) {
            y1 = y0 + std::min(chunk, h.height - y0);
            reader.ReadRows(y0, y1, channels, OIIO::TypeDesc::FLOAT,
                            rows.data());
            for (int32_t y = y0; y < y1; ++y) {
                ConvertRowToWorld(
                    rows.data() + static_cast<size_t>(y - y0) * row_samples,
                    layout, true, h.width,
                    frame.pixels.data() + static_cast<size_t>(y) * h.width);
            }
        }
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetLabel(kNames[state.range(0)]);
}

void BM_WriteThroughWorker(benchmark::State& state) {
    const std::string path = Scratch(kNames[state.range(0)]);
    Frame frame;
    for (auto _ : state) WriteImage(path, frame.world, Depth::kFloat);
    state.SetLabel(kNames[state.range(0)]);
}

// The library's writer here, on the same header and rows, without the
// temporary, the rename or the check that reads the file back.
void BM_WriteInProcess(benchmark::State& state) {
    const std::string path = Scratch(kNames[state.range(0)]);
    Frame frame;
    std::vector<float> rows(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        OIIO::ImageSpec header(kWidth, kHeight, 4, OIIO::TypeDesc::FLOAT);
        header.alpha_channel = 3;
        auto out = OIIO::ImageOutput::create(path);
        out->open(path, header);
        for (size_t i = 0; i < frame.pixels.size(); ++i) {
            const PixelFloat& p = frame.pixels[i];
            rows[4 * i] = p.red * p.alpha;
            rows[4 * i + 1] = p.green * p.alpha;
            rows[4 * i + 2] = p.blue * p.alpha;
            rows[4 * i + 3] = p.alpha;
        }
        out->write_image(OIIO::TypeDesc::FLOAT, rows.data());
        out->close();
    }
    state.SetLabel(kNames[state.range(0)]);
}

BENCHMARK(BM_StartWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadThroughWorker)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadInProcess)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WriteThroughWorker)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WriteInProcess)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
