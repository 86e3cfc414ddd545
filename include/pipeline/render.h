// SPDX-License-Identifier: Apache-2.0
// A render from image files through the module to image files, one frame
// or a sequence: the plan, its checks, loading, execution and writing.
// Part of pipeline/pipeline.h, which front ends include.
#pragma once

#include "imageio/image_data.h"
#include "imageio/image_io.h"
#include "minihost/host.h"
#include "pipeline/frames.h"
#include "pipeline/param_values.h"
#include "pipeline/ratios.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dmap::pipeline {

// The render's command line as given.
struct RenderSettings {
    std::string input;                  // path or frame pattern
    std::string map;                    // path or frame pattern
    std::string output;                 // path or frame pattern
    std::vector<std::string> sets;      // NAME=VALUE
    std::optional<std::string> frames;  // "1-10x2,20", as ParseFrameList
    std::optional<int32_t> depth;       // 8, 16 or 32
    std::optional<std::string> scale;
    std::optional<std::string> pixel_aspect;
    std::optional<std::string> output_type;  // uint8, uint16, half, float
    std::optional<std::string> channels;     // NAME,NAME,...
    std::optional<std::string> layer;        // the layer taken as RGBA
    std::optional<std::string> part;         // the part of a multi-part input
    int32_t threads = 0;                     // 0: every core
    std::string compression;  // as oiiotool takes it; empty: the default
    bool quiet = false;
};

// The files of one frame.
struct FrameFiles {
    int32_t frame = 0;
    std::string input;
    std::string map;
    std::string output;
};

// A render checked against the module's declarations, ready to run.
struct RenderPlan {
    std::vector<FrameFiles> frames;
    bool input_is_still = true;
    bool map_is_still = true;
    std::vector<Assignment> assignments;
    Scale scale;
    // Default: the first input's PixelAspectRatio, else 1/1.
    std::optional<Ratio> pixel_aspect;
    std::optional<Depth> depth;  // default: the first input's
    std::optional<imageio::FileType> file_type;
    std::string compression;  // checked in form; empty: each format's own
    // The channels rendered and written; empty: every channel.
    std::vector<std::string> channels;
    // The layer whose R, G, B and A are colour and alpha ("" the unnamed
    // one); default: the file's own colour channels.
    std::optional<std::string> layer;
    // The part of a multi-part OpenEXR input rendered, by its name;
    // default: the first.
    std::optional<std::string> part;
};

// How one file's channels are rendered: groups of up to three channels,
// each read as the colour of one host image beside an alpha, all rendered
// with the same map and parameters, and written back under their names.
//
// A file that stores premultiplied colour (OpenEXR, associated-alpha TIFF,
// the formats the image library takes as premultiplied) written to a
// format that stores it so is rendered as it is stored: every channel, alpha
// included, is a value beside an opaque alpha, and each is multiplied on
// writing by what the render made of that opaque alpha (1 where the
// output samples inside the image, less at its edges, 0 beyond). That is
// the alpha-weighted sampling of straight colour over premultiplied data
// and divides nothing, so a render that moves nothing gives every sample
// back bit for bit, colour over alpha 0 or non-finite alpha included.
// Other files are rendered as straight colour over their alpha, extra
// channels beside the same alpha, and an output that stores premultiplied
// colour multiplies them by it where it is above 0 and finite.
struct ChannelPlan {
    std::vector<imageio::ReadTarget> groups;  // worlds left empty
    std::vector<imageio::OutputChannel> written;
    std::vector<std::string> warnings;  // channels left out
    // The output stores colour premultiplied (imageio::WritesPremultiplied).
    bool premultiplied = false;
};

// Throws UsageError for a --layer or --channels naming what the file has
// not (the message lists what it has).
ChannelPlan PlanChannels(const imageio::ImageInfo& info,
                         imageio::Format output_format,
                         const std::vector<std::string>& channels,
                         const std::optional<std::string>& layer,
                         std::optional<imageio::FileType> file_type,
                         Depth depth);

// The ratio closest to a file's pixel aspect with a denominator up to
// 10000 (2.0 is 2/1, 1.0925926 is 59/54).
Ratio RatioForAspect(double aspect);

// Checks the command line against the declared parameters and lays out
// the frames. A still (INPUT, MAP or OUTPUT without a frame field) serves
// every frame. Without --frames a numbered INPUT renders the frames found
// on disk for it (imageio::ImageError when there is none), else the render
// is of frame 0 and no path may be a pattern. Throws UsageError: for an
// unknown parameter or bad value, a malformed option, a MAP or OUTPUT
// pattern without --frames, several frames into one output file, or an
// output that is, by its file or its path, an input or map of any frame.
RenderPlan PlanRender(const RenderSettings& settings,
                      const std::vector<minihost::ParamInfo>& params);

// Checks every file the plan reads or writes before any frame renders:
// each input and map exists, each output's directory exists and can be
// written, its format stores the file type. Throws imageio::ImageError
// naming the first file at fault.
void CheckPlanFiles(const RenderPlan& plan);

