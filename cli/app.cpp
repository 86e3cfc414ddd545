// SPDX-License-Identifier: Apache-2.0
// dmap's subcommands on CLI11: render, preview, params, about, info and
// farm.
#include "cli/app.h"

#include "cli/errors.h"
#include "cli/farm_command.h"
#include "cli/manifest.h"
#include "cli/plugin_path.h"
#include "cli/preview/preview_command.h"
#include "cli/signals.h"
#include "host/version.h"
#include "imageio/image_io.h"
#include "minihost/host.h"
#include "pipeline/pipeline.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>


namespace dmap::cli {

namespace {

std::shared_ptr<const minihost::Module> LoadModule(const std::string& option) {
    const std::string path = ResolvePluginPath(option);
    if (path.empty()) {
        throw std::runtime_error(
            "Cannot find the module beside dmap, under its prefix or on "
            "DMAP_PLUGIN_PATH; give --plugin PATH or set DMAP_PLUGIN.");
    }
    return minihost::Module::Load(path);
}

std::string FourCharCode(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>((code >> shift) & 0xFFu);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

std::string Hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

// The flags a host acts on, by name, then what is left as a number.
std::string FlagNames(
    uint32_t flags,
    std::initializer_list<std::pair<uint32_t, const char*>> known) {
    std::string out = Hex(flags);
    std::string names;
    uint32_t rest = flags;
    for (const auto& [bit, name] : known) {
        if ((flags & bit) == 0) continue;
        names += (names.empty() ? "" : ", ") + std::string(name);
        rest &= ~bit;
    }
    if (rest != 0)
        names += (names.empty() ? "" : ", ") + ("other " + Hex(rest));
    return names.empty() ? out : out + " (" + names + ")";
}

// The version word: major from bit 19, minor bits 15..18, revision bits
// 11..14, stage bits 9..10, build bits 0..8.
std::string VersionText(uint32_t v) {
    return std::to_string(v >> 19) + "." + std::to_string((v >> 15) & 0xFu) +
           "." + std::to_string((v >> 11) & 0xFu) + " (stage " +
           std::to_string((v >> 9) & 0x3u) + ", build " +
           std::to_string(v & 0x1FFu) + ", " + Hex(v) + ")";
}

// One "label  value" line of `dmap info`, values in one column.
void Field(std::ostream& out, const std::string& label,
           const std::string& value) {
    constexpr size_t kColumn = 16;
    out << label
        << std::string(kColumn - std::min(kColumn - 1, label.size()), ' ')
        << value << '\n';
}

void RunInfo(const std::string& plugin, std::ostream& out) {
    const auto module = LoadModule(plugin);
    Field(out, "Module", module->path());
    for (size_t i = 0; i < module->effects().size(); ++i) {
        const minihost::Registration& r = module->effects()[i];
        Field(out, "Effect " + std::to_string(i), r.name);
        Field(out, "  category", r.category);
        Field(out, "  match name", r.match_name);
        Field(out, "  entry point", r.entry_point);
        Field(out, "  kind", FourCharCode(r.kind));
        Field(out, "  API",
              std::to_string(r.api_major) + "." + std::to_string(r.api_minor));
        Field(out, "  name key", r.name_key);
        Field(out, "  category key", r.category_key);
    }
    minihost::EffectInstance instance(module);
    std::string depths;
    for (Depth d : kDepths) {
        if (!instance.SupportsDepth(d)) continue;
        depths += (depths.empty() ? "" : ", ") + std::string(DepthName(d));
    }
    Field(out, "Version", VersionText(instance.version()));
    Field(out, "Depths", depths);
    Field(out, "Frames",
          instance.thread_safe() ? "render at once on several threads"
                                 : "render one at a time");
    Field(out, "Flags",
          FlagNames(instance.flags(), {{OutFlag_Render16, "Render16"}}));
    Field(out, "Flags2",
          FlagNames(instance.flags2(), {{OutFlag2_SmartRender, "SmartRender"},
                                        {OutFlag2_RenderFloat, "RenderFloat"},
                                        {OutFlag2_ThreadSafe, "ThreadSafe"}}));
    Field(out, "Parameters",
          std::to_string(instance.params().size()) +
              ", the input included (see dmap params)");
}

void RunParams(const std::string& plugin, std::ostream& out) {
    minihost::EffectInstance instance(LoadModule(plugin));
    out << "Parameters of " << instance.registration().name << " as "
        << instance.module().path() << " declares them:\n\n"
        << pipeline::FormatParamTable(instance.params())
        << "\nSet them with --set NAME=VALUE, animate sliders with "
           "--set NAME=VALUE@FRAME,VALUE@FRAME,...\n";
}

void RunAbout(const std::string& plugin, std::ostream& out) {
    minihost::EffectInstance instance(LoadModule(plugin));
    out << instance.About() << '\n';
}

// A whole decimal number from min to max, or a UsageError with usage.
int32_t ParseWhole(const std::string& text, int32_t min, int32_t max,
                   const std::string& usage) {
    int32_t value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() ||
        text.empty() || value < min || value > max) {
        throw UsageError(usage + ", not \"" + text + "\".");
    }
    return value;
}

void RunRender(const pipeline::RenderSettings& settings, const std::string& plugin,
               const std::optional<std::string>& manifest, std::ostream& out,
               std::ostream& err, bool stderr_is_tty) {
    // Before the module and the task library start any thread.
    HandleInterruptions();
    // The image library's own pool keeps to --threads as the render does.
    imageio::SetLibraryThreads(settings.threads);
    minihost::HostOptions options;
    options.threads = settings.threads;
    minihost::EffectInstance instance(LoadModule(plugin), 0, options);
    const pipeline::RenderPlan plan =
        pipeline::PlanRender(settings, instance.params());
    pipeline::CheckPlanFiles(plan);
    std::optional<ManifestWriter> records;
    if (manifest) records.emplace(*manifest);
    const pipeline::RenderStats stats = pipeline::ExecuteRender(
        plan, instance, err, stderr_is_tty && !settings.quiet,
        records ? [&](const pipeline::FrameFiles& f) { records->Record(f.output); }
                : pipeline::FrameWritten{});
    for (const std::string& notice : instance.notices()) {
        err << "dmap: the module says: " << notice << '\n';
    }
    if (!settings.quiet) {
        out << pipeline::Summary(stats.frames, stats.pixels, stats.seconds) << '\n';
    }
}

}  // namespace

int RunDmap(int argc, const char* const* argv, std::ostream& out,
            std::ostream& err, bool stderr_is_tty) {
    CLI::App app{
        "Renders image files and frame sequences through the "
        "Displacement Map effect module.",
        "dmap"};
    app.set_version_flag("--version", "dmap " DMAP_VERSION_STRING);
    app.require_subcommand(1, 1);
    app.footer(
        "The module is --plugin PATH, else $DMAP_PLUGIN, else the one beside "
        "dmap, else the one installed with it, else the first in the "
        "directories of $DMAP_PLUGIN_PATH.\nExit status: 0 success, 1 a "
        "render or file failed, 2 a usage error.");

    // --plugin belongs to every subcommand and may also come before it.
    std::string plugin;
    app.add_option("--plugin", plugin,
                   "The module to load (default: $DMAP_PLUGIN, else the one "
                   "beside dmap)");
    const auto add_plugin = [&](CLI::App* sub) {
        sub->add_option("--plugin", plugin,
                        "The module to load (default: $DMAP_PLUGIN, else the "
                        "one beside or installed with dmap, else on "
                        "$DMAP_PLUGIN_PATH)");
    };

    pipeline::RenderSettings settings;
    std::string depth;
    std::string threads;
    CLI::App* render =
        app.add_subcommand("render",
                           "Renders INPUT displaced by MAP into OUTPUT; frame "
                           "sequences with %04d or #### and --frames.");
    render
        ->add_option("INPUT", settings.input,
                     "The layer to displace: an image, or a frame pattern")
        ->required();
    render
        ->add_option("MAP", settings.map,
                     "The displacement map: an image (a still drives "
                     "every frame), or a frame pattern")
        ->required();
    render
        ->add_option("-o,--output", settings.output,
                     "The image to write (.exr, .tif, .png, .dpx, .jpg, ...), "
                     "or a frame pattern")
        ->required();
    render
        ->add_option("-s,--set", settings.sets,
                     "NAME=VALUE, or VALUE@FRAME,VALUE@FRAME,... to animate; "
                     "names as `dmap params` lists them")
        ->allow_extra_args(false);
    render->add_option("--frames", settings.frames,
                       "Frames of the sequence: 1-48, 1-48x2 (every other), "
                       "1,3,5-9 (default: the INPUT frames on disk)");
    render->add_option("--depth", depth,
                       "8, 16 or 32 bits per channel (default: the input's)");
    render->add_option("--scale", settings.scale,
                       "Downsampling N/D or NX/DX,NY/DY (1/2: half "
                       "resolution)");
    render->add_option("--pixel-aspect", settings.pixel_aspect,
                       "Pixel width over height, N/D (default: the input's "
                       "PixelAspectRatio, else 1/1)");
    render->add_option("--channels", settings.channels,
                       "The channels to render and write, NAME,NAME,... "
                       "(default: every channel of the input)");
    render->add_option("--layer", settings.layer,
                       "The layer whose R, G, B and A are the colour and "
                       "alpha (default: the unnamed layer, else the first)");
    render->add_option("--part", settings.part,
                       "The part of a multi-part OpenEXR input rendered, by "
                       "name (default: the first)");
    render->add_option("--threads", threads,
                       "Threads for pixels and frames (default 0: every core)");
    render->add_option("--compression", settings.compression,
                       "Compression of the files written, as oiiotool "
                       "takes it: zip:4, png:1, dwaa:45, none, ... (default: "
                       "the input's where the output's format has it, else "
                       "the format's, as docs/command-line.md lists)");
    render->add_option("--output-type", settings.output_type,
                       "Channel type written: uint8, uint16, half, float, as "
                       "the format stores them; default: the input's where "
                       "the format stores it, else one that follows the "
                       "depth");
    std::optional<std::string> manifest;
    render->add_option("--manifest", manifest,
                       "Appends a line to this file for each frame written, "
                       "as it is written: its SHA-256, size and path (what "
                       "dmap farm's tasks record for farm status)");
    render->add_flag("-q,--quiet", settings.quiet,
                     "No progress bar and no summary");
    add_plugin(render);

    preview::PreviewSettings preview_settings;
    CLI::App* preview = preview::AddPreviewCommand(app, preview_settings);
    add_plugin(preview);

    CLI::App* params = app.add_subcommand(
        "params", "Lists the parameters the module declares.");
    add_plugin(params);
    CLI::App* about =
        app.add_subcommand("about", "Prints the module's About text.");
    add_plugin(about);
    CLI::App* info = app.add_subcommand(
        "info", "Prints the module's registration and what it announces.");
    add_plugin(info);
    const FarmCommand farm(app);

    try {
        app.parse(argc, argv);
        if (farm.submit_parsed()) farm.ParseRenderArguments(*render);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        return status == 0 ? kExitSuccess : kExitUsage;
    }

    try {
        if (render->parsed()) {
            if (render->count("--depth") > 0) {
                settings.depth = ParseWhole(depth, 8, 32,
                                            "--depth takes 8, 16 or 32");
            }
            if (render->count("--threads") > 0) {
                settings.threads = ParseWhole(
                    threads, 0, minihost::kMaxThreads,
                    "--threads takes 0 (every core) or a number of threads "
                    "from 1 to " +
                        std::to_string(minihost::kMaxThreads));
            }
            if (farm.submit_parsed()) {
                farm.Submit(settings, plugin, out);
            } else {
                RunRender(settings, plugin, manifest, out, err, stderr_is_tty);
            }
        } else if (farm.parsed()) {
            return farm.Run(out, err);
        } else if (preview->parsed()) {
            preview_settings.plugin = plugin;
            preview::RunPreview(preview_settings, LoadModule(plugin), out, err);
        } else if (params->parsed()) {
            RunParams(plugin, out);
        } else if (about->parsed()) {
            RunAbout(plugin, out);
        } else if (info->parsed()) {
            RunInfo(plugin, out);
        }
    } catch (const UsageError& e) {
        err << "dmap: " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        err << "dmap: out of memory.\n";
        return kExitFailure;
    } catch (const std::exception& e) {
        err << "dmap: " << e.what() << '\n';
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace dmap::cli
