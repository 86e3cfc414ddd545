// SPDX-License-Identifier: Apache-2.0
// Whole frames through the host and the built module, timed in the same run
// as the field's own tools doing the same displacement, and as the memory
// floors: OpenCV remap (bilinear, its maps built from the same displacement
// image), libvips mapim (bilinear), a memcpy of the frame and a pass that
// reads two frames and writes one. At the end one table gives every figure
// and its ratio to ours (ours divided by the other, so below 1 is faster).
//
// Frames are 1920 x 1080 and 3840 x 2160, at 8 bits, 16 bits and float, on
// one thread and on every core. The input is opaque noise, the map a ripple
// whose red and green drive the axes by up to 20 pixels, so most samples
// fall between pixels. Cases of ours: each map placement (Center Map with a
// frame-sized map, Stretch Map to Fit with a half-sized one, Tile Map with a
// 256 x 256 tile), edge wrap off and on, luminance and hue driving the axes
// (the colour-function path), zero displacement (every position whole) and
// the copy path (both axes off). Every iteration is one frame; times are
// wall-clock.
#include "minihost/host.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <vips/vips.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using minihost::Depth;
using minihost::Image;

// The name becomes part of the benchmark key and the table's first column, while width and height
// are in pixels.
struct Size {
    const char* name;
    int32_t width, height;
};
// Register captures these entries by reference and PicturesFor caches by width alone, so the array
// needs static storage and two sizes must not share a width.
constexpr Size kSizes[] = {{"1080p", 1920, 1080}, {"4k", 3840, 2160}};
// Used both for our cases' parameters and for the peers' position maps, so changing it keeps the
// two sides displacing by the same amount.
constexpr double kMaxPixels = 20.0;

// The label is a segment of every benchmark key, so each depth needs its own text, or the table
// would mix up the results of two depths.
const char* DepthLabel(Depth d) {
    switch (d) {
        case Depth::k8: return "8";
        case Depth::k16: return "16";
        case Depth::kFloat: return "float";
    }
    return "";
}

// ------------------------------------------------------------- pictures

Image Noise8(int32_t width, int32_t height) {
    Image image(Depth::k8, width, height);
    uint32_t state = 12345;
    for (int32_t y = 0; y < height; ++y) {
        auto* row = static_cast<Pixel8*>(image.row(y));
        for (int32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The low byte of the state is dropped because the low bits of such a generator repeat
            // with short periods. The first state is 87628868, which gives the pixel {255, 5, 57,
            // 28}.
            row[x] = {255, static_cast<uint8_t>(state >> 24),
                      static_cast<uint8_t>(state >> 16),
                      static_cast<uint8_t>(state >> 8)};
        }
    }
    return image;
}

// Draws rings around the image centre from two waves of different lengths, about 126 pixels in red
// and 170 in green, so the two axes do not move in step.
Image Ripple8(int32_t width, int32_t height) {
    Image image(Depth::k8, width, height);
    for (int32_t y = 0; y < height; ++y) {
        auto* row = static_cast<Pixel8*>(image.row(y));
        for (int32_t x = 0; x < width; ++x) {
            const double r = std::hypot(x - width / 2.0, y - height / 2.0);
            // Sine and cosine times 127 around 128 stay within 1 to 255, so the casts cannot
            // overflow. At the centre r is 0, which gives red 128 (no displacement) and green 255
            // (nearly the full maximum).
            row[x] = {255, static_cast<uint8_t>(128 + 127 * std::sin(r * 0.05)),
                      static_cast<uint8_t>(128 + 127 * std::cos(r * 0.037)),
                      128};
        }
    }
    return image;
}

// The pictures of one size and depth, made on first use and kept.
struct Pictures {
    // Every case reads input. The map is frame-sized for Center Map and for the peers, half_map is
    // for Stretch Map to Fit, and tile is for Tile Map.
    Image input, map, half_map, tile;
};

