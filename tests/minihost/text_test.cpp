// SPDX-License-Identifier: Apache-2.0
// Text services: format_text, copy_text, the localization of string tables
// and handles.
#include "minihost/host.h"
#include "minihost/services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A message buffer with a guard zone behind it, to catch writes past
// COMMAND_MESSAGE_SIZE.
struct GuardedBuffer {
    char bytes[COMMAND_MESSAGE_SIZE + 16];
    // The whole buffer starts as '#', with no terminator, so a terminator found later was written
    // by the service under test.
    GuardedBuffer() { std::memset(bytes, '#', sizeof bytes); }
    bool GuardIntact() const {
        for (std::size_t i = COMMAND_MESSAGE_SIZE; i < sizeof bytes; ++i) {
            if (bytes[i] != '#') return false;
        }
        return true;
    }
    // Reads up to the first null byte, so it may be called just after a service has ended the
    // text.
    std::string text() const { return bytes; }
};

TEST(FormatTextTest, FillsLongFieldsTextFieldsAndPercentSigns) {
    GuardedBuffer b;
    ASSERT_EQ(
        minihost::FormatText(b.bytes, "v%ld.%ld, %s: 100%% %d %l", 2, -6, "ok"),
        Err_None);
    // Only "%ld", "%s" and "%%" are fields; the rest stands as it is.
    EXPECT_EQ(b.text(), "v2.-6, ok: 100% %d %l");
}

TEST(FormatTextTest, InsertedTextIsNeverReadAsAFormat) {
    GuardedBuffer b;
    // The inserted text looks like fields itself. If it were scanned again, its "%ld" would take
    // the 7 that belongs to the field after the bar.
    ASSERT_EQ(minihost::FormatText(b.bytes, "%s|%ld", "%ld %s %% %n", 7),
              Err_None);
    EXPECT_EQ(b.text(), "%ld %s %% %n|7");
}

TEST(FormatTextTest, StaysWithinTheMessageBuffer) {
    GuardedBuffer b;
    const std::string long_text(1000, 'x');
    ASSERT_EQ(minihost::FormatText(b.bytes, "%s%ld", long_text.c_str(), 5),
              Err_None);
    // The 1000 characters are cut to leave room for the terminator, and the number after them is
    // dropped; the call still reports success.
    EXPECT_EQ(b.text(), std::string(COMMAND_MESSAGE_SIZE - 1, 'x'));
    EXPECT_TRUE(b.GuardIntact());
    EXPECT_EQ(minihost::FormatText(nullptr, "x"), Err_BadCallbackParam);
    EXPECT_EQ(minihost::FormatText(b.bytes, nullptr), Err_BadCallbackParam);
}

TEST(FormatTextTest, ACutNeverSplitsAUtf8Character) {
    GuardedBuffer b;
    // 254 ASCII characters leave one byte: not enough for the three of
    // U+2019, which is left out whole.
    const std::string text = std::string(254, 'a') + "\xE2\x80\x99" + "z";
    // The "z" must go as well, although it would fit in the free byte: the text ends at the cut,
    // and later characters do not move up. CopyText has to cut at the same place.
    minihost::FormatText(b.bytes, "%s", text.c_str());
    EXPECT_EQ(b.text(), std::string(254, 'a'));
    minihost::CopyText(b.bytes, text.c_str());
    EXPECT_EQ(b.text(), std::string(254, 'a'));
    EXPECT_TRUE(b.GuardIntact());
}

TEST(CopyTextTest, CopiesAtMostTheBufferLessItsTerminator) {
    GuardedBuffer b;
    minihost::CopyText(b.bytes, "Couldn\xE2\x80\x99t acquire.");
    EXPECT_EQ(b.text(), "Couldn\xE2\x80\x99t acquire.");
    const std::string long_text(400, 'y');
    minihost::CopyText(b.bytes, long_text.c_str());
    EXPECT_EQ(b.text(), std::string(COMMAND_MESSAGE_SIZE - 1, 'y'));
    EXPECT_TRUE(b.GuardIntact());
    // A null source counts as an empty text, so the long text from before must be gone.
    minihost::CopyText(b.bytes, nullptr);
    EXPECT_EQ(b.text(), "");
}

