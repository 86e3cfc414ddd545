// SPDX-License-Identifier: Apache-2.0
// One applied effect: the command driver (global set-up, parameters, About,
// the smart pre-render/render pair of each frame, global set-down), the
// parameter services and the layer checkouts of a frame.
#include "minihost/detail.h"
#include "minihost/host.h"
#include "minihost/parallel.h"
#include "minihost/services.h"

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace minihost {

using detail::CallContext;
using detail::ContextOf;

namespace {

// The region asked for when a request names none: every position that
// 16.16 fixed point can address.
constexpr Rect kEverywhere = {-32768, -32768, 32768, 32768};

// Index 0 belongs to the host: the constructor puts the input layer there before the module
// declares anything, so the module's own parameters start at 1.
constexpr int32_t kInputParam = 0;

// Everything that outlives a single command. Module callbacks reach it through the owner pointer
// of their CallContext, which InitCall sets.
struct InstanceState {
    // Shared, so the module stays alive as long as this instance holds main, which comes from it.
    // Declared first, it is also destroyed last.
    std::shared_ptr<const Module> module;
    std::size_t effect = 0;
    EffectMainFunction main = nullptr;
    HostOptions options;
    // True from a successful global set-up until the set-down. GlobalSetdown tests it, so a set-up
    // that failed is not followed by a set-down.
    bool set_up = false;
    // Taken from the global set-up's reply. InitCall then copies it into each later command.
    Handle global_handle = nullptr;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t flags2 = 0;
    // Open only while Cmd_ParamsSetup runs; DeclareParam refuses outside that time, which keeps
    // params and values the same length afterwards.
    bool declaring = false;
    // Position in this list equals ParamInfo::index, and values runs parallel to it. FetchParam
    // and ValueParam index both directly, so entries must not be removed or reordered.
    std::vector<ParamInfo> params;
    std::vector<Keyframes> values;  // by index; unused for layers
    std::unique_ptr<detail::Arena> arena;
    // The count last given to SetThreads. With 0, RenderFrames falls back on the hardware's
    // concurrency when it works out its lanes.
    int32_t threads = 0;
    // Check may add notices from several frames at once when RenderFrames runs lanes. Mutable, so
    // that the const notices() can lock it.
    mutable std::mutex notices_mutex;
    std::vector<std::string> notices;

    const Registration& registration() const {
        return module->effects()[effect];
    }
    const std::string& name() const { return registration().name; }
};

// ------------------------------------------------------------ one frame

// A layer as the module sees it: the caller's image, or a reduced or
// converted copy of it; or, for OutputBounds, only where it lies.
struct Layer {
    bool present = false;  // false: the parameter has no layer
    // Where its pixels lie at the render's scale, as checkouts report it.
    Rect extent{};
    // The layer's size at full resolution, as checkouts report it.
    int32_t full_width = 0;
    int32_t full_height = 0;
    const Image* full = nullptr;  // null: no pixels (or no layer)
    Image prepared;
    const Image* given = nullptr;  // the caller's prepared image, if any
    bool uses_prepared = false;
    // The pixels the module gets to see, in order of precedence: none, the caller's own image, the
    // caller's prepared image, the copy made here.
    const Image* pixels() const {
        if (full == nullptr) return nullptr;
        if (!uses_prepared) return full;
        return given != nullptr ? given : &prepared;
    }
};

// One granted request. The pointer leads into FrameState::layers and the module is handed the
// address of view; both live in std::map nodes, which do not move when further entries are added.
struct Checkout {
    const Layer* layer = nullptr;  // null: no layer, no pixels
    PixelWorld view{};
};

// Decides which services answer: RequestLayer during the pre-render, the fetch and release of
// pixels and output during the render. RenderOne switches over once the output exists.
enum class Phase { kPreRender, kRender };

// The images and grants of one frame. RequestLayer fills checkouts in the pre-render, and
// FetchLayerPixels reads them in the render, so both commands must share one FrameState.
struct FrameState {
    std::map<int32_t, Layer> layers;  // by parameter index, the input at 0
    std::map<int32_t, Checkout> checkouts;  // by checkout id
    Image output;
    Phase phase = Phase::kPreRender;
};

InstanceState* OwnerOf(EffectRef ref) {
    CallContext* call = ContextOf(ref);
    return call ? static_cast<InstanceState*>(call->owner) : nullptr;
}

// Yields null for a call without a frame as well as for the wrong phase, so the services need a
// single test to refuse both.
FrameState* FrameOf(EffectRef ref, Phase phase) {
    CallContext* call = ContextOf(ref);
    auto* frame = call ? static_cast<FrameState*>(call->frame) : nullptr;
    return frame != nullptr && frame->phase == phase ? frame : nullptr;
}

// A time in the module's units as a frame: frame_time over frame_step, as
// the host sends them.
double FrameAt(int32_t time, int32_t step) {
    // The result may fall between frames: time 5 with step 2 is frame 2.5. A step of 0 or less
    // would make no ratio, so the time itself then counts as the frame.
    return step > 0 ? static_cast<double>(time) / step
                    : static_cast<double>(time);
}

// --------------------------------------------------- parameter services

ParamKind KindOf(int32_t type) {
    switch (type) {
        case ParamType_Layer: return ParamKind::Layer;
        case ParamType_FixedSlider: return ParamKind::Slider;
        case ParamType_Popup: return ParamKind::Popup;
        case ParamType_CheckBox: return ParamKind::CheckBox;
        // An unknown type still takes its place in the list, so the indices of the parameters
        // after it stay right.
        default: return ParamKind::Other;
    }
}

// Empty labels are kept, so that positions match the module's choices: "A||B" gives three labels,
// the middle one empty, and an empty text gives one empty label.
std::vector<std::string> SplitLabels(const std::string& text) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        // For the last label bar is npos, and npos - start is still at least as large as what
        // remains; substr cuts the count at the end of the text.
        labels.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) return labels;
        start = bar + 1;
    }
}