// The returned reference stays valid for the rest of the run, since each entry sits behind a
// unique_ptr and nothing is erased. The cache has no lock, so it must be called from one thread at
// a time, as the benchmark functions do before their timed loops.
const Pictures& PicturesFor(const Size& size, Depth depth) {
    static std::map<std::pair<int32_t, Depth>, std::unique_ptr<Pictures>> cache;
    auto& slot = cache[{size.width, depth}];
    if (!slot) {
        slot = std::make_unique<Pictures>();
        // Each depth is converted from the same 8-bit picture, so the depths differ in storage and
        // not in content.
        slot->input =
            minihost::ConvertDepth(Noise8(size.width, size.height), depth);
        slot->map =
            minihost::ConvertDepth(Ripple8(size.width, size.height), depth);
        slot->half_map = minihost::ConvertDepth(
            Ripple8(size.width / 2, size.height / 2), depth);
        slot->tile = minihost::ConvertDepth(Ripple8(256, 256), depth);
    }
    return *slot;
}

// The map's red and green as an 8-bit level's deviation from the centre.
double Deviation(const Image& map, int32_t x, int32_t y, bool green) {
    switch (map.depth()) {
        case Depth::k8: {
            const Pixel8& p = map.at<Pixel8>(x, y);
            // Level 255 gives 127 / 128 = 0.992 and level 1 gives -0.992, so the ripple moves a
            // sample by at most 19.84 of the 20 pixels.
            return ((green ? p.green : p.red) - 128.0) / 128.0;
        }
        case Depth::k16: {
            const Pixel16& p = map.at<Pixel16>(x, y);
            // The midpoint here is 16384, not 32768: level 32768 gives 1 and level 0 gives -1.
            return ((green ? p.green : p.red) - 16384.0) / 16384.0;
        }
        case Depth::kFloat: {
            const PixelFloat& p = map.at<PixelFloat>(x, y);
            // A float level of 0.5 gives 0, 1.0 gives 1 and 0.0 gives -1.
            return 2.0 * (green ? p.green : p.red) - 1.0;
        }
    }
    return 0.0;
}

// ------------------------------------------------------------------ ours

struct OursCase {
    const char* name;
    // RunOurs also picks the map image from this text, so a new behavior needs a look at that
    // choice as well.
    const char* behavior;  // a popup label
    bool wrap;
    const char* horiz;
    const char* vert;
    // In pixels and applied to both axes; RunOurs turns it into fixed point.
    double max;
};

// The names end up in the benchmark keys and must be unique. The lambdas in Register hold
// references to these entries, which works because the array lives as long as the program.
constexpr OursCase kOurs[] = {
    {"center", "Center Map", false, "Red", "Green", kMaxPixels},
    {"center_wrap", "Center Map", true, "Red", "Green", kMaxPixels},
    {"stretch", "Stretch Map to Fit", false, "Red", "Green", kMaxPixels},
    {"stretch_wrap", "Stretch Map to Fit", true, "Red", "Green", kMaxPixels},
    {"tile", "Tile Map", false, "Red", "Green", kMaxPixels},
    {"tile_wrap", "Tile Map", true, "Red", "Green", kMaxPixels},
    {"luminance_hue", "Center Map", false, "Luminance", "Hue", kMaxPixels},
    {"zero", "Center Map", false, "Red", "Green", 0.0},
    {"copy", "Center Map", false, "Off", "Off", kMaxPixels},
};

// Finds a parameter by its name, or by its label when it has no name. The first match wins, and a
// missing one throws, which RunOurs reports as a skipped benchmark.
int32_t ParamIndex(const minihost::EffectInstance& e, const std::string& n) {
    for (const minihost::ParamInfo& p : e.params()) {
        if (p.name == n || (p.name.empty() && p.label == n)) return p.index;
    }
    throw minihost::Error("no parameter " + n);
}

void SetChoice(minihost::EffectInstance& e, const std::string& param,
               const std::string& label) {
    const int32_t index = ParamIndex(e, param);
    // Uses the parameter's index as its position in params(), so the two must agree.
    const auto& choices = e.params()[static_cast<std::size_t>(index)].choices;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == label) {
            // Popup values count from 1, so the label at position 0 is set as value 1.
            e.SetValue(index, static_cast<int32_t>(i + 1));
            return;
        }
    }
    throw minihost::Error("no choice " + label);
}

