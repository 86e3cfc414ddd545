// SPDX-License-Identifier: Apache-2.0
// Which module a front end loads: the one it is told, else DMAP_PLUGIN,
// else its own (beside it, or where it was installed), else one on
// DMAP_PLUGIN_PATH.
#pragma once

#include "minihost/host.h"

#include <memory>
#include <string>
#include <vector>

namespace dmap::pipeline {

// The module's file name as built: "DisplacementMap.so".
const char* ModuleFileName();

// Where a front end keeps its own module, and how its user names another.
struct ModuleSearch {
    // Paths of the module file, the likeliest first: for dmap the one
    // beside the executable (a build tree), then the prefix's module
    // directory reached from the executable's directory (an installed
    // dmap: bin/../lib/DisplacementMap).
    std::vector<std::string> own;
    // Who looks, and how its user names a module, for the message when
    // none is found: "dmap" and "give --plugin PATH".
    std::string front_end;
    std::string how_to_name;
};

// The places looked in when neither the front end's option nor
// DMAP_PLUGIN names the module, in order: search.own, then each directory
// listed in DMAP_PLUGIN_PATH, ':' between them (a copied front end); an
// empty entry names no directory, so the working directory is never
// searched unasked.
std::vector<std::string> ModuleCandidates(const ModuleSearch& search);

// option when given, else the DMAP_PLUGIN environment variable when set
// and not empty, else the first of ModuleCandidates() that is a file.
// Empty when there is none.
std::string ResolveModulePath(const std::string& option,
                              const ModuleSearch& search);

// Loads the module ResolveModulePath finds. Throws std::runtime_error
// saying where it looked when there is none, and what Module::Load throws.
std::shared_ptr<const minihost::Module> LoadModule(const std::string& option,
                                                   const ModuleSearch& search);

}  // namespace dmap::pipeline
