// SPDX-License-Identifier: Apache-2.0
// Where a front end looks for the module: the option, then DMAP_PLUGIN,
// then its own places, then along DMAP_PLUGIN_PATH, in that order.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace dmap::pipeline {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one test, and restores it.
class ScopedEnv {
public:
    // A null value removes the variable. Objects for the same variable may nest, because they are
    // destroyed in reverse order and each puts back what it found.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The text is copied before the variable changes, since the pointer from getenv may not
        // survive setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that was not set is removed again, not left behind as an empty one.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, perhaps after a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The two phrases end up in LoadModule's error text, as "beside the test" and "give it".
ModuleSearch Own(std::vector<std::string> own) {
    return ModuleSearch{std::move(own), "the test", "give it"};
}

TEST(ModulePath, CandidatesAreTheFrontEndsOwnThenTheSearchPath) {
    const ScopedEnv path("DMAP_PLUGIN_PATH", "/a:::/b/c:");
    const std::string name = ModuleFileName();
    // None of these files exists: candidates are listed without a look at the disk, the front
    // end's own places first.
    EXPECT_EQ(ModuleCandidates(Own({"/built/" + name, "/installed/" + name})),
              (std::vector<std::string>{"/built/" + name, "/installed/" + name,
                                        "/a/" + name, "/b/c/" + name}));
    // Empty entries name no directory, so an empty list names none.
    const ScopedEnv empty("DMAP_PLUGIN_PATH", ":");
    EXPECT_EQ(ModuleCandidates(Own({})), std::vector<std::string>{});
}

TEST(ModulePath, TheOptionThenTheVariableThenTheFirstFileFound) {
    // An array rather than a pointer to a literal, because mkdtemp overwrites the X characters in
    // place.
    char dir_template[] = "/tmp/dmap_module_path_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    const fs::path own = dir / "own" / ModuleFileName();
    const fs::path found = dir / "found" / ModuleFileName();
    for (const fs::path& file : {own, found}) {
        fs::create_directories(file.parent_path());
        // The content does not matter, as resolving a path does not load the file.
        std::ofstream(file.string()) << "not really a module";
    }
    // Names a file that is not there, which forces the search on to DMAP_PLUGIN_PATH.
    const ModuleSearch nothing_own = Own({(dir / "missing.so").string()});

    // The first directory does not exist either, so the search has to go past it to the second.
    const std::string path_list =
        (dir / "missing").string() + ":" + found.parent_path().string();
    const ScopedEnv path("DMAP_PLUGIN_PATH", path_list.c_str());
    {
        const ScopedEnv plugin("DMAP_PLUGIN", nullptr);
        // The option comes back as given, although no such file was made; the variable's
        // "named.so" below is treated alike.
        EXPECT_EQ(ResolveModulePath("given.so", nothing_own), "given.so");
        EXPECT_EQ(ResolveModulePath("", nothing_own), found.string());
        // Both files exist here, so this shows that the front end's own place wins over the path.
        EXPECT_EQ(ResolveModulePath("", Own({own.string()})), own.string());
    }
    {
        const ScopedEnv plugin("DMAP_PLUGIN", "named.so");
        EXPECT_EQ(ResolveModulePath("", Own({own.string()})), "named.so");
    }
    {
        // An empty DMAP_PLUGIN counts as not set, so the search goes on instead of returning an
        // empty choice.
        const ScopedEnv plugin("DMAP_PLUGIN", "");
        // Hides the outer path list until this block ends. The temporary path may go after this
        // statement, since setenv copies the text.
        const ScopedEnv nowhere("DMAP_PLUGIN_PATH", (dir / "none").c_str());
        EXPECT_EQ(ResolveModulePath("", nothing_own), "");
        try {
            // Resolving reports a failed search with an empty string; loading turns the same
            // result into an exception.
            LoadModule("", nothing_own);
            ADD_FAILURE() << "no module, and LoadModule did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Cannot find the module beside the test, under its "
                         "prefix or on DMAP_PLUGIN_PATH; give it or set "
                         "DMAP_PLUGIN.");
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace dmap::pipeline
