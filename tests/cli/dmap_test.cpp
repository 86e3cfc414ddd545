// SPDX-License-Identifier: Apache-2.0
// The built dmap executable end to end: exit statuses, messages, and
// renders through the built module in every format and depth.
#include "imageio/image_io.h"
#include "sanitizer_hooks.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

namespace dmap::cli {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
};

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory with the files of one test, and a way to run dmap
// in it. Captured output goes to files outside the scratch directory's
// listing so that "no output appears" can compare listings.
class DmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTemp("dmap-cli-XXXXXX");
        capture_ = MakeTemp("dmap-cli-capture-XXXXXX");
        // What the image library makes sanitizers report, for dmap's
        // process as for this one.
        std::ofstream(capture_ / "lsan.supp") << dmap::test::LeakSuppressions();
        std::ofstream(capture_ / "tsan.supp") << dmap::test::RaceSuppressions();
    }
    void TearDown() override {
        fs::remove_all(dir_);
        fs::remove_all(capture_);
    }

    static fs::path MakeTemp(const char* pattern) {
        std::string p = (fs::temp_directory_path() / pattern).string();
        EXPECT_NE(::mkdtemp(p.data()), nullptr);
        return p;
    }

    std::string P(const std::string& name) const {
        return (dir_ / name).string();
    }

    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            names.push_back(fs::relative(e.path(), dir_).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs dmap with args; env entries NAME=VALUE replace or add to the
    // test's environment, and "NAME=" removes NAME. DMAP_PLUGIN is removed
    // unless given, so the module beside dmap is used. while_running, if
    // given, is called with dmap's process id once it has started.
    RunResult Run(const std::vector<std::string>& args,
                  std::vector<std::string> env = {},
                  const std::function<void(pid_t)>& while_running = {}) {
        env.insert(env.begin(), "DMAP_PLUGIN=");
        env.push_back("LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" +
                      (capture_ / "lsan.supp").string());
        const char* tsan = std::getenv("TSAN_OPTIONS");
        env.push_back("TSAN_OPTIONS=" + std::string(tsan ? tsan : "") +
                      " suppressions=" + (capture_ / "tsan.supp").string());
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
        for (const std::string& entry : env) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            environment.erase(
                std::remove_if(environment.begin(), environment.end(),
                               [&](const std::string& s) {
                                   return s.rfind(name, 0) == 0;
                               }),
                environment.end());
            if (entry.size() > name.size()) environment.push_back(entry);
        }
        std::vector<std::string> argv_s = {DMAP_BINARY};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& s : environment) envp.push_back(s.data());
        envp.push_back(nullptr);

        const std::string out_file = (capture_ / "stdout").string();
        const std::string err_file = (capture_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                         err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        RunResult result;
        const int spawned = posix_spawn(&pid, DMAP_BINARY, &actions, nullptr,
                                        argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << DMAP_BINARY << ": "
                          << std::strerror(spawned);
            return result;
        }
        if (while_running) while_running(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status =
            WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        result.out = Contents(out_file);
        result.err = Contents(err_file);
        return result;
    }

    // A pattern image at a depth, each pixel telling its place, opaque so
    // that every format keeps its colour exactly.
    void WritePattern(const std::string& path, Depth depth, int32_t w = 24,
                      int32_t h = 16) {
        Write(path, depth, w, h, [&](int32_t x, int32_t y, double* argb) {
            argb[0] = 1.0;
            argb[1] = (x * 10 + y) % 97 / 96.0;
            argb[2] = (x * 3 + y * 7) % 61 / 60.0;
            argb[3] = ((x + y) % 2) * 0.75;
        });
    }

    // A map of one grey level given at the depth's own scale: middle grey
    // is PIXEL8_MIDDLE_GREY, PIXEL16_MIDDLE_GREY or 0.5.
    void WriteFlat(const std::string& path, Depth depth, double level,
                   int32_t w = 24, int32_t h = 16) {
        Write(
            path, depth, w, h,
            [&](int32_t, int32_t, double* argb) {
                argb[0] = -1;  // full
                argb[1] = argb[2] = argb[3] = level;
            },
            /*levels=*/true);
    }

    // Reads an image file back at a depth as doubles, alpha first.
    std::vector<double> ReadBack(const std::string& path, Depth depth,
                                 imageio::ImageInfo* info_out = nullptr) {
        imageio::ImageReader reader(path);
        if (info_out) *info_out = reader.info();
        const auto& info = reader.info();
        const size_t px = static_cast<size_t>(PixelSize(depth));
        std::vector<unsigned char> bytes(info.width * px * info.height);
        PixelWorld world{bytes.data(),
                         static_cast<int32_t>(info.width * px),
                         info.width,
                         info.height,
                         0,
                         0,
                         nullptr};
        reader.Read(world, depth);
        std::vector<double> values;
        for (size_t i = 0; i < static_cast<size_t>(info.width) * info.height;
             ++i) {
            const unsigned char* p = bytes.data() + i * px;
            for (int c = 0; c < 4; ++c) {
                switch (depth) {
                    case Depth::k8: values.push_back(p[c]); break;
                    case Depth::k16: {
                        uint16_t v;
                        std::memcpy(&v, p + 2 * c, 2);
                        values.push_back(v);
                        break;
                    }
                    case Depth::kFloat: {
                        float v;
                        std::memcpy(&v, p + 4 * c, 4);
                        values.push_back(v);
                        break;
                    }
                }
            }
        }
        return values;
    }

private:
    template <class Fill>
    void Write(const std::string& path, Depth depth, int32_t w, int32_t h,
               Fill fill, bool levels = false) {
        const size_t px = static_cast<size_t>(PixelSize(depth));
        std::vector<unsigned char> bytes(w * px * h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                double argb[4];
                fill(x, y, argb);
                unsigned char* p =
                    bytes.data() + (static_cast<size_t>(y) * w + x) * px;
                for (int c = 0; c < 4; ++c) {
                    const double full = depth == Depth::k8    ? 255.0
                                        : depth == Depth::k16 ? 32768.0
                                                              : 1.0;
                    double v = argb[c] < 0 ? full
                               : levels    ? argb[c]
                                           : argb[c] * full;
                    switch (depth) {
                        case Depth::k8:
                            p[c] = static_cast<uint8_t>(v + 0.5);
                            break;
                        case Depth::k16: {
                            const auto s = static_cast<uint16_t>(v + 0.5);
                            std::memcpy(p + 2 * c, &s, 2);
                            break;
                        }
                        case Depth::kFloat: {
                            const auto f = static_cast<float>(v);
                            std::memcpy(p + 4 * c, &f, 4);
                            break;
                        }
                    }
                }
            }
        }
        const PixelWorld world{
            bytes.data(), static_cast<int32_t>(w * px), w, h, 0, 0, nullptr};
        imageio::WriteImage(path, world, depth);
    }

    fs::path dir_;
    fs::path capture_;
};

// ------------------------------------------------------------ failures

