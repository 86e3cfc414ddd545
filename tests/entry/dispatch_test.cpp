// SPDX-License-Identifier: Apache-2.0
// The exported entry point's dispatch: which codes are answered and which
// leave every record alone.
#include "host/effect_api.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

extern "C" ErrorCode EffectMainExtra(int32_t command, CommandIn* in,
                                     CommandOut* out, ParamRecord** params,
                                     PixelWorld* output, void* extra);

namespace dmap::test {
namespace {

class UnhandledCommand : public ::testing::TestWithParam<int32_t> {};

TEST_P(UnhandledCommand, ReturnsZeroAndTouchesNothing) {
    RecordingHost host;
    host.RunGlobalSetup();
    host.out.flags = 0x5A5A5A5A;
    std::strcpy(host.out.message, "left alone");
    const CommandOut before = host.out;
    const CommandIn in_before = host.in;

    EXPECT_EQ(EffectMainExtra(GetParam(), &host.in, &host.out, nullptr, nullptr,
                              nullptr),
              Err_None);
    EXPECT_EQ(std::memcmp(&before, &host.out, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&in_before, &host.in, sizeof in_before), 0);
    EXPECT_TRUE(host.calls.empty());
}

// 2 and 5..22 lie between handled codes; negative codes compare as
// unsigned, above the last handled code.
INSTANTIATE_TEST_SUITE_P(Codes, UnhandledCommand,
                         ::testing::Values(2, 5, 6, 22, 25, 1000, -1, -23,
                                           INT32_MIN, INT32_MAX),
                         [](const auto& info) {
                             return "Code" + NumberName(info.param);
                         });

TEST(Dispatch, AboutIsAnsweredThroughTheEntryPoint) {
    RecordingHost host;
    host.RunGlobalSetup();
    EXPECT_EQ(EffectMainExtra(Cmd_About, &host.in, &host.out, nullptr, nullptr,
                              nullptr),
              Err_None);
    EXPECT_EQ(std::strncmp(host.out.message, "Displacement Map, v2.6", 22), 0);
}

TEST(Dispatch, ParamsSetupIsAnsweredThroughTheEntryPoint) {
    RecordingHost host;
    host.RunGlobalSetup();
    EXPECT_EQ(EffectMainExtra(Cmd_ParamsSetup, &host.in, &host.out, nullptr,
                              nullptr, nullptr),
              Err_None);
    EXPECT_EQ(host.declared.size(), 8u);
    EXPECT_EQ(host.out.param_count, 9);
}

// Memory running out inside a command becomes an error code at the C
// boundary instead of an exception crossing it.
ErrorCode ThrowingDeclare(EffectRef, int32_t, const ParamRecord*) {
    throw std::bad_alloc();
}

TEST(Dispatch, MemoryExhaustionBecomesOutOfMemory) {
    RecordingHost host;
    host.RunGlobalSetup();
    host.in.declare_param = ThrowingDeclare;
    EXPECT_EQ(EffectMainExtra(Cmd_ParamsSetup, &host.in, &host.out, nullptr,
                              nullptr, nullptr),
              Err_OutOfMemory);
}

}  // namespace
}  // namespace dmap::test
