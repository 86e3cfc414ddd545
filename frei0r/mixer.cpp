// SPDX-License-Identifier: Apache-2.0
// One frei0r instance rendering through the host library.
#include "frei0r/mixer.h"

#include <frei0r.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace dmap::frei0r {

namespace {

// Messages one instance shows at most, so that a host that keeps failing
// does not fill its log.
constexpr int kMaxReports = 20;

constexpr uint8_t kOpaque = 255;

// A frei0r frame is width × height pixels of four bytes, red, green, blue
// and alpha in that order, rows top first with no gap between them; its
// colour is straight, as the host library's is.
void FrameToImage(const uint32_t* frame, minihost::Image& image) {
    // Reading the frame as bytes rather than as uint32_t values keeps the channel order the same
    // on little and big endian machines.
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame);
    const auto width = static_cast<size_t>(image.width());
    for (int32_t y = 0; y < image.height(); ++y) {
        const unsigned char* src = bytes + static_cast<size_t>(y) * width * 4;
        auto* dst = static_cast<Pixel8*>(image.row(y));
        for (size_t x = 0; x < width; ++x, src += 4) {
            // Pixel8 puts alpha first, so the frame's fourth byte leads: the bytes 10, 20, 30, 255
            // become Pixel8{255, 10, 20, 30}.
            dst[x] = Pixel8{src[3], src[0], src[1], src[2]};
        }
    }
}

// Writes the output image into the frame where it lies; the rest of the
// frame, if any, is transparent black.
void ImageToFrame(const minihost::Image& image, uint32_t width, uint32_t height,
                  uint32_t* frame) {
    auto* bytes = reinterpret_cast<unsigned char*>(frame);
    const Rect b = image.bounds();
    // Signed 64-bit sizes compare correctly with bounds that may be negative, and keep w * h * 4
    // from wrapping at 32 bits.
    const int64_t w = width, h = height;
    // When the bounds match the frame exactly, the loop below overwrites every byte, so clearing
    // is needed only otherwise.
    if (b.left != 0 || b.top != 0 || b.right != w || b.bottom != h) {
        std::memset(bytes, 0, static_cast<size_t>(w * h * 4));
    }
    // Only the overlap of image and frame is copied. With bounds from -2 to 6 and a frame 4 wide,
    // x runs from 0 to 3 and reads src[2] to src[5].
    const int64_t left = std::max<int64_t>(b.left, 0);
    const int64_t right = std::min<int64_t>(b.right, w);
    for (int64_t y = std::max<int64_t>(b.top, 0);
         y < std::min<int64_t>(b.bottom, h); ++y) {
        const auto* src = static_cast<const Pixel8*>(
            image.row(static_cast<int32_t>(y - b.top)));
        unsigned char* dst = bytes + static_cast<size_t>((y * w + left) * 4);
        for (int64_t x = left; x < right; ++x, dst += 4) {
            const Pixel8& p = src[x - b.left];
            dst[0] = p.red;
            dst[1] = p.green;
            dst[2] = p.blue;
            dst[3] = p.alpha;
        }
    }
}

// Update's fallback after a failed render. It sets every pixel, so nothing of what the buffer held
// before shows through.
void FillBlack(uint32_t width, uint32_t height, uint32_t* frame) {
    auto* bytes = reinterpret_cast<unsigned char*>(frame);
    const size_t pixels = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < pixels; ++i, bytes += 4) {
        bytes[0] = bytes[1] = bytes[2] = 0;
        bytes[3] = kOpaque;
    }
}

}  // namespace