// A copy of everything the record says; the module's texts are copied,
// since they need not outlive the call.
ParamInfo Describe(const ParamRecord& record, int32_t index) {
    ParamInfo info;
    info.index = index;
    info.param_type = record.param_type;
    info.kind = KindOf(record.param_type);
    // strnlen stops at the array's size, so a name that fills the array without a terminator is
    // not read past its end.
    info.name.assign(record.name, strnlen(record.name, PARAM_NAME_SIZE));
    info.flags = record.flags;
    // The copied record still points at the module's own texts. The constructor re-aims those
    // pointers at choice_text and label once all parameters are declared.
    info.record = record;
    switch (info.kind) {
        case ParamKind::Layer:
            info.value = info.default_value = record.u.layer.default_layer;
            break;
        case ParamKind::Slider:
            info.value = record.u.slider.value;
            info.default_value = record.u.slider.default_value;
            info.hard_min = record.u.slider.hard_min;
            info.hard_max = record.u.slider.hard_max;
            info.soft_min = record.u.slider.soft_min;
            info.soft_max = record.u.slider.soft_max;
            info.decimals = record.u.slider.decimals;
            info.display_options = record.u.slider.display_options;
            break;
        case ParamKind::Popup:
            info.value = record.u.popup.value;
            info.default_value = record.u.popup.default_value;
            info.choice_count = record.u.popup.choice_count;
            if (record.u.popup.choice_labels != nullptr) {
                info.choice_text = record.u.popup.choice_labels;
                info.choices = SplitLabels(info.choice_text);
            }
            break;
        case ParamKind::CheckBox:
            info.value = record.u.checkbox.value;
            info.default_value = record.u.checkbox.default_value;
            if (record.u.checkbox.label != nullptr) {
                info.label = record.u.checkbox.label;
            }
            break;
        case ParamKind::Other:
            // The layout of an unknown type's union is not known here, so its value is taken
            // through the slider member, and FetchParam writes it back the same way.
            info.value = info.default_value = record.u.slider.value;
            break;
    }
    return info;
}

// Called by the module during Cmd_ParamsSetup. It appends a description of the record to params;
// running out of memory becomes an error code, so that no such exception passes through the
// module's code.
ErrorCode DeclareParam(EffectRef ref, int32_t index, const ParamRecord* param) {
    InstanceState* s = OwnerOf(ref);
    if (s == nullptr || !s->declaring || param == nullptr) {
        return Err_BadCallbackParam;
    }
    const auto next = static_cast<int32_t>(s->params.size());
    // Parameters arrive in order: the index is either -1, meaning the next one, or exactly the
    // next one. With only the input in the list next is 1, so -1 and 1 are accepted and 2 is
    // refused.
    if (index != -1 && index != next) return Err_BadCallbackParam;
    try {
        s->params.push_back(Describe(*param, next));
        return Err_None;
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    }
}

// Hands out the declared record with its value replaced by the keyframed value at the time asked
// for. Layers get the record alone, since their pixels come through RequestLayer and
// FetchLayerPixels.
ErrorCode FetchParam(EffectRef ref, int32_t index, int32_t time,
                     int32_t time_step, uint32_t, ParamRecord* param) {
    InstanceState* s = OwnerOf(ref);
    if (s == nullptr || param == nullptr || index < 0 ||
        static_cast<std::size_t>(index) >= s->params.size()) {
        return Err_BadCallbackParam;
    }
    const ParamInfo& info = s->params[static_cast<std::size_t>(index)];
    *param = info.record;
    if (info.kind != ParamKind::Layer) {
        const int32_t value =
            s->values[static_cast<std::size_t>(index)].ValueAt(
                FrameAt(time, time_step));
        switch (info.kind) {
            case ParamKind::Popup: param->u.popup.value = value; break;
            case ParamKind::CheckBox: param->u.checkbox.value = value; break;
            // Sliders and parameters of unknown type share the slider member, as in Describe.
            default: param->u.slider.value = value; break;
        }
    }
    // Counted only on success, as every refusal has returned by now. CheckBalanced later turns a
    // count that is not back at 0 into an error.
    ++ContextOf(ref)->params_held;
    return Err_None;
}

// Only the count matters: the record is tested for null but not matched to a fetch. Refusing at 0
// keeps the count from going negative and hiding a later fetch that was never released.
ErrorCode ReleaseParam(EffectRef ref, ParamRecord* param) {
    CallContext* call = ContextOf(ref);
    if (call == nullptr || param == nullptr || call->params_held <= 0) {
        return Err_BadCallbackParam;
    }
    --call->params_held;
    return Err_None;
}

// -------------------------------------------------- smart-render services

