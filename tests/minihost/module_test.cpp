// SPDX-License-Identifier: Apache-2.0
// Loading module files: registration, and a clear error naming the file
// for each way a file can fail to be an effect module.
#include "minihost/host.h"
#include "tests/minihost/probe_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The message of the Error that loading path throws.
std::string LoadError(const std::string& path) {
    try {
        // The returned module is dropped at once, since only the error matters here.
        minihost::Module::Load(path);
    } catch (const minihost::Error& e) {
        return e.what();
    }
    // A load that succeeds yields this marker, so the callers' searches for a path or phrase fail
    // and print it.
    return "(loaded)";
}

TEST(ModuleTest, KeepsEachRegistrationWithItsKeysResolved) {
    const auto module = minihost::Module::Load(MINIHOST_PROBE_MODULE);
    ASSERT_EQ(module->effects().size(), 1u);
    const minihost::Registration& r = module->effects()[0];
    // The text after the equals sign is what remains of the key: #{cr} has become a line break and
    // #{rsquo} the three UTF-8 bytes of a right single quote.
    EXPECT_EQ(r.name, "Probe\nEffect\xE2\x80\x99s");
    EXPECT_EQ(r.name_key, "$$$/Probe/Name=Probe#{cr}Effect#{rsquo}s");
    EXPECT_EQ(r.category, "Testing");
    EXPECT_EQ(r.match_name, "Probe Match");
    EXPECT_EQ(r.entry_point, "ProbeMain");
    EXPECT_EQ(r.kind, PLUGIN_KIND_EFFECT);
    EXPECT_EQ(r.api_major, 13);
    EXPECT_EQ(r.api_minor, 27);
    EXPECT_EQ(r.reserved, 1);
    EXPECT_NE(module->entry_point(0), nullptr);
    // An index past the last registration gives null, not an exception.
    EXPECT_EQ(module->entry_point(1), nullptr);
}

TEST(ModuleTest, AMissingFileIsNamed) {
    const std::string path = "/nonexistent/dir/NoSuchPlugin.so";
    const std::string what = LoadError(path);
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("no such file"), std::string::npos) << what;
}

TEST(ModuleTest, AFileThatIsNoModuleIsNamed) {
    // The process id in the name keeps test runs that share a temporary directory apart.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("minihost_not_a_module_" + std::to_string(::getpid()) + ".so");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(path) << "this is text, not a loadable module\n";
    const std::string what = LoadError(path.string());
    std::filesystem::remove(path);
    EXPECT_NE(what.find(path.string()), std::string::npos) << what;
    EXPECT_NE(what.find("not a loadable module"), std::string::npos) << what;

    // A directory exists but cannot be loaded, so it needs a message of its own.
    const std::string dir = std::filesystem::temp_directory_path().string();
    EXPECT_NE(LoadError(dir).find("directory"), std::string::npos);
}

TEST(ModuleTest, AModuleWithoutTheEntryExportIsNamed) {
    const std::string what = LoadError(MINIHOST_NO_EXPORTS_MODULE);
    EXPECT_NE(what.find(MINIHOST_NO_EXPORTS_MODULE), std::string::npos) << what;
    EXPECT_NE(what.find("PluginDataEntryFunction"), std::string::npos) << what;
}

TEST(ModuleTest, ARegistrationErrorIsNamedWithItsCode) {
    probe::Config config;
    config.registration_result = 13;
    // The handle must be built before Load and outlive it: its constructor sets the configuration
    // that registration reads, and its destructor puts the defaults back for later tests.
    probe::ProbeHandle probe(config);
    try {
        minihost::Module::Load(MINIHOST_PROBE_MODULE);
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below does not swallow it.
        FAIL() << "loaded";
    } catch (const minihost::Error& e) {
        EXPECT_EQ(e.code(), 13);
        const std::string what = e.what();
        EXPECT_NE(what.find(MINIHOST_PROBE_MODULE), std::string::npos) << what;
        EXPECT_NE(what.find("error 13"), std::string::npos) << what;
    }
}

TEST(ModuleTest, AnEntryPointThatIsNotExportedIsNamed) {
    probe::Config config;
    // Registration itself succeeds with this name; the error has to come from looking up the
    // export.
    config.entry_point = "NoSuchMain";
    probe::ProbeHandle probe(config);
    const std::string what = LoadError(MINIHOST_PROBE_MODULE);
    EXPECT_NE(what.find(MINIHOST_PROBE_MODULE), std::string::npos) << what;
    EXPECT_NE(what.find("NoSuchMain"), std::string::npos) << what;
}

}  // namespace
