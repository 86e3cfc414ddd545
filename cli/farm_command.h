// SPDX-License-Identifier: Apache-2.0
// dmap's `farm` subcommands on CLI11: submit, status, wait and resubmit.
#pragma once

#include "cli/command.h"
#include "cli/render_command.h"
#include "pipeline/pipeline.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dmap::cli {

// `dmap farm ...`, added to dmap's command line. `farm submit` takes its
// own options first and then the arguments of `dmap render`, which dmap
// parses with the render subcommand itself, so the two accept the same.
class FarmCommand : public Command {
public:
    FarmCommand(CLI::App& app, const RenderCommand& render);

    const CLI::App* subcommand() const override { return farm_; }
    // `farm submit`'s render arguments go to the render subcommand's
    // parse, once dmap's command line is parsed.
    void FinishParse() override;
    // Submits, or runs status, wait or resubmit.
    int Run(const RunContext& context) override;

private:
    // Submits the render: checks it as dmap render would, writes the farm
    // folder and runs sbatch. Throws UsageError or std::runtime_error.
    void Submit(const pipeline::RenderSettings& settings,
                const std::string& plugin, std::ostream& out) const;
    // Runs status, wait or resubmit and returns the exit status.
    int Follow(std::ostream& out, std::ostream& err) const;

    const RenderCommand& render_;
    CLI::App* farm_ = nullptr;
    CLI::App* submit_ = nullptr;
    CLI::App* status_ = nullptr;
    CLI::App* wait_ = nullptr;
    CLI::App* resubmit_ = nullptr;

    std::optional<int32_t> chunk_;
    std::optional<std::string> partition_;
    std::optional<std::string> time_;
    std::optional<std::string> mem_;
    std::optional<std::string> job_name_;
    std::optional<std::string> farm_dir_option_;
    int32_t cpus_per_task_ = 1;
    std::vector<std::string> sbatch_args_;

    std::string farm_dir_;  // status, wait, resubmit
    double timeout_ = 0;    // wait: seconds, 0 for none
    double poll_ = 10;      // wait: seconds between looks
    bool force_ = false;    // resubmit: also the tasks it cannot help
};

}  // namespace dmap::cli
