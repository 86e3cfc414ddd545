// SPDX-License-Identifier: Apache-2.0
// The preview's renders, through the same planning and render pieces as
// `dmap render`, and their conversion for the page.
#include "cli/preview/session.h"

#include "cli/preview/json.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <ostream>
#include <streambuf>
#include <thread>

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
using pipeline::WholeNumber;

namespace {

using minihost::Image;
using minihost::ParamInfo;
using minihost::ParamKind;

// a × b for downsampling ratios, reduced. Terms are positive and below
// 2^31 (as ParseRatio takes them), so the products fit 63 bits; a result
// that does not fit those bounds again is refused.
Ratio Multiply(Ratio a, Ratio b) {
    // Both factors are widened before multiplying, so no 32-bit product can overflow. For example
    // 1/2 × 2/3 gives 2/6, the divisor is 2, and the result is 1/3.
    const int64_t num = int64_t{a.num} * b.num;
    const int64_t den = int64_t{a.den} * b.den;
    const int64_t g = std::gcd(num, den);
    // The denominator is held to INT32_MAX too, although its type could store more, so that a
    // result can go through another multiplication under the same 63-bit bound.
    if (num / g > INT32_MAX || den / g > INT32_MAX) {
        throw UsageError("The proxy scale is too fine for this --scale.");
    }
    return Ratio{static_cast<int32_t>(num / g), static_cast<uint32_t>(den / g)};
}

// Both terms are widened because one is signed and the other unsigned. Comparing them with each
// other, not with 1, also accepts an unreduced 2/2.
bool IsOne(Ratio r) { return int64_t{r.num} == int64_t{r.den}; }

bool Unscaled(const Scale& s) { return IsOne(s.x) && IsOne(s.y); }

// Characters a POSIX shell takes literally in a word.
bool ShellSafe(const std::string& word) {
    // An empty word has to be quoted as '' or the argument would vanish from the command and shift
    // the ones after it.
    if (word.empty()) return false;
    for (char c : word) {
        const bool safe =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9') ||
            std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!safe) return false;
    }
    return true;
}

std::string ShellQuote(const std::string& word) {
    if (ShellSafe(word)) return word;
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
        // added and the quoting is opened again: it's becomes 'it'\''s'.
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

// Runs rows(first, last) over [0, height) in bands on a few threads of
// its own: a 4K frame converted on one thread takes longer than its
// transfer. Plain threads, which a ThreadSanitizer build sees start and
// end, unlike the system's oneTBB.
template <class Rows>
void ForBands(int32_t height, const Rows& rows) {
    constexpr int32_t kRowsPerBand = 128;
    // The thread count may be reported as 0 when unknown, which the inner clamp turns into 1. On
    // four hardware threads 1080 rows give 1080 / 128 = 8, held to 4 bands of 270 rows; 100 rows
    // give 0, raised to 1, and start no thread.
    const int32_t bands =
        std::clamp<int32_t>(height / kRowsPerBand, 1,
                            static_cast<int32_t>(std::clamp(
                                std::thread::hardware_concurrency(), 1u, 8u)));
    std::vector<std::thread> threads;
    for (int32_t b = 1; b < bands; ++b) {
        threads.emplace_back([&, b] {
            // A band ends at the value the next one computes as its start, so rows are neither
            // skipped nor done twice, and the last band ends exactly at height. With 1000 rows in
            // 7 bands, band 1 covers 142 up to but not including 285.
            rows(static_cast<int32_t>(int64_t{height} * b / bands),
                 static_cast<int32_t>(int64_t{height} * (b + 1) / bands));
        });
    }
    // The calling thread takes the first band itself. The joins must come before the return,
    // because the threads hold references to this function's locals and to the caller's rows.
    rows(0, static_cast<int32_t>(int64_t{height} / bands));
    for (std::thread& t : threads) t.join();
}

// A host image of any depth as 8-bit straight RGBA rows, written to out.
void DisplayRgba(const Image& image, uint8_t* out) {
    // An image that is already 8-bit is read in place through the reference below; the empty
    // stand-by image then goes unused and no copy is made.
    const Image converted = image.depth() == Depth::k8
                                ? Image()
                                : minihost::ConvertDepth(image, Depth::k8);
    const Image& eight = image.depth() == Depth::k8 ? image : converted;
    // The output is tightly packed, so out must hold width × height × 4 bytes. Source rows are
    // looked up through row(y) instead, which leaves their spacing to the image. Bands write
    // separate rows and need no lock.
    const auto row_bytes = static_cast<size_t>(eight.width()) * 4;
    ForBands(eight.height(), [&](int32_t first, int32_t last) {
        for (int32_t y = first; y < last; ++y) {
            const auto* p = static_cast<const Pixel8*>(eight.row(y));
            uint8_t* o = out + static_cast<size_t>(y) * row_bytes;
            for (int32_t x = 0; x < eight.width(); ++x, o += 4) {
                // Channels are copied by name, which keeps the output order red, green, blue,
                // alpha whatever the order inside Pixel8.
                o[0] = p[x].red;
                o[1] = p[x].green;
                o[2] = p[x].blue;
                o[3] = p[x].alpha;
            }
        }
    });
}

bool SameScale(const Scale& a, const Scale& b) {
    // The terms are compared as stored, so 1/2 and 2/4 count as different scales. For the picture
    // cache that only means a second entry.
    return a.x.num == b.x.num && a.x.den == b.x.den && a.y.num == b.y.num &&
           a.y.den == b.y.den;
}

// Discards what ExecuteRender would draw as progress.
class NullBuffer : public std::streambuf {
protected:
    // With no buffer set, the characters written all arrive here. The result must differ from
    // end-of-file, or the stream would mark itself bad.
    int overflow(int c) override { return traits_type::not_eof(c); }
};

}  // namespace

