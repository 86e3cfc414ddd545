// SPDX-License-Identifier: Apache-2.0
// dmap: the command-line renderer.
#include "cli/app.h"

#include <unistd.h>

#include <iostream>

int main(int argc, char** argv) {
    return dmap::cli::RunDmap(argc, argv, std::cout, std::cerr,
                              ::isatty(STDERR_FILENO) == 1);
}
