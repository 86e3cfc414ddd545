// SPDX-License-Identifier: Apache-2.0
// Where dmap looks for its own module: beside itself, then under its
// prefix, before DMAP_PLUGIN_PATH.
#include "cli/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dmap::cli {
namespace {

namespace fs = std::filesystem;

TEST(DmapModuleSearch, BesideTheExecutableThenUnderThePrefix) {
    const pipeline::ModuleSearch search = DmapModuleSearch();
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string name = pipeline::ModuleFileName();
    ASSERT_EQ(search.own.size(), 2u);
    EXPECT_EQ(search.own[0], (exe_dir / name).string());
    // bin/../lib/DisplacementMap from the executable's directory.
    const fs::path installed = search.own[1];
    EXPECT_EQ(installed.filename(), name);
    EXPECT_EQ(installed.parent_path().filename(), "DisplacementMap");
    EXPECT_EQ(installed, installed.lexically_normal());
    EXPECT_EQ(search.front_end, "dmap");
    EXPECT_EQ(search.how_to_name, "give --plugin PATH");
}

}  // namespace
}  // namespace dmap::cli
