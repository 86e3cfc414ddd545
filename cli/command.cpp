// SPDX-License-Identifier: Apache-2.0
// What every subcommand shares: --plugin and the module it names.
#include "cli/command.h"

#include <filesystem>
#include <system_error>

#ifndef DMAP_MODULE_DIR_FROM_BINDIR
#error "DMAP_MODULE_DIR_FROM_BINDIR is the installed module's directory"
#endif

namespace dmap::cli {

namespace fs = std::filesystem;

// Ties the --plugin option to a loaded module. The option writes straight into the caller's
// string, which must therefore outlive the parse. LoadModule then passes that string to the
// pipeline together with the places DmapModuleSearch works out from the running executable.
void AddPluginOption(CLI::App& app, std::string& plugin) {
    app.add_option("--plugin", plugin,
                   "The module to load (default: $DMAP_PLUGIN, else the one "
                   "beside or installed with dmap, else on "
                   "$DMAP_PLUGIN_PATH)");
}

pipeline::ModuleSearch DmapModuleSearch() {
    pipeline::ModuleSearch search;
    search.front_end = "dmap";
    search.how_to_name = "give --plugin PATH";
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, search.own stays empty and the function still returns a usable
    // search description instead of throwing.
    if (!ec && !exe.empty()) {
        const fs::path dir = exe.parent_path();
        const char* name = pipeline::ModuleFileName();
        search.own.push_back((dir / name).string());
        search.own.push_back((dir / DMAP_MODULE_DIR_FROM_BINDIR / name)
                                 .lexically_normal()
                                 .string());
    }
    return search;
}

std::shared_ptr<const minihost::Module> LoadModule(const std::string& plugin) {
    return pipeline::LoadModule(plugin, DmapModuleSearch());
}

}  // namespace dmap::cli