// The checkout's rectangle clipped to the layer at the render's scale. An
// empty clip delivers no pixels; the grant still tells the layer's extent
// and full size.
ErrorCode RequestLayer(EffectRef ref, int32_t param_index, int32_t checkout_id,
                       const RegionRequest* request, int32_t, int32_t, uint32_t,
                       LayerGrant* grant) {
    FrameState* frame = FrameOf(ref, Phase::kPreRender);
    if (frame == nullptr || request == nullptr || grant == nullptr) {
        return Err_BadCallbackParam;
    }
    const auto layer = frame->layers.find(param_index);
    // Each layer parameter has an entry, even without an image, so a miss means the index names no
    // layer. A layer without an image succeeds with an all-zero grant and a checkout whose layer
    // is null.
    if (layer == frame->layers.end()) return Err_BadCallbackParam;
    try {
        Checkout checkout;
        LayerGrant g{};
        if (layer->second.present) {
            const Rect extent = layer->second.extent;
            Rect out = detail::Intersect(request->rect, extent);
            // An empty or inverted intersection becomes one fixed rectangle, so the grant and the
            // view get a width and height of 0, not negative ones.
            if (detail::IsEmpty(out)) out = Rect{0, 0, 0, 0};
            g.out_rect = out;
            g.max_out_rect = extent;
            g.full_width = layer->second.full_width;
            g.full_height = layer->second.full_height;
            checkout.layer = &layer->second;
            PixelWorld& view = checkout.view;
            // Without pixels the frame ends before its render, so the view
            // is never fetched.
            const Image* pixels = layer->second.pixels();
            // The view starts as a copy of the whole image's description and is then narrowed to
            // the granted rectangle; the pixels themselves are not copied.
            if (pixels != nullptr) view = *pixels->world();
            // Moves the data pointer to the first granted pixel. With an extent starting at column
            // -10 and a grant starting at column 5, it steps 15 pixels into the row. For an empty
            // grant the zero rectangle may lie outside the image, so no address is worked out.
            if (pixels != nullptr && !detail::IsEmpty(out)) {
                view.data =
                    dmap::RowAddress(*pixels->world(), out.top - extent.top) +
                    static_cast<std::ptrdiff_t>(out.left - extent.left) *
                        PixelSize(pixels->depth());
            }
            view.width = out.right - out.left;
            view.height = out.bottom - out.top;
            // The origin keeps the view placed in the layer's own coordinates at the render's
            // scale, so the module can relate it to other layers and to the output.
            view.origin_x = out.left;
            view.origin_y = out.top;
        }
        // Asking again with the same id replaces the earlier checkout. The grant is written only
        // after this succeeded, so a failed request leaves the caller's grant untouched.
        frame->checkouts[checkout_id] = checkout;
        *grant = g;
        return Err_None;
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    }
}

// Delivers the view that RequestLayer prepared under this id; an id that was not requested in the
// pre-render is refused. A layer without an image gives success with a null world. The world
// belongs to the frame and lasts until the frame ends.
ErrorCode FetchLayerPixels(EffectRef ref, int32_t checkout_id,
                           PixelWorld** world) {
    FrameState* frame = FrameOf(ref, Phase::kRender);
    if (frame == nullptr || world == nullptr) return Err_BadCallbackParam;
    const auto it = frame->checkouts.find(checkout_id);
    if (it == frame->checkouts.end()) return Err_BadCallbackParam;
    *world = it->second.layer ? &it->second.view : nullptr;
    return Err_None;
}

// Checks the id and frees nothing: the pixels belong to the frame or to the caller. The checkout
// also stays in the map, so it can be fetched again.
ErrorCode ReleaseLayerPixels(EffectRef ref, int32_t checkout_id) {
    FrameState* frame = FrameOf(ref, Phase::kRender);
    if (frame == nullptr || frame->checkouts.count(checkout_id) == 0) {
        return Err_BadCallbackParam;
    }
    return Err_None;
}

// Gives the same world that RenderOne passes along with Cmd_SmartRender, so writing through either
// one reaches the same pixels.
ErrorCode FetchOutput(EffectRef ref, PixelWorld** world) {
    FrameState* frame = FrameOf(ref, Phase::kRender);
    if (frame == nullptr || world == nullptr) return Err_BadCallbackParam;
    *world = frame->output.world();
    return Err_None;
}

// ------------------------------------------------------------- commands

void InitCall(CallContext& call, InstanceState& s) {
    call.owner = &s;
    CommandIn& in = call.in;
    in.fetch_param = FetchParam;
    in.release_param = ReleaseParam;
    in.declare_param = DeclareParam;
    in.load_strings = LoadStrings;
    in.get_string = GetString;
    in.dispose_strings = DisposeStrings;
    in.utils = &HostUtilities();
    // The module passes this handle back with each service call, and ContextOf finds the
    // CallContext from it. It is made from the call's address, so the call must not move while a
    // command runs.
    in.effect_handle = detail::RefOf(&call);
    // Neutral time, scale and aspect for commands outside a frame. PreRender overwrites them with
    // the request's, and must do so after InitCall.
    in.frame_time = 0;
    in.frame_step = 1;
    in.time_units = s.options.time_units;
    in.render_scale_x = Ratio{1, 1};
    in.render_scale_y = Ratio{1, 1};
    in.pixel_aspect = Ratio{1, 1};
    in.global_handle = s.global_handle;
    in.suites = &Suites();
    // The reply starts out with the current handle, so a command that leaves the field alone
    // reports it unchanged.
    call.out.global_handle = s.global_handle;
}

// No parameter array is passed: this host hands values out through
// fetch_param only, at the time asked for.
ErrorCode Send(InstanceState& s, CallContext& call, int32_t command,
               PixelWorld* output, void* extra) {
    detail::ContextScope scope(&call);
    const ErrorCode err =
        s.main(command, &call.in, &call.out, nullptr, output, extra);
    // Nothing the module asked to be drawn stays undrawn once it returns.
    detail::FinishPendingClear(&call);
    return err;
}

std::string MessageOf(const CallContext& call) {
    return std::string(call.out.message,
                       strnlen(call.out.message, COMMAND_MESSAGE_SIZE));
}

// Turns a command's result into an Error, or keeps a message shown with
// success as a notice.
void Check(InstanceState& s, const CallContext& call, ErrorCode err,
           const std::string& what) {
    // The message counts only when the module set the flag to show it; otherwise the text is
    // ignored, even on failure.
    const bool shown = (call.out.flags & OutFlag_ShowMessage) != 0;
    const std::string message = shown ? MessageOf(call) : std::string();
    if (err != Err_None) {
        // With a message the error reads "Name: message (error 4)"; without one, "Name: the global
        // set-up failed (error 4)".
        throw Error(
            s.name() + ": " +
                (message.empty() ? "the " + what + " failed" : message) +
                " (error " + std::to_string(err) + ")",
            err);
    }
    if (!message.empty()) {
        std::lock_guard<std::mutex> lock(s.notices_mutex);
        s.notices.push_back(message);
    }
}