// The text starts after the first '=', so "x=y" keeps its own. The marks for cr and rsquo become a
// line feed and U+2019, while an unknown mark, or a key without '=', stays as written.
TEST(LocalizationTest, KeysResolveToTheirDefaultTexts) {
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"$$$/A/B=Plain", "Plain"},
        {"$$$/A/B=One#{cr}Two", "One\nTwo"},
        {"$$$/A/B=Layer#{rsquo}s", "Layer\xE2\x80\x99s"},
        {"$$$/A/B=x=y", "x=y"},
        {"$$$/A/B=#{other}", "#{other}"},
        {"NoEquals", "NoEquals"},
        {"$$$/A/B=", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(minihost::ResolveLocalizedKey(c.key), c.text) << c.key;
    }
}

const StringTableEntry kEntries[] = {
    {"$$$/T/0=Zero#{cr}", {0, 0, 0}},
    {"$$$/T/1=One#{rsquo}", {0, 0, 0}},
    {nullptr, {-1, -1, 0}},
};
// The count of 3 includes the terminating entry with the null key, so indices 0 and 1 have texts
// and index 2 reaches the terminator.
const StringTable kTable = {"T", 3, kEntries};

TEST(LocalizationTest, LoadedTablesGiveTextsUntilDisposed) {
    const int64_t before = minihost::CountLiveResources().string_tables;
    // The variable serves both ways: it goes in pointing at the descriptor and comes back holding
    // the reference that GetString and DisposeStrings take.
    const void* ref = &kTable;
    ASSERT_EQ(minihost::LoadStrings(&ref, STRINGS_LOAD_STATIC_TABLE), Err_None);
    ASSERT_NE(ref, &kTable);
    EXPECT_STREQ(minihost::GetString(ref, 0, 0, 0), "Zero\n");
    EXPECT_STREQ(minihost::GetString(ref, 1, 0, 0), "One\xE2\x80\x99");
    // Indices outside the table, and the terminator, give an empty text.
    EXPECT_STREQ(minihost::GetString(ref, 2, 0, 0), "");
    EXPECT_STREQ(minihost::GetString(ref, -1, 0, 0), "");
    EXPECT_EQ(minihost::CountLiveResources().string_tables, before + 1);

    // Disposal takes the variable's address so that it can set it to null, which leaves no stale
    // reference behind.
    minihost::DisposeStrings(&ref);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(minihost::CountLiveResources().string_tables, before);
}

TEST(LocalizationTest, BadLoadsFailAndStrayDisposalsAreIgnored) {
    const void* ref = &kTable;
    // The mode 1 is not the static-table mode, so the load is refused and the variable must keep
    // its value.
    EXPECT_EQ(minihost::LoadStrings(&ref, 1), Err_BadCallbackParam);
    EXPECT_EQ(ref, &kTable);
    const void* none = nullptr;
    EXPECT_EQ(minihost::LoadStrings(&none, STRINGS_LOAD_STATIC_TABLE),
              Err_BadCallbackParam);
    // After a failed load the variable may still hold the descriptor.
    minihost::DisposeStrings(&ref);
    EXPECT_EQ(ref, &kTable);
    // The descriptor was not loaded, so it gives an empty text even though its entry 0 has one.
    EXPECT_STREQ(minihost::GetString(&kTable, 0, 0, 0), "");
    minihost::DisposeStrings(nullptr);
}

// A handle points to a pointer to the block, so both levels are checked before the block is read.
TEST(HandleTest, HandlesPointAtClearedBlocksAndAreCounted) {
    const int64_t before = minihost::CountLiveResources().handles;
    Handle h = minihost::NewHandle(8);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(*h, nullptr);
    uint64_t value;
    std::memcpy(&value, *h, sizeof value);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(minihost::CountLiveResources().handles, before + 1);
    minihost::DisposeHandle(h);
    EXPECT_EQ(minihost::CountLiveResources().handles, before);
    minihost::DisposeHandle(nullptr);
    // A request for 2 to the power of 50 bytes is beyond what can be met and must give null.
    EXPECT_EQ(minihost::NewHandle(uint64_t{1} << 50), nullptr);
}

}  // namespace