// The instance is built from settings_.threads, so settings_ has to be initialized first; members
// are initialized in the order the class declares them, not the order written here.
Session::Session(PreviewSettings settings,
                 std::shared_ptr<const minihost::Module> module)
    : settings_(std::move(settings)),
      instance_(std::move(module), 0,
                minihost::HostOptions{settings_.threads, 24}) {
    // An explicit frame list wins over what is on disk. When neither branch applies, frames_ stays
    // empty, which the other methods take to mean a single still.
    if (settings_.frames) {
        frames_ = ParseFrameList(*settings_.frames);
    } else if (PathPattern(settings_.input).is_sequence()) {
        frames_ = PathPattern(settings_.input).FramesOnDisk();
        if (frames_.empty()) {
            throw imageio::ImageError("No frames of \"" + settings_.input +
                                      "\" exist.");
        }
    }
    // Planning once with the command line's own assignments brings out its errors while the
    // session is being built, before a page request arrives.
    const RenderPlan plan =
        PlanRender(SettingsFor(PageRequest{settings_.sets, {}, {}, {}, {}, {}}),
                   instance_.params());
    // Only the first planned frame is checked, and only for existence; the images are not decoded
    // here.
    for (const std::string* path :
         {&plan.frames.front().input, &plan.frames.front().map}) {
        // The error_code overload makes a failed lookup count as a missing file, so the caller
        // gets an ImageError naming the path and not a filesystem exception.
        std::error_code ec;
        if (!std::filesystem::exists(*path, ec)) {
            throw imageio::ImageError("Cannot read \"" + *path +
                                      "\": the file does not exist.");
        }
    }
}

// Merges a request over the session's settings. Depth, scale and pixel aspect fall back to the
// session's when absent, but the assignments come from the request alone. It uses no rendering
// state, so Render and Write call it before taking render_mutex_.
RenderSettings Session::SettingsFor(const PageRequest& request) const {
    RenderSettings r;
    r.input = settings_.input;
    r.map = settings_.map;
    r.output = settings_.output;
    r.sets = request.sets;
    r.threads = settings_.threads;
    r.quiet = true;
    r.depth = settings_.depth;
    // There are three cases: no depth keeps the session's, "input" clears it even if the session
    // was started with one, and other text must be a whole number. A session at 16 asked for
    // "input" therefore ends with no depth set.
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
    // A request renders one frame, so the list is narrowed to a single number, the first by
    // default. That is why Render can use plan.frames.front(). Without a list, only the exact text
    // "0" is accepted as a frame.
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
    // The plan is thrown away; the call is made so that settings the planner refuses throw here.
    // Callers plan again to get a plan of their own.
    PlanRender(r, instance_.params());
    return r;
}

// Builds the command from the merged settings, with threads and plugin taken from the session. The
// proxy scale is not part of RenderSettings, so the command describes the full render even when
// the picture was a reduced one.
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

