// SPDX-License-Identifier: Apache-2.0
// dmap's command line: subcommands, options and exit statuses.
#pragma once

#include <ostream>

namespace dmap::cli {

// Runs dmap with its arguments (argv[0] is the program) and returns the
// exit status: kExitSuccess, kExitFailure when a render, the module or a
// file fails, kExitUsage for a command line that asks for nothing valid.
// Results go to out, messages and the progress bar to err; stderr_is_tty
// decides whether the bar is drawn.
int RunDmap(int argc, const char* const* argv, std::ostream& out,
            std::ostream& err, bool stderr_is_tty);

}  // namespace dmap::cli
