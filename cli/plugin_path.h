// SPDX-License-Identifier: Apache-2.0
// Which module dmap loads.
#pragma once

#include <string>
#include <vector>

namespace dmap::cli {

// The places dmap looks for the module when neither --plugin nor
// DMAP_PLUGIN names it, in order: beside the executable (a build tree);
// the prefix's module directory reached from the executable's own
// directory (an installed dmap: bin/../lib/DisplacementMap); then each
// directory listed in DMAP_PLUGIN_PATH, ':' between them (a copied dmap).
// The executable's directory comes from /proc/self/exe, so a symbolic
// link to dmap counts as dmap itself.
std::vector<std::string> ModuleCandidates();

// --plugin when given, else the DMAP_PLUGIN environment variable when set
// and not empty, else the first of ModuleCandidates() that is a file.
// Empty when there is none.
std::string ResolvePluginPath(const std::string& option);

}  // namespace dmap::cli
