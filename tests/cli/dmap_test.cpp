// The built dmap executable end to end: exit statuses, messages, and
// renders through the built module in every format and depth.
#include "imageio/image_io.h"
#include "sanitizer_hooks.h"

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
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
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
             "(the README lists them all)."},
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
        const RunResult r = Run(
            {"render", P("in.png"), P("map.png"), "-o", P("out.%04d.exr"),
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
        host += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-'
                    ? *c
                    : '-';
    }
    // A process that has finished, so its id names no process.
    pid_t gone = 0;
    char true_name[] = "true";
    char* true_argv[] = {true_name, nullptr};
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, true_argv,
                           environ),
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
    const RunResult r = Run({"render", P("in.png"), P("map.png"), "-o",
                             P("out.png"), "-q"});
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
    EXPECT_NE(missing.err.find(P("none.so")), std::string::npos)
        << missing.err;
}

// Frames in the field's syntax, and without --frames those on disk; a
// sequence whose outputs would overwrite later frames' inputs is refused
// before anything is written.
TEST_F(DmapTest, FrameListsFramesOnDiskAndOverlappingSequences) {
    for (int f : {2, 4, 5, 9}) {
        WritePattern(P("in." + std::to_string(f) + ".png"), Depth::k8);
    }
    WriteFlat(P("map.png"), Depth::k8, PIXEL8_MIDDLE_GREY);
    const auto names = [&](std::vector<int> frames) {
        std::vector<std::string> out;
        for (int f : frames) {
            out.push_back("out.000" + std::to_string(f) + ".png");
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

    const RunResult found = Run(
        {"render", P("in.%d.png"), P("map.png"), "-o", P("out.%04d.png")});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(outputs(), names({2, 4, 5, 9}));

    for (int f = 1; f <= 12; ++f) {
        WritePattern(P("x" + std::to_string(f) + ".png"), Depth::k8);
    }
    const std::vector<std::string> before = Listing();
    const RunResult overlap =
        Run({"render", P("x%d.png"), P("map.png"), "-o", P("x1%d.png"),
             "--frames", "1-12"});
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

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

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
        FormatCase{"jpeg8", ".jpg", Depth::k8, imageio::FileType::UInt8,
                   48},
        FormatCase{"dpx8", ".dpx", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"dpx16", ".dpx", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"dpx_float", ".dpx", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"targa8", ".tga", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"bmp8", ".bmp", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"pnm8", ".ppm", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"hdr_float", ".hdr", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"webp8", ".webp", Depth::k8, imageio::FileType::UInt8,
                   48},
        FormatCase{"gif8", ".gif", Depth::k8, imageio::FileType::UInt8,
                   32},
        FormatCase{"ico8", ".ico", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"sgi8", ".sgi", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"sgi16", ".sgi", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"rla8", ".rla", Depth::k8, imageio::FileType::UInt8},
        FormatCase{"rla16", ".rla", Depth::k16, imageio::FileType::UInt16},
        FormatCase{"rla_float", ".rla", Depth::kFloat,
                   imageio::FileType::Float},
        FormatCase{"jpeg2000_8", ".jp2", Depth::k8,
                   imageio::FileType::UInt8},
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
    EXPECT_EQ(info.file_type, imageio::FileType::UInt16);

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

}  // namespace
}  // namespace dmap::cli