// One instance serves all requests, so a value set for an earlier one would linger if the next
// left it out. Callers hold render_mutex_ and apply their assignments afterwards; the constructor
// has no need of it.
void Session::ResetValues() {
    for (const ParamInfo& p : instance_.params()) {
        if (IsSettable(p)) instance_.SetValue(p.index, p.default_value);
    }
}

// Reads whatever the instance holds at the moment, so it belongs after ApplyAssignments and under
// the same hold of render_mutex_.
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
    // The depth is part of the key because the stored image is already converted: one file used at
    // 8 and at 16 bits takes two entries.
    const auto key = std::make_pair(path, depth);
    const auto found = loaded_.find(key);
    if (found != loaded_.end()) return found->second;
    // An input, a map and their frames at one or two depths.
    if (loaded_.size() >= 4) loaded_.clear();
    // Emptying the cache does not invalidate images in use, since callers share ownership. If
    // loading the map clears it, the input that Render has just fetched stays alive.
    auto image = std::make_shared<const Image>(LoadImage(path, depth));
    loaded_.emplace(key, image);
    return image;
}

std::shared_ptr<const Image> Session::Reduced(const std::string& path,
                                              Depth depth, const Scale& scale,
                                              const Image& full) {
    // The key does not look at full itself, so path and depth must be the ones full was loaded
    // with, or a later call would get the wrong picture.
    const auto key = std::make_tuple(path, depth, scale.x.num, scale.x.den,
                                     scale.y.num, scale.y.den);
    const auto found = reduced_.find(key);
    if (found != reduced_.end()) return found->second;
    // An input and a map at a few proxy scales; a frame or depth that is
    // left makes room for the next.
    if (reduced_.size() >= 8) reduced_.clear();
    auto image = std::make_shared<const Image>(
        minihost::Downsample(full, scale.x, scale.y));
    reduced_.emplace(key, image);
    return image;
}

// Finds or makes the 8-bit picture of the unprocessed input that goes with a render. It takes
// last_mutex_ and not render_mutex_, so the conversion does not hold up the next render.
std::shared_ptr<const InputPicture> Session::BeforeOf(const std::string& path,
                                                      Depth depth,
                                                      const Scale& scale,
                                                      const Image& shown) {
    std::lock_guard lock(last_mutex_);
    for (const auto& b : befores_) {
        if (b->path == path && b->depth == depth &&
            SameScale(b->scale, scale)) {
            return b;
        }
    }
    auto made = std::make_shared<InputPicture>();
    // Each new picture takes the next number, so an id whose picture has been dropped is not
    // handed to a different one.
    made->id = next_before_++;
    made->path = path;
    made->depth = depth;
    made->scale = scale;
    made->bounds = shown.bounds();
    made->rgba.resize(static_cast<size_t>(shown.width()) *
                      static_cast<size_t>(shown.height()) * 4);
    DisplayRgba(shown, made->rgba.data());
    // The picture made longest ago goes first, however recently it was used. A Picture that refers
    // to it still keeps it alive, but Before no longer finds its id.
    if (befores_.size() >= 4) befores_.erase(befores_.begin());
    befores_.push_back(made);
    return made;
}

// Returns null for an id that was not given out or whose picture has been dropped from the list.
std::shared_ptr<const InputPicture> Session::Before(uint64_t id) const {
    std::lock_guard lock(last_mutex_);
    for (const auto& b : befores_) {
        if (b->id == id) return b;
    }
    return nullptr;
}