// Every command gives back what it took: suites and parameters.
void CheckBalanced(const InstanceState& s, const CallContext& call,
                   const std::string& what) {
    // The count is signed: above 0 the module took more references than it returned, below 0 it
    // returned more than it took. A count of -2 is reported as "gave back 2 more".
    for (int i = 0; i < detail::kSuiteCount; ++i) {
        const int64_t held = call.suites_held[static_cast<std::size_t>(i)];
        if (held != 0) {
            throw Error(
                s.name() + " " +
                (held > 0 ? "kept " + std::to_string(held)
                          : "gave back " + std::to_string(-held) + " more") +
                " reference(s) to \"" + detail::SuiteName(i) + "\" version " +
                std::to_string(detail::SuiteVersion(i)) + " after the " + what +
                ".");
        }
    }
    if (call.bad_suite_releases != 0) {
        throw Error(s.name() + " released a suite it did not hold during the " +
                    what + ".");
    }
    if (call.params_held != 0) {
        throw Error(s.name() + " left " + std::to_string(call.params_held) +
                    " parameter(s) unreleased after the " + what + ".");
    }
}

// Called by the destructor and by the constructor's failure path. The set-down's result is
// dropped, as neither caller could do anything with it, and a second call does nothing because
// set_up is cleared.
void GlobalSetdown(InstanceState& s) {
    if (!s.set_up) return;
    CallContext call;
    InitCall(call, s);
    Send(s, call, Cmd_GlobalSetdown, nullptr, nullptr);
    s.set_up = false;
    s.global_handle = nullptr;
}

// 8 bits need no flag. The other two depths are read from different flag words, so both must have
// been stored from the global set-up's reply.
bool Supports(const InstanceState& s, Depth depth) {
    switch (depth) {
        case Depth::k8: return true;
        case Depth::k16: return (s.flags & OutFlag_Render16) != 0;
        case Depth::kFloat: return (s.flags2 & OutFlag2_RenderFloat) != 0;
    }
    return false;
}

// Compares the ratio's value, not its spelling: 2/2 is full scale just like 1/1. CheckRequest has
// refused negative numerators before this, so the cast keeps the value.
bool IsUnit(const Ratio& r) { return static_cast<uint32_t>(r.num) == r.den; }

std::string RatioText(const Ratio& r) {
    return std::to_string(r.num) + "/" + std::to_string(r.den);
}

bool Reduces(const RenderRequest& request) {
    return !IsUnit(request.scale_x) || !IsUnit(request.scale_y);
}

// Where the input or a layer lies as the render sees it, from its bounds
// at full resolution: reduced by the render's scale as Downsample reduces
// it. A layer must lie where 16.16 positions reach, so that no offset
// between two images overflows.
void PlaceLayer(Layer& layer, const Rect& b, const RenderRequest& request,
                const std::string& what) {
    layer.present = true;
    layer.full_width = b.right - b.left;
    layer.full_height = b.bottom - b.top;
    if (b.left < -kMaxExtent || b.top < -kMaxExtent || b.right > kMaxExtent ||
        b.bottom > kMaxExtent) {
        throw Error("The " + what + " lies at columns " +
                    std::to_string(b.left) + ".." + std::to_string(b.right) +
                    ", rows " + std::to_string(b.top) + ".." +
                    std::to_string(b.bottom) +
                    "; positions reach the effect as 16.16 fixed point, so "
                    "every layer must lie within -" +
                    std::to_string(kMaxExtent) + ".." +
                    std::to_string(kMaxExtent) + ".");
    }
    if (!Reduces(request)) {
        layer.extent = b;
        return;
    }
    // The far edges are the reduced origin plus the reduced size, not far edges reduced on their
    // own: rounding could otherwise give a width that differs from the reduced image's. The full
    // size stays unreduced.
    const int32_t left = detail::ReducedOrigin(b.left, request.scale_x);
    const int32_t top = detail::ReducedOrigin(b.top, request.scale_y);
    layer.extent =
        Rect{left, top,
             left + detail::ReducedSize(layer.full_width, request.scale_x),
             top + detail::ReducedSize(layer.full_height, request.scale_y)};
}

// The input or a layer as the render sees it: reduced by the render's
// scale, then converted to its depth, or the caller's image itself.
void PrepareLayer(Layer& layer, const Image* image, const Image* given,
                  Depth depth, const RenderRequest& request,
                  const std::string& what) {
    layer.full = image;
    // The layer keeps present == false, which RequestLayer answers with an empty grant. Its entry
    // in frame.layers still exists and marks the index as a layer.
    if (image == nullptr) return;
    PlaceLayer(layer, image->bounds(), request, what);
    const bool reduce = Reduces(request);
    // Nothing to change, so the module works directly on the caller's image, and a prepared image
    // given for this layer is not used.
    if (!reduce && image->depth() == depth) return;
    if (given != nullptr) {
        if (given->depth() != depth) {
            throw Error("The prepared " + what + " is " +
                        DepthName(given->depth()) + ", not the render's " +
                        DepthName(depth) + ".");
        }
        // Only pointed at, not copied, so the caller's prepared image must live until the frame
        // ends.
        layer.given = given;
        layer.uses_prepared = true;
        // The prepared image's own bounds replace the extent PlaceLayer worked out, because
        // checkouts address its pixels by that extent. The full size still comes from the original
        // image.
        layer.extent = given->bounds();
        return;
    }
    Image reduced;
    if (reduce) reduced = Downsample(*image, request.scale_x, request.scale_y);
    const Image& base = reduce ? reduced : *image;
    // Moving from reduced happens only when it holds an image: without a reduction the depths must
    // differ, as equal ones returned early, so that case goes through ConvertDepth.
    layer.prepared =
        base.depth() != depth ? ConvertDepth(base, depth) : std::move(reduced);
    layer.uses_prepared = true;
}

// Always hands the pre-render's data back to its free function, whatever
// happened after the pre-render.
class HandoffGuard {
public:
    explicit HandoffGuard(PreRenderReply& reply) : reply_(reply) {}
    ~HandoffGuard() {
        if (reply_.handoff_free != nullptr && reply_.handoff_data != nullptr) {
            reply_.handoff_free(reply_.handoff_data);
        }
    }
    HandoffGuard(const HandoffGuard&) = delete;
    HandoffGuard& operator=(const HandoffGuard&) = delete;

private:
    // A reference, since the guard is built before the pre-render fills in the reply and has to
    // read what stands there at the end.
    PreRenderReply& reply_;
};

