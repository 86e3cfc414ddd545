// SPDX-License-Identifier: Apache-2.0
// `dmap preview`'s renders: what the page asks for, checked as `dmap
// render` checks its command line, rendered in this process through the
// host library, and turned into pictures for the page and into the
// `dmap render` command that reproduces them.
#pragma once

#include "minihost/host.h"
#include "pipeline/pipeline.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dmap::cli::preview {

// The preview's command line. Paths, --set, --frames, --depth, --scale and
// --pixel-aspect mean what they mean to `dmap render`; output is where the
// page's Write button renders to.
struct PreviewSettings {
    std::string input;
    std::string map;
    std::string output = "displaced.png";
    std::vector<std::string> sets;
    std::optional<std::string> frames;
    std::optional<int32_t> depth;
    std::optional<std::string> scale;
    std::optional<std::string> pixel_aspect;
    int32_t threads = 0;
    std::string listen = "127.0.0.1";
    int32_t port = 0;    // 0: a free port
    std::string plugin;  // --plugin as given, repeated in the command
};

// What the page asks for, as text, in the command line's own terms: the
// sets are --set arguments, the others the options of the same names.
// proxy is a further downsampling for renders while a control moves.
struct PageRequest {
    std::vector<std::string> sets;
    std::optional<std::string> depth;
    std::optional<std::string> scale;
    std::optional<std::string> pixel_aspect;
    std::optional<std::string> frame;
    std::optional<std::string> proxy;
};

// The input as the page shows it beside a render: at the render's scale,
// 8-bit straight RGBA rows, top row first, at its place in layer
// coordinates. The same one serves every render of a frame at a scale, so
// the page fetches it once (by id) rather than with every render.
struct InputPicture {
    uint64_t id = 0;
    std::string path;
    Depth depth = Depth::k8;
    pipeline::Scale scale;
    Rect bounds{};
    std::vector<uint8_t> rgba;
};

// A render for the page: the output as 8-bit straight RGBA rows, top row
// first, and the input shown beside it.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int32_t origin_x = 0;  // the first pixel in layer coordinates
    int32_t origin_y = 0;
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    std::shared_ptr<const InputPicture> before;
    // The scale rendered at (the host's and a proxy's together) and the
    // pixel aspect, which place the picture in layer coordinates.
    Ratio scale_x{1, 1};
    Ratio scale_y{1, 1};
    Ratio pixel_aspect{1, 1};
    std::string command;  // the `dmap render` that writes this output
    // Every control's value at the rendered frame, as a JSON object by
    // parameter index: what an animated control shows there.
    std::string values;
    double milliseconds = 0;  // the render alone
};

// Render requests in the order they were made: each makes the ones made
// before it stale, and a stale request is dropped before its render starts,
// stopped between rows while it renders, and dropped before its picture is
// made. The order is the time each was sent, as
// the page stamps it (microseconds since 1970), since a request sent
// earlier may still arrive later on another connection.
class RequestLine {
public:
    // Enters a request stamped sent_at; the stamp is its ticket.
    uint64_t Enter(uint64_t sent_at) {
        uint64_t latest = latest_.load();
        while (latest < sent_at &&
               !latest_.compare_exchange_weak(latest, sent_at)) {
        }
        return sent_at;
    }
    bool Stale(uint64_t ticket) const { return ticket < latest_.load(); }

private:
    std::atomic<uint64_t> latest_{0};
};

class Session {
public:
    // Checks the settings as `dmap render` checks its command line (throws
    // UsageError with the same messages) and that the files of the first
    // frame exist.
    Session(PreviewSettings settings,
            std::shared_ptr<const minihost::Module> module);

    const PreviewSettings& settings() const { return settings_; }

    // The page's controls and their starting values, as JSON. Each
    // control's "value" is the one at the first frame, "set" the --set it
    // starts from (keyframes and all).
    std::string DescribeJson();

    // The request as `dmap render` options, checked: throws UsageError
    // with the command line's message for a bad value.
    pipeline::RenderSettings SettingsFor(const PageRequest& request) const;

    // The `dmap render` command, quoted for a POSIX shell.
    std::string CommandFor(const pipeline::RenderSettings& render) const;

    // Renders the request. Returns nothing when stale() says, before the
    // render, during it (asked between rows, from the render's threads) or
    // after it, that a newer request has come. Throws UsageError
    // for a bad request, minihost::Error or imageio::ImageError for a
    // failed render.
    std::optional<Picture> Render(const PageRequest& request,
                                  const std::function<bool()>& stale);

    // The last render's pixel at (x, y), counted from its first pixel, at
    // the render's depth, as JSON; "null" outside it.
    std::string PixelJson(int32_t x, int32_t y) const;

    // The input picture of a recent render by its id; null once it is no
    // longer kept.
    std::shared_ptr<const InputPicture> Before(uint64_t id) const;

    // Writes the request's full-resolution output as `dmap render` does.
    // Returns the message to show.
    std::string Write(const PageRequest& request);

private:
    std::shared_ptr<const minihost::Image> Loaded(const std::string& path,
                                                  Depth depth);
    std::shared_ptr<const InputPicture> BeforeOf(const std::string& path,
                                                 Depth depth,
                                                 const pipeline::Scale& scale,
                                                 const minihost::Image& shown);
    // A loaded image reduced by a scale, as the host would reduce it,
    // kept for the renders that follow at the same scale and frame.
    std::shared_ptr<const minihost::Image> Reduced(const std::string& path,
                                                   Depth depth,
                                                   const pipeline::Scale& scale,
                                                   const minihost::Image& full);
    void ResetValues();
    // The instance's values at a frame, as --set writes them, by index.
    std::map<int32_t, std::string> ValuesAt(int32_t frame) const;

    PreviewSettings settings_;
    // The frames the page may show, in order; empty for a still.
    std::vector<int32_t> frames_;
    // Renders run one at a time: parameter values change between them.
    std::mutex render_mutex_;
    minihost::EffectInstance instance_;
    std::map<std::pair<std::string, Depth>,
             std::shared_ptr<const minihost::Image>>
        loaded_;
    // By path, depth and the scale's terms.
    std::map<
        std::tuple<std::string, Depth, int32_t, uint32_t, int32_t, uint32_t>,
        std::shared_ptr<const minihost::Image>>
        reduced_;
    // The last few made, newest last: a proxy's and a full render's.
    std::vector<std::shared_ptr<const InputPicture>> befores_;
    uint64_t next_before_ = 1;
    mutable std::mutex last_mutex_;
    std::shared_ptr<const minihost::Image> last_;
};

}  // namespace dmap::cli::preview