// Returns nothing when the request is overtaken: before the work starts, during the render, or
// before conversion. Planning happens ahead of the lock, so a faulty request throws without
// waiting for a running render.
std::optional<Picture> Session::Render(const PageRequest& request,
                                       const std::function<bool()>& stale) {
    const RenderSettings render = SettingsFor(request);
    RenderPlan plan = PlanRender(render, instance_.params());
    // The proxy changes the plan only and leaves render untouched, since CommandFor prints from
    // the latter. A --scale of 1/2 with a proxy of 1/4 renders at 1/8, while the command still
    // says 1/2.
    if (request.proxy) {
        const Ratio proxy = ParseRatio(*request.proxy, "The proxy scale");
        if (int64_t{proxy.num} > int64_t{proxy.den}) {
            throw UsageError(
                "The proxy scale is a downsampling, N/D with "
                "N <= D, not " +
                *request.proxy + ".");
        }
        plan.scale.x = Multiply(plan.scale.x, proxy);
        plan.scale.y = Multiply(plan.scale.y, proxy);
    }

    std::unique_lock lock(render_mutex_);
    // A newer request may have come while this one waited for the lock, so the check is made again
    // before any loading or rendering.
    if (stale()) return std::nullopt;
    // The order matters: defaults first, then this request's assignments, and only then the calls
    // below that read the instance.
    ResetValues();
    ApplyAssignments(plan.assignments, instance_);
    const int32_t map_index = MapLayerIndex(instance_);
    const Depth depth = RenderDepth(plan, instance_);
    const auto input = Loaded(plan.frames.front().input, depth);
    const auto map = Loaded(plan.frames.front().map, depth);
    // The input and map as the host would reduce them, made once per scale
    // and frame rather than at every render while a control moves.
    std::shared_ptr<const Image> shown = input;
    std::shared_ptr<const Image> reduced_map;
    // At full scale shown stays the loaded input and reduced_map stays null, which later leaves
    // frame.prepared unset.
    if (!Unscaled(plan.scale)) {
        shown = Reduced(plan.frames.front().input, depth, plan.scale, *input);
        reduced_map = Reduced(plan.frames.front().map, depth, plan.scale, *map);
    }
    // The values are read while the lock is held, because the next request resets the instance as
    // soon as it gets in.
    JsonObject values;
    for (const auto& [index, value] : ValuesAt(plan.frames.front().frame)) {
        values.Add(std::to_string(index), JsonString(value));
    }
    // The clock starts after loading and reducing, so the reported time covers the render and not
    // the file reading.
    const auto start = std::chrono::steady_clock::now();
    minihost::RenderRequest frame =
        FrameRequest(plan, plan.frames.front().frame);
    // A newer request stops this render between rows instead of waiting
    // for a frame nobody will see.
    frame.cancelled = stale;
    // These are plain pointers; the local shared pointers keep both images alive until the render
    // returns, even if the caches are emptied.
    if (reduced_map) {
        frame.prepared = {{0, shown.get()}, {map_index, reduced_map.get()}};
    }
    std::shared_ptr<const Image> out;
    try {
        out = std::make_shared<const Image>(instance_.Render(
            minihost::FrameInputs{input.get(), {{map_index, map.get()}}},
            frame));
    } catch (const minihost::Cancelled&) {
        // A cancelled render leaves last_ alone, so PixelJson goes on answering from the last one
        // completed.
        return std::nullopt;
    }
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    // The instance is not touched from here on. Unlocking now lets the next render run while this
    // result is converted.
    lock.unlock();
    {
        // The result is stored before the staleness check, so pixel queries see the newest
        // completed render even if its picture is not sent.
        std::lock_guard last(last_mutex_);
        last_ = out;
    }
    if (stale()) return std::nullopt;

    const auto before =
        BeforeOf(plan.frames.front().input, depth, plan.scale, *shown);
    Picture picture;
    picture.width = out->width();
    picture.height = out->height();
    picture.origin_x = out->origin_x();
    picture.origin_y = out->origin_y();
    // Widening to size_t before multiplying avoids 32-bit overflow for large frames; 1920 × 1080 ×
    // 4 is 8,294,400 bytes.
    const size_t bytes = static_cast<size_t>(out->width()) *
                         static_cast<size_t>(out->height()) * 4;
    auto pixels = std::make_shared<std::vector<uint8_t>>(bytes);
    DisplayRgba(*out, pixels->data());
    picture.pixels = std::move(pixels);
    picture.before = before;
    picture.command = CommandFor(render);
    picture.values = values.Text();
    picture.milliseconds = took.count();
    // These include the proxy, unlike the command, so they give the scale the pixels were really
    // rendered at.
    picture.scale_x = plan.scale.x;
    picture.scale_y = plan.scale.y;
    picture.pixel_aspect = frame.pixel_aspect;
    return picture;
}

