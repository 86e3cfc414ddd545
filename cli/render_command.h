// SPDX-License-Identifier: Apache-2.0
// `dmap render`: one frame or a sequence, from image files through the
// module to image files.
#pragma once

#include "cli/command.h"
#include "pipeline/pipeline.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace dmap::cli {

class RenderCommand : public Command {
public:
    RenderCommand(CLI::App& app, std::string& plugin);

    const CLI::App* subcommand() const override { return render_; }
    int Run(const RunContext& context) override;

    // The subcommand, which `farm submit` parses its render arguments with.
    CLI::App& app() const { return *render_; }
    // The render the command line asks for, its whole numbers checked:
    // throws UsageError.
    pipeline::RenderSettings Settings() const;

private:
    CLI::App* render_ = nullptr;
    pipeline::RenderSettings settings_;
    std::string depth_;
    std::string threads_;
    std::optional<std::string> manifest_;
};

}  // namespace dmap::cli
