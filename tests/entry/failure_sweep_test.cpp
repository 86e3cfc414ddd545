// SPDX-License-Identifier: Apache-2.0
// Global set-up, parameter set-up, About and registration under every
// failure a host can hand them, as the render is swept in
// smart_render_test: a clean run learns the host calls a command makes,
// then each call fails in turn (About still succeeds: it reports
// nothing); and each allocation made while the command
// runs fails in turn, through the test build's throwing operator new. No
// exception leaves the module, a failure is reported as such, and once
// the module is set down nothing is left held.
#include "host/effect_api.h"
#include "tests/support/failing_new.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" ErrorCode EffectMainExtra(int32_t command, CommandIn* in,
                                     CommandOut* out, ParamRecord** params,
                                     PixelWorld* output, void* extra);
extern "C" ErrorCode PluginDataEntryFunction(void* host_ref,
                                             RegisterEffectFunction reg);

namespace dmap::test {
namespace {

struct CommandCase {
    const char* label;
    int32_t command;
    bool after_setup;  // sent to a module whose global set-up succeeded
};

const CommandCase kCommands[] = {
    {"GlobalSetup", Cmd_GlobalSetup, false},
    {"ParamsSetup", Cmd_ParamsSetup, true},
    {"About", Cmd_About, true},
};

ErrorCode Send(RecordingHost& host, int32_t command) {
    return EffectMainExtra(command, &host.in, &host.out, nullptr, nullptr,
                           nullptr);
}

// The host's message buffer holds one NUL-terminated text.
bool MessageTerminated(const CommandOut& out) {
    return std::memchr(out.message, '\0', sizeof out.message) != nullptr;
}

class EveryHostCallFailing : public ::testing::TestWithParam<CommandCase> {};

TEST_P(EveryHostCallFailing, FailsTheCommandAndLeavesNothingHeld) {
    const CommandCase& c = GetParam();
    std::vector<std::string> calls;
    {
        RecordingHost host;
        if (c.after_setup) host.RunGlobalSetup();
        ASSERT_EQ(Send(host, c.command), Err_None);
        calls = host.calls;
        Send(host, Cmd_GlobalSetdown);
        EXPECT_EQ(host.handles_alive, 0);
    }
    ASSERT_FALSE(calls.empty());
    std::map<std::string, int> seen;
    for (const std::string& call : calls) {
        const int occurrence = ++seen[call];
        SCOPED_TRACE(call + " #" + std::to_string(occurrence));
        RecordingHost host;
        if (c.after_setup) host.RunGlobalSetup();
        host.FailCall(call, 61, occurrence);
        const ErrorCode code = Send(host, c.command);
        if (c.command == Cmd_About || call == "copy_text" ||
            call == "get_string" || call.rfind("dispose_", 0) == 0) {
            // About reports nothing whatever the host answers; calls that
            // answer nothing cannot fail; a missing text is handed on to
            // the host as it came.
            EXPECT_EQ(code, Err_None);
        } else {
            // The host's own code, or out of memory where the call was to
            // give memory.
            EXPECT_TRUE(code == 61 || code == Err_OutOfMemory) << code;
        }
        EXPECT_TRUE(MessageTerminated(host.out));
        Send(host, Cmd_GlobalSetdown);
        EXPECT_EQ(host.handles_alive, 0);
        EXPECT_TRUE(host.SuitesBalanced());
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, EveryHostCallFailing,
                         ::testing::ValuesIn(kCommands), [](const auto& info) {
                             return std::string(info.param.label);
                         });

// Allocations fail in turn from the command's first: the host's fakes
// allocate too, and an exception thrown there unwinds through the module
// as the module's own would, so what holds for each is what the module's
// boundary promises: no exception out, and out of memory reported.
class EveryAllocationFailing : public ::testing::TestWithParam<CommandCase> {};

TEST_P(EveryAllocationFailing, ReportsOutOfMemoryAndThrowsNothing) {
    const CommandCase& c = GetParam();
    int64_t failed = 0;
    for (int64_t n = 1; n <= 100000; ++n) {
        RecordingHost host;
        if (c.after_setup) host.RunGlobalSetup();
        FailAllocation(n);
        ErrorCode code = Err_None;
        bool escaped = false;
        try {
            code = Send(host, c.command);
        } catch (...) {
            escaped = true;
        }
        const int64_t made = AllocationsSinceArmed();
        FailAllocation(0);
        Send(host, Cmd_GlobalSetdown);
        EXPECT_FALSE(escaped) << "allocation " << n;
        if (made < n) {
            EXPECT_EQ(code, Err_None) << "with " << made << " allocations";
            break;
        }
        ++failed;
        EXPECT_EQ(code, Err_OutOfMemory) << "allocation " << n;
        EXPECT_TRUE(MessageTerminated(host.out));
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, EveryAllocationFailing,
                         ::testing::ValuesIn(kCommands), [](const auto& info) {
                             return std::string(info.param.label);
                         });

// Registration with a host callback that allocates nothing itself: every
// allocation is the module's, and each failing gives out of memory with
// the callback called at most once.
int g_registrations = 0;

ErrorCode CountRegistration(void*, const char*, const char*, const char*,
                            const char*, uint32_t, int32_t, int32_t, int32_t) {
    ++g_registrations;
    return Err_None;
}

TEST(RegistrationFailures, EachAllocationFailingGivesOutOfMemory) {
    int64_t failed = 0;
    for (int64_t n = 1; n <= 1000; ++n) {
        g_registrations = 0;
        FailAllocation(n);
        const ErrorCode code =
            PluginDataEntryFunction(nullptr, CountRegistration);
        const int64_t made = AllocationsSinceArmed();
        FailAllocation(0);
        EXPECT_LE(g_registrations, 1);
        if (made < n) {
            EXPECT_EQ(code, Err_None);
            EXPECT_EQ(g_registrations, 1);
            break;
        }
        ++failed;
        EXPECT_EQ(code, Err_OutOfMemory) << "allocation " << n;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace dmap::test
