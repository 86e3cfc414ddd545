// SPDX-License-Identifier: Apache-2.0
// The project's own host: loads an effect module, drives its commands and
// renders frames through its smart pre-render and render.
//
// What the host knows of an effect is what the module declares: its
// registration, its flags, its parameters. Everything is C++ on this side;
// the module is reached only through the C interface of host/effect_api.h.
//
// Conventions of this API:
//   - Errors are thrown as minihost::Error, a whole sentence that names the
//     file or the command, with the host or module error code when there is
//     one. Nothing else is thrown apart from std::bad_alloc and what the
//     caller's own callbacks (RenderFrames) throw, which passes through.
//   - Pixels hold straight colour in the order alpha, red, green, blue; full
//     intensity is 255 (8-bit), 32768 (16-bit) and 1.0 (float). Depths are
//     those of host/depth.h, which this API speaks as its own.
//   - Time is counted in frames. A render at frame f reaches the module as
//     frame_time f, frame_step 1 and time_units HostOptions::time_units.
//   - What a shared build of the library exports is marked MINIHOST_API
//     (minihost/export.h); everything else stays inside it.
//   - Positions reach the module as 16.16 fixed point, so no image may be
//     wider or taller than kMaxExtent pixels; the host refuses a larger one
//     before allocating it, and a layer placed beyond -kMaxExtent..kMaxExtent
//     in layer coordinates before rendering it.
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"
#include "minihost/export.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace minihost {

// ------------------------------------------------------------------ errors

class MINIHOST_API Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, ErrorCode code = Err_None);
    // The module's or the host's error code, Err_None when the failure is
    // the host's own (a bad argument, a file that is no module, ...).
    ErrorCode code() const noexcept { return code_; }

private:
    ErrorCode code_;
};

// A render stopped because its RenderRequest::cancelled said so.
class MINIHOST_API Cancelled : public Error {
public:
    explicit Cancelled(const std::string& frame);
};

// ------------------------------------------------------------------ images

// Bits per channel, Pixel8, Pixel16 or PixelFloat: the one depth type of
// the plug-in, the host and image files.
using dmap::Depth;
using dmap::DepthFromBits;
using dmap::DepthName;
using dmap::PixelSize;

// The largest width or height that 16.16 positions can address.
inline constexpr int32_t kMaxExtent = 32767;

struct ImageOptions {
    // Where the first pixel lies in layer coordinates.
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    // Bytes added to width × pixel size before row_bytes is rounded up to a
    // multiple of 16. Never below 1, so row_bytes always exceeds
    // width × pixel size and a module that ignores row_bytes shows it.
    int32_t row_padding = 16;
    // Report the second pixel-format code of the depth (16-bit and float
    // have two codes) from "PF World Suite".
    bool alternate_format = false;
};

// An image owned by the host: a PixelWorld of one depth. The world's
// address is stable for the image's lifetime, moves included, so it can be
// handed to the module. Pixels start cleared to 0 (transparent black).
//
// A file reader fills it in place: for row y, write width() pixels of
// PixelSize(depth()) bytes at row(y); rows are row_bytes() apart.
class MINIHOST_API Image {
public:
    Image();  // empty: 8-bit, 0 × 0
    // Throws Error when width or height is negative or above kMaxExtent.
    Image(Depth depth, int32_t width, int32_t height,
          const ImageOptions& options = {});
    ~Image();
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Image Clone() const;

    Depth depth() const;
    int32_t width() const;
    int32_t height() const;
    int32_t row_bytes() const;
    int32_t origin_x() const;
    int32_t origin_y() const;
    void set_origin(int32_t x, int32_t y);
    bool empty() const { return width() == 0 || height() == 0; }
    // The pixels' rectangle in layer coordinates.
    Rect bounds() const;
    // The code that "PF World Suite" reports for this image.
    uint32_t pixel_format() const;

    PixelWorld* world();
    const PixelWorld* world() const;

    void* row(int32_t y);
    const void* row(int32_t y) const;
    // P is Pixel8, Pixel16 or PixelFloat matching depth(); x, y count from
    // the first pixel of the buffer.
    template <class P>
    P& at(int32_t x, int32_t y) {
        return static_cast<P*>(row(y))[x];
    }
    template <class P>
    const P& at(int32_t x, int32_t y) const {
        return static_cast<const P*>(row(y))[x];
    }