// The module is loaded on the first call and shared by every effect instance after that. If
// loading throws, the static stays uninitialised and the next case tries again, so each case of
// ours reports the error itself.
std::shared_ptr<const minihost::Module> LoadedModule() {
    static const std::shared_ptr<const minihost::Module> module =
        minihost::Module::Load(DMAP_MODULE_PATH);
    return module;
}

// Everything up to the loop is setup and stays out of the timing: pictures, module, instance and
// parameters. The loop then renders the same inputs again and again.
void RunOurs(benchmark::State& state, const Size& size, Depth depth,
             const OursCase& c, int threads) {
    try {
        const Pictures& pictures = PicturesFor(size, depth);
        minihost::EffectInstance effect(LoadedModule());
        effect.SetThreads(threads);
        SetChoice(effect, "Use For Horizontal Displacement", c.horiz);
        SetChoice(effect, "Use For Vertical Displacement", c.vert);
        SetChoice(effect, "Displacement Map Behavior", c.behavior);
        // The product is a whole number of fixed-point units for the values in kOurs, and the zero
        // case stays exactly 0.
        const int32_t max = static_cast<int32_t>(c.max * FIXED_ONE);
        effect.SetValue(ParamIndex(effect, "Max Horizontal Displacement"), max);
        effect.SetValue(ParamIndex(effect, "Max Vertical Displacement"), max);
        effect.SetValue(ParamIndex(effect, "Edge Behavior"), c.wrap ? 1 : 0);
        effect.SetValue(ParamIndex(effect, "Expand Output"), 0);
        // Center Map keeps this frame-sized map; the two tests below replace it for the other
        // placements. Comparing 7 characters covers just the word Stretch.
        const Image* map = &pictures.map;
        if (std::strcmp(c.behavior, "Tile Map") == 0) map = &pictures.tile;
        if (std::strncmp(c.behavior, "Stretch", 7) == 0) {
            map = &pictures.half_map;
        }
        // Holds pointers into the cached pictures, which outlive the loop, and ties the map to the
        // layer parameter by its index.
        const minihost::FrameInputs inputs{
            &pictures.input,
            {{ParamIndex(effect, "Displacement Map Layer"), map}}};
        for (auto _ : state) {
            // The output is created and destroyed within each iteration, so its cost is part of
            // our time, whereas the OpenCV and memcpy runs write to one buffer kept across
            // iterations.
            Image out = effect.Render(inputs, minihost::RenderRequest{});
            benchmark::DoNotOptimize(out.world());
        }
    } catch (const minihost::Error& e) {
        // A case that fails is marked as an error, which TableReporter ignores, so the table
        // leaves out its row and the other benchmarks still run.
        state.SkipWithError(e.what());
    }
}

// ----------------------------------------------------------------- peers

int CvType(Depth depth) {
    switch (depth) {
        case Depth::k8: return CV_8UC4;
        case Depth::k16: return CV_16UC4;
        case Depth::kFloat: return CV_32FC4;
    }
    return CV_8UC4;
}

// The input seen by OpenCV in place, rows row_bytes apart.
cv::Mat AsMat(const Image& image) {
    return cv::Mat(image.height(), image.width(), CvType(image.depth()),
                   const_cast<void*>(image.row(0)),
                   static_cast<std::size_t>(image.row_bytes()));
}

// Where each output pixel samples the input, from the map as Center Map
// reads it: x + deviation x maximum.
void SourcePositions(const Image& map, std::vector<float>& xs,
                     std::vector<float>& ys) {
    // Widened before multiplying, so the count is computed in size_t and not in 32 bits.
    const std::size_t n = static_cast<std::size_t>(map.width()) * map.height();
    xs.resize(n);
    ys.resize(n);
    for (int32_t y = 0; y < map.height(); ++y) {
        for (int32_t x = 0; x < map.width(); ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * map.width() + x;
            // For x = 100 and 8-bit red 255 this is 100 + 0.9921875 * 20 = 119.84375.
            xs[i] = static_cast<float>(x + Deviation(map, x, y, false) *
                                               kMaxPixels);
            ys[i] =
                static_cast<float>(y + Deviation(map, x, y, true) * kMaxPixels);
        }
    }
}

