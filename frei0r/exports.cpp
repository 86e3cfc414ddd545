// SPDX-License-Identifier: Apache-2.0
// The frei0r C interface: every function the frei0r header asks a plug-in
// to export, each one behind a try so that nothing is thrown into the host.
#include "frei0r/mixer.h"
#include "frei0r/plugin.h"

// The header declares the functions without C linkage of their own.
extern "C" {
#include <frei0r.h>
}

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

using dmap::frei0r::Mixer;
using dmap::frei0r::Plugin;

const char kFallbackName[] = "Displacement Map";
const char kAuthor[] = "The Displacement Map developers";

// What f0r_init loaded, shared with every instance. Written by f0r_init
// and f0r_deinit only, which the header lets no other call overlap; the
// lock keeps a host that calls them twice safe all the same. Every other
// function only reads it. Never destroyed itself: at exit a host's threads
// may still be in an instance.
std::mutex g_init_mutex;

std::shared_ptr<const Plugin>& Loaded() {
    static auto* loaded = new std::shared_ptr<const Plugin>();
    return *loaded;
}

void Say(const std::string& message) {
    const std::string line =
        std::string(kFallbackName) + " (frei0r): " + message + '\n';
    std::fputs(line.c_str(), stderr);
}

Mixer* MixerOf(f0r_instance_t instance) {
    return static_cast<Mixer*>(instance);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int f0r_init(void) {
    try {
        std::lock_guard<std::mutex> lock(g_init_mutex);
        if (!Loaded()) Loaded() = Plugin::Load(dmap::frei0r::ModulePath());
        return 1;
    } catch (const std::exception& e) {
        Say(std::string(e.what()) +
            " A host that uses the plug-in anyway gets black frames.");
    } catch (...) {
        Say("The effect module could not be loaded. A host that uses the "
            "plug-in anyway gets black frames.");
    }
    return 0;
}

__attribute__((visibility("default"))) void f0r_deinit(void) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    Loaded().reset();
}

__attribute__((visibility("default"))) void f0r_get_plugin_info(
    f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    const Plugin* plugin = Loaded().get();
    info->name = plugin != nullptr ? plugin->name.c_str() : kFallbackName;
    info->author = kAuthor;
    info->plugin_type = F0R_PLUGIN_TYPE_MIXER2;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = plugin != nullptr ? plugin->major_version : 0;
    info->minor_version = plugin != nullptr ? plugin->minor_version : 0;
    info->num_params =
        plugin != nullptr ? static_cast<int>(plugin->params.size()) : 0;
    info->explanation = plugin != nullptr ? plugin->explanation.c_str() : "";
}

__attribute__((visibility("default"))) void f0r_get_param_info(
    f0r_param_info_t* info, int param_index) {
    const Plugin* plugin = Loaded().get();
    if (info == nullptr || plugin == nullptr || param_index < 0 ||
        static_cast<size_t>(param_index) >= plugin->params.size()) {
        return;
    }
    const auto& p = plugin->params[static_cast<size_t>(param_index)];
    info->name = p.name.c_str();
    info->type = p.type;
    info->explanation = p.explanation.c_str();
}

__attribute__((visibility("default"))) f0r_instance_t f0r_construct(
    unsigned int width, unsigned int height) {
    try {
        return new Mixer(Loaded(), width, height);
    } catch (...) {
        Say("Out of memory for a new instance.");
    }
    return nullptr;
}

__attribute__((visibility("default"))) void f0r_destruct(
    f0r_instance_t instance) {
    delete MixerOf(instance);
}

__attribute__((visibility("default"))) void f0r_set_param_value(
    f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    try {
        MixerOf(instance)->SetParam(param_index, param);
    } catch (...) {
        Say("Out of memory while setting a parameter; it is unchanged.");
    }
}

__attribute__((visibility("default"))) void f0r_get_param_value(
    f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    try {
        MixerOf(instance)->GetParam(param_index, param);
    } catch (...) {
        Say("Out of memory while reading a parameter.");
    }
}

// A mixer gets its two inputs through f0r_update2; a host that calls this
// anyway has given no map, which the instance reports as such.
__attribute__((visibility("default"))) void f0r_update(f0r_instance_t instance,
                                                       double time,
                                                       const uint32_t* inframe,
                                                       uint32_t* outframe) {
    if (instance == nullptr) return;
    try {
        MixerOf(instance)->Update(time, inframe, nullptr, outframe);
    } catch (...) {
        Say("A frame failed to render.");
    }
}

__attribute__((visibility("default"))) void f0r_update2(
    f0r_instance_t instance, double time, const uint32_t* inframe1,
    const uint32_t* inframe2, const uint32_t* /*inframe3*/,
    uint32_t* outframe) {
    if (instance == nullptr) return;
    try {
        MixerOf(instance)->Update(time, inframe1, inframe2, outframe);
    } catch (...) {
        Say("A frame failed to render.");
    }
}

}  // extern "C"
