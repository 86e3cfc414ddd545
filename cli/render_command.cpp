// SPDX-License-Identifier: Apache-2.0
// `dmap render`'s options, and the run: the pipeline's plan, checks and
// execution, with the progress bar and summary of the command line.
#include "cli/render_command.h"

#include "cli/errors.h"
#include "cli/manifest.h"
#include "cli/signals.h"
#include "imageio/image_io.h"
#include "minihost/host.h"

#include <optional>

namespace dmap::cli {

// Declares the subcommand's options, then turns a parsed command line into a render. The options
// are bound by reference to this object's members, so it must stay in place for as long as the app
// may parse. Depth and thread count are held as text until Settings converts them on a copy; Run
// starts from that copy, loads the module, and plans, checks and executes the render in that
// order.
RenderCommand::RenderCommand(CLI::App& app, std::string& plugin) {
    pipeline::RenderSettings& s = settings_;
    render_ = app.add_subcommand(
        "render",
        "Renders INPUT displaced by MAP into OUTPUT; frame sequences with "
        "%04d or #### and --frames.");
    CLI::App& r = *render_;
    // clang-format off
    r.add_option("INPUT", s.input,
        "The layer to displace: an image, or a frame pattern")->required();
    r.add_option("MAP", s.map,
        "The displacement map: an image (a still drives every frame), or a "
        "frame pattern")->required();
    r.add_option("-o,--output", s.output,
        "The image to write (.exr, .tif, .png, .dpx, .jpg, ...), or a frame "
        "pattern")->required();
    // Each -s takes exactly one value. Without this the vector option would go on taking
    // arguments, and in "-s A=1 in.png map.png" it would swallow INPUT and MAP.
    r.add_option("-s,--set", s.sets,
        "NAME=VALUE, or VALUE@FRAME,VALUE@FRAME,... to animate; names as "
        "`dmap params` lists them")->allow_extra_args(false);
    r.add_option("--frames", s.frames,
        "Frames of the sequence: 1-48, 1-48x2 (every other), 1,3,5-9 "
        "(default: the INPUT frames on disk)");
    r.add_option("--depth", depth_,
        "8, 16 or 32 bits per channel (default: the input's)");
    r.add_option("--scale", s.scale,
        "Downsampling N/D or NX/DX,NY/DY (1/2: half resolution)");
    r.add_option("--pixel-aspect", s.pixel_aspect,
        "Pixel width over height, N/D (default: the input's "
        "PixelAspectRatio, else 1/1)");
    r.add_option("--channels", s.channels,
        "The channels to render and write, NAME,NAME,... (default: every "
        "channel of the input)");
    r.add_option("--layer", s.layer,
        "The layer whose R, G, B and A are the colour and alpha (default: "
        "the unnamed layer, else the first)");
    r.add_option("--part", s.part,
        "The part of a multi-part OpenEXR input rendered alone, by name "
        "(default: every part into an OpenEXR output, else the first)");
    r.add_option("--threads", threads_,
        "Threads for pixels and frames (default 0: every core)");
    r.add_option("--compression", s.compression,
        "Compression of the files written, as oiiotool takes it: zip:4, "
        "png:1, dwaa:45, none, ... (default: the input's where the output's "
        "format has it, else the format's, as docs/command-line.md lists)");
    r.add_option("--output-type", s.output_type,
        "Channel type written: uint8, uint16, half, float, as the format "
        "stores them; default: the input's where the format stores it, else "
        "one that follows the depth");
    // Stays an empty optional unless the option is given, which is how Run knows whether to record
    // frames.
    r.add_option("--manifest", manifest_,
        "Appends a line to this file for each frame written, as it is "
        "written: its SHA-256, size and path (what dmap farm's tasks record "
        "for farm status)");
    r.add_flag("-q,--quiet", s.quiet,
        "No progress bar and no summary");
    // clang-format on
    AddPluginOption(r, plugin);
}

// Works on a copy, so the parsed members stay as they were and repeated calls give the same
// result. The text is parsed only when its option was given; otherwise the field keeps the default
// from RenderSettings.
pipeline::RenderSettings RenderCommand::Settings() const {
    pipeline::RenderSettings settings = settings_;
    if (render_->count("--depth") > 0) {
        settings.depth =
            pipeline::ParseWhole(depth_, 8, 32, "--depth takes 8, 16 or 32");
    }
    if (render_->count("--threads") > 0) {
        settings.threads = pipeline::ParseWhole(
            threads_, 0, minihost::kMaxThreads,
            "--threads takes 0 (every core) or a number of threads from 1 "
            "to " +
                std::to_string(minihost::kMaxThreads));
    }
    return settings;
}

int RenderCommand::Run(const RunContext& context) {
    // Comes first so that a bad number throws before signals are blocked or the module is loaded.
    const pipeline::RenderSettings settings = Settings();
    // Before the module and the task library start any thread.
    HandleInterruptions();
    // The image library's own pool keeps to --threads as the render does.
    imageio::SetLibraryThreads(settings.threads);
    // The first frame's input and map are read side by side; their
    // workers load while the module loads and the plan is made.
    imageio::PrepareWorkers(2);
    minihost::HostOptions options;
    options.threads = settings.threads;
    // The plan is made against this instance's parameters, so the module has to be loaded before
    // PlanRender can run.
    minihost::EffectInstance instance(LoadModule(context.plugin), 0, options);
    const pipeline::RenderPlan plan =
        pipeline::PlanRender(settings, instance.params());
    // Comes before the manifest writer is made, so a plan that throws here never gets as far as
    // the manifest.
    pipeline::CheckPlanFiles(plan);
    std::optional<ManifestWriter> records;
    if (manifest_) records.emplace(*manifest_);
    // The callback holds records by reference, which is sound because records outlives this call.
    // Without --manifest an empty FrameWritten is passed. The bar needs both a terminal on
    // standard error and no --quiet.
    const pipeline::RenderStats stats = pipeline::ExecuteRender(
        plan, instance, context.err, context.stderr_is_tty && !settings.quiet,
        records
            ? [&](const pipeline::FrameFiles& f) { records->Record(f.output); }
            : pipeline::FrameWritten{});
    // Printed even with --quiet, and to the error stream, which leaves the summary alone on the
    // output stream.
    for (const std::string& notice : instance.notices()) {
        context.err << "dmap: the module says: " << notice << '\n';
    }
    if (!settings.quiet) {
        context.out << pipeline::Summary(stats.frames, stats.pixels,
                                         stats.seconds)
                    << '\n';
    }
    return kExitSuccess;
}

}  // namespace dmap::cli