// Computes the positions before timing, so the figure covers the resampling alone, without the
// work of reading the map that our own time includes.
void RunOpenCv(benchmark::State& state, const Size& size, Depth depth,
               int threads) {
    const Pictures& pictures = PicturesFor(size, depth);
    std::vector<float> xs, ys;
    SourcePositions(pictures.map, xs, ys);
    // These headers point into xs and ys without copying, so the vectors must keep their size
    // until the loop ends. It also requires the map to have the frame's dimensions.
    const cv::Mat map_x(size.height, size.width, CV_32FC1, xs.data());
    const cv::Mat map_y(size.height, size.width, CV_32FC1, ys.data());
    const cv::Mat src = AsMat(pictures.input);
    // Already has the size and type remap needs, so remap reuses this buffer and does not allocate
    // in the loop.
    cv::Mat dst(size.height, size.width, CvType(depth));
    // A process-wide setting that outlasts this benchmark, so each OpenCV run sets it anew.
    cv::setNumThreads(threads);
    for (auto _ : state) {
        cv::remap(src, dst, map_x, map_y, cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(dst.data);
    }
}

VipsBandFormat VipsFormat(Depth depth) {
    switch (depth) {
        case Depth::k8: return VIPS_FORMAT_UCHAR;
        case Depth::k16: return VIPS_FORMAT_USHORT;
        case Depth::kFloat: return VIPS_FORMAT_FLOAT;
    }
    return VIPS_FORMAT_UCHAR;
}

void RunVips(benchmark::State& state, const Size& size, Depth depth,
             int threads) {
    const Pictures& pictures = PicturesFor(size, depth);
    // libvips wants rows without padding: one copy, before timing.
    const std::size_t row =
        static_cast<std::size_t>(size.width) * minihost::PixelSize(depth);
    std::vector<unsigned char> tight(row * size.height);
    for (int32_t y = 0; y < size.height; ++y) {
        std::memcpy(tight.data() + row * y, pictures.input.row(y), row);
    }
    std::vector<float> xs, ys;
    SourcePositions(pictures.map, xs, ys);
    // mapim takes one two-band image, so x and y are interleaved: the position of pixel 3 goes to
    // elements 6 and 7.
    std::vector<float> index(xs.size() * 2);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        index[2 * i] = xs[i];
        index[2 * i + 1] = ys[i];
    }
    // Global to libvips, like the OpenCV setting, and therefore set in each run.
    vips_concurrency_set(threads);
    // libvips uses this memory in place, so tight and index must outlive the two images. They do,
    // because both images are released at the end of the function, before the vectors go.
    VipsImage* in =
        vips_image_new_from_memory(tight.data(), tight.size(), size.width,
                                   size.height, 4, VipsFormat(depth));
    VipsImage* positions = vips_image_new_from_memory(
        index.data(), index.size() * sizeof(float), size.width, size.height, 2,
        VIPS_FORMAT_FLOAT);
    // A shared object that belongs to libvips, so it is not released here.
    VipsInterpolate* bilinear = vips_interpolate_bilinear_static();
    for (auto _ : state) {
        VipsImage* out = nullptr;
        // This only sets up the operation. The pixels are computed when the result is written to
        // memory below, so both calls have to be inside the timed loop.
        if (vips_mapim(in, &out, positions, "interpolate", bilinear, nullptr) !=
            0) {
            state.SkipWithError(vips_error_buffer());
            // SkipWithError does not leave the loop by itself. Breaking, rather than returning,
            // lets the two inputs still be released.
            break;
        }
        std::size_t bytes = 0;
        void* pixels = vips_image_write_to_memory(out, &bytes);
        benchmark::DoNotOptimize(pixels);
        // The buffer comes from GLib's allocator, so g_free has to release it. Without this and
        // the unref, every iteration would leak a frame.
        g_free(pixels);
        g_object_unref(out);
    }
    g_object_unref(positions);
    g_object_unref(in);
}