int32_t FrameTimeFromSeconds(double seconds) {
    const double units = seconds * kTimeUnits;
    // NaN compares false with both limits below and would reach the integer cast, which is
    // undefined for it.
    if (std::isnan(units)) return 0;
    const double rounded = std::trunc(units + std::copysign(0.5, units));
    // The limits are tested while the value is still a double, because casting one outside the
    // int32_t range is undefined. Infinities end here too.
    if (rounded <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (rounded >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(rounded);
}

// A failure is recorded in unusable_ and leaves instance_ empty, which RenderFrame tests. Running
// out of memory while the parameter lists are filled still throws, and f0r_construct catches that.
Mixer::Mixer(std::shared_ptr<const Plugin> plugin, unsigned width,
             unsigned height)
    : plugin_(std::move(plugin)), width_(width), height_(height) {
    if (plugin_ == nullptr) {
        unusable_ =
            "The effect module could not be loaded (see the message "
            "given when the plug-in was loaded).";
        return;
    }
    // values_ follows the order of plugin_->params, so one frei0r index serves both. It is filled
    // before the size check, so parameters can be set and read even on an instance that cannot
    // render.
    for (const HostParam& p : plugin_->params) {
        values_.push_back(p.info.default_value);
    }
    texts_.resize(values_.size());
    // Tested on the unsigned sizes, before they are narrowed to int32_t for the images below.
    if (width_ > static_cast<uint32_t>(minihost::kMaxExtent) ||
        height_ > static_cast<uint32_t>(minihost::kMaxExtent)) {
        unusable_ = "Frames of " + std::to_string(width_) + " x " +
                    std::to_string(height_) +
                    " pixels cannot be rendered: positions reach the effect "
                    "as 16.16 fixed point, so frames are at most " +
                    std::to_string(minihost::kMaxExtent) +
                    " pixels wide and high.";
        return;
    }
    try {
        minihost::HostOptions options;
        // Must be the same scale that FrameTimeFromSeconds multiplies by, or frames would be
        // rendered at the wrong time.
        options.time_units = kTimeUnits;
        instance_ = std::make_unique<minihost::EffectInstance>(plugin_->module,
                                                               0, options);
        layer_ = minihost::Image(Depth::k8, static_cast<int32_t>(width_),
                                 static_cast<int32_t>(height_));
        map_ = minihost::Image(Depth::k8, static_cast<int32_t>(width_),
                               static_cast<int32_t>(height_));
    } catch (const std::exception& e) {
        // The instance may already exist when an image allocation fails. Dropping it makes
        // RenderFrame report unusable_ instead of rendering with missing images.
        instance_.reset();
        unusable_ = e.what();
    }
}

// Members go in reverse order of declaration, so instance_ is destroyed while plugin_ still holds
// the module it was made from.
Mixer::~Mixer() = default;

// Only stores the converted value; the effect sees it when RenderFrame next passes all values on.
void Mixer::SetParam(int index, const void* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugin_ == nullptr || value == nullptr || index < 0 ||
        static_cast<size_t>(index) >= values_.size()) {
        return;
    }
    const HostParam& p = plugin_->params[static_cast<size_t>(index)];
    Conversion c;
    switch (p.type) {
        case F0R_PARAM_DOUBLE:
            c = FromDouble(p, *static_cast<const f0r_param_double*>(value));
            break;
        case F0R_PARAM_BOOL:
            c = FromBool(p, *static_cast<const f0r_param_bool*>(value));
            break;
        default:
            // The parameter is itself a char pointer, so value points at a pointer. The text it
            // leads to may be null, which FromText refuses.
            c = FromText(p, *static_cast<const f0r_param_string*>(value));
            break;
    }
    // A clamped value arrives together with a message and is stored; a refused one arrives empty
    // and the old value stays.
    if (c.value) values_[static_cast<size_t>(index)] = *c.value;
    Report(p.address, c.message);
}

// Reads back what was stored, not what the host passed: after 1.5 on a slider whose hard range is
// not empty, the host gets 1.
void Mixer::GetParam(int index, void* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugin_ == nullptr || value == nullptr || index < 0 ||
        static_cast<size_t>(index) >= values_.size()) {
        return;
    }
    const auto i = static_cast<size_t>(index);
    const HostParam& p = plugin_->params[i];
    switch (p.type) {
        case F0R_PARAM_DOUBLE:
            *static_cast<f0r_param_double*>(value) = ToDouble(p, values_[i]);
            break;
        case F0R_PARAM_BOOL:
            *static_cast<f0r_param_bool*>(value) = ToBool(values_[i]);
            break;
        default:
            // The host receives only a pointer, so the characters must outlive this call. Asking
            // for the same parameter again replaces them.
            texts_[i] = ToText(p, values_[i]);
            *static_cast<f0r_param_string*>(value) = texts_[i].data();
            break;
    }
}

// RenderFrame signals every failure by throwing; this turns each into a message and a black frame,
// so no exception from rendering reaches the caller.
void Mixer::Update(double time, const uint32_t* layer, const uint32_t* map,
                   uint32_t* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out == nullptr || width_ == 0 || height_ == 0) return;
    try {
        RenderFrame(time, layer, map, out);
        return;
    } catch (const std::exception& e) {
        // All frame failures share one key, so the same failure on consecutive frames is printed
        // once.
        Report("frame", std::string(e.what()) + " The frame is black.");
    } catch (...) {
        Report("frame", "The frame failed to render; it is black.");
    }
    FillBlack(width_, height_, out);
}

void Mixer::RenderFrame(double time, const uint32_t* layer, const uint32_t* map,
                        uint32_t* out) {
    if (!instance_) throw std::runtime_error(unusable_);
    if (layer == nullptr || map == nullptr) {
        throw std::runtime_error(
            "The host gave no frame for the first input (the layer) or the "
            "second (the map).");
    }
    FrameToImage(layer, layer_);
    FrameToImage(map, map_);
    // The position in values_ is the frei0r index, while info.index is the module's own. They can
    // differ, since HostParams leaves out parameters that cannot be set.
    for (size_t i = 0; i < values_.size(); ++i) {
        instance_->SetValue(plugin_->params[i].info.index, values_[i]);
    }
    minihost::FrameInputs inputs;
    inputs.input = &layer_;
    // The inputs hold pointers to the member images, which stay alive and unchanged during Render
    // because Update holds the lock.
    inputs.layers[plugin_->map_index] = &map_;
    minihost::RenderRequest request;
    request.frame = FrameTimeFromSeconds(time);
    // The host's frame is the output: an expanded output has no room to
    // grow beyond it.
    request.region =
        Rect{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    const minihost::Image result = instance_->Render(inputs, request);
    ImageToFrame(result, width_, height_, out);
}

// Prints a message unless it equals the last one under its key: A, A, B, A under one key prints A,
// B, A.
void Mixer::Report(const std::string& key, const std::string& message) {
    if (message.empty()) return;
    // Reporting never fails the call it reports on.
    try {
        auto shown =
            std::find_if(shown_.begin(), shown_.end(),
                         [&](const auto& s) { return s.first == key; });
        if (shown != shown_.end()) {
            if (shown->second == message) return;
            shown->second = message;
        } else {
            shown_.emplace_back(key, message);
        }
        // Counts 0 to 19 print their message, count 20 prints the closing notice and raises the
        // count to 21, and from then on nothing is printed.
        if (reports_ > kMaxReports) return;
        std::string line =
            (plugin_ != nullptr ? plugin_->name
                                : std::string("Displacement Map")) +
            " (frei0r): " +
            (reports_ < kMaxReports
                 ? message
                 : std::string("further messages of this instance are not "
                               "shown."));
        line += '\n';
        ++reports_;
        std::fputs(line.c_str(), stderr);
    } catch (...) {
    }
}

}  // namespace dmap::frei0r
