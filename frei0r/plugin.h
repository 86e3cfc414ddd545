// SPDX-License-Identifier: Apache-2.0
// What the frei0r plug-in loads once, when the host initialises it: the
// effect module, what the module declares, and its parameters in frei0r's
// forms. Nothing of it changes after loading, so every instance and every
// host thread reads it without a lock.
#pragma once

#include "frei0r/parameters.h"
#include "minihost/host.h"

#include <memory>
#include <string>
#include <vector>

namespace dmap::frei0r {

// The effect module to load: the one DMAP_PLUGIN names when it is set and
// not empty (as for dmap and the Python module), else the one installed
// with this plug-in, found from the plug-in's own file (symbolic links
// followed) so that the prefix may be anywhere, else the one built with it.
std::string ModulePath();

struct Plugin {
    // Loads the module and reads its declarations through an instance of
    // the effect. Throws minihost::Error, or std::runtime_error when the
    // module declares no layer to take the second input.
    static std::unique_ptr<const Plugin> Load(const std::string& path);

    std::shared_ptr<const minihost::Module> module;
    std::string name;         // the effect's name
    std::string explanation;  // what the two inputs are
    int major_version = 0;
    int minor_version = 0;
    int32_t map_index = 0;  // the layer parameter that takes the second input
    std::vector<HostParam> params;
};

}  // namespace dmap::frei0r
