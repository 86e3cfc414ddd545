// SPDX-License-Identifier: Apache-2.0
// One of dmap's subcommands, as cli/app.cpp's table lists them: its
// options declared in one place, one help text each, and its run.
#pragma once

#include "minihost/host.h"
#include "pipeline/pipeline.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <ostream>
#include <string>

namespace dmap::cli {

// What a subcommand runs with, once the command line is parsed.
struct RunContext {
    const std::string& plugin;  // --plugin as given; empty when not
    std::ostream& out;          // results
    std::ostream& err;          // messages and the progress bar
    bool stderr_is_tty;         // whether the bar is drawn
};

class Command {
public:
    virtual ~Command() = default;

    // The subcommand as declared on dmap's command line.
    virtual const CLI::App* subcommand() const = 0;
    // What a subcommand parses beyond CLI11's parse of the whole command
    // line, once that is done; throws CLI::ParseError as that parse does.
    virtual void FinishParse() {}
    // Returns the exit status; throws UsageError for a command line that
    // asks for nothing valid and std::exception for any other failure.
    virtual int Run(const RunContext& context) = 0;
};

// --plugin, which every subcommand that loads the module takes, and dmap
// itself before the subcommand.
void AddPluginOption(CLI::App& app, std::string& plugin);

// Where dmap looks for the module: beside the executable (a build tree),
// then in the prefix's module directory reached from the executable's own
// directory (an installed dmap: bin/../lib/DisplacementMap), then along
// DMAP_PLUGIN_PATH. The executable's directory comes from /proc/self/exe,
// so a symbolic link to dmap counts as dmap itself.
pipeline::ModuleSearch DmapModuleSearch();

// The module --plugin names, else the one DmapModuleSearch() finds.
std::shared_ptr<const minihost::Module> LoadModule(const std::string& plugin);

}  // namespace dmap::cli
