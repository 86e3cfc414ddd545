// Finding the module: option, environment, or beside the executable.
#include "cli/plugin_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef DMAP_MODULE_FILE_NAME
#error "DMAP_MODULE_FILE_NAME names the module file built beside dmap"
#endif

namespace dmap::cli {

std::string ModuleBesideExecutable() {
    std::error_code ec;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return (exe.parent_path() / DMAP_MODULE_FILE_NAME).string();
}

std::string ResolvePluginPath(const std::string& option) {
    if (!option.empty()) return option;
    const char* env = std::getenv("DMAP_PLUGIN");
    if (env != nullptr && *env != '\0') return env;
    return ModuleBesideExecutable();
}

}  // namespace dmap::cli