// Rows of a frame on an arena of the given size, for the memory floors.
template <class Row>
void Rows(tbb::task_arena& arena, int32_t height, const Row& row) {
    // Running inside the arena is what limits the thread count; with a size of 1 the calling
    // thread does all the work.
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int32_t>(0, height, 16),
                          [&](const tbb::blocked_range<int32_t>& r) {
                              for (int32_t y = r.begin(); y != r.end(); ++y) {
                                  row(y);
                              }
                          });
    });
}

void RunMemcpy(benchmark::State& state, const Size& size, Depth depth,
               int threads) {
    const Pictures& pictures = PicturesFor(size, depth);
    Image out(depth, size.width, size.height);
    // Copies pixels only and leaves any row padding alone.
    const std::size_t bytes =
        static_cast<std::size_t>(size.width) * minihost::PixelSize(depth);
    // Built before the loop so that setting it up is not timed.
    tbb::task_arena arena(threads);
    for (auto _ : state) {
        Rows(arena, size.height, [&](int32_t y) {
            std::memcpy(out.row(y), pictures.input.row(y), bytes);
        });
        // Makes the compiler treat the written frame as observed, so it cannot drop the copies.
        benchmark::ClobberMemory();
    }
}

// out = input + map, byte by byte: what a one-pass filter of two frames
// into a third costs in memory traffic.
void RunReadTwoWriteOne(benchmark::State& state, const Size& size, Depth depth,
                        int threads) {
    const Pictures& pictures = PicturesFor(size, depth);
    Image out(depth, size.width, size.height);
    const std::size_t bytes =
        static_cast<std::size_t>(size.width) * minihost::PixelSize(depth);
    tbb::task_arena arena(threads);
    for (auto _ : state) {
        Rows(arena, size.height, [&](int32_t y) {
            const auto* a = static_cast<const uint8_t*>(pictures.input.row(y));
            const auto* b = static_cast<const uint8_t*>(pictures.map.row(y));
            auto* o = static_cast<uint8_t*>(out.row(y));
            for (std::size_t i = 0; i < bytes; ++i) {
                // Adds raw bytes at every depth, so the 16-bit and float results are not
                // meaningful pixels; only the traffic counts. Sums wrap: 200 + 100 is stored as
                // 44.
                o[i] = static_cast<uint8_t>(a[i] + b[i]);
            }
        });
        benchmark::ClobberMemory();
    }
}

// ------------------------------------------------------------- the table

// Keeps every case's real time per iteration, in milliseconds, by the
// name it was registered under; with repetitions, the median.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A failed run has no usable time. Leaving it out makes Time return -1 for it.
            if (run.error_occurred) continue;
            // The name as registered, without suffixes such as /real_time that the library adds to
            // the printed name. The keys PrintTable builds would not match the full name.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                // Repetitions also yield the mean and the standard deviation, which must not
                // overwrite the median.
                if (run.aggregate_name == "median") {
                    medians_[name] = run.GetAdjustedRealTime();
                }
            } else {
                // With repetitions each run replaces the one before; Time falls back on this value
                // when there is no median.
                last_[name] = run.GetAdjustedRealTime();
            }
        }
    }

    // The case's time, or -1 when it did not run.
    double Time(const std::string& name) const {
        if (const auto it = medians_.find(name); it != medians_.end()) {
            return it->second;
        }
        const auto it = last_.find(name);
        return it == last_.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> last_;
};

// Register and PrintTable both build names here, so they cannot drift apart. Examples are
// Ours/1080p/8/center/threads:1 and, for a peer with no case, OpenCV/4k/float/threads:1.
std::string Key(const char* who, const Size& size, Depth depth,
                const std::string& what, int threads) {
    return std::string(who) + "/" + size.name + "/" + DepthLabel(depth) +
           (what.empty() ? "" : "/" + what) +
           "/threads:" + std::to_string(threads);
}

