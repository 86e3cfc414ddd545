// SPDX-License-Identifier: Apache-2.0
// Finding the module: option, environment, the front end's own places, or
// the search path.
#include "pipeline/module_path.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifndef DMAP_MODULE_FILE_NAME
#error "DMAP_MODULE_FILE_NAME names the module file as it is built"
#endif

namespace dmap::pipeline {

namespace fs = std::filesystem;

const char* ModuleFileName() { return DMAP_MODULE_FILE_NAME; }

// Lists the front end's own places first, then one path per folder in DMAP_PLUGIN_PATH, in order.
// Nothing is checked on disk here; ResolveModulePath does that.
std::vector<std::string> ModuleCandidates(const ModuleSearch& search) {
    std::vector<std::string> candidates = search.own;
    const char* env = std::getenv("DMAP_PLUGIN_PATH");
    std::string_view list = env != nullptr ? env : "";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        // Empty entries, as in "/a::/b", are skipped; joined with the file name, one would mean
        // the working directory.
        if (!entry.empty()) {
            candidates.push_back(
                (fs::path(entry) / DMAP_MODULE_FILE_NAME).string());
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return candidates;
}

std::string ResolveModulePath(const std::string& option,
                              const ModuleSearch& search) {
    // A path named by the option or by DMAP_PLUGIN is returned without a check, so a mistyped one
    // is not silently replaced by a module found elsewhere.
    if (!option.empty()) return option;
    const char* env = std::getenv("DMAP_PLUGIN");
    if (env != nullptr && *env != '\0') return env;
    for (const std::string& candidate : ModuleCandidates(search)) {
        // With the error code, a candidate that cannot be examined counts as absent and the search
        // goes on.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // Empty means that nothing was found; LoadModule turns it into the exception that tells the
    // user how to name the module.
    return {};
}

std::shared_ptr<const minihost::Module> LoadModule(const std::string& option,
                                                   const ModuleSearch& search) {
    const std::string path = ResolveModulePath(option, search);
    if (path.empty()) {
        throw std::runtime_error("Cannot find the module beside " +
                                 search.front_end +
                                 ", under its prefix or on DMAP_PLUGIN_PATH; " +
                                 search.how_to_name + " or set DMAP_PLUGIN.");
    }
    return minihost::Module::Load(path);
}

}  // namespace dmap::pipeline
