// SPDX-License-Identifier: Apache-2.0
// Loading a module file: dlopen, registration through the host's callback,
// and the entry point of each registered effect.
#include "minihost/host.h"

#include <dlfcn.h>

#include <filesystem>
#include <new>
#include <string>
#include <system_error>

namespace minihost {

namespace {

// What the registration callback collects; host_ref points to it.
struct RegistrationCollector {
    // In the order of registration; an effect's position here becomes the index that entry_point
    // takes.
    std::vector<Registration> effects;
    // Remembered apart from the returned error code, so that Load rejects the module even if its
    // entry function ignores that code and reports success.
    bool bad_record = false;
};

// The module's strings are valid only during the call: they are copied.
ErrorCode RegisterEffect(void* host_ref, const char* effect_name,
                         const char* match_name, const char* category,
                         const char* entry_point_name, uint32_t kind,
                         int32_t api_major, int32_t api_minor,
                         int32_t reserved) {
    auto* collector = static_cast<RegistrationCollector*>(host_ref);
    if (collector == nullptr) return Err_BadCallbackParam;
    if (effect_name == nullptr || match_name == nullptr ||
        category == nullptr || entry_point_name == nullptr) {
        collector->bad_record = true;
        return Err_BadCallbackParam;
    }
    // A failed allocation goes back as an error code, so that its exception does not unwind
    // through the module's code that called this function.
    try {
        Registration r;
        r.name_key = effect_name;
        r.category_key = category;
        r.name = ResolveLocalizedKey(r.name_key);
        r.category = ResolveLocalizedKey(r.category_key);
        r.match_name = match_name;
        r.entry_point = entry_point_name;
        r.kind = kind;
        r.api_major = api_major;
        r.api_minor = api_minor;
        r.reserved = reserved;
        // Added only once every field is filled, so a failure above leaves no partial record in
        // the list.
        collector->effects.push_back(std::move(r));
        return Err_None;
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    }
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

std::shared_ptr<const Module> Module::Load(const std::string& path) {
    std::error_code ec;
    // With ec passed, a failed query returns false instead of throwing, so a path that cannot be
    // examined is also reported as missing.
    if (!std::filesystem::exists(path, ec)) {
        throw Error("Cannot load the plug-in " + Quoted(path) +
                    ": there is no such file.");
    }
    if (std::filesystem::is_directory(path, ec)) {
        throw Error("Cannot load the plug-in " + Quoted(path) +
                    ": it is a directory, not a module file.");
    }
    // A name without a slash would be looked up on the library path.
    const std::string open_path =
        path.find('/') == std::string::npos ? "./" + path : path;

    // The Module exists before the library is opened, so that each throw after a successful dlopen
    // destroys it and closes the handle.
    std::shared_ptr<Module> module(new Module());
    module->path_ = path;
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call into the module;
    // RTLD_LOCAL keeps its symbols from resolving references in libraries loaded afterwards.
    module->library_ = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library_ == nullptr) {
        // Read once and kept, because dlerror clears the message it returns and a second call
        // would give null.
        const char* why = dlerror();
        throw Error("Cannot load the plug-in " + Quoted(path) +
                    ": it is not a loadable module (" +
                    (why ? why : "unknown reason") + ").");
    }
    auto* entry = reinterpret_cast<PluginDataEntryFunctionType>(
        dlsym(module->library_, PLUGIN_DATA_ENTRY_SYMBOL));
    if (entry == nullptr) {
        throw Error("The file " + Quoted(path) +
                    " is not an effect plug-in: it does not export " +
                    PLUGIN_DATA_ENTRY_SYMBOL + ".");
    }

    RegistrationCollector collector;
    // The module hands &collector back as host_ref with each registration. The collector is local
    // to Load, so that pointer must not be used after Load returns.
    const ErrorCode err = entry(&collector, RegisterEffect);
    if (err != Err_None) {
        throw Error("The plug-in " + Quoted(path) +
                        " failed to register its effects (error " +
                        std::to_string(err) + ").",
                    err);
    }
    if (collector.bad_record) {
        throw Error("The plug-in " + Quoted(path) +
                    " registered an effect with a missing name.");
    }
    if (collector.effects.empty()) {
        throw Error("The plug-in " + Quoted(path) + " registers no effect.");
    }
    // Resolves each entry point now, so a missing export fails the load and not a later render.
    // One pointer is pushed per effect, in order, so entry_points_[i] belongs to effects_[i].
    for (const Registration& r : collector.effects) {
        void* symbol = dlsym(module->library_, r.entry_point.c_str());
        if (symbol == nullptr) {
            throw Error("The plug-in " + Quoted(path) +
                        " registers the effect " + Quoted(r.name) +
                        " with the entry point " + Quoted(r.entry_point) +
                        ", which it does not export.");
        }
        module->entry_points_.push_back(
            reinterpret_cast<EffectMainFunction>(symbol));
    }
    // Moved only after the loop, which still reads the names from the collector.
    module->effects_ = std::move(collector.effects);
    return module;
}

// library_ is null when dlopen failed. Closing may unmap the module's code, so a pointer obtained
// from entry_point must not be called once the last shared_ptr to this Module is gone.
Module::~Module() {
    if (library_ != nullptr) dlclose(library_);
}

// An index past the last effect gives null, so a caller with an unchecked index must test the
// result before calling it.
EffectMainFunction Module::entry_point(std::size_t effect) const {
    return effect < entry_points_.size() ? entry_points_[effect] : nullptr;
}

}  // namespace minihost
