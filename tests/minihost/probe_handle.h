// SPDX-License-Identifier: Apache-2.0
// The tests' hold on the probe module: configures it before the host loads
// it (dlopen of the same file reaches the same copy of the module) and
// reads what it observed.
#pragma once

#include "tests/minihost/probe_module.h"

#include <dlfcn.h>

namespace probe {

class ProbeHandle {
public:
    explicit ProbeHandle(const Config& config = Config())
        : handle_(dlopen(MINIHOST_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL)),
          configure_(reinterpret_cast<ProbeConfigureFunction>(
              dlsym(handle_, "ProbeConfigure"))),
          observed_(reinterpret_cast<ProbeObservedFunction>(
              dlsym(handle_, "ProbeObserved"))) {
        configure_(&config);
    }
    ~ProbeHandle() {
        const Config defaults;
        configure_(&defaults);
        dlclose(handle_);
    }
    ProbeHandle(const ProbeHandle&) = delete;
    ProbeHandle& operator=(const ProbeHandle&) = delete;

    // A new configuration between renders; what was observed starts over.
    void Configure(const Config& config) { configure_(&config); }

    // Read once the renders are over: the probe writes it while rendering.
    const Observed& observed() const { return *observed_(); }

private:
    void* handle_;
    ProbeConfigureFunction configure_;
    ProbeObservedFunction observed_;
};

}  // namespace probe
