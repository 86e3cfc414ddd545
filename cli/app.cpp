// SPDX-License-Identifier: Apache-2.0
// dmap's command line: the table of its subcommands and the dispatch to
// the one named, with the exit status of each outcome.
#include "cli/app.h"

#include "cli/command.h"
#include "cli/errors.h"
#include "cli/farm_command.h"
#include "cli/module_commands.h"
#include "cli/preview/preview_command.h"
#include "cli/render_command.h"
#include "host/version.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <new>
#include <string>

namespace dmap::cli {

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
    AddPluginOption(app, plugin);

    // The subcommands, in the order --help lists them. `farm submit` takes
    // dmap render's arguments, parsed by the render subcommand.
    // clang-format off
    RenderCommand           render (app, plugin);
    preview::PreviewCommand preview(app, plugin);
    ModuleCommand           params (app, plugin, kParamsReport);
    ModuleCommand           about  (app, plugin, kAboutReport);
    ModuleCommand           info   (app, plugin, kInfoReport);
    FarmCommand             farm   (app, render);
    // clang-format on
    Command* const commands[] = {&render, &preview, &params,
                                 &about,  &info,    &farm};

    try {
        app.parse(argc, argv);
        for (Command* command : commands) command->FinishParse();
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        return status == 0 ? kExitSuccess : kExitUsage;
    }

    const RunContext context{plugin, out, err, stderr_is_tty};
    try {
        const CLI::App* named = app.get_subcommands().front();
        for (Command* command : commands) {
            if (command->subcommand() == named) return command->Run(context);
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
