// SPDX-License-Identifier: Apache-2.0
// A small effect module for testing the host: it drives every host service
// in a known way, records what it saw, and can be told to misbehave. The
// test reaches the two functions below with dlsym on the same module file.
#pragma once

#include "host/effect_api.h"

#include <cstdint>

namespace probe {

// Parameter indices the probe declares after the host's input.
enum : int32_t {
    kMapParam = 1,     // layer
    kAmountParam = 2,  // slider: value 1.0, default 2.0, -10..10
    kModeParam = 3,    // popup "Alpha|Beta|Gamma", value 1, default 2
    kGrowParam = 4,    // checkbox, empty name, label "Grow", flags 128
    kParamCount = 5
};

struct Config {
    ErrorCode registration_result = Err_None;
    const char* entry_point = "ProbeMain";
    uint32_t flags = OutFlag_Render16;
    uint32_t flags2 =
        OutFlag2_SmartRender | OutFlag2_RenderFloat | OutFlag2_ThreadSafe;
    // The command that fails (-1: none), with this code and, when not
    // null, this message shown.
    int32_t fail_command = -1;
    ErrorCode fail_code = Err_None;
    const char* fail_message = nullptr;
    bool leak_suite = false;                // the render keeps "PF World Suite"
    const char* success_message = nullptr;  // shown by a render that succeeds
    int32_t grow_pixels = 2;                // the Grow checkbox widens by this
    // The render draws through the output's pixel pointer alone: it reads
    // every pixel byte, then sets the first pixel of each row to 0xab
    // bytes, and asks the host to draw nothing.
    bool draw_in_place = false;
    // The render waits up to wait_ms for this many renders to run at once.
    int32_t wait_for_renders = 0;
    int32_t wait_ms = 0;
};

struct Observed {
    int32_t handoffs_made = 0;
    int32_t handoffs_freed = 0;
    int32_t renders = 0;
    int32_t max_concurrent_renders = 0;
    LayerGrant input_grant{};
    LayerGrant map_size_grant{};
    LayerGrant map_grant{};
    ErrorCode map_size_result = Err_None;
    bool map_world_null = false;
    int32_t map_world_width = 0;
    int32_t map_world_height = 0;
    int32_t layer_width = 0;  // CommandIn.width, height
    int32_t layer_height = 0;
    Ratio scale_x{};
    Ratio pixel_aspect{};
    int32_t frame_time = 0;
    Fixed amount = 0;  // kAmountParam at the render's time
    int32_t mode = 0;
    uint32_t output_format = 0;
    PixelWorld output{};
    // Every pixel byte of the output read 0 when the render came to it
    // (draw_in_place only).
    bool output_was_clear = false;
    RegionRequest pre_render_request{};
    RegionRequest render_request{};
};

}  // namespace probe

extern "C" {
typedef void (*ProbeConfigureFunction)(const probe::Config* config);
typedef const probe::Observed* (*ProbeObservedFunction)(void);
}
