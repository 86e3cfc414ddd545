// SPDX-License-Identifier: Apache-2.0
// The probe effect: a module that uses the host's services in a known way
// and records what they gave it (see probe_module.h).
#include "tests/minihost/probe_module.h"

#include "host/effect_suites.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

// Acts as an effect module that registers itself, answers the host's commands and records what
// each render was given. A test sets g_config through ProbeConfigure, which also clears
// g_observed, and reads the record back through ProbeObserved. Commands arrive at ProbeMain and
// are dispatched by Main; the pre-render leaves a handoff value that the render checks before it
// does anything else. Renders may overlap, so they write g_observed under g_mutex. The commands
// read g_config mostly without that lock, so it may change only while no command is running.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace probe {
namespace {

std::mutex g_mutex;
Config g_config;
Observed g_observed;
// Atomic because renders raise and lower it without holding g_mutex.
std::atomic<int32_t> g_active_renders{0};

// The effect picks these ids when it requests a layer in the pre-render, and the render uses the
// same id to fetch that layer's pixels. The size checkout is never fetched.
constexpr int32_t kInputCheckout = 0;
constexpr int32_t kMapCheckout = 1;
constexpr int32_t kMapSizeCheckout = 1000;

// Frees the int32_t that SmartPreRender allocates, so the type here must match that new. Comparing
// handoffs_freed with handoffs_made shows a handoff that was lost or freed twice.
void FreeHandoff(void* data) {
    delete static_cast<int32_t*>(data);
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_observed.handoffs_freed;
}

ErrorCode Fail(CommandOut* out) {
    if (g_config.fail_message != nullptr) {
        out->flags |= OutFlag_ShowMessage;
        std::strcpy(out->message, g_config.fail_message);
    }
    return g_config.fail_code;
}

ErrorCode GlobalSetup(CommandIn* in, CommandOut* out) {
    Handle global = in->utils->new_handle(8);
    if (global == nullptr) return Err_OutOfMemory;
    out->global_handle = global;
    // The configured flags are added to the bits already in out, not put in their place.
    out->flags |= g_config.flags;
    out->flags2 |= g_config.flags2;
    out->version = EFFECT_VERSION(1, 2, 3, 0, 4);
    return Err_None;
}

ErrorCode GlobalSetdown(CommandIn* in, CommandOut* out) {
    // Pairs with the new_handle call in GlobalSetup.
    in->utils->dispose_handle(in->global_handle);
    out->global_handle = nullptr;
    return Err_None;
}

// Every declaration comes from one record whose texts are overwritten
// right after, so a host that kept the pointers shows it.
ErrorCode ParamsSetup(CommandIn* in, CommandOut* out) {
    ParamRecord p{};
    char text[32];

    p.param_type = ParamType_Layer;
    std::strcpy(p.name, "Map");
    p.u.layer.default_layer = -1;
    ErrorCode err = in->declare_param(in->effect_handle, -1, &p);

    p = ParamRecord{};
    p.param_type = ParamType_FixedSlider;
    std::strcpy(p.name, "Amount");
    // The current value (1.0) and the default (2.0) differ on purpose, as do the hard and soft
    // limits, so a host that reads the wrong field gives a visibly different number.
    p.u.slider.value = FIXED_ONE;
    p.u.slider.default_value = 2 * FIXED_ONE;
    p.u.slider.hard_min = -10 * FIXED_ONE;
    p.u.slider.hard_max = 10 * FIXED_ONE;
    p.u.slider.soft_min = -5 * FIXED_ONE;
    p.u.slider.soft_max = 5 * FIXED_ONE;
    p.u.slider.decimals = 2;
    // Each later declaration runs only if the earlier ones succeeded, so the first error is the
    // one returned.
    if (err == Err_None) err = in->declare_param(in->effect_handle, -1, &p);

    p = ParamRecord{};
    p.param_type = ParamType_Popup;
    std::strcpy(p.name, "Mode");
    std::strcpy(text, "Alpha|Beta|Gamma");
    p.u.popup.value = 1;
    p.u.popup.default_value = 2;
    p.u.popup.choice_count = 3;
    p.u.popup.choice_labels = text;
    if (err == Err_None) err = in->declare_param(in->effect_handle, -1, &p);
    std::strcpy(text, "Scribbled");

    p = ParamRecord{};
    p.param_type = ParamType_CheckBox;
    p.flags = 128;
    std::strcpy(text, "Grow");
    p.u.checkbox.value = 0;
    p.u.checkbox.default_value = 1;
    p.u.checkbox.label = text;
    if (err == Err_None) err = in->declare_param(in->effect_handle, -1, &p);
    std::strcpy(text, "Scribbled");
    std::strcpy(p.name, "Scribbled");

    // The count is reported only when every declaration was accepted.
    if (err == Err_None) out->param_count = kParamCount;
    return err;
}

ErrorCode About(CommandIn* in, CommandOut* out) {
    return in->utils->format_text(out->message, "Probe v%ld.%ld%s", 1, 2,
                                  " (100%ld sure)");
}

// Fetches one parameter at the current frame time and releases it again; a failed fetch returns
// without a release. It also serves the popup and the checkbox, so it relies on value lying at the
// same place in each of those union members.
ErrorCode FetchValue(CommandIn* in, int32_t index, int32_t* value) {
    ParamRecord p{};
    ErrorCode err = in->fetch_param(in->effect_handle, index, in->frame_time,
                                    in->frame_step, in->time_units, &p);
    if (err != Err_None) return err;
    *value = p.u.slider.value;
    return in->release_param(in->effect_handle, &p);
}

ErrorCode SmartPreRender(CommandIn* in, CommandOut* out, PreRenderArgs* args) {
    const RegionRequest& host = args->input->output_request;
    auto request_layer = args->callbacks->request_layer;
    LayerGrant input{}, size{}, map{};
    ErrorCode err =
        request_layer(in->effect_handle, 0, kInputCheckout, &host,
                      in->frame_time, in->frame_step, in->time_units, &input);
    if (err != Err_None) return err;

    // An empty rectangle asks about the map without asking for any of its pixels. The result is
    // recorded, not returned, so an error from this request does not stop the pre-render.
    RegionRequest empty = host;
    empty.rect = Rect{0, 0, 0, 0};
    const ErrorCode size_err =
        request_layer(in->effect_handle, kMapParam, kMapSizeCheckout, &empty,
                      in->frame_time, in->frame_step, in->time_units, &size);
    RegionRequest map_request = host;
    // The map is requested only over the area the input was granted, which may differ from what
    // the host asked for.
    map_request.rect = input.out_rect;
    err =
        request_layer(in->effect_handle, kMapParam, kMapCheckout, &map_request,
                      in->frame_time, in->frame_step, in->time_units, &map);
    if (err != Err_None) return err;

    int32_t grow = 0;
    err = FetchValue(in, kGrowParam, &grow);
    if (err != Err_None) return err;
    const int32_t pad = grow != 0 ? g_config.grow_pixels : 0;
    // Grows the input's rectangle by pad on each side, then clips it to the host's request. With
    // an input of 10 to 90, a pad of 20 and a request of 0 to 100, the grown span is -10 to 110
    // and the result 0 to 100.
    Rect o = input.out_rect;
    o.left -= pad;
    o.top -= pad;
    o.right += pad;
    o.bottom += pad;
    args->output->out_rect =
        Rect{o.left > host.rect.left ? o.left : host.rect.left,
             o.top > host.rect.top ? o.top : host.rect.top,
             o.right < host.rect.right ? o.right : host.rect.right,
             o.bottom < host.rect.bottom ? o.bottom : host.rect.bottom};
    args->output->max_out_rect = input.max_out_rect;
    // Ownership goes to the host along with FreeHandoff; SmartRender looks for the 42.
    args->output->handoff_data = new int32_t(42);
    args->output->handoff_free = FreeHandoff;

    // Taken after the last host callback, so no host code runs under g_mutex. That matters because
    // FreeHandoff locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_observed.handoffs_made;
    g_observed.input_grant = input;
    g_observed.map_size_grant = size;
    g_observed.map_size_result = size_err;
    g_observed.map_grant = map;
    g_observed.pre_render_request = host;
    // The configured failure comes after the handoff has been set and counted, so a test can see
    // whether the host frees it even when the pre-render fails.
    if (g_config.fail_command == Cmd_SmartPreRender) return Fail(out);
    return Err_None;
}

// Counts the renders running now and, until the wanted number has been
// seen at once (or wait_ms has passed), waits for more to join.
void WaitForOthers() {
    ++g_active_renders;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(g_config.wait_ms);
    for (;;) {
        {
            // The inner block releases the lock before the sleep; otherwise the other renders
            // could not enter and raise the maximum.
            std::lock_guard<std::mutex> lock(g_mutex);
            const int32_t now = g_active_renders.load();
            // This is a high-water mark that never drops: once the wanted number has been seen,
            // later renders return at once even when they run alone.
            if (now > g_observed.max_concurrent_renders) {
                g_observed.max_concurrent_renders = now;
            }
            if (g_observed.max_concurrent_renders >=
                g_config.wait_for_renders) {
                return;
            }
        }
        // The deadline is checked after the count is recorded, so a render with wait_ms of 0 still
        // counts once.
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What a module that draws part of its output itself does (see
// Config::draw_in_place), with the pixel size of the output's format.
void DrawInPlace(const PixelWorld& output, uint32_t format) {
    // Bytes for four channels of 8 bits, 16 bits or float. A format outside the named ones,
    // including the 0 left by a failed query, falls into the 16-byte case.
    const std::size_t pixel_bytes =
        format == PixelFormat_ARGB32                                       ? 4
        : format == PixelFormat_ARGB64 || format == PixelFormat_ARGB64_Alt ? 8
                                                                           : 16;
    // Covers the pixels only, so row padding is neither checked nor written.
    const std::size_t bytes =
        pixel_bytes * static_cast<std::size_t>(output.width);
    bool clear = true;
    for (int32_t y = 0; y < output.height; ++y) {
        // The offset is computed in ptrdiff_t, so a tall image with long rows does not overflow 32
        // bits.
        auto* row = static_cast<unsigned char*>(output.data) +
                    static_cast<std::ptrdiff_t>(y) * output.row_bytes;
        // Each row is checked before its first pixel is overwritten; the other way round the
        // marker itself would count as dirt.
        for (std::size_t i = 0; i < bytes; ++i) clear = clear && row[i] == 0;
        if (output.width > 0) std::memset(row, 0xab, pixel_bytes);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observed.output_was_clear = clear;
    g_observed.output = output;
}

ErrorCode SmartRender(CommandIn* in, CommandOut* out, RenderArgs* args) {
    // The value proves that the host carried the pre-render's own pointer through to this render.
    if (args->input->handoff_data == nullptr ||
        *static_cast<int32_t*>(args->input->handoff_data) != 42) {
        return Err_BadCallbackParam;
    }
    PixelWorld* input = nullptr;
    PixelWorld* map = nullptr;
    PixelWorld* output = nullptr;
    ErrorCode err = args->callbacks->fetch_layer_pixels(in->effect_handle,
                                                        kInputCheckout, &input);
    if (err == Err_None) {
        err = args->callbacks->fetch_layer_pixels(in->effect_handle,
                                                  kMapCheckout, &map);
    }
    if (err == Err_None) {
        err = args->callbacks->fetch_output(in->effect_handle, &output);
    }
    if (err != Err_None) return err;

    const void* suite = nullptr;
    // The result code is not used: suite stays null when the suite is not available, and format
    // then stays 0.
    in->suites->acquire_suite(WORLD_SUITE_NAME, WORLD_SUITE_VERSION, &suite);
    uint32_t format = 0;
    if (suite != nullptr) {
        static_cast<const WorldSuite2*>(suite)->query_pixel_format(output,
                                                                   &format);
        // With leak_suite set the acquire is left unmatched on purpose, which gives the host an
        // unreleased suite to notice.
        if (!g_config.leak_suite) {
            in->suites->release_suite(WORLD_SUITE_NAME, WORLD_SUITE_VERSION);
        }
    }

    // This path returns before the parameters are fetched and before WaitForOthers, so it neither
    // joins the concurrency count nor adds to renders.
    if (g_config.draw_in_place) {
        DrawInPlace(*output, format);
        return Err_None;
    }

    int32_t amount = 0, mode = 0;
    err = FetchValue(in, kAmountParam, &amount);
    if (err == Err_None) err = FetchValue(in, kModeParam, &mode);
    if (err != Err_None) return err;

    // The copy path of a real effect: clear, then copy where input and
    // output overlap in layer coordinates.
    err = in->utils->fill_world(in->effect_handle, nullptr, nullptr, output);
    // The overlap is the larger of the left and top edges and the smaller of the right and bottom
    // ones. An input at x = 10, 100 wide, and an output at x = 0, 50 wide, overlap from 10 to 50.
    const int32_t left =
        input->origin_x > output->origin_x ? input->origin_x : output->origin_x;
    const int32_t top =
        input->origin_y > output->origin_y ? input->origin_y : output->origin_y;
    const int32_t in_right = input->origin_x + input->width;
    const int32_t out_right = output->origin_x + output->width;
    const int32_t in_bottom = input->origin_y + input->height;
    const int32_t out_bottom = output->origin_y + output->height;
    const Rect overlap{left, top, in_right < out_right ? in_right : out_right,
                       in_bottom < out_bottom ? in_bottom : out_bottom};
    // Worlds that do not meet give a right edge at or before the left one, or the same vertically,
    // and the output then stays cleared.
    if (err == Err_None && overlap.right > overlap.left &&
        overlap.bottom > overlap.top) {
        // Moves the overlap from layer coordinates into each world's own. In the example above the
        // source columns are 0 to 40 and the target columns 10 to 50.
        const Rect src{
            overlap.left - input->origin_x, overlap.top - input->origin_y,
            overlap.right - input->origin_x, overlap.bottom - input->origin_y};
        const Rect dst{overlap.left - output->origin_x,
                       overlap.top - output->origin_y,
                       overlap.right - output->origin_x,
                       overlap.bottom - output->origin_y};
        err =
            in->utils->copy_world(in->effect_handle, input, output, &src, &dst);
    }

    // Runs even when the copy failed. No return may be placed between this call and the decrement
    // below, or the active count would stay too high for later renders.
    WaitForOthers();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_observed.renders;
        g_observed.map_world_null = map == nullptr;
        g_observed.map_world_width = map ? map->width : 0;
        g_observed.map_world_height = map ? map->height : 0;
        g_observed.layer_width = in->width;
        g_observed.layer_height = in->height;
        g_observed.scale_x = in->render_scale_x;
        g_observed.pixel_aspect = in->pixel_aspect;
        g_observed.frame_time = in->frame_time;
        g_observed.amount = amount;
        g_observed.mode = mode;
        g_observed.output_format = format;
        // Copies the world's description, not its pixels; the data pointer in it belongs to the
        // host.
        g_observed.output = *output;
        g_observed.render_request = args->input->output_request;
    }
    --g_active_renders;

    if (err != Err_None) return err;
    // Checked after the record is written, so a render told to fail still shows up in renders.
    if (g_config.fail_command == Cmd_SmartRender) return Fail(out);
    if (g_config.success_message != nullptr) {
        out->flags |= OutFlag_ShowMessage;
        in->utils->copy_text(out->message, g_config.success_message);
    }
    return Err_None;
}

ErrorCode Main(int32_t command, CommandIn* in, CommandOut* out, ParamRecord**,
               PixelWorld*, void* extra) {
    // The two smart commands are left out because they fail at their own later points, once their
    // work and records are done.
    if (command == g_config.fail_command && command != Cmd_SmartPreRender &&
        command != Cmd_SmartRender) {
        return Fail(out);
    }
    switch (command) {
        case Cmd_About: return About(in, out);
        case Cmd_GlobalSetup: return GlobalSetup(in, out);
        case Cmd_GlobalSetdown: return GlobalSetdown(in, out);
        case Cmd_ParamsSetup: return ParamsSetup(in, out);
        case Cmd_SmartPreRender:
            return SmartPreRender(in, out, static_cast<PreRenderArgs*>(extra));
        case Cmd_SmartRender:
            return SmartRender(in, out, static_cast<RenderArgs*>(extra));
        // Commands without a handler succeed, so the host can send them freely.
        default: return Err_None;
    }
}

}  // namespace
}  // namespace probe

PROBE_EXPORT void ProbeConfigure(const probe::Config* config) {
    std::lock_guard<std::mutex> lock(probe::g_mutex);
    // Copies the struct but not the texts behind fail_message and success_message, so those must
    // outlive the renders that use them.
    probe::g_config = *config;
    probe::g_observed = probe::Observed{};
}

PROBE_EXPORT const probe::Observed* ProbeObserved(void) {
    // This is the live record, not a snapshot: the next ProbeConfigure clears what the pointer
    // shows.
    return &probe::g_observed;
}

PROBE_EXPORT ErrorCode ProbeMain(int32_t command, CommandIn* in,
                                 CommandOut* out, ParamRecord** params,
                                 PixelWorld* output, void* extra) {
    return probe::Main(command, in, out, params, output, extra);
}

PROBE_EXPORT ErrorCode PluginDataEntryFunction(void* host_ref,
                                               RegisterEffectFunction reg) {
    const ErrorCode err =
        reg(host_ref, "$$$/Probe/Name=Probe#{cr}Effect#{rsquo}s", "Probe Match",
            "$$$/Probe/Category=Testing", probe::g_config.entry_point,
            PLUGIN_KIND_EFFECT, 13, 27, 1);
    // An error from the host's callback wins. Otherwise the configured result is returned, which
    // lets a test make the module report failure after its registration was accepted.
    return err != Err_None ? err : probe::g_config.registration_result;
}
