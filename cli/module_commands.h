// SPDX-License-Identifier: Apache-2.0
// `dmap params`, `dmap about` and `dmap info`: what the module says of
// itself, printed from a loaded instance.
#pragma once

#include "cli/command.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>

namespace dmap::cli {

// One of the three: its name, its help, and what it prints of the module.
struct ModuleReport {
    const char* name;
    const char* help;
    void (*print)(const std::shared_ptr<const minihost::Module>& module,
                  std::ostream& out);
};

// clang-format off
extern const ModuleReport kParamsReport;  // the parameter table
extern const ModuleReport kAboutReport;   // the About text
extern const ModuleReport kInfoReport;    // registration and announcements
// clang-format on

class ModuleCommand : public Command {
public:
    ModuleCommand(CLI::App& app, std::string& plugin,
                  const ModuleReport& report);

    const CLI::App* subcommand() const override { return sub_; }
    int Run(const RunContext& context) override;

private:
    CLI::App* sub_ = nullptr;
    const ModuleReport& report_;
};

}  // namespace dmap::cli
