// SPDX-License-Identifier: Apache-2.0
// The preview's renders, through the same planning and render pieces as
// `dmap render`, and their conversion for the page.
#include "cli/preview/session.h"

#include "cli/preview/json.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <ostream>
#include <streambuf>

namespace dmap::cli::preview {

using pipeline::AddressOf;
using pipeline::ApplyAssignments;
using pipeline::CheckPlanFiles;
using pipeline::DashedName;
using pipeline::ExecuteRender;
using pipeline::FormatFixed;
using pipeline::FormatValue;
using pipeline::FrameRequest;
using pipeline::IsSettable;
using pipeline::KindName;
using pipeline::LoadImage;
using pipeline::MapLayerIndex;
using pipeline::ParseAssignment;
using pipeline::ParseFrameList;
using pipeline::ParseRatio;
using pipeline::PathPattern;
using pipeline::PlanRender;
using pipeline::RenderDepth;
using pipeline::RenderPlan;
using pipeline::RenderSettings;
using pipeline::RenderStats;
using pipeline::Scale;
using pipeline::UsageError;

namespace {

using minihost::Image;
using minihost::ParamInfo;
using minihost::ParamKind;

std::optional<int32_t> WholeNumber(const std::string& text) {
    int32_t value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// a × b for downsampling ratios, reduced. Terms are positive and below
// 2^31 (as ParseRatio takes them), so the products fit 63 bits; a result
// that does not fit those bounds again is refused.
Ratio Multiply(Ratio a, Ratio b) {
    const int64_t num = int64_t{a.num} * b.num;
    const int64_t den = int64_t{a.den} * b.den;
    const int64_t g = std::gcd(num, den);
    if (num / g > INT32_MAX || den / g > INT32_MAX) {
        throw UsageError("The proxy scale is too fine for this --scale.");
    }
    return Ratio{static_cast<int32_t>(num / g), static_cast<uint32_t>(den / g)};
}

bool IsOne(Ratio r) { return int64_t{r.num} == int64_t{r.den}; }

bool Unscaled(const Scale& s) { return IsOne(s.x) && IsOne(s.y); }

// Characters a POSIX shell takes literally in a word.
bool ShellSafe(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          std::string_view("_@%+=:,./-").find(c) !=
                              std::string_view::npos;
        if (!safe) return false;
    }
    return true;
}

std::string ShellQuote(const std::string& word) {
    if (ShellSafe(word)) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Adds an item to a comma-separated list. (Built by appending: GCC 12 at
// -O3 warns falsely about "," + a temporary string.)
void Append(std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
}

// A host image of any depth as 8-bit straight RGBA rows, written to out.
void DisplayRgba(const Image& image, uint8_t* out) {
    const Image converted = image.depth() == Depth::k8
                                ? Image()
                                : minihost::ConvertDepth(image, Depth::k8);
    const Image& eight = image.depth() == Depth::k8 ? image : converted;
    for (int32_t y = 0; y < eight.height(); ++y) {
        for (int32_t x = 0; x < eight.width(); ++x) {
            const Pixel8& p = eight.at<Pixel8>(x, y);
            *out++ = p.red;
            *out++ = p.green;
            *out++ = p.blue;
            *out++ = p.alpha;
        }
    }
}

// The rows of src (RGBA at src_rect) that fall inside dst_rect, copied into
// out, a picture of dst_rect cleared to transparent.
void Place(const std::vector<uint8_t>& src, Rect src_rect, Rect dst_rect,
           uint8_t* out) {
    const int64_t dst_w = int64_t{dst_rect.right} - dst_rect.left;
    const int64_t src_w = int64_t{src_rect.right} - src_rect.left;
    const int32_t left = std::max(src_rect.left, dst_rect.left);
    const int32_t right = std::min(src_rect.right, dst_rect.right);
    const int32_t top = std::max(src_rect.top, dst_rect.top);
    const int32_t bottom = std::min(src_rect.bottom, dst_rect.bottom);
    if (left >= right) return;
    const auto bytes = static_cast<size_t>(int64_t{right} - left) * 4;
    for (int32_t y = top; y < bottom; ++y) {
        const int64_t s =
            ((int64_t{y} - src_rect.top) * src_w + (left - src_rect.left)) * 4;
        const int64_t d =
            ((int64_t{y} - dst_rect.top) * dst_w + (left - dst_rect.left)) * 4;
        std::copy_n(src.begin() + s, bytes, out + d);
    }
}

bool SameScale(const Scale& a, const Scale& b) {
    return a.x.num == b.x.num && a.x.den == b.x.den && a.y.num == b.y.num &&
           a.y.den == b.y.den;
}

// Discards what ExecuteRender would draw as progress.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

}  // namespace

Session::Session(PreviewSettings settings,
                 std::shared_ptr<const minihost::Module> module)
    : settings_(std::move(settings)),
      instance_(std::move(module), 0,
                minihost::HostOptions{settings_.threads, 24}) {
    if (settings_.frames) {
        frames_ = ParseFrameList(*settings_.frames);
    } else if (PathPattern(settings_.input).is_sequence()) {
        frames_ = PathPattern(settings_.input).FramesOnDisk();
        if (frames_.empty()) {
            throw imageio::ImageError("No frames of \"" + settings_.input +
                                      "\" exist.");
        }
    }
    const RenderPlan plan =
        PlanRender(SettingsFor(PageRequest{settings_.sets, {}, {}, {}, {}, {}}),
                   instance_.params());
    for (const std::string* path :
         {&plan.frames.front().input, &plan.frames.front().map}) {
        std::error_code ec;
        if (!std::filesystem::exists(*path, ec)) {
            throw imageio::ImageError("Cannot read \"" + *path +
                                      "\": the file does not exist.");
        }
    }
}

RenderSettings Session::SettingsFor(const PageRequest& request) const {
    RenderSettings r;
    r.input = settings_.input;
    r.map = settings_.map;
    r.output = settings_.output;
    r.sets = request.sets;
    r.threads = settings_.threads;
    r.quiet = true;
    r.depth = settings_.depth;
    if (request.depth && *request.depth != "input") {
        r.depth = WholeNumber(*request.depth);
        if (!r.depth) {
            throw UsageError("--depth takes 8, 16 or 32, not \"" +
                             *request.depth + "\".");
        }
    } else if (request.depth) {
        r.depth.reset();
    }
    r.scale = request.scale ? request.scale : settings_.scale;
    r.pixel_aspect =
        request.pixel_aspect ? request.pixel_aspect : settings_.pixel_aspect;
    if (!frames_.empty()) {
        int32_t frame = frames_.front();
        if (request.frame) {
            const std::optional<int32_t> asked = WholeNumber(*request.frame);
            if (!asked || std::find(frames_.begin(), frames_.end(), *asked) ==
                              frames_.end()) {
                throw UsageError("Frame " + *request.frame +
                                 " is not one of this preview's --frames.");
            }
            frame = *asked;
        }
        r.frames = std::to_string(frame);
    } else if (request.frame && *request.frame != "0") {
        throw UsageError("Frame " + *request.frame +
                         " is not one of this preview's; give it --frames "
                         "to show others.");
    }
    PlanRender(r, instance_.params());
    return r;
}

std::string Session::CommandFor(const RenderSettings& r) const {
    std::string c = "dmap render " + ShellQuote(r.input) + " " +
                    ShellQuote(r.map) + " -o " + ShellQuote(r.output);
    for (const std::string& set : r.sets) c += " --set " + ShellQuote(set);
    if (r.frames) c += " --frames " + ShellQuote(*r.frames);
    if (r.depth) c += " --depth " + std::to_string(*r.depth);
    if (r.scale) c += " --scale " + ShellQuote(*r.scale);
    if (r.pixel_aspect) c += " --pixel-aspect " + ShellQuote(*r.pixel_aspect);
    if (settings_.threads != 0)
        c += " --threads " + std::to_string(settings_.threads);
    if (!settings_.plugin.empty())
        c += " --plugin " + ShellQuote(settings_.plugin);
    return c;
}

void Session::ResetValues() {
    for (const ParamInfo& p : instance_.params()) {
        if (IsSettable(p)) instance_.SetValue(p.index, p.default_value);
    }
}

std::map<int32_t, std::string> Session::ValuesAt(int32_t frame) const {
    std::map<int32_t, std::string> values;
    for (const ParamInfo& p : instance_.params()) {
        if (IsSettable(p)) {
            values[p.index] = FormatValue(p, instance_.ValueAt(p.index, frame));
        }
    }
    return values;
}

std::shared_ptr<const Image> Session::Loaded(const std::string& path,
                                             Depth depth) {
    const auto key = std::make_pair(path, depth);
    const auto found = loaded_.find(key);
    if (found != loaded_.end()) return found->second;
    // An input, a map and their frames at one or two depths.
    if (loaded_.size() >= 4) loaded_.clear();
    auto image = std::make_shared<const Image>(LoadImage(path, depth));
    loaded_.emplace(key, image);
    return image;
}

std::shared_ptr<const Session::Before> Session::BeforeOf(
    const std::string& path, Depth depth, const Scale& scale,
    const Image& input) {
    std::lock_guard lock(last_mutex_);
    if (before_ && before_->path == path && before_->depth == depth &&
        SameScale(before_->scale, scale)) {
        return before_;
    }
    auto made = std::make_shared<Before>();
    made->path = path;
    made->depth = depth;
    made->scale = scale;
    const Image reduced =
        Unscaled(scale) ? Image() : minihost::Downsample(input, scale.x,
                                                         scale.y);
    const Image& shown = Unscaled(scale) ? input : reduced;
    made->bounds = shown.bounds();
    made->rgba.resize(static_cast<size_t>(shown.width()) *
                      static_cast<size_t>(shown.height()) * 4);
    DisplayRgba(shown, made->rgba.data());
    before_ = made;
    return made;
}

std::optional<Picture> Session::Render(const PageRequest& request,
                                       const std::function<bool()>& stale) {
    const RenderSettings render = SettingsFor(request);
    RenderPlan plan = PlanRender(render, instance_.params());
    if (request.proxy) {
        const Ratio proxy = ParseRatio(*request.proxy, "The proxy scale");
        if (int64_t{proxy.num} > int64_t{proxy.den}) {
            throw UsageError("The proxy scale is a downsampling, N/D with "
                             "N <= D, not " + *request.proxy + ".");
        }
        plan.scale.x = Multiply(plan.scale.x, proxy);
        plan.scale.y = Multiply(plan.scale.y, proxy);
    }

    std::unique_lock lock(render_mutex_);
    if (stale()) return std::nullopt;
    ResetValues();
    ApplyAssignments(plan.assignments, instance_);
    const int32_t map_index = MapLayerIndex(instance_);
    const Depth depth = RenderDepth(plan, instance_);
    const auto input = Loaded(plan.frames.front().input, depth);
    const auto map = Loaded(plan.frames.front().map, depth);
    JsonObject values;
    for (const auto& [index, value] : ValuesAt(plan.frames.front().frame)) {
        values.Add(std::to_string(index), JsonString(value));
    }
    const auto start = std::chrono::steady_clock::now();
    minihost::RenderRequest frame =
        FrameRequest(plan, plan.frames.front().frame);
    // A newer request stops this render between rows instead of waiting
    // for a frame nobody will see.
    frame.cancelled = stale;
    std::shared_ptr<const Image> out;
    try {
        out = std::make_shared<const Image>(instance_.Render(
            minihost::FrameInputs{input.get(), {{map_index, map.get()}}},
            frame));
    } catch (const minihost::Cancelled&) {
        return std::nullopt;
    }
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    lock.unlock();
    {
        std::lock_guard last(last_mutex_);
        last_ = out;
    }
    if (stale()) return std::nullopt;

    const auto before =
        BeforeOf(plan.frames.front().input, depth, plan.scale, *input);
    Picture picture;
    picture.width = out->width();
    picture.height = out->height();
    picture.origin_x = out->origin_x();
    picture.origin_y = out->origin_y();
    const size_t bytes = static_cast<size_t>(out->width()) *
                         static_cast<size_t>(out->height()) * 4;
    auto pixels = std::make_shared<std::vector<uint8_t>>(2 * bytes, 0);
    DisplayRgba(*out, pixels->data());
    Place(before->rgba, before->bounds, out->bounds(), pixels->data() + bytes);
    picture.pixels = std::move(pixels);
    picture.command = CommandFor(render);
    picture.values = values.Text();
    picture.milliseconds = took.count();
    return picture;
}

std::string Session::PixelJson(int32_t x, int32_t y) const {
    std::shared_ptr<const Image> last;
    {
        std::lock_guard lock(last_mutex_);
        last = last_;
    }
    if (!last || x < 0 || y < 0 || x >= last->width() || y >= last->height())
        return "null";
    std::string values;
    const auto add = [&](const char* name, double v) {
        // JSON has no NaN or infinity, which float pixels may hold.
        char buffer[48] = "null";
        if (std::isfinite(v)) std::snprintf(buffer, sizeof buffer, "%.9g", v);
        Append(values, JsonString(name) + ":" + buffer);
    };
    const auto add_pixel = [&](const auto& p) {
        add("r", p.red);
        add("g", p.green);
        add("b", p.blue);
        add("a", p.alpha);
    };
    switch (last->depth()) {
        case Depth::k8: add_pixel(last->at<Pixel8>(x, y)); break;
        case Depth::k16: add_pixel(last->at<Pixel16>(x, y)); break;
        case Depth::kFloat:
            add_pixel(last->at<PixelFloat>(x, y));
            break;
    }
    return "{\"depth\":" + JsonString(DepthName(last->depth())) +
           "," + values + "}";
}

std::string Session::Write(const PageRequest& request) {
    const RenderSettings render = SettingsFor(request);
    const RenderPlan plan = PlanRender(render, instance_.params());
    std::lock_guard lock(render_mutex_);
    ResetValues();
    CheckPlanFiles(plan);
    NullBuffer discard;
    std::ostream progress(&discard);
    const RenderStats stats = ExecuteRender(plan, instance_, progress, false);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", stats.seconds);
    return "Wrote " + plan.frames.front().output + " in " + seconds +
           " s: " + CommandFor(render);
}

std::string Session::DescribeJson() {
    std::map<int32_t, std::string> starting;
    {
        const RenderPlan plan = PlanRender(
            SettingsFor(PageRequest{settings_.sets, {}, {}, {}, {}, {}}),
            instance_.params());
        std::lock_guard lock(render_mutex_);
        ResetValues();
        ApplyAssignments(plan.assignments, instance_);
        starting = ValuesAt(plan.frames.front().frame);
    }
    JsonObject host;
    host.Add("input", JsonString(settings_.input));
    host.Add("map", JsonString(settings_.map));
    host.Add("output", JsonString(settings_.output));
    host.Add("depth", JsonString(settings_.depth
                                     ? std::to_string(*settings_.depth)
                                     : "input"));
    host.Add("input_depth",
             JsonString(DepthName(
                 imageio::ProbeImage(PathPattern(settings_.input)
                                         .ForFrame(frames_.empty()
                                                       ? 0
                                                       : frames_.front()))
                     .depth)));
    host.Add("scale", JsonString(settings_.scale.value_or("1/1")));
    host.Add("pixel_aspect",
             JsonString(settings_.pixel_aspect.value_or("1/1")));
    if (!frames_.empty()) {
        std::string frames;
        for (int32_t f : frames_) {
            Append(frames, std::to_string(f));
        }
        host.Add("frames", "[" + frames + "]");
    }
    std::string depths;
    for (Depth d :
         {Depth::k8, Depth::k16, Depth::kFloat}) {
        if (!instance_.SupportsDepth(d)) continue;
        Append(depths, std::to_string(static_cast<int32_t>(d)));
    }
    host.Add("depths", "[" + depths + "]");

    // The values the command line starts from, by parameter.
    std::map<int32_t, std::string> given;
    for (const std::string& set : settings_.sets) {
        given[ParseAssignment(instance_.params(), set).index] = set;
    }
    std::string params;
    for (const ParamInfo& p : instance_.params()) {
        if (!IsSettable(p)) continue;
        JsonObject o;
        o.Add("index", std::to_string(p.index));
        o.Add("address", JsonString(AddressOf(p)));
        o.Add("name", JsonString(p.name));
        o.Add("label", JsonString(p.label));
        o.Add("kind", JsonString(KindName(p.kind)));
        o.Add("default", JsonString(FormatValue(p, p.default_value)));
        o.Add("value", JsonString(starting[p.index]));
        if (given.count(p.index) > 0) o.Add("set", JsonString(given[p.index]));
        if (p.kind == ParamKind::Slider) {
            o.Add("min", JsonString(FormatFixed(p.hard_min, p.decimals)));
            o.Add("max", JsonString(FormatFixed(p.hard_max, p.decimals)));
            o.Add("soft_min", JsonString(FormatFixed(p.soft_min, p.decimals)));
            o.Add("soft_max", JsonString(FormatFixed(p.soft_max, p.decimals)));
            o.Add("decimals", std::to_string(p.decimals));
        }
        if (p.kind == ParamKind::Popup) {
            std::string choices;
            for (const std::string& c : p.choices) {
                JsonObject choice;
                choice.Add("label", JsonString(c));
                choice.Add("value", JsonString(DashedName(c)));
                Append(choices, choice.Text());
            }
            o.Add("choices", "[" + choices + "]");
        }
        Append(params, o.Text());
    }
    JsonObject all;
    all.Add("effect", JsonString(instance_.registration().name));
    all.Add("host", host.Text());
    all.Add("params", "[" + params + "]");
    return all.Text();
}

}  // namespace dmap::cli::preview