TEST_F(DmapTest, FailuresGiveTheirMessageAndStatusAndWriteNothing) {
    WritePattern(P("in.png"), Depth::k8);
    WriteFlat(P("map.png"), Depth::k8, PIXEL8_MIDDLE_GREY);
    std::ofstream(P("corrupt.png")) << "not an image";
    WritePattern(P("cut.png"), Depth::k8, 64, 64);
    fs::resize_file(P("cut.png"), fs::file_size(P("cut.png")) / 2);
    WriteFlat(P("wide.png"), Depth::k8, PIXEL8_MIDDLE_GREY, 32768, 1);
    ASSERT_EQ(::mkfifo(P("fifo.png").c_str(), 0600), 0);
    // A well-formed DXT4 of one transparent block, on which the image
    // library divides by its zero alpha and dies of SIGFPE.
    {
        std::string dds("DDS ", 4);
        const auto put32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) dds += static_cast<char>(v >> (8 * i));
        };
        for (uint32_t v : {124u, 0x100Fu, 4u, 4u, 16u, 0u, 0u}) put32(v);
        dds.append(44, '\0');
        for (uint32_t v : {32u, 0x4u}) put32(v);
        dds += "DXT4";
        for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0x1000u, 0u, 0u, 0u, 0u})
            put32(v);
        dds.append(8, '\0');
        for (uint32_t v : {0x001FFFFFu, 0x55555555u}) put32(v);
        std::ofstream(P("crash.dds"), std::ios::binary) << dds;
    }
    const std::vector<std::string> before = Listing();
    const std::string params =
        "The parameters are: use-for-horizontal-displacement, "
        "max-horizontal-displacement, use-for-vertical-displacement, "
        "max-vertical-displacement, displacement-map-behavior, "
        "edge-behavior, expand-output.";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;  // the whole line, or its start before "…"
    } cases[] = {
        {"missing input",
         {"render", P("nothing.png"), P("map.png"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"" + P("nothing.png") +
             "\": the file does not exist."},
        {"missing map",
         {"render", P("in.png"), P("nothing.exr"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"" + P("nothing.exr") +
             "\": the file does not exist."},
        {"corrupt input",
         {"render", P("corrupt.png"), P("map.png"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"" + P("corrupt.png") +
             "\": not a readable PNG image (its first bytes are not a PNG "
             "signature)."},
        {"corrupt map",
         {"render", P("in.png"), P("corrupt.png"), "-o", P("out.tif")},
         1,
         "dmap: Cannot read \"" + P("corrupt.png") +
             "\": not a readable PNG image (its first bytes are not a PNG "
             "signature)."},
        {"input the image library crashes on",
         {"render", P("crash.dds"), P("map.png"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"" + P("crash.dds") +
             "\": the image library crashed reading it (signal 8, "
             "Floating point exception)."},
        {"compression the format does not take",
         {"render", P("in.png"), P("map.png"), "-o", P("out.tif"),
          "--compression", "zip:12"},
         1,
         "dmap: Cannot write \"" + P("out.tif") +
             "\": the compression zip takes deflate's level from 1 to 9, not "
             "12."},
        {"device as input",
         {"render", "/dev/zero", P("map.png"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"/dev/zero\": it is not a regular file (a "
         "device, pipe or socket)."},
        {"pipe as map",
         {"render", P("in.png"), P("fifo.png"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"" + P("fifo.png") +
             "\": it is not a regular file (a device, pipe or socket)."},
        {"kernel file as map",
         {"render", P("in.png"), "/proc/self/status", "-o", P("out.png")},
         1,
         "dmap: Cannot read \"/proc/self/status\": the file is empty."},
        {"truncated input",
         {"render", P("cut.png"), P("map.png"), "-o", P("out.png")},
         1,
         "dmap: Cannot read \"" + P("cut.png") +
             "\": the file is damaged or truncated (…"},
        {"image too wide",
         {"render", P("in.png"), P("wide.png"), "-o", P("out.exr")},
         1,
         "dmap: Cannot read \"" + P("wide.png") +
             "\": it is 32768 by 1 pixels, and positions reach the module as "
             "16.16 fixed point, which addresses at most 32767 pixels across "
             "and down."},
        {"unknown parameter",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--set",
          "wobble=3"},
         2,
         "dmap: Unknown parameter \"wobble\". " + params},
        {"out-of-range value",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--set",
          "max-horizontal-displacement=40000"},
         2,
         "dmap: max-horizontal-displacement: 40000 is out of range; give a "
         "number from -32000.0 to 32000.0."},
        {"unknown choice",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--set",
          "displacement-map-behavior=spiral"},
         2,
         "dmap: displacement-map-behavior: \"spiral\" is not one of its "
         "choices; choose center-map, stretch-map-to-fit, tile-map (or 1 to "
         "3)."},
        {"output directory missing",
         {"render", P("in.png"), P("map.png"), "-o", P("no/dir/out.png")},
         1,
         "dmap: Cannot write \"" + P("no/dir/out.png") +
             "\": the directory \"" + P("no/dir") + "\" does not exist."},
        {"output is the input",
         {"render", P("in.png"), P("map.png"), "-o", P("in.png")},
         2,
         "dmap: The output \"" + P("in.png") +
             "\" is also an input of frame 0; write it elsewhere."},
        {"unknown output format",
         {"render", P("in.png"), P("map.png"), "-o", P("out.xyz")},
         2,
         "dmap: Cannot write \"" + P("out.xyz") +
             "\": unknown image format; the name must end in the extension "
             "of a format written, such as .exr, .tif, .png, .dpx or .jpg "
             "(docs/image-files.md lists them all)."},
        {"pattern without frames",
         {"render", P("in.png"), P("map.png"), "-o", P("out.%04d.png")},
         2,
         "dmap: \"" + P("out.%04d.png") +
             "\" numbers frames; give the frames to render with --frames "
             "FIRST-LAST."},
        {"bad scale",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--scale",
          "2/1"},
         2,
         "dmap: --scale \"2/1\": a scale downsamples, N/D with N at most D "
         "(1/2 is half resolution)."},
        {"negative thread count",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--threads",
          "-1"},
         2,
         "dmap: --threads takes 0 (every core) or a number of threads from 1 "
         "to 1024, not \"-1\"."},
        // Far more threads made the task library crash as it started.
        {"absurd thread count",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--threads",
          "1000000"},
         2,
         "dmap: --threads takes 0 (every core) or a number of threads from 1 "
         "to 1024, not \"1000000\"."},
        {"thread count not a number",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--threads",
          "4 cores"},
         2,
         "dmap: --threads takes 0 (every core) or a number of threads from 1 "
         "to 1024, not \"4 cores\"."},
        {"depth not a number",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--depth",
          "16bit"},
         2,
         "dmap: --depth takes 8, 16 or 32, not \"16bit\"."},
        {"scale quoted whole",
         {"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--scale",
          "1/2,x"},
         2,
         "dmap: --scale takes N/D, or NX/DX,NY/DY for the two axes, with "
         "whole numbers N and D above 0, not \"1/2,x\"."},
        // Once held every frame in memory and never answered.
        {"huge frame range",
         {"render", P("in.png"), P("map.png"), "-o", P("out.%d.png"),
          "--frames", "0-2147483647"},
         2,
         "dmap: --frames \"0-2147483647\" asks for more than 50000 frames; "
         "render a long sequence in parts."},
        {"missing module", {"params", "--plugin", P("none.so")}, 1, "dmap: …"},
        {"no subcommand", {}, 2, "…"},
        {"missing output option",
         {"render", P("in.png"), P("map.png")},
         2,
         "…"},
        {"unknown option", {"about", "--colour"}, 2, "…"},
    };
    for (const auto& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        // dmap's own line; libpng may print its complaint before it.
        const size_t own = r.err.find("dmap: ");
        const size_t start = own == std::string::npos ? 0 : own;
        const std::string line =
            r.err.substr(start, r.err.find('\n', start) - start);
        const size_t ellipsis = c.message.find("…");
        if (ellipsis == std::string::npos) {
            EXPECT_EQ(line, c.message) << c.what;
        } else {
            EXPECT_EQ(line.substr(0, ellipsis), c.message.substr(0, ellipsis))
                << c.what;
        }
        EXPECT_EQ(Listing(), before) << c.what;
    }
}

TEST_F(DmapTest, MissingModuleIsNamed) {
    const RunResult r = Run({"info", "--plugin", P("none.so")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(P("none.so")), std::string::npos) << r.err;

    const RunResult env = Run({"about"}, {"DMAP_PLUGIN=" + P("env.so")});
    EXPECT_EQ(env.status, 1);
    EXPECT_NE(env.err.find(P("env.so")), std::string::npos) << env.err;

    const RunResult option =
        Run({"about", "--plugin", DMAP_MODULE}, {"DMAP_PLUGIN=" + P("env.so")});
    EXPECT_EQ(option.status, 0) << option.err;
}

// prefix, the number and suffix: appended piece by piece, as GCC 12's
// restrict warning trips on chains of + at -O3.
std::string Numbered(const char* prefix, long long n, const char* suffix) {
    std::string name = prefix;
    name += std::to_string(n);
    name += suffix;
    return name;
}

// The temporaries in a folder: hidden names with ".tmp" in them.
std::vector<std::string> Temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.front() == '.' && name.find(".tmp") != std::string::npos) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// SIGINT and SIGTERM while outputs are being written leave no temporary
// behind and exit with 130 and 143; a later run writing to the folder
// removes the temporaries of this host's processes that are gone.
TEST_F(DmapTest, SignalsLeaveNoTemporariesAndStaleOnesAreCleared) {
    WritePattern(P("in.png"), Depth::k8, 1200, 900);
    WriteFlat(P("map.png"), Depth::k8, PIXEL8_MIDDLE_GREY, 1200, 900);
    for (const auto& [signal, status] :
         std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
        bool seen = false;
        const RunResult r =
            Run({"render", P("in.png"), P("map.png"), "-o", P("out.%04d.exr"),
                 "--frames", "1-60", "--depth", "32", "-q"},
                {}, [&](pid_t pid) {
                    // Bounded: about 20 s at most.
                    for (int i = 0; i < 4000 && !seen; ++i) {
                        seen = !Temporaries(P(".")).empty();
                        if (!seen) ::usleep(5000);
                    }
                    ::kill(pid, signal);
                });
        EXPECT_TRUE(seen) << "no temporary was ever written";
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(Temporaries(P(".")), std::vector<std::string>{});
    }

    char host_name[256] = {};
    ASSERT_EQ(::gethostname(host_name, sizeof host_name - 1), 0);
    std::string host;
    for (const char* c = host_name; *c != '\0'; ++c) {
        host += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' ? *c
                                                                          : '-';
    }
    // A process that has finished, so its id names no process.
    pid_t gone = 0;
    char true_name[] = "true";
    char* true_argv[] = {true_name, nullptr};
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, true_argv, environ),
              0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale =
        ".x.png." + host + "." + std::to_string(gone) + ".3.tmp.png";
    const std::string live =
        ".x.png." + host + "." + std::to_string(::getpid()) + ".0.tmp.png";
    const std::string elsewhere =
        ".x.png.other-" + host + "." + std::to_string(gone) + ".0.tmp.png";
    for (const std::string& name : {stale, live, elsewhere}) {
        std::ofstream(P(name)) << "partial";
    }
    const RunResult r =
        Run({"render", P("in.png"), P("map.png"), "-o", P("out.png"), "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> kept = {live, elsewhere};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Temporaries(P(".")), kept);
}

// --plugin may come before the subcommand as well as after it.
TEST_F(DmapTest, GlobalOptionsBeforeOrAfterTheSubcommand) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--plugin", DMAP_MODULE, "about"},
             {"about", "--plugin", DMAP_MODULE}}) {
        const RunResult r = Run(args, {"DMAP_PLUGIN=" + P("env.so")});
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out.rfind("Displacement Map", 0), 0u) << r.out;
    }
    const RunResult missing = Run({"--plugin", P("none.so"), "info"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(P("none.so")), std::string::npos) << missing.err;
}

// Frames in the field's syntax, and without --frames those on disk; a
// sequence whose outputs would overwrite later frames' inputs is refused
// before anything is written.
TEST_F(DmapTest, FrameListsFramesOnDiskAndOverlappingSequences) {
    for (int f : {2, 4, 5, 9}) {
        WritePattern(P(Numbered("in.", f, ".png")), Depth::k8);
    }
    WriteFlat(P("map.png"), Depth::k8, PIXEL8_MIDDLE_GREY);
    const auto names = [&](std::vector<int> frames) {
        std::vector<std::string> out;
        for (int f : frames) {
            out.push_back(Numbered("out.000", f, ".png"));
        }
        return out;
    };
    const auto outputs = [&] {
        std::vector<std::string> out;
        for (const std::string& name : Listing()) {
            if (name.rfind("out.", 0) == 0) out.push_back(name);
        }
        return out;
    };
    const RunResult listed = Run({"render", P("in.#.png"), P("map.png"), "-o",
                                  P("out.####.png"), "--frames", "2-4x2,9"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(outputs(), names({2, 4, 9}));
    EXPECT_EQ(listed.out.rfind("Rendered 3 frames in ", 0), 0u) << listed.out;
    for (const std::string& name : outputs()) fs::remove(P(name));

    const RunResult found =
        Run({"render", P("in.%d.png"), P("map.png"), "-o", P("out.%04d.png")});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(outputs(), names({2, 4, 5, 9}));

    for (int f = 1; f <= 12; ++f) {
        WritePattern(P(Numbered("x", f, ".png")), Depth::k8);
    }
    const std::vector<std::string> before = Listing();
    const RunResult overlap = Run({"render", P("x%d.png"), P("map.png"), "-o",
                                   P("x1%d.png"), "--frames", "1-12"});
    EXPECT_EQ(overlap.status, 2);
    EXPECT_EQ(overlap.err, "dmap: The output \"" + P("x11.png") +
                               "\" is also an input of frame 11; write it "
                               "elsewhere.\n");
    EXPECT_EQ(Listing(), before);
}

TEST_F(DmapTest, HelpAndVersionSucceed) {
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"render", "params", "about", "info"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    const RunResult render_help = Run({"render", "--help"});
    EXPECT_EQ(render_help.status, 0);
    EXPECT_NE(render_help.out.find("--frames"), std::string::npos);
    EXPECT_EQ(Run({"--version"}).status, 0);
}

// ----------------------------------------------------- the module's words

TEST_F(DmapTest, ParamsAboutAndInfoComeFromTheModule) {
    const RunResult params = Run({"params"});
    ASSERT_EQ(params.status, 0) << params.err;
    for (const char* line :
         {"    1  displacement-map-layer ",
          "    2  use-for-horizontal-displacement  popup     red  ",
          "    3  max-horizontal-displacement      slider    5.0  ",
          "    7  edge-behavior ", "    8  expand-output "}) {
        EXPECT_NE(params.out.find(line), std::string::npos) << line << "\n"
                                                            << params.out;
    }
    EXPECT_NE(params.out.find("red, green, blue, alpha, luminance, hue, "
                              "lightness, saturation, full, half, off"),
              std::string::npos);
    EXPECT_NE(params.out.find("-32000.0 to 32000.0 (slider -100.0 to 100.0)"),
              std::string::npos);
    EXPECT_NE(
        params.out.find("labelled \"Expand Output\"; declared without a name"),
        std::string::npos);

    const RunResult about = Run({"about"});
    ASSERT_EQ(about.status, 0) << about.err;
    EXPECT_EQ(about.out.rfind("Displacement Map, v2.6", 0), 0u) << about.out;

    const RunResult info = Run({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char* text :
         {"Displacement Map", "QLMN Displacement Map", "EffectMainExtra",
          "eFKT", "Distort", "ThreadSafe"}) {
        EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n"
                                                          << info.out;
    }
}

// -------------------------------------------------------------- renders

struct FormatCase {
    const char* name;
    const char* extension;
    Depth depth;
    imageio::FileType file_type;
    // Levels of the depth by which a lossy format's second encoding may
    // differ from its first; 0 for every lossless format.
    double tolerance = 0;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DmapRenderTest : public DmapTest,
                       public ::testing::WithParamInterface<FormatCase> {};

// A middle-grey map displaces nothing, so with Expand Output off the
// output is the input exactly, through reading, the module and writing,
// in every format written (within a lossy format's second encoding).
TEST_P(DmapRenderTest, MiddleGreyMapReproducesTheInput) {
    const FormatCase& c = GetParam();
    const std::string in = P(std::string("in") + c.extension);
    const std::string map = P(std::string("map") + c.extension);
    const std::string out = P(std::string("out") + c.extension);
    // 64 pixels square: the JPEG 2000 writer needs that many for its
    // resolution levels.
    WritePattern(in, c.depth, 64, 64);
    WriteFlat(map, c.depth,
              c.depth == Depth::k8    ? PIXEL8_MIDDLE_GREY
              : c.depth == Depth::k16 ? PIXEL16_MIDDLE_GREY
                                      : 0.5,
              64, 64);
    const RunResult r =
        Run({"render", in, map, "-o", out, "--depth",
             std::to_string(DepthBits(c.depth)), "--set", "expand-output=off",
             "--set", "max-horizontal-displacement=12.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Rendered 1 frame in ", 0), 0u) << r.out;
    imageio::ImageInfo info{};
    const std::vector<double> got = ReadBack(out, c.depth, &info);
    const std::vector<double> want = ReadBack(in, c.depth);
    if (c.tolerance == 0) {
        EXPECT_EQ(got, want);
    } else {
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LE(worst, c.tolerance);
    }
    EXPECT_STREQ(imageio::FileTypeName(info.file_type),
                 imageio::FileTypeName(c.file_type));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DmapRenderTest,
    ::testing::Values(
        FormatCase{"png8", ".png", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"png16", ".png", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"tiff8", ".tif", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"tiff16", ".tif", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"tiff_float", ".tif", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"exr_half", ".exr", Depth::k8, imageio::FileType::Half},
        FormatCase{"exr_float", ".exr", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"jpeg8", ".jpg", Depth::k8, imageio::FileType::UInt8, 48},
        FormatCase{"dpx8", ".dpx", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"dpx16", ".dpx", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"dpx_float", ".dpx", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"targa8", ".tga", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"bmp8", ".bmp", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"pnm8", ".ppm", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"hdr_float", ".hdr", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"webp8", ".webp", Depth::k8, imageio::FileType::UInt8, 48},
        FormatCase{"gif8", ".gif", Depth::k8, imageio::FileType::UInt8, 32},
        FormatCase{"ico8", ".ico", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"sgi8", ".sgi", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"sgi16", ".sgi", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"rla8", ".rla", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"rla16", ".rla", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"rla_float", ".rla", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"jpeg2000_8", ".jp2", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"jpeg2000_16", ".jp2", Depth::k16,
                   imageio::FileType::UInt16},
        FormatCase{"fits8", ".fits", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"fits_float", ".fits", Depth::kFloat,
                   imageio::FileType::Float}),
    [](const auto& info) { return std::string(info.param.name); });

// Expand Output grows the output by the pads; OpenEXR keeps the layer as
// its display window and the grown output as its data window, PNG holds
// the grown output.
TEST_F(DmapTest, ExpandedOutputKeepsItsExtent) {
    WritePattern(P("in.png"), Depth::k8);
    WriteFlat(P("map.png"), Depth::k8, 200);
    const RunResult exr =
        Run({"render", P("in.png"), P("map.png"), "-o", P("out.exr"), "--set",
             "max-horizontal-displacement=3", "--set",
             "max-vertical-displacement=2"});
    ASSERT_EQ(exr.status, 0) << exr.err;
    const imageio::ImageInfo info = imageio::ProbeImage(P("out.exr"));
    EXPECT_EQ(info.display_window.left, 0);
    EXPECT_EQ(info.display_window.top, 0);
    EXPECT_EQ(info.display_window.right, 24);
    EXPECT_EQ(info.display_window.bottom, 16);
    EXPECT_LT(info.data_window.left, 0);
    EXPECT_LT(info.data_window.top, 0);
    EXPECT_GT(info.data_window.right, 24);
    EXPECT_GT(info.data_window.bottom, 16);

    // Fed back in, the expanded file is a layer the size of its data
    // window, and the output lands where that window lies in the file.
    const RunResult again = Run({"render", P("out.exr"), P("map.png"), "-o",
                                 P("again.exr"), "--set", "expand-output=off"});
    ASSERT_EQ(again.status, 0) << again.err;
    const imageio::ImageInfo again_info = imageio::ProbeImage(P("again.exr"));
    EXPECT_EQ(again_info.data_window.left, info.data_window.left);
    EXPECT_EQ(again_info.data_window.top, info.data_window.top);
    EXPECT_EQ(again_info.data_window.right, info.data_window.right);
    EXPECT_EQ(again_info.data_window.bottom, info.data_window.bottom);
    EXPECT_EQ(again_info.display_window.right, 24);
    EXPECT_EQ(again_info.display_window.bottom, 16);

    const RunResult png =
        Run({"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--set",
             "max-horizontal-displacement=3", "--set",
             "max-vertical-displacement=2"});
    ASSERT_EQ(png.status, 0) << png.err;
    const imageio::ImageInfo pinfo = imageio::ProbeImage(P("out.png"));
    EXPECT_EQ(pinfo.width, info.width);
    EXPECT_EQ(pinfo.height, info.height);
}

// Two renders of the same input write the same bytes in every format
// written, however the output is named: no time of writing (which the
// library's TIFF and OpenEXR writers would stamp), no path (DPX records
// its file's name), no bytes of the writer's memory (SGI's image name). A
// time the input records is kept.
TEST_F(DmapTest, RendersOfTheSameInputWriteTheSameBytes) {
    WritePattern(P("in.png"), Depth::k16, 64, 64);
    WriteFlat(P("map.png"), Depth::k16, 20000, 64, 64);
    {
        OIIO::ImageSpec header(64, 64, 3, OIIO::TypeDesc::UINT16);
        header.attribute("DateTime", "2001:02:03 04:05:06");
        const std::vector<uint16_t> grey(64 * 64 * 3, 30000);
        auto out = OIIO::ImageOutput::create(P("dated.tif"));
        ASSERT_TRUE(out && out->open(P("dated.tif"), header));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, grey.data()));
        ASSERT_TRUE(out->close());
    }
    const struct {
        const char* input;
        const char* output;
        const char* depth;
        const char* date_time;  // read back
    } cases[] = {
        {"in.png", "tiff.tif", "16", ""},
        {"in.png", "half.exr", "16", ""},
        {"in.png", "png.png", "16", ""},
        {"in.png", "jpeg.jpg", "8", ""},
        {"in.png", "dpx.dpx", "16", ""},
        {"in.png", "targa.tga", "8", ""},
        {"in.png", "bmp.bmp", "8", ""},
        {"in.png", "pnm.ppm", "8", ""},
        {"in.png", "hdr.hdr", "32", ""},
        {"in.png", "webp.webp", "8", ""},
        {"in.png", "gif.gif", "8", ""},
        {"in.png", "ico.ico", "8", ""},
        {"in.png", "sgi.sgi", "16", ""},
        {"in.png", "rla.rla", "16", ""},
        {"in.png", "jpeg2000.jp2", "16", ""},
        {"in.png", "fits.fits", "32", ""},
        {"dated.tif", "dated.tif", "16", "2001:02:03 04:05:06"},
        {"dated.tif", "dated.exr", "16", "2001:02:03 04:05:06"},
        {"dated.tif", "dated.dpx", "16", "2001:02:03 04:05:06"},
        // RLA keeps the minute.
        {"dated.tif", "dated.rla", "16", "2001:02:03 04:05:00"},
    };
    std::vector<std::string> first;
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass in another second than the first, its outputs
        // named by another path to the same files.
        const time_t start = ::time(nullptr);
        while (pass == 1 && ::time(nullptr) == start) ::usleep(10000);
        const std::string dir = pass == 0 ? P("") : P(".") + "/";
        for (const auto& c : cases) {
            const std::string out = dir + "out_" + c.output;
            const RunResult r =
                Run({"render", P(c.input), P("map.png"), "-o", out, "--depth",
                     c.depth, "--set", "expand-output=off"});
            ASSERT_EQ(r.status, 0) << c.output << ": " << r.err;
            if (pass == 0) {
                first.push_back(Contents(out));
                continue;
            }
            // Not compared by EXPECT_EQ, which would print both files.
            EXPECT_TRUE(Contents(out) == first[static_cast<size_t>(&c - cases)])
                << c.output << " differs from the first render";
            auto in = OIIO::ImageInput::open(out);
            ASSERT_TRUE(in) << c.output;
            EXPECT_EQ(in->spec().get_string_attribute("DateTime"), c.date_time)
                << c.output;
        }
    }
}

TEST_F(DmapTest, DepthScaleAndOutputTypeOptions) {
    WritePattern(P("in.png"), Depth::k8, 40, 30);
    WriteFlat(P("map.png"), Depth::k8, 90, 40, 30);
    const RunResult r =
        Run({"render", P("in.png"), P("map.png"), "-o", P("out.png"), "--depth",
             "16", "--scale", "1/2,1/3", "--pixel-aspect", "10/11", "--threads",
             "2", "--set", "expand-output=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    const imageio::ImageInfo info = imageio::ProbeImage(P("out.png"));
    EXPECT_EQ(info.width, 20);
    EXPECT_EQ(info.height, 10);
    // The input's type is kept whatever the depth rendered at.
    EXPECT_EQ(info.file_type, imageio::FileType::UInt8);

    const RunResult half =
        Run({"render", P("in.png"), P("map.png"), "-o", P("out.exr"), "--depth",
             "32", "--output-type", "half", "-q"});
    ASSERT_EQ(half.status, 0) << half.err;
    EXPECT_EQ(half.out, "");
    EXPECT_EQ(imageio::ProbeImage(P("out.exr")).file_type,
              imageio::FileType::Half);

    // --compression in oiiotool's form; anything else is a usage error.
    const RunResult packed =
        Run({"render", P("in.png"), P("map.png"), "-o", P("piz.exr"),
             "--compression", "piz", "--threads", "1", "-q"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    for (const char* bad : {"zip:", ":4", "zip:4:1", "zip 4", "zip:x"}) {
        const RunResult r = Run({"render", P("in.png"), P("map.png"), "-o",
                                 P("bad.exr"), "--compression", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--compression takes"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(P("bad.exr")));
    }
}

// A sequence: numbered inputs, a still map, animated parameters, numbered
// outputs; then one frame of it again, as a render farm hands out frames.
TEST_F(DmapTest, SequenceWithAStillMapAndKeyframes) {
    for (int f = 1; f <= 4; ++f) {
        WritePattern(P("in." + std::string(f < 10 ? "000" : "00") +
                       std::to_string(f) + ".png"),
                     Depth::k8);
    }
    WriteFlat(P("map.png"), Depth::k8, 255);
    const RunResult r = Run(
        {"render", P("in.%04d.png"), P("map.png"), "-o", P("out.####.png"),
         "--frames", "1-4", "--set", "max-horizontal-displacement=0@1,6@4",
         "--set", "max-vertical-displacement=0", "--set", "expand-output=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Rendered 4 frames in ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" megapixels/s."), std::string::npos) << r.out;
    for (int f = 1; f <= 4; ++f) {
        EXPECT_TRUE(fs::exists(P("out.000" + std::to_string(f) + ".png"))) << f;
    }
    // No displacement at the first key, some at the last.
    EXPECT_EQ(ReadBack(P("out.0001.png"), Depth::k8),
              ReadBack(P("in.0001.png"), Depth::k8));
    EXPECT_NE(ReadBack(P("out.0004.png"), Depth::k8),
              ReadBack(P("in.0004.png"), Depth::k8));

    const std::string frame3 = Contents(P("out.0003.png"));
    fs::remove(P("out.0003.png"));
    const RunResult one =
        Run({"render", P("in.%04d.png"), P("map.png"), "-o", P("out.####.png"),
             "--frames", "3", "--set", "max-horizontal-displacement=0@1,6@4",
             "--set", "max-vertical-displacement=0", "--set",
             "expand-output=off", "--threads", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(Contents(P("out.0003.png")), frame3);
}

TEST_F(DmapTest, MissingFrameFailsBeforeAnyFrameRenders) {
    WritePattern(P("in.0001.png"), Depth::k8);
    WriteFlat(P("map.png"), Depth::k8, 128);
    const RunResult r = Run({"render", P("in.%04d.png"), P("map.png"), "-o",
                             P("out.%04d.png"), "--frames", "1-2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dmap: Cannot read \"" + P("in.0002.png") +
                         "\": the file does not exist.\n");
    EXPECT_FALSE(fs::exists(P("out.0001.png")));
}

// An output larger than its format holds is refused before the first frame
// renders, at the layer's size, not once a frame is written (where the
// expanded output would be larger still); at half the scale it fits.
TEST_F(DmapTest, OutputTooLargeForItsFormatFailsBeforeAnyFrameRenders) {
    WritePattern(P("in.0001.png"), Depth::k8, 300, 20);
    WritePattern(P("in.0002.png"), Depth::k8, 300, 20);
    WriteFlat(P("map.png"), Depth::k8, 128, 300, 20);
    const std::vector<std::string> before = Listing();
    const RunResult r = Run({"render", P("in.%04d.png"), P("map.png"), "-o",
                             P("out.%04d.ico"), "--frames", "1-2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dmap: Cannot write \"" + P("out.0001.ico") +
                         "\": ICO holds at most 256 by 256 pixels, and the "
                         "image is 300 by 20.\n");
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(
        Run({"render", P("in.%04d.png"), P("map.png"), "-o", P("out.%04d.ico"),
             "--frames", "1-2", "--scale", "1/2", "-q"})
            .status,
        0);
    EXPECT_TRUE(fs::exists(P("out.0002.ico")));
}

// ------------------------------------------------- pipeline files

namespace OIIO = OIIO_NAMESPACE;

// A file as the image library reads it: header and every channel of the
// data window as float (half and float samples convert exactly).
struct RawImage {
    OIIO::ImageSpec spec;
    std::vector<float> values;
};

RawImage ReadRaw(const std::string& path) {
    RawImage raw;
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << OIIO::geterror();
    if (!in) return raw;
    raw.spec = in->spec();
    raw.values.resize(raw.spec.image_pixels() * raw.spec.nchannels);
    EXPECT_TRUE(in->read_image(0, 0, 0, raw.spec.nchannels,
                               OIIO::TypeDesc::FLOAT, raw.values.data()));
    return raw;
}

void WriteRaw(const std::string& path, const RawImage& raw) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    ASSERT_TRUE(out->open(path, raw.spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, raw.values.data()))
        << out->geterror();
    ASSERT_TRUE(out->close());
}

// Values equal bit for bit, NaN payloads aside.
bool SameValues(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// Where two images' values first differ, for failure messages.
std::string FirstDifference(const RawImage& a, const RawImage& b) {
    if (a.values.size() != b.values.size()) return "sizes differ";
    const int n = a.spec.nchannels;
    for (size_t i = 0; i < a.values.size(); ++i) {
        if (std::isnan(a.values[i]) && std::isnan(b.values[i])) continue;
        if (std::memcmp(&a.values[i], &b.values[i], sizeof(float)) == 0)
            continue;
        const size_t px = i / n;
        return "pixel " + std::to_string(px % a.spec.width + a.spec.x) + "," +
               std::to_string(px / a.spec.width + a.spec.y) + " channel " +
               a.spec.channelnames[i % n] + ": " + std::to_string(a.values[i]) +
               " vs " + std::to_string(b.values[i]);
    }
    return "none";
}

// The value of channel c at file position x, y, 0 outside the data window.
float At(const RawImage& raw, int x, int y, int c) {
    const OIIO::ImageSpec& s = raw.spec;
    if (x < s.x || y < s.y || x >= s.x + s.width || y >= s.y + s.height)
        return 0.0f;
    return raw.values[(static_cast<size_t>(y - s.y) * s.width + (x - s.x)) *
                          s.nchannels +
                      c];
}

// A multi-layer OpenEXR plate: R, G, B, A (type), depth Z (float), an
// AOV diffuse.R/G/B (half) and a normal N.X (float), over a data window
// that reaches beyond the display window on every side. Among its pixels
// are colour over alpha 0 (emission), alpha negative, infinite and NaN.
RawImage Plate(OIIO::TypeDesc colour_type, int x, int y, int w, int h) {
    RawImage raw;
    raw.spec = OIIO::ImageSpec(w, h, 9, colour_type);
    raw.spec.channelnames = {"R",         "G",         "B",         "A",  "Z",
                             "diffuse.R", "diffuse.G", "diffuse.B", "N.X"};
    raw.spec.channelformats = {
        colour_type,          colour_type,           colour_type,
        colour_type,          OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::HALF,
        OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,  OIIO::TypeDesc::FLOAT};
    raw.spec.alpha_channel = 3;
    raw.spec.z_channel = 4;
    raw.spec.x = x;
    raw.spec.y = y;
    raw.spec.full_x = 0;
    raw.spec.full_y = 0;
    raw.spec.full_width = 32;
    raw.spec.full_height = 24;
    raw.spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode,
                       std::vector<unsigned int>{0x01020304u, 0u}.data());
    const int fps[] = {24000, 1001};
    raw.spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
    raw.spec.attribute("studio:shot", "sh010");
    raw.spec.attribute("PixelAspectRatio", 2.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float special[][4] = {{0.5f, 0.25f, 0.125f, 0.0f},
                                {0.5f, 0.25f, 0.125f, -0.5f},
                                {0.5f, 0.25f, 0.125f, inf},
                                {0.5f, -0.25f, 0.125f, NAN}};
    for (int py = 0; py < h; ++py) {
        for (int px = 0; px < w; ++px) {
            raw.values.resize(raw.values.size() + 9);
            float* v = &raw.values[raw.values.size() - 9];
            const int k = px * 7 + py * 13;
            const float a = (k % 5) / 4.0f * 0.9f + 0.05f;
            v[0] = (k % 31) / 30.0f * a;
            v[1] = (k % 17) / 16.0f * a;
            v[2] = (k % 11) / 10.0f * a;
            v[3] = a;
            if (px % 9 == 4 && py % 5 == 2) {
                std::copy(special[(px + py) % 4], special[(px + py) % 4] + 4,
                          v);
            }
            v[4] = 10.0f + px * 0.37f + py * 1.1f;
            v[5] = v[0] * 0.5f;
            v[6] = (k % 7) / 6.0f;
            v[7] = 0.0625f * (py % 3);
            v[8] = std::sin(px * 0.3f) - 0.25f;
        }
    }
    return raw;
}

// A map with red and green ramps, as the image library writes it.
void WriteRampMap(const std::string& path, int w, int h) {
    RawImage map;
    map.spec = OIIO::ImageSpec(w, h, 3, OIIO::TypeDesc::UINT8);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            map.values.push_back(static_cast<float>(x) / (w - 1));
            map.values.push_back(static_cast<float>(h - 1 - y) / (h - 1));
            map.values.push_back(0.5f);
        }
    }
    WriteRaw(path, map);
}

std::vector<std::string> NamesOf(const OIIO::ImageSpec& spec) {
    return {spec.channelnames.begin(), spec.channelnames.end()};
}

// Part n of a file, its samples as floats.
RawImage ReadPart(const std::string& path, int n) {
    RawImage raw;
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in && in->seek_subimage(n, 0)) << path << " part " << n;
    if (!in || !in->seek_subimage(n, 0)) return raw;
    raw.spec = in->spec();
    raw.values.resize(raw.spec.image_pixels() * raw.spec.nchannels);
    EXPECT_TRUE(in->read_image(n, 0, 0, raw.spec.nchannels,
                               OIIO::TypeDesc::FLOAT, raw.values.data()));
    return raw;
}

// A multi-part OpenEXR render: beauty (R, G, B, A), diffuse (its own
// layer, a data window one column left) and depth (Z), each with
// attributes and a compression of its own. An OpenEXR output gets every
// part, each rendered with the same map and parameters over its own
// windows, under its name and header, so that a render that moves nothing
// gives every part back bit for bit; --channels and --layer name what any
// part has, --part renders one. A format without parts gets one, and a
// warning names the others.
TEST_F(DmapTest, MultiPartOpenExrRendersEveryPart) {
    WriteRampMap(P("map.png"), 8, 6);
    {
        OIIO::ImageSpec specs[3] = {
            OIIO::ImageSpec(8, 6, 4, OIIO::TypeDesc::HALF),
            OIIO::ImageSpec(8, 6, 3, OIIO::TypeDesc::HALF),
            OIIO::ImageSpec(8, 6, 1, OIIO::TypeDesc::FLOAT)};
        specs[1].channelnames = {"diffuse.R", "diffuse.G", "diffuse.B"};
        specs[1].x = -1;
        specs[1].full_width = 8;
        specs[2].channelnames = {"Z"};
        const char* names[] = {"beauty", "diffuse", "depth"};
        const char* compressions[] = {"piz", "zip", "zips"};
        for (int i = 0; i < 3; ++i) {
            specs[i].attribute("name", names[i]);
            specs[i].attribute("compression", compressions[i]);
            specs[i].attribute("pass", std::string("pass ") + names[i]);
        }
        auto out = OIIO::ImageOutput::create(P("parts.exr"));
        ASSERT_TRUE(out->open(P("parts.exr"), 3, specs)) << out->geterror();
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                ASSERT_TRUE(out->open(P("parts.exr"), specs[i],
                                      OIIO::ImageOutput::AppendSubimage));
            }
            std::vector<float> values(8 * 6 * 4);
            for (size_t k = 0; k < values.size(); ++k)
                values[k] = static_cast<float>((k * 7 + i) % 13) / 12.0f;
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data()));
        }
        ASSERT_TRUE(out->close());
    }
    const std::vector<std::string> still = {
        "--set", "max-horizontal-displacement=0",
        "--set", "max-vertical-displacement=0",
        "--set", "expand-output=off",
        "-q"};
    // A part written: the input's part it comes from and its channels.
    struct Part {
        int from;
        std::vector<std::string> channels;
    };
    struct Case {
        const char* output;
        std::vector<std::string> options;
        int status;
        std::string err;
        std::vector<Part> parts;
    };
    const std::vector<std::string> rgba = {"R", "G", "B", "A"};
    const std::vector<std::string> diffuse = {"diffuse.R", "diffuse.G",
                                              "diffuse.B"};
    const std::vector<Part> every = {{0, rgba}, {1, diffuse}, {2, {"Z"}}};
    const std::string png_warning =
        "dmap: warning: " + P("out.png") +
        ": PNG holds one part: the input's parts diffuse, depth are left out "
        "(--part chooses the part rendered; OpenEXR keeps them all).\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"out.exr", {}, 0, "", every},
        {"out.exr", {"--layer", "diffuse"}, 0, "", every},
        {"out.exr", {"--channels", "R,Z"}, 0, "", {{0, {"R"}}, {2, {"Z"}}}},
        {"out.exr", {"--channels", "diffuse.G"}, 0, "", {{1, {"diffuse.G"}}}},
        {"out.exr", {"--part", "beauty"}, 0, "", {{0, rgba}}},
        {"out.exr", {"--part", "diffuse"}, 0, "", {{1, diffuse}}},
        {"out.exr", {"--part", "depth", "--channels", "Z"}, 0, "",
         {{2, {"Z"}}}},
        {"out.exr", {"--part", "specular"}, 2,
         "dmap: --part specular: \"" + P("parts.exr") + "\" has no part of "
         "that name; its parts are beauty, diffuse, depth.\n", {}},
        {"out.exr", {"--channels", "R,N.X"}, 2,
         "dmap: --channels N.X: no part of the input has such a channel; they "
         "have R, G, B, A, diffuse.R, diffuse.G, diffuse.B, Z.\n", {}},
        {"out.exr", {"--layer", "specular"}, 2,
         "dmap: --layer specular: no part of the input has a layer of that "
         "name with R, G and B; their layers are (unnamed), diffuse.\n", {}},
        {"out.png", {}, 0, png_warning, {{0, rgba}}},
        {"out.png", {"--layer", "diffuse"}, 0,
         "dmap: warning: " + P("out.png") + ": PNG holds one part: the "
         "input's parts beauty, depth are left out (--part chooses the part "
         "rendered; OpenEXR keeps them all).\ndmap: warning: " + P("out.png") +
         ": PNG cannot record where these pixels lie: the file does not say "
         "that the layer is 8 by 6 pixels (OpenEXR keeps it).\n",
         {{1, {"R", "G", "B"}}}},
        {"out.png", {"--part", "depth"}, 0, "", {{2, {"R", "G", "B"}}}},
        {"out.png", {"--channels", "R,Z"}, 2,
         "dmap: --channels Z: the input has no such channel; it has R, G, B, "
         "A. The part depth has it: choose it with --part depth.\n", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string shown = std::string(c.output) + " ";
        for (const std::string& o : c.options) shown += o + " ";
        SCOPED_TRACE(shown);
        const std::string out = P(c.output);
        std::filesystem::remove(out);
        std::vector<std::string> args = {"render", P("parts.exr"), P("map.png"),
                                         "-o", out};
        args.insert(args.end(), still.begin(), still.end());
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        auto in = OIIO::ImageInput::open(out);
        ASSERT_TRUE(in);
        EXPECT_FALSE(in->seek_subimage(static_cast<int>(c.parts.size()), 0));
        in.reset();
        for (size_t n = 0; n < c.parts.size(); ++n) {
            const Part& e = c.parts[n];
            SCOPED_TRACE("part " + std::to_string(n));
            const RawImage back = ReadPart(out, static_cast<int>(n));
            EXPECT_EQ(NamesOf(back.spec), e.channels);
            if (std::string(c.output) != "out.exr") continue;
            // Its header as the input's part had it, and its samples.
            const RawImage part = ReadPart(P("parts.exr"), e.from);
            const OIIO::ImageSpec& s = part.spec;
            EXPECT_EQ(back.spec.x, s.x);
            EXPECT_EQ(back.spec.full_width, s.full_width);
            for (const char* name : {"compression", "pass"}) {
                EXPECT_EQ(back.spec.get_string_attribute(name),
                          s.get_string_attribute(name))
                    << name;
            }
            if (c.parts.size() > 1) {
                EXPECT_EQ(back.spec.get_string_attribute("oiio:subimagename"),
                          s.get_string_attribute("oiio:subimagename"));
            }
            for (int k = 0; k < back.spec.nchannels; ++k) {
                const int from = s.channelindex(back.spec.channel_name(k));
                ASSERT_GE(from, 0);
                for (int y = s.y; y < s.y + s.height; ++y) {
                    for (int x = s.x; x < s.x + s.width; ++x)
                        ASSERT_EQ(At(back, x, y, k), At(part, x, y, from))
                            << x << ", " << y;
                }
            }
        }
    }
}

// The output keeps the input's compression where its format has it, as
// oiiotool does; --compression overrides it.
TEST_F(DmapTest, OutputKeepsTheInputsCompression) {
    WriteRampMap(P("map.png"), 32, 24);
    const struct {
        const char* input;
        const char* compression;
        const char* output;
        std::vector<std::string> options;
        const char* recorded;
    } cases[] = {
        {"piz.exr", "piz", "out.exr", {}, "piz"},
        {"b44.exr", "b44", "out.exr", {}, "b44"},
        {"dwaa.exr", "dwaa:30", "out.exr", {}, "dwaa"},
        {"dwaa.exr", "dwaa:30", "out.exr", {"--compression", "zip"}, "zip"},
        {"lzw.tif", "lzw", "out.tif", {}, "lzw"},
        {"piz.exr", "piz", "out.tif", {}, "zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " as " + c.output);
        RawImage raw;
        if (std::string(c.input).ends_with(".exr")) {
            raw = Plate(OIIO::TypeDesc::HALF, 0, 0, 32, 24);
        } else {
            raw.spec = OIIO::ImageSpec(32, 24, 4, OIIO::TypeDesc::UINT16);
            for (int i = 0; i < 32 * 24 * 4; ++i)
                raw.values.push_back((i % 97) / 96.0f);
        }
        raw.spec.attribute("compression", c.compression);
        WriteRaw(P(c.input), raw);
        std::vector<std::string> args = {"render", P(c.input),  P("map.png"),
                                         "-o",     P(c.output), "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadRaw(P(c.output)).spec.get_string_attribute("compression"),
                  c.recorded);
        if (c.options.empty() && std::string(c.recorded) == "dwaa") {
            EXPECT_EQ(
                ReadRaw(P(c.output))
                    .spec.get_float_attribute("openexr:dwaCompressionLevel"),
                30.0f);
        }
    }
}

// A tiled or MIP-mapped input renders to the same tiles and MIP levels
// where the output's format stores them: a render that moves nothing
// gives the top level back, and the levels below are made again from it.
// An output that stores neither says so.
TEST_F(DmapTest, TiledAndMipMappedInputsKeepTheirLayout) {
    WriteRampMap(P("map.png"), 37, 21);
    OIIO::ImageBuf plate(OIIO::ImageSpec(37, 21, 4, OIIO::TypeDesc::HALF));
    OIIO::ImageBufAlgo::fill(plate, {0.25f, 0.5f, 0.75f, 1.0f},
                             {0.5f, 0.25f, 0.125f, 0.5f}, plate.roi());
    ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(
        OIIO::ImageBufAlgo::MakeTxTexture, plate, P("texture.exr"),
        OIIO::ImageSpec()));
    ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(
        OIIO::ImageBufAlgo::MakeTxTexture, plate, P("texture.tx"),
        OIIO::ImageSpec()));
    plate.set_write_tiles(16, 16);
    ASSERT_TRUE(plate.write(P("tiled.exr")));
    const struct {
        const char* input;
        const char* output;
        int tile;    // kept; 0: scanlines
        int levels;  // written
        std::string err;
    } cases[] = {
        {"texture.exr", "out.exr", 64, 6, ""},
        {"texture.tx", "out.tif", 64, 6, ""},
        {"tiled.exr", "out.exr", 16, 1, ""},
        {"tiled.exr", "out.png", 0, 1,
         "dmap: warning: " + P("out.png") +
             ": the input's 16 by 16 tiles are not kept: PNG is written in "
             "scanlines, its top level alone.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " as " + c.output);
        const RunResult r =
            Run({"render", P(c.input), P("map.png"), "-o", P(c.output), "--set",
                 "max-horizontal-displacement=0", "--set",
                 "max-vertical-displacement=0", "--set", "expand-output=off",
                 "--depth", "32", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        auto in = OIIO::ImageInput::open(P(c.output));
        ASSERT_TRUE(in);
        EXPECT_EQ(in->spec().tile_width, c.tile);
        int levels = 0;
        while (in->seek_subimage(0, levels)) ++levels;
        EXPECT_EQ(levels, c.levels);
        in.reset();
        if (std::string(c.output) == "out.png") continue;
        const RawImage back = ReadRaw(P(c.output));
        const RawImage input = ReadRaw(P(c.input));
        EXPECT_TRUE(SameValues(back.values, input.values));
    }
}

// A render that moves nothing gives every channel of a multi-layer plate
// back bit for bit, in its own type, under its own name, over the same
// windows, with the plate's metadata: half and float colour alike, colour
// over alpha 0 or non-finite alpha included.
TEST_F(DmapTest, MultiLayerOpenExrComesBackWhole) {
    WriteRampMap(P("map.png"), 32, 24);
    for (const OIIO::TypeDesc& type : {OIIO::TypeDesc(OIIO::TypeDesc::HALF),
                                       OIIO::TypeDesc(OIIO::TypeDesc::FLOAT)}) {
        SCOPED_TRACE(type.c_str());
        const RawImage plate = Plate(type, -4, -3, 40, 30);
        WriteRaw(P("plate.exr"), plate);
        const RunResult r =
            Run({"render", P("plate.exr"), P("map.png"), "-o", P("out.exr"),
                 "--set", "max-horizontal-displacement=0", "--set",
                 "max-vertical-displacement=0", "--set", "expand-output=off",
                 "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // As the library reads it back: OpenEXR stores channels by name.
        const RawImage in = ReadRaw(P("plate.exr"));
        const RawImage out = ReadRaw(P("out.exr"));
        EXPECT_EQ(NamesOf(out.spec), NamesOf(in.spec));
        for (int c = 0; c < 9; ++c) {
            EXPECT_EQ(out.spec.channelformat(c), in.spec.channelformat(c))
                << in.spec.channelnames[c];
        }
        EXPECT_EQ(out.spec.x, -4);
        EXPECT_EQ(out.spec.y, -3);
        EXPECT_EQ(out.spec.width, 40);
        EXPECT_EQ(out.spec.height, 30);
        EXPECT_EQ(out.spec.full_x, 0);
        EXPECT_EQ(out.spec.full_width, 32);
        EXPECT_EQ(out.spec.full_height, 24);
        EXPECT_TRUE(SameValues(out.values, in.values));
        EXPECT_EQ(out.spec.get_string_attribute("oiio:ColorSpace"),
                  in.spec.get_string_attribute("oiio:ColorSpace"));
        EXPECT_EQ(out.spec.get_string_attribute("studio:shot"), "sh010");
        const OIIO::ParamValue* tc =
            out.spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
        ASSERT_NE(tc, nullptr);
        EXPECT_EQ(static_cast<const unsigned int*>(tc->data())[0], 0x01020304u);
        const OIIO::ParamValue* fps =
            out.spec.find_attribute("FramesPerSecond", OIIO::TypeRational);
        ASSERT_NE(fps, nullptr);
        EXPECT_EQ(static_cast<const int*>(fps->data())[0], 24000);
        EXPECT_EQ(static_cast<const int*>(fps->data())[1], 1001);
        EXPECT_EQ(out.spec.get_float_attribute("PixelAspectRatio"), 2.0f);
    }

    // --channels renders and writes a subset.
    const RunResult subset =
        Run({"render", P("plate.exr"), P("map.png"), "-o", P("sub.exr"),
             "--channels", "R,G,B,A,Z", "-q"});
    ASSERT_EQ(subset.status, 0) << subset.err;
    EXPECT_EQ(NamesOf(ReadRaw(P("sub.exr")).spec),
              (std::vector<std::string>{"R", "G", "B", "A", "Z"}));
    const RunResult unknown = Run({"render", P("plate.exr"), P("map.png"), "-o",
                                   P("sub.exr"), "--channels", "R,Q"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err,
              "dmap: --channels Q: the input has no such channel; it has R, "
              "G, B, A, Z, N.X, diffuse.R, diffuse.G, diffuse.B.\n");

    // An integer render says which channels it limits to 0..1.
    const RunResult eight = Run({"render", P("plate.exr"), P("map.png"), "-o",
                                 P("eight.exr"), "-q", "--depth", "8"});
    ASSERT_EQ(eight.status, 0) << eight.err;
    EXPECT_EQ(eight.err, "dmap: warning: " + P("eight.exr") +
                             ": channels Z, N.X, diffuse.R, diffuse.G, "
                             "diffuse.B are rendered at 8-bit, which limits "
                             "them to 0..1; render with --depth 32 to keep "
                             "their values.\n");

    // A format that keeps RGBA says which channels it leaves out, and
    // PNG, which records the expanded pixels' offset, that it does not
    // record the layer's extent.
    const RunResult png =
        Run({"render", P("plate.exr"), P("map.png"), "-o", P("out.png"), "-q"});
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.err, "dmap: warning: " + P("out.png") +
                           ": PNG keeps only RGBA; channels Z, N.X, "
                           "diffuse.R, diffuse.G, diffuse.B are left out "
                           "(write OpenEXR to keep them).\n"
                           "dmap: warning: " +
                           P("out.png") +
                           ": PNG cannot record where these pixels lie: the "
                           "file does not say that the layer is 32 by 24 "
                           "pixels (OpenEXR keeps it).\n");
}

// Every channel is displaced by the same map and parameters: an AOV that
// holds a copy of the colour comes out as the colour does, and --layer
// makes another layer the colour.
TEST_F(DmapTest, EveryChannelIsDisplacedAlike) {
    WriteRampMap(P("map.png"), 32, 24);
    // diffuse.* := R, G, B, all of them half.
    RawImage plate = Plate(OIIO::TypeDesc::HALF, 0, 0, 32, 24);
    for (size_t i = 0; i < plate.values.size(); i += 9) {
        for (int c = 0; c < 3; ++c)
            plate.values[i + 5 + c] = plate.values[i + c];
    }
    WriteRaw(P("plate.exr"), plate);
    const std::vector<std::string> args = {
        "--set", "max-horizontal-displacement=7.5", "--set",
        "max-vertical-displacement=-4.25", "-q"};
    const RunResult first = [&] {
        std::vector<std::string> a = {"render", P("plate.exr"), P("map.png"),
                                      "-o", P("out.exr")};
        a.insert(a.end(), args.begin(), args.end());
        return Run(a);
    }();
    ASSERT_EQ(first.status, 0) << first.err;
    const RawImage out = ReadRaw(P("out.exr"));
    ASSERT_EQ(out.spec.nchannels, 9);
    EXPECT_LT(out.spec.x, 0);  // expanded
    for (size_t i = 0; i < out.values.size(); i += 9) {
        for (int c = 0; c < 3; ++c) {
            const float colour = out.values[i + c];
            const float aov = out.values[i + 6 + c];
            ASSERT_TRUE(colour == aov ||
                        (std::isnan(colour) && std::isnan(aov)))
                << "pixel " << i / 9 << " channel " << c << ": " << colour
                << " vs " << aov;
        }
    }
    bool moved = false;
    for (int y = 0; y < 24 && !moved; ++y) {
        for (int x = 0; x < 32 && !moved; ++x) {
            moved = At(out, x, y, 4) != At(plate, x, y, 4);
        }
    }
    EXPECT_TRUE(moved) << "Z was displaced";

    // The same channels as the colour of --layer diffuse, written to PNG.
    const RunResult r = Run({"render", P("plate.exr"), P("map.png"), "-o",
                             P("diffuse.png"), "--layer", "diffuse", "-q",
                             "--set", "max-horizontal-displacement=7.5",
                             "--set", "max-vertical-displacement=-4.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult rgb =
        Run({"render", P("plate.exr"), P("map.png"), "-o", P("rgb.png"), "-q",
             "--set", "max-horizontal-displacement=7.5", "--set",
             "max-vertical-displacement=-4.25"});
    ASSERT_EQ(rgb.status, 0) << rgb.err;
    EXPECT_EQ(ReadRaw(P("diffuse.png")).values, ReadRaw(P("rgb.png")).values);
    const RunResult bad = Run({"render", P("plate.exr"), P("map.png"), "-o",
                               P("x.png"), "--layer", "specular"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "dmap: --layer specular: the input has no layer of that name "
              "with R, G and B; its layers are (unnamed), N, diffuse.\n");
}

// The display window is the frame: a CG element cropped to a small data
// window renders exactly as the same pixels inside the full frame, whose
// corner may lie anywhere; overscan beyond the display window is displaced
// and kept; the map is placed by its own display window.
TEST_F(DmapTest, OpenExrWindowsAsACompositorReadsThem) {
    WriteRampMap(P("map.png"), 32, 24);
    RawImage full = Plate(OIIO::TypeDesc::HALF, 0, 0, 32, 24);
    full.spec.erase_attribute("PixelAspectRatio");
    // Nothing outside the element's box 10..20 x 6..15.
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
            if (x >= 10 && x < 20 && y >= 6 && y < 15) continue;
            std::fill_n(&full.values[(static_cast<size_t>(y) * 32 + x) * 9], 9,
                        0.0f);
        }
    }
    WriteRaw(P("full.exr"), full);
    RawImage cropped;
    cropped.spec = full.spec;
    cropped.spec.x = 10;
    cropped.spec.y = 6;
    cropped.spec.width = 10;
    cropped.spec.height = 9;
    for (int y = 6; y < 15; ++y) {
        for (int x = 10; x < 20; ++x) {
            for (int c = 0; c < 9; ++c)
                cropped.values.push_back(At(full, x, y, c));
        }
    }
    WriteRaw(P("cropped.exr"), cropped);
    // The same frame with its corner at -100, 50.
    RawImage moved = full;
    moved.spec.x = moved.spec.full_x = -100;
    moved.spec.y = moved.spec.full_y = 50;
    WriteRaw(P("moved.exr"), moved);

    for (const char* expand : {"off", "on"}) {
        SCOPED_TRACE(expand);
        auto render = [&](const std::string& in, const std::string& map,
                          const std::string& out) {
            const RunResult r =
                Run({"render", P(in), P(map), "-o", P(out), "-q", "--set",
                     "max-horizontal-displacement=6", "--set",
                     "max-vertical-displacement=5", "--set",
                     std::string("expand-output=") + expand, "--set",
                     "edge-behavior=on"});
            EXPECT_EQ(r.status, 0) << r.err;
            return ReadRaw(P(out));
        };
        const RawImage a = render("full.exr", "map.png", "a.exr");
        const RawImage b = render("cropped.exr", "map.png", "b.exr");
        EXPECT_EQ(b.spec.x, a.spec.x);
        EXPECT_EQ(b.spec.width, a.spec.width);
        EXPECT_TRUE(SameValues(a.values, b.values)) << FirstDifference(a, b);
        const RawImage m = render("moved.exr", "map.png", "m.exr");
        EXPECT_EQ(m.spec.full_x, -100);
        EXPECT_EQ(m.spec.full_y, 50);
        EXPECT_EQ(m.spec.x - m.spec.full_x, a.spec.x);
        EXPECT_TRUE(SameValues(a.values, m.values)) << FirstDifference(a, m);
    }

    // Overscan: the data window beyond the display window is displaced
    // (by the map tiled over it), not cut, and the output keeps both
    // windows.
    WriteRaw(P("over.exr"), Plate(OIIO::TypeDesc::HALF, -6, -4, 44, 32));
    const RunResult over = Run(
        {"render", P("over.exr"), P("map.png"), "-o", P("over_out.exr"), "-q",
         "--set", "expand-output=off", "--set", "max-horizontal-displacement=6",
         "--set", "displacement-map-behavior=tile-map"});
    ASSERT_EQ(over.status, 0) << over.err;
    const RawImage o = ReadRaw(P("over_out.exr"));
    EXPECT_EQ(o.spec.x, -6);
    EXPECT_EQ(o.spec.y, -4);
    EXPECT_EQ(o.spec.width, 44);
    EXPECT_EQ(o.spec.height, 32);
    EXPECT_EQ(o.spec.full_width, 32);
    const RawImage over_in = ReadRaw(P("over.exr"));
    int changed = 0;
    for (int y = -4; y < 0; ++y) {
        for (int x = -6; x < 38; ++x)
            changed += At(o, x, y, 4) != At(over_in, x, y, 4);
    }
    EXPECT_GT(changed, 0) << "the overscan rows were displaced";

    // A map placed by its own display window: the ramp with its corner
    // elsewhere, and cropped to a data window, moves pixels as it did.
    RawImage ramp = ReadRaw(P("map.png"));
    RawImage map_exr;
    map_exr.spec = OIIO::ImageSpec(32, 24, 3, OIIO::TypeDesc::FLOAT);
    map_exr.spec.x = map_exr.spec.full_x = 500;
    map_exr.spec.y = map_exr.spec.full_y = -70;
    map_exr.values = ramp.values;
    WriteRaw(P("map.exr"), map_exr);
    const RunResult a =
        Run({"render", P("full.exr"), P("map.png"), "-o", P("pa.exr"), "-q"});
    const RunResult b =
        Run({"render", P("full.exr"), P("map.exr"), "-o", P("pb.exr"), "-q"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(
        SameValues(ReadRaw(P("pa.exr")).values, ReadRaw(P("pb.exr")).values));
}

// A file's PixelAspectRatio is the default --pixel-aspect, and the aspect
// used is written to the output.
TEST_F(DmapTest, PixelAspectComesFromTheInput) {
    WriteRampMap(P("map.png"), 32, 24);
    WriteRaw(P("plate.exr"), Plate(OIIO::TypeDesc::HALF, 0, 0, 32, 24));
    const std::vector<std::string> moves = {
        "--set", "max-horizontal-displacement=8", "-q"};
    auto render = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = {"render", P("plate.exr"), P("map.png"),
                                         "-o", P(out)};
        args.insert(args.end(), moves.begin(), moves.end());
        args.insert(args.end(), more.begin(), more.end());
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadRaw(P(out));
    };
    const RawImage def = render("default.exr", {});
    const RawImage two = render("two.exr", {"--pixel-aspect", "2/1"});
    const RawImage one = render("one.exr", {"--pixel-aspect", "1/1"});
    EXPECT_TRUE(SameValues(def.values, two.values));
    EXPECT_FALSE(SameValues(def.values, one.values));
    EXPECT_EQ(def.spec.get_float_attribute("PixelAspectRatio"), 2.0f);
    EXPECT_EQ(one.spec.get_float_attribute("PixelAspectRatio"), 1.0f);
}

// A 10-bit DPX comes back as a 10-bit DPX with its pixels; a JPEG's
// missing alpha is no loss, but alpha that a JPEG cannot keep is named.
TEST_F(DmapTest, DpxBitsAndJpegAlpha) {
    WriteRampMap(P("map.png"), 32, 24);
    RawImage dpx;
    dpx.spec = OIIO::ImageSpec(32, 24, 3, OIIO::TypeDesc::UINT16);
    dpx.spec.attribute("oiio:BitsPerSample", 10);
    for (int i = 0; i < 32 * 24 * 3; ++i)
        dpx.values.push_back((i * 37 % 1024) / 1023.0f);
    WriteRaw(P("in.dpx"), dpx);
    const RunResult r =
        Run({"render", P("in.dpx"), P("map.png"), "-o", P("out.dpx"), "-q",
             "--depth", "32", "--set", "max-horizontal-displacement=0", "--set",
             "max-vertical-displacement=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const RawImage back = ReadRaw(P("out.dpx"));
    EXPECT_EQ(back.spec.get_int_attribute("oiio:BitsPerSample"), 10);
    EXPECT_EQ(back.values, ReadRaw(P("in.dpx")).values);

    WritePattern(P("in.png"), Depth::k8);
    const RunResult opaque =
        Run({"render", P("in.png"), P("map.png"), "-o", P("opaque.jpg"), "-q",
             "--set", "expand-output=off", "--set", "edge-behavior=on"});
    ASSERT_EQ(opaque.status, 0) << opaque.err;
    EXPECT_EQ(opaque.err, "");
    const RunResult expanded = Run(
        {"render", P("in.png"), P("map.png"), "-o", P("expanded.jpg"), "-q"});
    ASSERT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_EQ(expanded.err,
              "dmap: warning: " + P("expanded.jpg") +
                  ": JPEG keeps no alpha; it is left out.\n"
                  "dmap: warning: " +
                  P("expanded.jpg") +
                  ": JPEG cannot record where these pixels lie: the file "
                  "does not say that the pixels start 5 columns left of and "
                  "5 rows above the layer's corner and that the layer is 24 "
                  "by 16 pixels (OpenEXR keeps it).\n");
}

// The `dmap render` commands of the README and of every page of docs/,
// as their shell examples give them.
struct DocCommand {
    std::string page;
    std::string text;
};

std::vector<DocCommand> DocRenderCommands() {
    std::vector<fs::path> pages = {fs::path(DMAP_SOURCE_DIR) / "README.md"};
    for (const auto& entry :
         fs::directory_iterator(fs::path(DMAP_SOURCE_DIR) / "docs")) {
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    }
    std::sort(pages.begin() + 1, pages.end());
    std::vector<DocCommand> commands;
    for (const fs::path& page : pages) {
        std::ifstream in(page);
        EXPECT_TRUE(in) << page;
        const std::string name =
            fs::relative(page, DMAP_SOURCE_DIR).generic_string();
        bool in_sh = false;
        std::string line, command;
        while (std::getline(in, line)) {
            if (line.rfind("```", 0) == 0) {
                in_sh = !in_sh && line == "```sh";
                continue;
            }
            if (!in_sh || line.empty() || line[0] == '#') continue;
            const bool more = line.back() == '\\';
            command += more ? line.substr(0, line.size() - 1) : line;
            if (more) continue;
            std::istringstream words(command);
            std::string program, subcommand;
            words >> program >> subcommand;
            const bool dmap = program == "dmap" ||
                              (program.size() > 5 &&
                               program.substr(program.size() - 5) == "/dmap");
            if (dmap && subcommand == "render") {
                commands.push_back({name, command});
            }
            command.clear();
        }
    }
    return commands;
}

// Those commands, run as written on files made here: each INPUT and MAP
// named (every frame of a numbered one) and each output's folder.
TEST_F(DmapTest, DocRenderExamplesRun) {
    const std::vector<DocCommand> docs = DocRenderCommands();
    // The command line's page has the examples of each kind of render.
    EXPECT_GE(std::count_if(docs.begin(), docs.end(),
                            [](const DocCommand& c) {
                                return c.page == "docs/command-line.md";
                            }),
              4);
    EXPECT_TRUE(std::any_of(docs.begin(), docs.end(), [](const DocCommand& c) {
        return c.page == "README.md";
    }));
    for (const auto& [page, text] : docs) {
        SCOPED_TRACE(page + ": " + text);
        std::istringstream words(text);
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        ASSERT_GE(args.size(), 3u);
        args.erase(args.begin());
        std::string frames = "0";
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--frames") frames = args[i + 1];
        }
        const auto first = frames.substr(0, frames.find('-'));
        const auto last = frames.substr(frames.find('-') + 1);
        std::vector<std::string> positional;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i][0] == '-') {
                ++i;  // every option of these examples takes a value
                if (args[i - 1] == "-o" || args[i - 1] == "--output") {
                    const fs::path out = fs::path(P(args[i])).parent_path();
                    fs::create_directories(out);
                    args[i] = P(args[i]);
                }
                continue;
            }
            positional.push_back(args[i]);
            args[i] = P(args[i]);
        }
        ASSERT_EQ(positional.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const std::string& name = positional[k];
            const size_t pct = name.find("%04d");
            const int from = pct == std::string::npos ? 0 : std::stoi(first);
            const int to = pct == std::string::npos ? 0 : std::stoi(last);
            for (int f = from; f <= to; ++f) {
                std::string path = name;
                if (pct != std::string::npos) {
                    char digits[16];
                    std::snprintf(digits, sizeof digits, "%04d", f);
                    path.replace(pct, 4, digits);
                }
                fs::create_directories(fs::path(P(path)).parent_path());
                const bool exr =
                    path.size() > 4 && path.substr(path.size() - 4) == ".exr";
                if (k == 0 && exr) {
                    WriteRaw(P(path),
                             Plate(OIIO::TypeDesc::HALF, 0, 0, 32, 24));
                } else if (k == 0) {
                    WritePattern(P(path), Depth::k16, 32, 24);
                } else {
                    WriteRampMap(P(path), 32, 24);
                }
            }
        }
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// What docs/image-files.md says of depths: an 8-bit map of middle grey (128)
// moves nothing in an 8-bit render, and a float render by 1/255 of the
// maximum, since 128/255 is not one half: one pixel at a maximum of 255.
TEST_F(DmapTest, EightBitMiddleGreyMovesOtherDepthsALittle) {
    WritePattern(P("in.png"), Depth::k8, 32, 8);
    WriteFlat(P("map.png"), Depth::k8, 128, 32, 8);
    auto render = [&](const char* depth, const char* max) {
        const std::string out = P(depth[0] == '8' ? "out.png" : "out.exr");
        const RunResult r = Run(
            {"render", P("in.png"), P("map.png"), "-o", out, "-q", "--depth",
             depth, "--set", std::string("max-horizontal-displacement=") + max,
             "--set", "max-vertical-displacement=0", "--set",
             "expand-output=off", "--set", "edge-behavior=on"});
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadBack(out, Depth::kFloat);
    };
    const std::vector<double> in = ReadBack(P("in.png"), Depth::kFloat);
    EXPECT_EQ(render("8", "255"), in);
    // In a float render at a maximum of 255, and nearly so in a 16-bit one
    // at 257, every pixel comes from its neighbour one column over.
    for (const auto& [depth, max, tolerance] :
         {std::tuple{"32", "255", 1.0 / 1024}, {"16", "257", 1.0 / 128}}) {
        SCOPED_TRACE(depth);
        const std::vector<double> moved = render(depth, max);
        ASSERT_EQ(moved.size(), in.size());
        double left = 0, right = 0;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 32; ++x) {
                for (int c = 0; c < 4; ++c) {
                    const size_t row = static_cast<size_t>(y) * 32;
                    const double v = moved[(row + x) * 4 + c];
                    const double l = in[(row + (x + 31) % 32) * 4 + c];
                    const double r = in[(row + (x + 1) % 32) * 4 + c];
                    left = std::max(left, std::fabs(v - l));
                    right = std::max(right, std::fabs(v - r));
                }
            }
        }
        EXPECT_LE(std::min(left, right), tolerance);
    }
}

// A colour space read from one format is recorded in a TIFF, which stays
// readable (through a proxy the library's TIFF writer breaks such files).
TEST_F(DmapTest, ColourSpaceCarriesIntoTiff) {
    WritePattern(P("in.png"), Depth::k8);
    WriteFlat(P("map.png"), Depth::k8, 128);
    const std::string space =
        ReadRaw(P("in.png")).spec.get_string_attribute("oiio:ColorSpace");
    ASSERT_EQ(space, "sRGB");
    const RunResult r =
        Run({"render", P("in.png"), P("map.png"), "-o", P("out.tif"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        ReadRaw(P("out.tif")).spec.get_string_attribute("oiio:ColorSpace"),
        space);
}

// A render that moves nothing gives back the samples each format stored,
// whichever way it takes alpha: straight (PNG, Targa, JPEG 2000, TIFF
// marked so), premultiplied as the image library takes BMP, SGI, DPX and
// the like, or associated TIFF. Among the pixels is colour above its alpha
// and over alpha 0, which no conversion between the two would keep.
TEST_F(DmapTest, StillRenderGivesBackStoredAlphaInEveryFormat) {
    struct Case {
        const char* file;
        OIIO::TypeDesc type;
        bool straight;  // the file marks its alpha unassociated
        int size;
    };
    const Case cases[] = {
        {"png8.png", OIIO::TypeDesc::UINT8, true, 8},
        {"png16.png", OIIO::TypeDesc::UINT16, true, 8},
        {"tga8.tga", OIIO::TypeDesc::UINT8, true, 8},
        {"jp2.jp2", OIIO::TypeDesc::UINT8, true, 64},
        {"straight.tif", OIIO::TypeDesc::UINT8, true, 8},
        {"associated.tif", OIIO::TypeDesc::UINT8, false, 8},
        {"associated16.tif", OIIO::TypeDesc::UINT16, false, 8},
        {"bmp8.bmp", OIIO::TypeDesc::UINT8, false, 8},
        {"ico8.ico", OIIO::TypeDesc::UINT8, false, 8},
        {"sgi8.sgi", OIIO::TypeDesc::UINT8, false, 8},
        {"sgi16.sgi", OIIO::TypeDesc::UINT16, false, 8},
        {"rla8.rla", OIIO::TypeDesc::UINT8, false, 8},
        {"dpx8.dpx", OIIO::TypeDesc::UINT8, false, 8},
        {"dpx16.dpx", OIIO::TypeDesc::UINT16, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RawImage in;
        in.spec = OIIO::ImageSpec(c.size, c.size, 4, c.type);
        if (c.straight) in.spec.attribute("oiio:UnassociatedAlpha", 1);
        const float levels[] = {0, 23, 128, 255};
        for (int i = 0; i < c.size * c.size; ++i) {
            in.values.push_back((i * 37 % 256) / 255.0f);
            in.values.push_back((i * 11 % 256) / 255.0f);
            in.values.push_back((i * 5 % 256) / 255.0f);
            in.values.push_back(levels[i % 4] / 255.0f);
        }
        WriteRaw(P(c.file), in);
        WriteFlat(P("map.png"), Depth::k8, 128, c.size, c.size);
        const std::string out = P(std::string("out_") + c.file);
        // 16-bit files keep every level through a float render only.
        const RunResult r =
            Run({"render", P(c.file), P("map.png"), "-o", out, "-q", "--depth",
                 c.type == OIIO::TypeDesc::UINT16 ? "32" : "8", "--set",
                 "max-horizontal-displacement=0", "--set",
                 "max-vertical-displacement=0"});
        ASSERT_EQ(r.status, 0) << r.err;
        const RawImage want = ReadRaw(P(c.file));
        const RawImage got = ReadRaw(out);
        EXPECT_TRUE(SameValues(got.values, want.values))
            << FirstDifference(got, want);
    }
}

// Writes v big-endian in the given number of bytes (at most 4) at a
// place in a file being made, growing it as needed.
void PutBig(std::string& file, size_t at, uint32_t v, int bytes) {
    if (file.size() < at + bytes) file.resize(at + bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        file[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)) & 0xff);
}

uint32_t BitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Formats read but not written: files made here (IFF by the image
// library, which writes it whole; the others by hand) render into
// OpenEXR with the pixels they were made with. The pixels are checked
// against what was made, not against what the library reads back, so
// that a file the library misreads (as zeros, say) does not pass.
TEST_F(DmapTest, ReadOnlyFormatsRender) {
    constexpr int kW = 8, kH = 4, kPixels = kW * kH;
    WriteFlat(P("map.png"), Depth::k8, 128, kW, kH);
    // A file's name, and its pixels as the render gives them back,
    // alpha first, within a tolerance.
    struct Made {
        std::string name;
        std::vector<double> argb;
        double tolerance;
    };
    std::vector<Made> made;
    // Within a float's rounding unless said otherwise: the library's own
    // conversion of 8-bit levels to float and this project's may differ
    // in the last bit.
    auto expect = [&](const std::string& name, const auto& argb_of,
                      double tolerance = 1e-6) {
        Made m{name, {}, tolerance};
        for (int i = 0; i < kPixels; ++i) {
            for (int c = 0; c < 4; ++c) m.argb.push_back(argb_of(i, c));
        }
        made.push_back(std::move(m));
    };
    // The 8-bit level of pixel i's colour channel c (0 red to 2 blue).
    auto level = [](int i, int c) { return (i * (7 + 4 * c) + 50 * c) % 256; };
    auto rgb8 = [&](int i, int c) {
        return c == 0 ? 1.0 : level(i, c - 1) / 255.0;
    };

    RawImage iff;
    iff.spec = OIIO::ImageSpec(kW, kH, 3, OIIO::TypeDesc::UINT8);
    for (int i = 0; i < kPixels * 3; ++i)
        iff.values.push_back(static_cast<float>(i * 7 % 256) / 255.0f);
    WriteRaw(P("in.iff"), iff);
    expect("in.iff", [](int i, int c) {
        return c == 0 ? 1.0 : (i * 3 + c - 1) * 7 % 256 / 255.0;
    });

    // PFM: "PF", size, a negative scale for little-endian, then rows of
    // RGB floats from the bottom row up.
    auto pfm_value = [](int i, int c) {
        return static_cast<float>(i) / kPixels + static_cast<float>(c);
    };
    std::string pfm =
        "PF\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n-1.0\n";
    std::vector<float> rows;
    for (int y = kH - 1; y >= 0; --y) {
        for (int x = 0; x < kW; ++x) {
            for (int c = 0; c < 3; ++c)
                rows.push_back(pfm_value(x + kW * y, c));
        }
    }
    pfm.append(reinterpret_cast<const char*>(rows.data()),
               rows.size() * sizeof(float));
    std::ofstream(P("in.pfm"), std::ios::binary) << pfm;
    expect("in.pfm",
           [&](int i, int c) { return c == 0 ? 1.0 : pfm_value(i, c - 1); });

    // DDS: "DDS ", a 124-byte header (flags, height, width, pitch, an
    // uncompressed 32-bit BGRA pixel format), then the pixels.
    std::vector<uint32_t> dds(32, 0);
    dds[0] = 0x20534444;  // "DDS "
    dds[1] = 124;
    dds[2] = 0x100F;  // caps, height, width, pitch, pixel format
    dds[3] = kH;
    dds[4] = kW;
    dds[5] = kW * 4;
    dds[19] = 32;    // pixel format: its size,
    dds[20] = 0x41;  // RGB with alpha,
    dds[22] = 32;    // 32 bits, and the masks of R, G, B, A
    dds[23] = 0x00ff0000;
    dds[24] = 0x0000ff00;
    dds[25] = 0x000000ff;
    dds[26] = 0xff000000;
    dds[27] = 0x1000;  // a texture
    auto dds_bgra = [](int i, int c) {
        const int levels[4] = {i * 30 % 256, i * 11 % 256, i * 7 % 256,
                               i % 3 == 0 ? 255 : 128};
        return levels[c];
    };
    std::string dds_bytes(reinterpret_cast<const char*>(dds.data()), 128);
    for (int i = 0; i < kPixels; ++i) {
        for (int c = 0; c < 4; ++c)
            dds_bytes += static_cast<char>(dds_bgra(i, c));
    }
    std::ofstream(P("in.dds"), std::ios::binary) << dds_bytes;
    // The library marks no DDS alpha as straight, so the colour is taken
    // as premultiplied and renders back divided by alpha.
    expect("in.dds", [&](int i, int c) {
        const double alpha = dds_bgra(i, 3);
        return c == 0 ? alpha / 255.0 : dds_bgra(i, 3 - c) / alpha;
    });

    // Photoshop, big-endian: a 26-byte header ("8BPS", version 1, six
    // reserved bytes, 3 channels, height, width, 8 bits, colour mode 3 for
    // RGB), the colour mode data, image resources and layer sections each
    // as a zero length, then the composite image: compression 0 (raw) and
    // each channel's rows in turn.
    std::string psd = "8BPS";
    PutBig(psd, 4, 1, 2);
    PutBig(psd, 12, 3, 2);
    PutBig(psd, 14, kH, 4);
    PutBig(psd, 18, kW, 4);
    PutBig(psd, 22, 8, 2);
    PutBig(psd, 24, 3, 2);
    psd.append(4 + 4 + 4 + 2, '\0');
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < kPixels; ++i) psd += static_cast<char>(level(i, c));
    }
    std::ofstream(P("in.psd"), std::ios::binary) << psd;
    expect("in.psd", rgb8);

    // Softimage PIC, big-endian: a 104-byte header (magic, version as a
    // float, an 80-byte comment, "PICT", width, height, pixel aspect as a
    // float, fields 3 for a full frame, padding), then 4-byte channel
    // packets (another follows?, bits, encoding, channels: 0x80 red, 0x40
    // green, 0x20 blue, 0x10 alpha), then each row packet by packet. The
    // library reads uncompressed packets (encoding 0) as zeros, so the
    // packets use encoding 2 with each row one literal run: its length
    // less one, then the pixels' bytes as an uncompressed row holds them.
    std::string pic(104, '\0');
    PutBig(pic, 0, 0x5380F634, 4);
    PutBig(pic, 4, BitsOf(3.71f), 4);
    pic.replace(88, 4, "PICT");
    PutBig(pic, 92, kW, 2);
    PutBig(pic, 94, kH, 2);
    PutBig(pic, 96, BitsOf(1.0f), 4);
    PutBig(pic, 100, 3, 2);
    PutBig(pic, 104, 0x01080280, 4);  // red, then ...
    PutBig(pic, 108, 0x00080270, 4);  // green, blue and alpha
    // The colour is premultiplied by alpha, as the library reads it (it
    // marks no PIC alpha as straight), and renders back divided by alpha.
    auto pic_rgba = [&](int i, int c) {
        const int alpha = i % 3 == 0 ? 255 : 64;
        return c == 3 ? alpha : level(i, c) * alpha / 255;
    };
    for (int y = 0; y < kH; ++y) {
        for (const auto& [from, to] : {std::pair{0, 1}, {1, 4}}) {
            pic += static_cast<char>(kW - 1);
            for (int x = 0; x < kW; ++x) {
                for (int c = from; c < to; ++c)
                    pic += static_cast<char>(pic_rgba(x + kW * y, c));
            }
        }
    }
    std::ofstream(P("in.pic"), std::ios::binary) << pic;
    expect("in.pic", [&](int i, int c) {
        const double alpha = pic_rgba(i, 3);
        return c == 0 ? alpha / 255.0 : pic_rgba(i, c - 1) / alpha;
    });

    // Cineon, big-endian: a 1024-byte generic header (at 0: magic, offset
    // of the pixels, lengths of this header, the industry header and user
    // data, file size, version; at 192: orientation 0 for left to right
    // and top down, 3 channels, and per channel a 28-byte descriptor of
    // metric 0, colour 1 to 3 for red to blue, 10 bits, width, height and
    // code values 0 to 1023 for densities 0 to 2.048; at 680: pixel
    // interleave and packing 5, 32-bit words filled from the top), the
    // 1024-byte industry header left undefined (all ones), then a word a
    // pixel with red, green and blue in bits 31-22, 21-12 and 11-2. The
    // library reads 10-bit codes as 16-bit ones by repeating their top
    // bits, so code v reads as v / 1023 within 1 / 65535; the codes are
    // kept as they are, with no conversion from log.
    auto code = [](int i, int c) {
        return static_cast<uint32_t>(i * (29 + 36 * c) + 400 * c) % 1024;
    };
    std::string cin(1024, '\0');
    PutBig(cin, 0, 0x802A5FD7, 4);
    PutBig(cin, 4, 2048, 4);
    PutBig(cin, 8, 1024, 4);
    PutBig(cin, 12, 1024, 4);
    PutBig(cin, 20, 2048 + kPixels * 4, 4);
    cin.replace(24, 4, "V4.5");
    PutBig(cin, 193, 3, 1);
    for (int c = 0; c < 3; ++c) {
        const size_t at = 196 + 28 * c;
        PutBig(cin, at + 1, c + 1, 1);
        PutBig(cin, at + 2, 10, 1);
        PutBig(cin, at + 4, kW, 4);
        PutBig(cin, at + 8, kH, 4);
        PutBig(cin, at + 20, BitsOf(1023.0f), 4);
        PutBig(cin, at + 24, BitsOf(2.048f), 4);
    }
    PutBig(cin, 681, 5, 1);
    cin.append(1024, '\xff');
    for (int i = 0; i < kPixels; ++i) {
        PutBig(cin, cin.size(),
               code(i, 0) << 22 | code(i, 1) << 12 | code(i, 2) << 2, 4);
    }
    std::ofstream(P("in.cin"), std::ios::binary) << cin;
    expect(
        "in.cin",
        [&](int i, int c) { return c == 0 ? 1.0 : code(i, c - 1) / 1023.0; },
        1.0 / 65535);

    for (const Made& m : made) {
        SCOPED_TRACE(m.name);
        const RunResult r =
            Run({"render", P(m.name), P("map.png"), "-o", P("out.exr"), "-q",
                 "--depth", "32", "--output-type", "float", "--set",
                 "max-horizontal-displacement=0", "--set",
                 "max-vertical-displacement=0"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> got = ReadBack(P("out.exr"), Depth::kFloat);
        ASSERT_EQ(got.size(), m.argb.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], m.argb[i], m.tolerance) << i;
    }
    const RunResult refused =
        Run({"render", P("in.pfm"), P("map.png"), "-o", P("out.pfm")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "dmap: Cannot write \"" + P("out.pfm") +
                               "\": PFM files are read, not written.\n");
}

}  // namespace
}  // namespace dmap::cli