void CheckRequest(const InstanceState& s, Depth depth,
                  const RenderRequest& request) {
    if (!Supports(s, depth)) {
        throw Error(s.name() + " does not render " + DepthName(depth) +
                    " images.");
    }
    // Scales only reduce: 1/2 and 1/1 pass, 3/2 does not. The sign is tested first, so the cast to
    // unsigned sees positive numerators only.
    for (const Ratio* r : {&request.scale_x, &request.scale_y}) {
        if (r->num <= 0 || r->den == 0 ||
            static_cast<uint32_t>(r->num) > r->den) {
            throw Error(
                "The downsampling ratio " + RatioText(*r) +
                " is not valid: it must be num/den with 0 < num <= den.");
        }
    }
    if (request.pixel_aspect.num <= 0 || request.pixel_aspect.den == 0) {
        throw Error("The pixel aspect ratio " +
                    RatioText(request.pixel_aspect) +
                    " is not valid: both numbers must be above 0.");
    }
}

// Every layer parameter the caller names must be one the module declared.
template <class Map>
void CheckLayerIndices(const InstanceState& s, const FrameState& frame,
                       const Map& layers) {
    // Must run after each layer parameter got its entry in frame.layers, since those entries are
    // the list of valid indices. The input is refused here because it is passed separately from
    // the map.
    for (const auto& entry : layers) {
        const int32_t index = entry.first;
        if (frame.layers.count(index) == 0 || index == kInputParam) {
            throw Error("Parameter " + std::to_string(index) + " of " +
                        s.name() + " is not a layer parameter.");
        }
    }
}

std::string LayerName(int32_t index) {
    return index == kInputParam ? "input image"
                                : "image of parameter " + std::to_string(index);
}

// One frame's commands: the call the module sees and the pre-render's
// reply, whose data goes back to the module's free function however the
// frame ends.
struct FrameCall {
    FrameState frame;
    CallContext call;
    RegionRequest region{};
    PreRenderReply reply{};
    // Placed after frame, call and reply: members are destroyed in reverse order, so the module's
    // free function runs while all three still exist. The guard refers to this object's own reply,
    // and its deleted copy keeps a FrameCall from being copied or moved.
    HandoffGuard handoff{reply};
    std::string name;
};

// How every frame starts, rendered or not: the module's pre-render, with
// the layers already in frame.layers, and the check of the output it
// announces. Returns the output's rectangle.
Rect PreRender(InstanceState& s, FrameCall& f, Depth depth,
               const RenderRequest& request) {
    CallContext& call = f.call;
    InitCall(call, s);
    call.frame = &f.frame;
    // These pointers lead into the caller's request, which must therefore outlive the frame. An
    // empty function leaves the pointer as it was.
    if (request.on_rows) call.on_rows = &request.on_rows;
    if (request.cancelled) call.cancelled = &request.cancelled;
    call.in.frame_time = request.frame;
    call.in.frame_step = 1;
    Layer& input_layer = f.frame.layers[kInputParam];
    // The request may state a layer size of its own, for instance when the input image holds just
    // part of the layer. Otherwise the input's full size is used.
    call.in.width =
        request.layer_width > 0 ? request.layer_width : input_layer.full_width;
    call.in.height = request.layer_height > 0 ? request.layer_height
                                              : input_layer.full_height;
    // Written back so that a checkout of the input reports the same size as the command does.
    input_layer.full_width = call.in.width;
    input_layer.full_height = call.in.height;
    call.in.render_scale_x = request.scale_x;
    call.in.render_scale_y = request.scale_y;
    call.in.pixel_aspect = request.pixel_aspect;

    f.region.rect = request.region.value_or(kEverywhere);
    f.region.channels_needed = ChannelMask_Alpha | ChannelMask_Red |
                               ChannelMask_Green | ChannelMask_Blue;

    PreRenderInput pre_input{f.region, static_cast<int32_t>(depth)};
    const PreRenderCallbacks pre_callbacks{RequestLayer};
    PreRenderArgs pre_args{&pre_input, &f.reply, &pre_callbacks};
    const ErrorCode err = Send(s, call, Cmd_SmartPreRender, nullptr, &pre_args);
    Check(s, call, err, "pre-render of " + f.name);

    // The output covers the pre-render's out_rect; an inverted rectangle
    // covers nothing.
    const Rect& o = f.reply.out_rect;
    // In 64 bits, since the module may announce edges whose distance does not fit in 32. An
    // inverted rectangle such as left 10, right 4 gives -6, which becomes 0.
    const int64_t width = std::max<int64_t>(0, int64_t{o.right} - o.left);
    const int64_t height = std::max<int64_t>(0, int64_t{o.bottom} - o.top);
    if (width > kMaxExtent || height > kMaxExtent) {
        throw Error("The output of " + f.name + " would be " +
                    std::to_string(width) + " x " + std::to_string(height) +
                    " pixels; positions reach the effect as 16.16 fixed "
                    "point, so at most " +
                    std::to_string(kMaxExtent) +
                    " pixels wide and high can be rendered.");
    }
    // The far edges are rebuilt from the clamped size, so left 10, right 4 comes back as the empty
    // 10..10, and callers can subtract edges without meeting a negative size.
    return Rect{o.left, o.top, static_cast<int32_t>(o.left + width),
                static_cast<int32_t>(o.top + height)};
}