    // Same depth, size, origin and pixel bytes (row padding not compared).
    bool SamePixels(const Image& other) const;

private:
    struct State;
    // The image's state; a moved-from image reads as an empty one.
    const State& state() const;
    std::unique_ptr<State> state_;
};

// The pixel buffers of large images are kept, when the images go, for the
// next images of the same size (a sequence's frames), a few at most. This
// gives those kept back to the system, for a caller about to make no more
// such images for a while (writing its last frame).
MINIHOST_API void ReleaseKeptBuffers();

// A copy at another depth: 8 <-> 16 bit scale by 32768/255 rounding to
// nearest; to float divides by full intensity; from float multiplies,
// rounds to nearest and limits to the depth's range (NaN becomes 0).
MINIHOST_API Image ConvertDepth(const Image& image, Depth depth);

// The image reduced by scale_x, scale_y (each num/den with 0 < num <= den)
// with an area-weighted box filter over premultiplied colour, so that
// transparent pixels do not darken their neighbours. The result is
// ceil(width × num / den) wide (likewise high) and its origin is the
// original's scaled and rounded toward minus infinity.
MINIHOST_API Image Downsample(const Image& image, Ratio scale_x, Ratio scale_y);

// -------------------------------------------------------------- parameters

enum class ParamKind { Layer, Slider, Popup, CheckBox, Other };

// One parameter as the module declared it (copied at declaration: the
// host never keeps a pointer into the module's records).
struct ParamInfo {
    int32_t index = 0;
    ParamKind kind = ParamKind::Other;
    int32_t param_type = 0;  // ParamType_ code as declared
    std::string name;        // may be empty
    uint32_t flags = 0;
    // The declared value and default: Fixed for sliders, the choice
    // (counted from 1) for popups, 0 or not 0 for checkboxes, the default
    // layer for layers. A new instance starts from default_value; value is
    // what the module asks for projects saved before the parameter existed.
    int32_t value = 0;
    int32_t default_value = 0;
    // Sliders only, Fixed.
    Fixed hard_min = 0, hard_max = 0, soft_min = 0, soft_max = 0;
    int16_t decimals = 0;
    int16_t display_options = 0;
    // Popups: the labels of choices 1, 2, ... Checkboxes: the label.
    std::vector<std::string> choices;
    std::string choice_text;   // the labels as declared, '|' between them
    int16_t choice_count = 0;  // as declared
    std::string label;
    // The declared record. In the instance's own list its text pointers aim
    // at choice_text and label above; a copy's still aim at the instance's.
    ParamRecord record{};
};

struct Keyframe {
    double frame;
    int32_t value;
};

// A parameter value over time. Linear keys interpolate between neighbours
// and round to the nearest integer (a Fixed for sliders), halves away from
// zero; hold keys keep each value until the next key. Before the first key
// and after the last the nearest key's value holds.
class MINIHOST_API Keyframes {
public:
    enum class Interpolation { Linear, Hold };

    explicit Keyframes(int32_t constant = 0);
    Keyframes(Interpolation interpolation, std::vector<Keyframe> keys);

    // Adds a key, replacing one at the same frame.
    void Add(double frame, int32_t value);
    int32_t ValueAt(double frame) const;

    Interpolation interpolation() const { return interpolation_; }
    const std::vector<Keyframe>& keys() const { return keys_; }

private:
    Interpolation interpolation_ = Interpolation::Hold;
    std::vector<Keyframe> keys_;  // sorted by frame, never empty
};

// ------------------------------------------------------------- the module

// One effect as the module registered it.
struct Registration {
    std::string name;      // resolved from name_key
    std::string category;  // resolved from category_key
    std::string name_key;  // as the module passed it
    std::string category_key;
    std::string match_name;
    std::string entry_point;
    uint32_t kind = 0;
    int32_t api_major = 0;
    int32_t api_minor = 0;
    int32_t reserved = 0;
};

// The text a localization key stands for: what follows the first '=', with
// "#{cr}" as a line break and "#{rsquo}" as U+2019 in UTF-8. A key without
// '=' stands for itself.
MINIHOST_API std::string ResolveLocalizedKey(const std::string& key);

