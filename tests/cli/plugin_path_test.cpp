// SPDX-License-Identifier: Apache-2.0
// Where dmap looks for the module: the option, then DMAP_PLUGIN, then beside
// itself, under its prefix and along DMAP_PLUGIN_PATH, in that order.
#include "cli/plugin_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace dmap::cli {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one test, and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string ModuleName() {
    return fs::path(ModuleCandidates().front()).filename().string();
}

TEST(PluginPath, CandidatesComeBesideThenUnderThePrefixThenOnTheSearchPath) {
    const ScopedEnv path("DMAP_PLUGIN_PATH", "/a:::/b/c:");
    const std::vector<std::string> c = ModuleCandidates();
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string name = ModuleName();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], (exe_dir / name).string());
    // bin/../lib/DisplacementMap from the executable's directory.
    EXPECT_EQ(fs::path(c[1]).filename(), name);
    EXPECT_EQ(fs::path(c[1]).parent_path().filename(), "DisplacementMap");
    EXPECT_EQ(c[1], fs::path(c[1]).lexically_normal().string());
    // Empty entries name no directory.
    EXPECT_EQ(c[2], "/a/" + name);
    EXPECT_EQ(c[3], "/b/c/" + name);
}

TEST(PluginPath, TheOptionThenTheVariableThenTheFirstFileFound) {
    char dir_template[] = "/tmp/dmap_plugin_path_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    const fs::path found = dir / "found" / ModuleName();
    fs::create_directories(found.parent_path());
    std::ofstream(found.string()) << "not really a module";

    const std::string path_list =
        (dir / "missing").string() + ":" + found.parent_path().string();
    const ScopedEnv path("DMAP_PLUGIN_PATH", path_list.c_str());
    {
        const ScopedEnv plugin("DMAP_PLUGIN", nullptr);
        EXPECT_EQ(ResolvePluginPath("given.so"), "given.so");
        EXPECT_EQ(ResolvePluginPath(""), found.string());
    }
    {
        const ScopedEnv plugin("DMAP_PLUGIN", "named.so");
        EXPECT_EQ(ResolvePluginPath(""), "named.so");
    }
    {
        const ScopedEnv plugin("DMAP_PLUGIN", "");
        const ScopedEnv nowhere("DMAP_PLUGIN_PATH", (dir / "none").c_str());
        // Beside the test executable there is no module either.
        EXPECT_EQ(ResolvePluginPath(""), "");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace dmap::cli
