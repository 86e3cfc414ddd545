// SPDX-License-Identifier: Apache-2.0
// Global set-up and set-down of the global block, and the About text.
#include "entry/global_setup.h"

#include "params/string_table.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dmap::test {
namespace {

TEST(GlobalSetup, AnnouncesFlagsKeepingTheHostsAndSetsVersion) {
    RecordingHost host;
    host.out.flags = 0x1;
    host.out.flags2 = 0x2;
    host.out.version = 0xFFFFFFFF;

    ASSERT_EQ(GlobalSetup(&host.in, &host.out), Err_None);

    EXPECT_EQ(host.out.flags, 0x1u | 0x2000000u);
    EXPECT_EQ(host.out.flags2, 0x2u | 0x8001400u);
    EXPECT_EQ(host.out.version, 0x130600u);
    EXPECT_EQ(host.loaded_table, &EffectStringTable());
    EXPECT_EQ(host.load_mode, 4034);
    ASSERT_NE(host.out.global_handle, nullptr);
    EXPECT_EQ(host.in.global_handle, host.out.global_handle);
    EXPECT_EQ(host.Count("new_handle"), 1);
    EXPECT_EQ(host.Count("dispose_strings"), 0);
    // The block holds the reference load_strings returned, which is how
    // every later command reaches its strings.
    EXPECT_EQ(std::string(GetString(&host.in, 13)), "Expand Output");
}

TEST(GlobalSetup, FailedLoadReportsTheFixedMessageAndMakesNoBlock) {
    RecordingHost host;
    host.FailCall("load_strings", 7);
    host.out.flags = 0x1;

    EXPECT_EQ(GlobalSetup(&host.in, &host.out), 7);

    EXPECT_EQ(host.Count("new_handle"), 0);
    EXPECT_EQ(host.out.flags, 0x1u | OutFlag_ShowMessage);
    EXPECT_STREQ(host.out.message,
                 "Displacement Map could not be initialized.");
    EXPECT_EQ(host.out.global_handle, nullptr);
    EXPECT_EQ(host.in.global_handle, nullptr);
    // The variable still held the descriptor, and it is handed back as is.
    EXPECT_EQ(host.Count("dispose_strings"), 1);
    EXPECT_EQ(host.last_disposed, &EffectStringTable());
}

TEST(GlobalSetup, MissingHandleIsOutOfMemoryAndDisposesTheTable) {
    RecordingHost host;
    host.FailCall("new_handle", 1);

    EXPECT_EQ(GlobalSetup(&host.in, &host.out), Err_OutOfMemory);

    EXPECT_EQ(host.Count("dispose_strings"), 1);
    EXPECT_NE(host.last_disposed, nullptr);
    EXPECT_NE(host.last_disposed, &EffectStringTable());
    EXPECT_TRUE(host.out.flags & OutFlag_ShowMessage);
    EXPECT_STREQ(host.out.message,
                 "Displacement Map could not be initialized.");
    EXPECT_EQ(host.out.global_handle, nullptr);
    EXPECT_EQ(host.out.flags2, 0u);
}

TEST(GlobalSetdown, DisposesTableAndHandleOnceAndClearsBoth) {
    RecordingHost host;
    host.RunGlobalSetup();
    ASSERT_EQ(host.handles_alive, 1);

    EXPECT_EQ(GlobalSetdown(&host.in, &host.out), Err_None);

    EXPECT_EQ(host.Count("dispose_strings"), 1);
    EXPECT_EQ(host.Count("dispose_handle"), 1);
    EXPECT_EQ(host.handles_alive, 0);
    EXPECT_EQ(host.in.global_handle, nullptr);
    EXPECT_EQ(host.out.global_handle, nullptr);
}

TEST(About, FormatsTheVersionIntoTheAboutText) {
    RecordingHost host;
    host.RunGlobalSetup();
    std::strcpy(host.out.message, "previous text");

    EXPECT_EQ(About(&host.in, &host.out), Err_None);

    const std::string text = host.out.message;
    EXPECT_EQ(text.rfind("Displacement Map, v2.6\n\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n\nOffset pixels based on another layer\xE2\x80\x99s "
                        "pixel values."),
              std::string::npos)
        << text;
    EXPECT_EQ(host.Count("format_text"), 1);
}

// About tests no result of the host's: format_text is called and the
// command succeeds whatever get_string and format_text answer. A missing
// text is formatted as an empty one; a failed format leaves the buffer as
// the host left it.
TEST(About, SucceedsWhateverTheHostAnswers) {
    const struct {
        const char* failing;
        const char* message;
    } cases[] = {
        {"get_string", ""},
        {"format_text", "previous text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        RecordingHost host;
        host.RunGlobalSetup();
        std::strcpy(host.out.message, "previous text");
        host.FailCall(c.failing, 99, 1);
        EXPECT_EQ(About(&host.in, &host.out), Err_None);
        EXPECT_EQ(host.Count("format_text"), 1);
        EXPECT_STREQ(host.out.message, c.message);
        EXPECT_EQ(host.out.flags & OutFlag_ShowMessage, 0u);
    }
}

// Commands out of order (no global block) are answered without reading
// through a null handle.
TEST(GlobalSetdown, WithoutABlockDoesNothing) {
    RecordingHost host;
    EXPECT_EQ(GlobalSetdown(&host.in, &host.out), Err_None);
    EXPECT_EQ(host.Count("dispose_strings"), 0);
    EXPECT_EQ(host.Count("dispose_handle"), 0);
}

TEST(About, WithoutABlockWritesAnEmptyText) {
    RecordingHost host;
    std::strcpy(host.out.message, "previous text");
    EXPECT_EQ(About(&host.in, &host.out), Err_None);
    EXPECT_STREQ(host.out.message, "");
    EXPECT_EQ(host.Count("get_string"), 0);
}

}  // namespace
}  // namespace dmap::test
