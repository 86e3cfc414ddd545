// SPDX-License-Identifier: Apache-2.0
// Programs run with an argument vector: output captured, status returned,
// time bounded.
#include "cli/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace dmap::cli {
namespace {

using namespace std::chrono_literals;

// Each test hands RunProgram an argument vector and a time limit, then checks the status, captured
// streams and timed_out flag it returns.
TEST(RunProgramTest, CapturesBothStreamsAndTheStatus) {
    // The second "sh" becomes $0 and the next element $1, so the text with the semicolon is
    // printed as data and not run.
    const ProgramResult r = RunProgram(
        {"sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh",
         "a b; rm -rf /"},
        10s);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out a b; rm -rf /");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProgramTest, StandardInputIsEmpty) {
    const ProgramResult r = RunProgram({"cat"}, 10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(RunProgramTest, AMissingProgramIsAFailureNotAThrow) {
    const ProgramResult r = RunProgram({"dmap-no-such-program"}, 10s);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.err.find("dmap-no-such-program"), std::string::npos);
}

TEST(RunProgramTest, AProgramPastItsTimeIsKilled) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = RunProgram({"sleep", "30"}, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    // The limit is 200ms and the sleep 30 seconds; ending within 10s shows the program was not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace dmap::cli