// Reports a pixel of the last render at its own depth, not the 8-bit values sent for display.
// Coordinates count from the image's top left pixel without its origin, and "null" answers for a
// point outside or when nothing has been rendered.
std::string Session::PixelJson(int32_t x, int32_t y) const {
    std::shared_ptr<const Image> last;
    {
        // Only the pointer is copied under the lock. The image is const and shared, so it can be
        // read afterwards while a new render replaces last_.
        std::lock_guard lock(last_mutex_);
        last = last_;
    }
    if (!last || x < 0 || y < 0 || x >= last->width() || y >= last->height())
        return "null";
    std::string values;
    const auto add = [&](const char* name, double v) {
        // JSON has no NaN or infinity, which float pixels may hold.
        char buffer[48] = "null";
        // Nine significant digits are enough to tell any two 32-bit floats apart; 0.1 as a float
        // prints as 0.100000001, and an 8-bit 255 as plain 255.
        if (std::isfinite(v)) std::snprintf(buffer, sizeof buffer, "%.9g", v);
        Append(values, JsonString(name) + ":" + buffer);
    };
    const auto add_pixel = [&](const auto& p) {
        add("r", p.red);
        add("g", p.green);
        add("b", p.blue);
        add("a", p.alpha);
    };
    // The depth is known only at run time, so VisitDepth passes the matching pixel type as an
    // empty tag, from which the lambda takes P for the typed access.
    VisitDepth(last->depth(), [&]<class P>(std::type_identity<P>) {
        add_pixel(last->at<P>(x, y));
    });
    return "{\"depth\":" + JsonString(DepthName(last->depth())) + "," + values +
           "}";
}

// Renders to the output file and ignores the request's proxy, so the file has the full planned
// scale. The lock is held for the whole write, and preview renders wait until it ends.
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

// Describes the session and its parameters for the page. The lock covers only the reading of
// starting values; the rest comes from settings and parameter descriptions.
std::string Session::DescribeJson() {
    std::map<int32_t, std::string> starting;
    {
        const RenderPlan plan = PlanRender(
            SettingsFor(PageRequest{settings_.sets, {}, {}, {}, {}, {}}),
            instance_.params());
        std::lock_guard lock(render_mutex_);
        // This overwrites the values of the last render, which does no harm because Render and
        // Write both reset before they use the instance.
        ResetValues();
        ApplyAssignments(plan.assignments, instance_);
        starting = ValuesAt(plan.frames.front().frame);
    }
    JsonObject host;
    host.Add("input", JsonString(settings_.input));
    host.Add("map", JsonString(settings_.map));
    host.Add("output", JsonString(settings_.output));
    host.Add("depth",
             JsonString(settings_.depth ? std::to_string(*settings_.depth)
                                        : "input"));
    host.Add("input_depth",
             JsonString(DepthName(
                 imageio::ProbeImage(
                     PathPattern(settings_.input)
                         .ForFrame(frames_.empty() ? 0 : frames_.front()))
                     .depth)));
    host.Add("scale", JsonString(settings_.scale.value_or("1/1")));
    host.Add("pixel_aspect",
             JsonString(settings_.pixel_aspect.value_or("1/1")));
    // The key is left out for a still, so its absence tells the two cases apart. Frame numbers are
    // added unquoted, giving for example [1,2,3].
    if (!frames_.empty()) {
        std::string frames;
        for (int32_t f : frames_) {
            Append(frames, std::to_string(f));
        }
        host.Add("frames", "[" + frames + "]");
    }
    std::string depths;
    for (Depth d : {Depth::k8, Depth::k16, Depth::kFloat}) {
        if (!instance_.SupportsDepth(d)) continue;
        Append(depths, std::to_string(static_cast<int32_t>(d)));
    }
    host.Add("depths", "[" + depths + "]");

    // The values the command line starts from, by parameter.
    std::map<int32_t, std::string> given;
    for (const std::string& set : settings_.sets) {
        // Assignments are filed by parameter index, so when two address the same parameter the
        // later one replaces the earlier. The text is kept as it was given.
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
        // ValuesAt filters with the same IsSettable test as this loop, so the entry exists and the
        // lookup does not insert an empty one.
        o.Add("value", JsonString(starting[p.index]));
        if (given.count(p.index) > 0) o.Add("set", JsonString(given[p.index]));
        if (p.kind == ParamKind::Slider) {
            // Limits are sent as text formatted with the parameter's own number of decimals, not
            // as JSON numbers.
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
    // Add takes finished JSON text: plain strings go through JsonString first, while the nested
    // objects and arrays are passed as built.
    all.Add("effect", JsonString(instance_.registration().name));
    all.Add("host", host.Text());
    all.Add("params", "[" + params + "]");
    return all.Text();
}

}  // namespace dmap::cli::preview
