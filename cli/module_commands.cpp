// SPDX-License-Identifier: Apache-2.0
// What `dmap params`, `dmap about` and `dmap info` print.
#include "cli/module_commands.h"

#include "cli/errors.h"
#include "minihost/host.h"
#include "pipeline/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace dmap::cli {

namespace {

// Reads the code from its highest byte down, so 0x41424344 gives "ABCD". The result always has
// four characters.
std::string FourCharCode(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>((code >> shift) & 0xFFu);
        // Bytes from 0x7F up become '?' whether char is signed or not: signed they are negative
        // and fail the first test, unsigned they fail the second.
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
    // The raw value always leads, and flags of 0 print as "0x00000000" alone, with no parentheses.
    std::string out = Hex(flags);
    std::string names;
    uint32_t rest = flags;
    for (const auto& [bit, name] : known) {
        if ((flags & bit) == 0) continue;
        names += (names.empty() ? "" : ", ") + std::string(name);
        // Clearing each named bit leaves in rest just the bits known has no name for. With bit 1
        // named "A", flags of 5 print as "0x00000005 (A, other 0x00000004)".
        rest &= ~bit;
    }
    if (rest != 0)
        names += (names.empty() ? "" : ", ") + ("other " + Hex(rest));
    return names.empty() ? out : out + " (" + names + ")";
}

// The version word: major from bit 19, minor bits 15..18, revision bits
// 11..14, stage bits 9..10, build bits 0..8.
std::string VersionText(uint32_t v) {
    // For example 0x00118c05 prints as "2.3.1 (stage 2, build 5, 0x00118c05)". The major number
    // has no mask because the shift leaves nothing above it.
    return std::to_string(v >> 19) + "." + std::to_string((v >> 15) & 0xFu) +
           "." + std::to_string((v >> 11) & 0xFu) + " (stage " +
           std::to_string((v >> 9) & 0x3u) + ", build " +
           std::to_string(v & 0x1FFu) + ", " + Hex(v) + ")";
}

// One "label  value" line of `dmap info`, values in one column.
void Field(std::ostream& out, const std::string& label,
           const std::string& value) {
    // The cap at kColumn - 1 keeps at least one space after the label and stops the unsigned
    // subtraction from wrapping. "Parameters" gets 6 spaces; a label of 16 or more characters just
    // pushes its value to the right.
    constexpr size_t kColumn = 16;
    out << label
        << std::string(kColumn - std::min(kColumn - 1, label.size()), ' ')
        << value << '\n';
}

// Prints in two stages: the registrations are read from the module itself, then an instance is
// created and asked for its version, depths, flags and parameters.
void PrintInfo(const std::shared_ptr<const minihost::Module>& module,
               std::ostream& out) {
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
    // The instance is given the module and no effect index, so the lines below are printed once,
    // however many effects the loop listed.
    minihost::EffectInstance instance(module);
    std::string depths;
    // Depths are listed in the order of kDepths. When none is supported the text stays empty and
    // the line shows its label alone.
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

// The table comes from a live instance, not from the registration, so it shows the parameters as
// that instance holds them.
void PrintParams(const std::shared_ptr<const minihost::Module>& module,
                 std::ostream& out) {
    minihost::EffectInstance instance(module);
    out << "Parameters of " << instance.registration().name << " as "
        << instance.module().path() << " declares them:\n\n"
        << pipeline::FormatParamTable(instance.params())
        << "\nSet them with --set NAME=VALUE, animate sliders with "
           "--set NAME=VALUE@FRAME,VALUE@FRAME,...\n";
}

void PrintAbout(const std::shared_ptr<const minihost::Module>& module,
                std::ostream& out) {
    minihost::EffectInstance instance(module);
    out << instance.About() << '\n';
}

}  // namespace

// clang-format off
const ModuleReport kParamsReport{"params",
    "Lists the parameters the module declares.", PrintParams};
// Each report is plain data for ModuleCommand: the subcommand's name, its help text and the
// function Run calls. Another report of this kind needs a print function with the same signature
// and a constant like these, not a new class.
const ModuleReport kAboutReport{"about",
    "Prints the module's About text.", PrintAbout};
const ModuleReport kInfoReport{"info",
    "Prints the module's registration and what it announces.", PrintInfo};
// clang-format on

ModuleCommand::ModuleCommand(CLI::App& app, std::string& plugin,
                             const ModuleReport& report)
    : sub_(app.add_subcommand(report.name, report.help)), report_(report) {
    // The option is bound to the caller's string, not to a member of this class; Run takes the
    // plugin from its context instead.
    AddPluginOption(*sub_, plugin);
}

int ModuleCommand::Run(const RunContext& context) {
    // The module is loaded before print is called, so a load that throws leaves nothing printed by
    // the report. Exceptions are not caught here and pass to Run's caller; the success status
    // means only that print returned.
    report_.print(LoadModule(context.plugin), context.out);
    return kExitSuccess;
}

}  // namespace dmap::cli
