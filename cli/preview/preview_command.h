// SPDX-License-Identifier: Apache-2.0
// `dmap preview INPUT MAP`: a page in the browser that renders as its
// controls move and hands back the `dmap render` command of what it shows.
#pragma once

#include "cli/command.h"
#include "cli/preview/session.h"
#include "minihost/host.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <ostream>

namespace dmap::cli::preview {

// Declares the subcommand and its options, parsed into settings.
CLI::App* AddPreviewCommand(CLI::App& app, PreviewSettings& settings);

// Serves the page until SIGINT, SIGTERM or the page's Quit, printing its
// address to out. Throws UsageError for bad settings, and what a failed
// module or file throws.
void RunPreview(const PreviewSettings& settings,
                std::shared_ptr<const minihost::Module> module,
                std::ostream& out, std::ostream& err);

// The subcommand as dmap's table lists it.
class PreviewCommand : public Command {
public:
    PreviewCommand(CLI::App& app, std::string& plugin);

    const CLI::App* subcommand() const override { return sub_; }
    int Run(const RunContext& context) override;

private:
    PreviewSettings settings_;
    CLI::App* sub_ = nullptr;
};

}  // namespace dmap::cli::preview
