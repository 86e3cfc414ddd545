// SPDX-License-Identifier: Apache-2.0
// Finding the module: option, environment, beside the executable, under
// its prefix, or on the search path.
#include "cli/plugin_path.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef DMAP_MODULE_FILE_NAME
#error "DMAP_MODULE_FILE_NAME names the module file built beside dmap"
#endif
#ifndef DMAP_MODULE_DIR_FROM_BINDIR
#error "DMAP_MODULE_DIR_FROM_BINDIR is the installed module's directory"
#endif

namespace dmap::cli {

namespace fs = std::filesystem;

// Picks the module file to load: an explicit path wins without a check, otherwise a list of
// candidate paths is built and the first that is a regular file is taken. Building the list tests
// no candidate, so entries may name files that do not exist. Failing to read the executable's link
// only drops the two paths derived from it.
std::vector<std::string> ModuleCandidates() {
    std::vector<std::string> candidates;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) {
        const fs::path dir = exe.parent_path();
        candidates.push_back((dir / DMAP_MODULE_FILE_NAME).string());
        candidates.push_back(
            (dir / DMAP_MODULE_DIR_FROM_BINDIR / DMAP_MODULE_FILE_NAME)
                .lexically_normal()
                .string());
    }
    const char* env = std::getenv("DMAP_PLUGIN_PATH");
    std::string_view list = env != nullptr ? env : "";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        // Without a further colon, find gives npos and substr takes the whole rest; "/a::/b"
        // yields "/a", an empty entry and "/b".
        const std::string_view entry = list.substr(0, colon);
        // An empty entry names no directory; the working directory is
        // never searched unasked.
        if (!entry.empty()) {
            candidates.push_back(
                (fs::path(entry) / DMAP_MODULE_FILE_NAME).string());
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return candidates;
}

std::string ResolvePluginPath(const std::string& option) {
    if (!option.empty()) return option;
    const char* env = std::getenv("DMAP_PLUGIN");
    if (env != nullptr && *env != '\0') return env;
    for (const std::string& candidate : ModuleCandidates()) {
        std::error_code ec;
        // The error_code overload answers false for a path it cannot examine, so the search moves
        // on instead of throwing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

}  // namespace dmap::cli