// Renders one frame: prepare the layers, run the pre-render, allocate the output it announced, run
// the render. Each failure throws, and the local FrameCall then gives back the handoff data and
// frees the images.
Image RenderOne(InstanceState& s, const FrameInputs& inputs,
                const RenderRequest& request) {
    if (inputs.input == nullptr) {
        throw Error("A frame of " + s.name() + " needs an input image.");
    }
    const Image& input = *inputs.input;
    // The input sets the depth of the whole frame; other layers are converted to it and the output
    // is created in it.
    const Depth depth = input.depth();
    CheckRequest(s, depth, request);

    FrameCall f;
    f.name = "frame " + std::to_string(request.frame);
    FrameState& frame = f.frame;
    const auto given = [&](int32_t index) -> const Image* {
        const auto it = request.prepared.find(index);
        return it == request.prepared.end() ? nullptr : it->second;
    };
    PrepareLayer(frame.layers[kInputParam], &input, given(kInputParam), depth,
                 request, LayerName(kInputParam));
    for (const ParamInfo& p : s.params) {
        // The input sits in params too, as entry 0, but was prepared above from its own field. A
        // parameter the caller gave no image still gets an entry, through operator[].
        if (p.kind != ParamKind::Layer || p.index == kInputParam) continue;
        const auto it = inputs.layers.find(p.index);
        PrepareLayer(frame.layers[p.index],
                     it == inputs.layers.end() ? nullptr : it->second,
                     given(p.index), depth, request, LayerName(p.index));
    }
    CheckLayerIndices(s, frame, inputs.layers);

    const Rect o = PreRender(s, f, depth, request);
    ImageOptions options;
    options.origin_x = o.left;
    options.origin_y = o.top;
    // The output follows the input's pixel format: when that is not the code FormatCode gives for
    // this depth with false, the alternate one is asked for.
    options.alternate_format =
        input.pixel_format() != detail::FormatCode(depth, false);
    frame.output = Image(depth, o.right - o.left, o.bottom - o.top, options);
    // From here on RequestLayer refuses, and the fetch services start to answer. The output has to
    // exist first, as FetchOutput hands it out.
    frame.phase = Phase::kRender;

    CallContext& call = f.call;
    RenderInput render_input{f.region, f.reply.handoff_data};
    const RenderCallbacks render_callbacks{FetchLayerPixels, ReleaseLayerPixels,
                                           FetchOutput};
    RenderArgs render_args{&render_input, &render_callbacks};
    const ErrorCode err =
        Send(s, call, Cmd_SmartRender, frame.output.world(), &render_args);
    // Whatever the module answered, an iteration that stopped left the
    // output unfinished.
    if (call.stopped.load()) throw Cancelled(f.name);
    Check(s, call, err, "render of " + f.name);
    // Pre-render and render share one CallContext, so the counts cover both: what the pre-render
    // took may be given back in the render.
    CheckBalanced(s, call, "render of " + f.name);
    // The move is spelled out because output is a member, not a local variable, and would
    // otherwise be copied.
    return std::move(frame.output);
}

// A frame started as RenderOne starts it, from the shapes of its images,
// and ended after its pre-render.
Rect OutputBoundsOf(InstanceState& s, const FrameShapes& shapes,
                    const RenderRequest& request) {
    CheckRequest(s, shapes.depth, request);
    FrameCall f;
    f.name = "frame " + std::to_string(request.frame);
    // Where a shape lies; its far edges in 64 bits, held to 32, which
    // PlaceLayer then refuses as lying beyond the positions 16.16 reaches.
    const auto bounds = [](const ImageShape& shape) {
        // Limits the size before any edge is formed, so a negative size cannot turn into an
        // inverted rectangle.
        if (shape.width < 0 || shape.height < 0 || shape.width > kMaxExtent ||
            shape.height > kMaxExtent) {
            throw Error("A frame's image cannot be " +
                        std::to_string(shape.width) + " x " +
                        std::to_string(shape.height) +
                        " pixels: each side lies within 0.." +
                        std::to_string(kMaxExtent) + ".");
        }
        const auto edge = [](int32_t origin, int32_t size) {
            return static_cast<int32_t>(
                std::min<int64_t>(INT32_MAX, int64_t{origin} + size));
        };
        return Rect{shape.origin_x, shape.origin_y,
                    edge(shape.origin_x, shape.width),
                    edge(shape.origin_y, shape.height)};
    };
    // Only the place is set and full stays null, so RequestLayer grants real rectangles without
    // touching pixels.
    PlaceLayer(f.frame.layers[kInputParam], bounds(shapes.input), request,
               LayerName(kInputParam));
    for (const ParamInfo& p : s.params) {
        if (p.kind != ParamKind::Layer || p.index == kInputParam) continue;
        Layer& layer = f.frame.layers[p.index];
        const auto it = shapes.layers.find(p.index);
        // A shape that is missing leaves present == false, the same state an absent image has in
        // RenderOne, so the pre-render gets the same answer.
        if (it != shapes.layers.end()) {
            PlaceLayer(layer, bounds(it->second), request, LayerName(p.index));
        }
    }
    CheckLayerIndices(s, f.frame, shapes.layers);
    const Rect o = PreRender(s, f, shapes.depth, request);
    CheckBalanced(s, f.call, "pre-render of " + f.name);
    // Leaving the function destroys f, which gives the handoff data back although no render
    // follows.
    return o;
}

}  // namespace

// Lets the helpers above take a plain InstanceState, with no need to name the class's nested type.
struct EffectInstance::State : InstanceState {};