// A loaded module file. Shared by its instances, unloaded with the last.
class MINIHOST_API Module {
public:
    // Opens the file, calls its PluginDataEntryFunction and finds each
    // registered effect's entry point. Throws Error naming the file when it
    // is missing, is no module, lacks an export, registers nothing or
    // fails registration.
    static std::shared_ptr<const Module> Load(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<Registration>& effects() const { return effects_; }
    EffectMainFunction entry_point(std::size_t effect) const;

private:
    Module() = default;
    std::string path_;
    void* library_ = nullptr;
    std::vector<Registration> effects_;
    std::vector<EffectMainFunction> entry_points_;
};

// -------------------------------------------------------------- rendering

struct RenderRequest {
    int32_t frame = 0;
    // Downsampling per axis, num/den with 0 < num <= den: 1/2 renders at
    // half resolution. The host reduces the input and the layers itself.
    Ratio scale_x{1, 1};
    Ratio scale_y{1, 1};
    Ratio pixel_aspect{1, 1};  // pixel width over height
    // The region asked for, in layer coordinates at the render's scale.
    // Default: every position that 16.16 can address, so the output is all
    // that the effect produces (an expanded output included).
    std::optional<Rect> region;
    // If set, told the number of output rows each finished part of the
    // pixel iteration covered, from the threads that render them, so that
    // a caller can show progress within a frame. Must be cheap and safe to
    // call at once from several threads.
    std::function<void(int64_t rows)> on_rows;
    // If set, asked before each row of the pixel iteration, from the
    // threads that render them; once it answers true the iteration stops
    // and Render throws Cancelled. Must be cheap and safe to call at once
    // from several threads.
    std::function<bool()> cancelled;
    // The input layer's size at full resolution, which the module is told
    // (CommandIn width and height) and which places the map, when the
    // input image covers another rectangle: part of its layer, or more
    // than it (overscan), placed by the image's origin. 0: the input
    // image's own width and height.
    int32_t layer_width = 0;
    int32_t layer_height = 0;
    // The frame's images as the host prepares them for this request when
    // its scale reduces them or its depth is not theirs: Downsample by the
    // scale, then ConvertDepth to the render's depth; by layer index, the
    // input's under 0. A caller that renders the same images at one scale
    // again and again (a live preview) keeps them and hands them in, not
    // owned, and the host takes them instead of preparing its own. Absent:
    // the host prepares.
    std::map<int32_t, const Image*> prepared;
};

// The images of one frame, not owned. The input's depth is the render's;
// other layers are converted to it.
struct FrameInputs {
    const Image* input = nullptr;
    // Layer parameters by index; absent or null: the parameter has no layer.
    std::map<int32_t, const Image*> layers;
};

// A frame's image as a pre-render learns of it, without its pixels: its
// size and where its first pixel lies in layer coordinates, at full
// resolution, as the Image of a FrameInputs would have them.
struct ImageShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
};

// The images of one frame as shapes, for OutputBounds.
struct FrameShapes {
    Depth depth = Depth::k8;  // the render's, as the input image's would be
    ImageShape input;
    // Layer parameters by index; absent: the parameter has no layer.
    std::map<int32_t, ImageShape> layers;
};

// One frame of RenderFrames, owning (or sharing) its images.
struct FrameJob {
    RenderRequest request;
    std::shared_ptr<const Image> input;
    std::map<int32_t, std::shared_ptr<const Image>> layers;
};

// The most worker threads an instance takes: far more make the task
// library fail as it starts them.
inline constexpr int32_t kMaxThreads = 1024;

struct HostOptions {
    int32_t threads = 0;       // 0: every core, at most kMaxThreads
    uint32_t time_units = 24;  // CommandIn.time_units: frames per second
};

// One applied effect: global set-up and parameter set-up when made, global
// set-down when destroyed. Parameter values must not change while a render
// runs; renders of one instance may run at once on several threads.
class MINIHOST_API EffectInstance {
public:
    // Throws Error when the module fails a command (its message and code),
    // does not render through smart render, or declares parameters the host
    // cannot hold.
    explicit EffectInstance(std::shared_ptr<const Module> module,
                            std::size_t effect = 0, HostOptions options = {});
    ~EffectInstance();
    EffectInstance(const EffectInstance&) = delete;
    EffectInstance& operator=(const EffectInstance&) = delete;