// Every check a render makes before its first frame, in the order
// ExecuteRender meets them after CheckPlanFiles: the files, the module's
// layer for the map, the depth, and the first input's channels against
// --channels and --layer; then, from the headers of every frame's files,
// what each frame meets before it renders: its input's part, size and
// channels, its map's size, and the size of the output the module
// announces for it (EffectInstance::OutputBounds), which the parameters
// at its time decide. For a front end that hands the render on (the
// farm) rather than running it. Sets the plan's parameters on the
// instance. Throws what CheckPlanFiles and ExecuteRender throw, as a
// render of the first frame at fault would.
void CheckRender(const RenderPlan& plan, minihost::EffectInstance& instance);

// --compression: NAME or NAME:LEVEL. Throws UsageError for anything else;
// which names a format takes is the image library's to say.
void CheckCompression(const std::string& text);

// --depth: 8, 16 or 32 bits. Throws UsageError for any other number.
Depth ParseDepth(int32_t bits);

// --output-type: uint8, uint16, half or float. Throws UsageError for any
// other name.
imageio::FileType ParseFileType(const std::string& name);

// Reads an image file into a host image at a depth. Throws
// imageio::ImageError naming the file, also when it is larger than the
// host can address.
minihost::Image LoadImage(const std::string& path, Depth depth);

// The pieces of a render that a live preview shares with ExecuteRender.
// ApplyAssignments sets the plan's constants and keyframes on the
// instance; MapLayerIndex is the layer parameter that takes the map (the
// first declared; throws when there is none); RenderDepth is --depth, else
// the first input's, and throws when the module does not render it, as
// CheckDepth does; FrameRequest is one frame at the plan's scale and pixel
// aspect.
void ApplyAssignments(const std::vector<Assignment>& assignments,
                      minihost::EffectInstance& instance);
int32_t MapLayerIndex(const minihost::EffectInstance& instance);
Depth RenderDepth(const RenderPlan& plan,
                  const minihost::EffectInstance& instance);
void CheckDepth(const minihost::EffectInstance& instance, Depth depth);
minihost::RenderRequest FrameRequest(const RenderPlan& plan, int32_t frame);

struct RenderStats {
    int64_t frames = 0;
    int64_t pixels = 0;  // output pixels written
    double seconds = 0;
};

// Runs a plan: sets the parameters, renders every frame (at once when the
// module is thread safe) and writes each output. The map goes to the first
// layer parameter the module declares. progress receives the bar when
// draw_progress is set. frame_written, when given, is called with each
// frame's files once its output is whole in place, from the thread that
// wrote it (several at once); what it throws fails the render. Throws the
// first failure; outputs written before it stay, and no output is ever
// left partly written.
using FrameWritten = std::function<void(const FrameFiles&)>;
RenderStats ExecuteRender(const RenderPlan& plan,
                          minihost::EffectInstance& instance,
                          std::ostream& progress, bool draw_progress,
                          const FrameWritten& frame_written = {});

// A render of images in memory, for a front end that holds its pixels (the
// Python module): each frame's input and map given as they would be read
// from files, each output given back as the file of output_format would
// hold it (imageio::WrittenImageData), with the instance's values as set.
// An input of several images is a multi-part file, its parts in order,
// each named by its info.parts entry: its parts are chosen, rendered and
// given back as ExecuteRender renders a multi-part file (every part with
// what --channels and --layer name where the format keeps parts, else
// one, and a warning names the others). The plan's scale, pixel aspect,
// depth, output type, channels and layer hold as in ExecuteRender; its
// files, frames and part are not used. Writing a frame's outputs with
// WriteImageData gives the file ExecuteRender writes for the same files.
// warn hears each warning a render of the files would print.
struct ImageFrame {
    int32_t frame = 0;
    std::vector<std::shared_ptr<const imageio::ImageData>> input;  // parts
    std::shared_ptr<const imageio::ImageData> map;
};
// Each frame's output, its parts in order; each part's info.parts names
// every part of the frame's output, and info.part the part it is.
std::vector<std::vector<imageio::ImageData>> RenderImages(
    const RenderPlan& plan, minihost::EffectInstance& instance,
    const std::vector<ImageFrame>& frames, imageio::Format output_format,
    const std::function<void(const std::string&)>& warn);

// Writes images in memory as a render that moves nothing writes them:
// every channel the format keeps by its name and type (file_type, as
// --output-type, converts them), colour multiplied by alpha or divided as
// the image and the format store it, both windows, the attributes and the
// pixel aspect; compression as --compression (empty: carried from the
// attributes). Several images are the parts of one multi-part file, in
// order, each under its info.parts name, with the first's pixel aspect;
// a format without parts gets the first and a warning. warn hears what
// the format cannot keep. Throws as ExecuteRender's writing does, and
// UsageError for several parts of one name.
void WriteImageData(
    const std::string& path,
    const std::vector<std::shared_ptr<const imageio::ImageData>>& parts,
    std::optional<imageio::FileType> file_type, const std::string& compression,
    const std::function<void(const std::string&)>& warn);

}  // namespace dmap::pipeline
