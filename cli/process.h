// SPDX-License-Identifier: Apache-2.0
// Running another program with an argument vector, its output captured and
// its run bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace dmap::cli {

struct ProgramResult {
    // The exit status; -1 when the program could not be started, was
    // killed by a signal or ran out of time.
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs argv[0], found on PATH, with argv as its arguments: no shell sees
// them, so no character in them is special. Standard input is /dev/null.
// A program still running after timeout is killed and reported so. Throws
// std::runtime_error only when no process can be made at all.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout);

}  // namespace dmap::cli