void PrintTable(const TableReporter& reporter,
                const std::vector<int>& threads) {
    const auto find = [&](const std::string& key) {
        return reporter.Time(key);
    };
    // Ours at 3 ms against a peer at 6 ms prints as 6.00 (0.50x). A time of -1, from a peer that
    // was filtered out or failed, prints as a dash and never enters the division.
    const auto cell = [](double ours, double peer) {
        char text[64];
        if (peer <= 0 || ours <= 0) return std::string("-");
        std::snprintf(text, sizeof text, "%.2f (%.2fx)", peer, ours / peer);
        return std::string(text);
    };
    std::printf(
        "\n| frame | depth | case | threads | ours ms | OpenCV remap ms "
        "(ours/it) | libvips mapim ms | memcpy ms | read 2 write 1 ms |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    for (const Size& size : kSizes) {
        for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
            for (int t : threads) {
                // The peers have one time per size, depth and thread count, so it repeats on every
                // row of ours. OpenCV and libvips always do the red and green Center Map
                // displacement, so their ratios on other rows compare different work.
                for (const OursCase& c : kOurs) {
                    const double ours =
                        find(Key("Ours", size, depth, c.name, t));
                    // Cases excluded by a filter or skipped with an error get no row.
                    if (ours < 0) continue;
                    std::printf(
                        "| %s | %s | %s | %d | %.2f | %s | %s | %s | %s |\n",
                        size.name, DepthLabel(depth), c.name, t, ours,
                        cell(ours, find(Key("OpenCV", size, depth, "", t)))
                            .c_str(),
                        cell(ours, find(Key("Vips", size, depth, "", t)))
                            .c_str(),
                        cell(ours, find(Key("Memcpy", size, depth, "", t)))
                            .c_str(),
                        cell(ours,
                             find(Key("ReadTwoWriteOne", size, depth, "", t)))
                            .c_str());
                }
            }
        }
    }
}

// Registers 13 benchmarks for each size, depth and thread count: 4 peers and 9 cases of ours, or
// 156 in all with two thread counts. Nothing runs until RunSpecifiedBenchmarks.
void Register(const std::vector<int>& threads) {
    using Peer = void (*)(benchmark::State&, const Size&, Depth, int);
    const std::pair<const char*, Peer> peers[] = {
        {"OpenCV", RunOpenCv},
        {"Vips", RunVips},
        {"Memcpy", RunMemcpy},
        {"ReadTwoWriteOne", RunReadTwoWriteOne}};
    for (const Size& size : kSizes) {
        for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
            for (int t : threads) {
                for (const auto& [name, run] : peers) {
                    // Real time is essential here, because the work is spread over worker threads
                    // whose CPU time the calling thread's clock would miss. Milliseconds are the
                    // unit the table's headings state.
                    benchmark::RegisterBenchmark(
                        Key(name, size, depth, "", t).c_str(),
                        [&size, depth, t, run = run](benchmark::State& s) {
                            run(s, size, depth, t);
                        })
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
                for (const OursCase& c : kOurs) {
                    benchmark::RegisterBenchmark(
                        Key("Ours", size, depth, c.name, t).c_str(),
                        [&size, depth, &c, t](benchmark::State& s) {
                            RunOurs(s, size, depth, c, t);
                        })
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // libvips has to be started before any benchmark uses it, and its shutdown comes last.
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "peer_bench: libvips did not start\n");
        return 1;
    }
    // Takes the library's own flags out of argv, so whatever is left afterwards is an unknown
    // argument and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int all = tbb::info::default_concurrency();
    std::vector<int> threads{1};
    // On a single core the list stays at one entry; adding 1 again would register every benchmark
    // twice under the same name.
    if (all > 1) threads.push_back(all);
    // Has to come before the run, as the context is printed ahead of the first result.
    benchmark::AddCustomContext("threads (all cores)", std::to_string(all));
    Register(threads);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Needs the finished run, since a row compares times from separate benchmarks.
    PrintTable(reporter, threads);
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}