// Checks the arguments, then runs the global set-up and the parameter set-up. The module's entry
// point is not called until the effect is known to exist and to be of the right kind.
EffectInstance::EffectInstance(std::shared_ptr<const Module> module,
                               std::size_t effect, HostOptions options)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    if (!module) throw Error("An effect instance needs a loaded module.");
    if (effect >= module->effects().size()) {
        throw Error("The plug-in \"" + module->path() + "\" has no effect " +
                    std::to_string(effect) + ".");
    }
    // The parameter is empty after this move, so the lines below go through s.module.
    s.module = std::move(module);
    s.effect = effect;
    s.main = s.module->entry_point(effect);
    s.options = options;
    if (s.registration().kind != PLUGIN_KIND_EFFECT) {
        throw Error("The plug-in \"" + s.module->path() + "\" registers \"" +
                    s.name() +
                    "\" as a plug-in of another kind, not an effect.");
    }
    // Creates the arena, without which Render and RenderFrames cannot run; it also refuses a bad
    // thread count before the module is set up.
    SetThreads(options.threads);

    CallContext setup;
    InitCall(setup, s);
    const ErrorCode err = Send(s, setup, Cmd_GlobalSetup, nullptr, nullptr);
    // Must come before set_up becomes true: a failed set-up throws from here, outside the try
    // block, and no set-down is sent.
    Check(s, setup, err, "global set-up");
    s.set_up = true;
    s.global_handle = setup.out.global_handle;
    s.version = setup.out.version;
    s.flags = setup.out.flags;
    s.flags2 = setup.out.flags2;
    // Once set up, the module is owed a set-down. The destructor does not run for an object whose
    // constructor throws, so the handler below sends it before passing the error on.
    try {
        CheckBalanced(s, setup, "global set-up");
        if ((s.flags2 & OutFlag2_SmartRender) == 0) {
            throw Error(s.name() +
                        " does not render through the smart "
                        "pre-render and render, the only way this host "
                        "renders.");
        }

        ParamInfo input;
        input.index = kInputParam;
        input.kind = ParamKind::Layer;
        input.param_type = ParamType_Layer;
        input.name = "Input";
        input.record.param_type = ParamType_Layer;
        // Six bytes: the five letters and the terminator.
        std::memcpy(input.record.name, "Input", 6);
        s.params.push_back(std::move(input));

        CallContext declare;
        InitCall(declare, s);
        s.declaring = true;
        const ErrorCode perr =
            Send(s, declare, Cmd_ParamsSetup, nullptr, nullptr);
        // Closed before Check, which may throw, so a late declaration is refused in either case.
        s.declaring = false;
        Check(s, declare, perr, "parameter set-up");
        CheckBalanced(s, declare, "parameter set-up");
        // The module's count includes the input: one that declares 3 parameters must report 4, the
        // size of the list. The message subtracts the input again for the first number.
        if (declare.out.param_count != static_cast<int32_t>(s.params.size())) {
            throw Error(s.name() + " declared " +
                        std::to_string(s.params.size() - 1) +
                        " parameters but reported " +
                        std::to_string(declare.out.param_count) +
                        " in all (the input included).");
        }
        // Now that the list no longer grows, aim each record at its own
        // copies of the texts.
        for (ParamInfo& p : s.params) {
            // Growing the list moves its elements, and a short std::string may keep its characters
            // inside itself, so a pointer taken earlier could go stale.
            if (p.kind == ParamKind::Popup && p.record.u.popup.choice_labels) {
                p.record.u.popup.choice_labels = p.choice_text.c_str();
            }
            if (p.kind == ParamKind::CheckBox && p.record.u.checkbox.label) {
                p.record.u.checkbox.label = p.label.c_str();
            }
            // Layers get an entry as well, though unused, so that one index fits both lists. Each
            // parameter starts at its declared default, not at the value in its record.
            s.values.emplace_back(p.default_value);
        }
    } catch (...) {
        GlobalSetdown(s);
        throw;
    }
}

// The set-down is sent while the state still holds the module and its handle; the members are
// destroyed only after this body.
EffectInstance::~EffectInstance() {
    if (state_) GlobalSetdown(*state_);
}

const Module& EffectInstance::module() const { return *state_->module; }
const Registration& EffectInstance::registration() const {
    return state_->registration();
}
uint32_t EffectInstance::version() const { return state_->version; }
uint32_t EffectInstance::flags() const { return state_->flags; }
uint32_t EffectInstance::flags2() const { return state_->flags2; }
// RenderFrames reads this to choose between several frames at once and one after another.
bool EffectInstance::thread_safe() const {
    return (state_->flags2 & OutFlag2_ThreadSafe) != 0;
}
bool EffectInstance::SupportsDepth(Depth depth) const {
    return Supports(*state_, depth);
}

// Returns the message text whether or not the module flagged it to be shown; if flagged, Check
// keeps it as a notice too.
std::string EffectInstance::About() {
    CallContext call;
    InitCall(call, *state_);
    const ErrorCode err = Send(*state_, call, Cmd_About, nullptr, nullptr);
    Check(*state_, call, err, "About command");
    CheckBalanced(*state_, call, "About command");
    return MessageOf(call);
}

const std::vector<ParamInfo>& EffectInstance::params() const {
    return state_->params;
}

std::vector<int32_t> EffectInstance::LayerParams() const {
    std::vector<int32_t> indices;
    for (const ParamInfo& p : state_->params) {
        if (p.kind == ParamKind::Layer && p.index != kInputParam) {
            indices.push_back(p.index);
        }
    }
    return indices;
}

namespace {

// Frames rendered at once by RenderFrames: one for every so many worker
// threads, and at least two.
constexpr int64_t kCoresPerLane = 4;

// The gate for setting or reading values: it refuses the input, indices out of range and layers.
// The lower bound is tested first, so a negative index is not cast to a huge unsigned one.
const ParamInfo& ValueParam(const InstanceState& s, int32_t index) {
    if (index <= kInputParam ||
        static_cast<std::size_t>(index) >= s.params.size()) {
        throw Error(s.name() + " has no parameter " + std::to_string(index) +
                    ".");
    }
    const ParamInfo& p = s.params[static_cast<std::size_t>(index)];
    if (p.kind == ParamKind::Layer) {
        throw Error("Parameter " + std::to_string(index) + " of " + s.name() +
                    " is a layer: it takes an image, not a value.");
    }
    return p;
}

}  // namespace

// Called for its checks alone, which throw before anything changes. Values are not guarded by a
// lock and FetchParam reads them during a frame, so set them between renders.
void EffectInstance::SetValue(int32_t index, int32_t value) {
    ValueParam(*state_, index);
    state_->values[static_cast<std::size_t>(index)] = Keyframes(value);
}

