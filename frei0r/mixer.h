// SPDX-License-Identifier: Apache-2.0
// One frei0r instance: an instance of the effect of its own, driven through
// the host library, rendering the host's RGBA 8888 frames at the size the
// host constructed it with.
//
// Threads. The frei0r API lets a host call one instance from any of its
// threads, one call at a time, and other instances meanwhile. Each instance
// takes its own lock for every call all the same, so that a host that
// breaks the rule gets calls one after another, never a corrupted
// instance. Instances share only the read-only Plugin.
#pragma once

#include "frei0r/plugin.h"
#include "minihost/host.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dmap::frei0r {

// The time the host gives, in seconds, as the module's frame time: in
// milliseconds (time_units 1000), rounded to nearest, halves away from
// zero, limited to what 32 bits hold; NaN is 0.
int32_t FrameTimeFromSeconds(double seconds);
inline constexpr uint32_t kTimeUnits = 1000;

class Mixer {
public:
    // plugin may be null (the module could not be loaded): every frame is
    // then black. The instance keeps the plug-in's state alive, so that a
    // host that ends the plug-in before its instances does not pull it from
    // under them. Never throws for a size or a module failure; the frames
    // say it instead.
    Mixer(std::shared_ptr<const Plugin> plugin, unsigned width,
          unsigned height);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // value points at an f0r_param_bool, f0r_param_double or
    // f0r_param_string as the parameter's type says. A bad value is clamped
    // or refused with a message on standard error; an unknown index or a
    // null pointer changes nothing.
    void SetParam(int index, const void* value);
    // For strings, the text stays valid until the next call on this
    // instance.
    void GetParam(int index, void* value);

    // Renders layer displaced by map into out, all three frames of the
    // constructed size. A frame that cannot be rendered is opaque black,
    // with a message on standard error.
    void Update(double time, const uint32_t* layer, const uint32_t* map,
                uint32_t* out);

private:
    void RenderFrame(double time, const uint32_t* layer, const uint32_t* map,
                     uint32_t* out);
    void Report(const std::string& key, const std::string& message);

    std::mutex mutex_;
    std::shared_ptr<const Plugin> plugin_;
    uint32_t width_;
    uint32_t height_;
    std::unique_ptr<minihost::EffectInstance> instance_;
    std::string unusable_;  // why this instance renders no frame, if it can't
    std::vector<int32_t> values_;     // by frei0r parameter index
    std::vector<std::string> texts_;  // strings handed out by GetParam
    minihost::Image layer_;
    minihost::Image map_;
    // The last message shown for each key, so that a value a host sets on
    // every frame is not reported on every frame.
    std::vector<std::pair<std::string, std::string>> shown_;
    int reports_ = 0;
};

}  // namespace dmap::frei0r