    const Module& module() const;
    const Registration& registration() const;
    // What global set-up announced.
    uint32_t version() const;
    uint32_t flags() const;
    uint32_t flags2() const;
    bool thread_safe() const;  // OutFlag2_ThreadSafe
    bool SupportsDepth(Depth depth) const;

    // The About text (Cmd_About).
    std::string About();

    // Index 0 is the input layer, which the host supplies; the module's
    // parameters follow in declaration order.
    const std::vector<ParamInfo>& params() const;
    // Indices of the declared layer parameters (the input excluded).
    std::vector<int32_t> LayerParams() const;
    // A constant value, or keys interpolated as the parameter's type says:
    // linear for sliders, held for popups and checkboxes. Throws Error for
    // an unknown index, a layer parameter, or an empty key list.
    void SetValue(int32_t index, int32_t value);
    void SetKeyframes(int32_t index, std::vector<Keyframe> keys);
    int32_t ValueAt(int32_t index, double frame) const;

    // Renders one frame: pre-render, then render, at the input's depth.
    // Throws Error for a failure of the module (its message and code), an
    // unsupported depth or scale, an output beyond kMaxExtent, or suite
    // references or parameters left held after the frame.
    Image Render(const FrameInputs& inputs, const RenderRequest& request);

    // The rectangle, in layer coordinates at the request's scale, that
    // Render would give the output of a frame of images of these shapes,
    // found without rendering it: the frame starts as Render starts it,
    // with the module's pre-render seeing what it sees before any render,
    // then ends there, the pre-render's data handed back to the module's
    // own free function and no render sent (as when Render refuses the
    // output it announced). No pixel is read or allocated, so the limits a
    // frame's sizes meet can be checked before its files are read. Throws
    // what Render throws up to there, with the same messages: a bad
    // request, an unsupported depth, a layer beyond the positions 16.16
    // reaches, the module's failure, or an output beyond kMaxExtent.
    // request.prepared, on_rows and cancelled are not used.
    Rect OutputBounds(const FrameShapes& shapes, const RenderRequest& request);

    // Renders frames 0..count-1 of a job list: prepare(i) gives frame i's
    // job, finish(i, image) receives its output. With a thread-safe module
    // several frames render at once (one for every four worker threads, at
    // least two; each frame's pixels on all of them) and both callbacks run
    // concurrently, in any order; otherwise one frame at a time in order. The
    // first failure stops the frames not yet started and is rethrown.
    // Jobs are taken in runs of run consecutive ones (the last run may be
    // shorter): a run's jobs are prepared, rendered and finished one after
    // another, in order, by one lane, so that a caller rendering a frame
    // in several passes holds only one pass's output at a time. A job's
    // images are let go once it is rendered, before its finish is called.
    void RenderFrames(int64_t count,
                      const std::function<FrameJob(int64_t)>& prepare,
                      const std::function<void(int64_t, Image&&)>& finish,
                      int64_t run = 1);

    // Worker threads for the pixel iteration and for frames; 0: every core.
    // One thread and many give byte-identical results. Throws Error for a
    // negative count or one above kMaxThreads.
    void SetThreads(int32_t threads);
    int32_t threads() const;

    // Messages the module showed while succeeding, oldest first.
    std::vector<std::string> notices() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Resources the host has handed out and not yet had back, process-wide:
// all 0 when every module has cleaned up after itself.
struct LiveResources {
    int64_t handles = 0;
    int64_t string_tables = 0;
    int64_t suite_references = 0;
    int64_t suite_worlds = 0;  // made by "PF World Suite" new_world
};
MINIHOST_API LiveResources CountLiveResources();

// The processor level whose sampling kernels this process runs:
// "baseline", "x86-64-v2", "x86-64-v3" or "x86-64-v4". It is the highest
// level the processor has and the library was built for, unless the
// environment variable DMAP_CPU_LEVEL, read once, names a lower one. Every
// level gives the same bits.
MINIHOST_API const char* SamplingLevel();

}  // namespace minihost
