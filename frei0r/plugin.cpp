// SPDX-License-Identifier: Apache-2.0
// Finding and loading the effect module for the frei0r plug-in.
#include "frei0r/plugin.h"

#include "host/version.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef DMAP_FREI0R_DEFAULT_MODULE
#error "DMAP_FREI0R_DEFAULT_MODULE is the module built with the plug-in"
#endif
#ifndef DMAP_FREI0R_MODULE_DIR_FROM_PLUGIN
#error "DMAP_FREI0R_MODULE_DIR_FROM_PLUGIN is the installed module's place"
#endif

namespace dmap::frei0r {

namespace {

// Any object of this plug-in: its address leads to the plug-in's file.
const char kAddressInPlugin = 0;

}  // namespace

std::string ModulePath() {
    namespace fs = std::filesystem;
    const char* env = std::getenv("DMAP_PLUGIN");
    // An empty variable counts as unset. A path that is set is returned without a look at the
    // disk, so a wrong one reaches the loader as it is and does not fall back to the installed
    // module.
    if (env != nullptr && *env != '\0') return env;
    Dl_info info{};
    if (dladdr(&kAddressInPlugin, &info) != 0 && info.dli_fname != nullptr) {
        // Through links: a plug-in linked into ~/.frei0r-1/lib finds the
        // module beside the file it links to.
        std::error_code ec;
        // With ec passed, a failure is reported there and not thrown; the next statement then uses
        // the name as dladdr gave it, links unresolved.
        const fs::path plugin = fs::weakly_canonical(info.dli_fname, ec);
        const fs::path installed =
            ((ec ? fs::path(info.dli_fname) : plugin).parent_path() /
             DMAP_FREI0R_MODULE_DIR_FROM_PLUGIN / "DisplacementMap.so")
                .lexically_normal();
        // A missing file and a failed query both give false here, so either one leads to the path
        // fixed at build time.
        if (fs::is_regular_file(installed, ec)) return installed.string();
    }
    return DMAP_FREI0R_DEFAULT_MODULE;
}

std::unique_ptr<const Plugin> Plugin::Load(const std::string& path) {
    // Filled through a non-const pointer and converted to a const one on return, which is what
    // lets callers share it unlocked.
    auto plugin = std::make_unique<Plugin>();
    plugin->module = minihost::Module::Load(path);
    // Needed only to be asked for the declarations: it ends with this function, while the shared
    // pointer in the result keeps the module.
    const minihost::EffectInstance instance(plugin->module);
    const std::vector<int32_t> layers = instance.LayerParams();
    if (layers.empty()) {
        throw std::runtime_error("The module \"" + path +
                                 "\" declares no layer parameter to take the "
                                 "second input, the map.");
    }
    // The first layer listed takes the map; further ones are not recorded.
    plugin->map_index = layers.front();
    plugin->name = instance.registration().name;
    plugin->explanation =
        "Moves the pixels of the first input by amounts read from the "
        "second, the displacement map; the effect module is " +
        path + ".";
    plugin->major_version = DMAP_VERSION_MAJOR;
    plugin->minor_version = DMAP_VERSION_MINOR;
    plugin->params = HostParams(instance.params());
    return plugin;
}

}  // namespace dmap::frei0r