void EffectInstance::SetKeyframes(int32_t index, std::vector<Keyframe> keys) {
    const ParamInfo& p = ValueParam(*state_, index);
    // Only sliders blend between keys. Going from choice 1 to choice 3 of a popup would otherwise
    // pass through 2, which nobody chose, so other kinds hold a key's value until the next.
    const auto interpolation = p.kind == ParamKind::Slider
                                   ? Keyframes::Interpolation::Linear
                                   : Keyframes::Interpolation::Hold;
    state_->values[static_cast<std::size_t>(index)] =
        Keyframes(interpolation, std::move(keys));
}

int32_t EffectInstance::ValueAt(int32_t index, double frame) const {
    ValueParam(*state_, index);
    return state_->values[static_cast<std::size_t>(index)].ValueAt(frame);
}

// Runs inside the arena, so that parallel work started by the frame keeps to the thread count set
// for this instance.
Image EffectInstance::Render(const FrameInputs& inputs,
                             const RenderRequest& request) {
    Image out;
    state_->arena->Execute([&] { out = RenderOne(*state_, inputs, request); });
    return out;
}

// Runs the pre-render alone and needs no pixels, so it is not entered through the arena.
Rect EffectInstance::OutputBounds(const FrameShapes& shapes,
                                  const RenderRequest& request) {
    return OutputBoundsOf(*state_, shapes, request);
}

// Renders jobs 0 to count - 1. If the module is thread-safe, prepare and finish are called from
// several threads at once and frames can finish out of order, so both must cope with that;
// otherwise everything happens in order.
void EffectInstance::RenderFrames(
    int64_t count, const std::function<FrameJob(int64_t)>& prepare,
    const std::function<void(int64_t, Image&&)>& finish, int64_t run) {
    State& s = *state_;
    if (count <= 0) return;
    if (run < 1) {
        throw Error("Jobs are taken in runs of at least one (got " +
                    std::to_string(run) + ").");
    }
    auto one = [&](int64_t i) {
        Image out;
        {
            // Gone before finish, which may free or write what they share.
            const FrameJob job = prepare(i);
            FrameInputs inputs;
            inputs.input = job.input.get();
            for (const auto& [index, image] : job.layers) {
                inputs.layers[index] = image.get();
            }
            out = RenderOne(s, inputs, job.request);
        }
        finish(i, std::move(out));
    };
    // Rounds up: 10 jobs in runs of 4 make 9 / 4 + 1 = 3 runs. The form avoids adding run to
    // count, which could overflow for a very large run.
    const int64_t runs = (count - 1) / run + 1;
    s.arena->Execute([&] {
        if (thread_safe()) {
            // A few lanes, each taking the next run of jobs. Every worker
            // already shares a frame's pixels, so frames at once serve to
            // overlap one frame's reading and writing with another's
            // render, which a few do; a frame for each core would hold a
            // core's worth of frames in memory. The first failure stops
            // every lane before its next job.
            const int64_t cores =
                s.threads > 0
                    ? s.threads
                    : std::max(1u, std::thread::hardware_concurrency());
            // Rounds up as well: 16 threads give 19 / 4 = 4 lanes and 5 threads give 2. One thread
            // would give 1 and is raised to 2, but there are never more lanes than runs.
            const int64_t lanes = std::min<int64_t>(
                runs, std::max<int64_t>(
                          2, (cores + kCoresPerLane - 1) / kCoresPerLane));
            std::atomic<int64_t> next{0};
            std::atomic<bool> failed{false};
            // A grain of 1 with the simple partitioner splits the range down to single lanes, so
            // that one task does not take several and work through them in turn.
            detail::ParallelFor(
                tbb::blocked_range<int64_t>(0, lanes, 1),
                [&](const tbb::blocked_range<int64_t>& lane_range) {
                    for (int64_t l = lane_range.begin(); l != lane_range.end();
                         ++l) {
                        while (!failed.load(std::memory_order_relaxed)) {
                            // Each fetch_add hands out a different run number, so no job is
                            // rendered twice. Lanes overshoot the end once each, which the next
                            // test catches.
                            const int64_t r = next.fetch_add(1);
                            if (r >= runs) break;
                            const int64_t first = r * run;
                            // The last run may be short: with 10 jobs in runs of 4, run 2 starts
                            // at 8 and ends at 8 + min(4, 2) = 10.
                            const int64_t end =
                                first + std::min(run, count - first);
                            for (int64_t i = first;
                                 i < end &&
                                 !failed.load(std::memory_order_relaxed);
                                 ++i) {
                                try {
                                    one(i);
                                } catch (...) {
                                    // Set before the rethrow, so other lanes stop at their next
                                    // test. A frame already under way elsewhere still runs to its
                                    // end and is handed to finish.
                                    failed.store(true);
                                    throw;
                                }
                            }
                        }
                    }
                },
                tbb::simple_partitioner());
        } else {
            // Without the module's thread-safe flag just one frame is in flight at a time, in
            // ascending order, and the run length plays no part.
            for (int64_t i = 0; i < count; ++i) one(i);
        }
    });
}

void EffectInstance::SetThreads(int32_t threads) {
    if (threads < 0) {
        throw Error("A thread count cannot be negative (got " +
                    std::to_string(threads) + ").");
    }
    if (threads > kMaxThreads) {
        throw Error("A thread count is at most " + std::to_string(kMaxThreads) +
                    " (got " + std::to_string(threads) + ").");
    }
    // Replaces the arena, so this must not be called while a render is running in the old one.
    state_->arena = std::make_unique<detail::Arena>(threads);
    state_->threads = threads;
}

int32_t EffectInstance::threads() const { return state_->threads; }

// Returns a copy made under the lock, so frames may go on adding notices meanwhile. Reading does
// not empty the list.
std::vector<std::string> EffectInstance::notices() const {
    std::lock_guard<std::mutex> lock(state_->notices_mutex);
    return state_->notices;
}

}  // namespace minihost
