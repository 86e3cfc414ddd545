// Which module dmap loads.
#pragma once

#include <string>

namespace dmap::cli {

// The module file built beside the dmap executable, found through
// /proc/self/exe. Empty when the executable's path cannot be read.
std::string ModuleBesideExecutable();

// --plugin when given, else the DMAP_PLUGIN environment variable when set
// and not empty, else the module beside the executable.
std::string ResolvePluginPath(const std::string& option);

}  // namespace dmap::cli
