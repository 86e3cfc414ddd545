// SPDX-License-Identifier: Apache-2.0
// The static string table: its shape, its keys and the texts behind them.
#include "params/string_table.h"

#include "params/param_ids.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace dmap::test {
namespace {

// Checks the static string table at three levels: the raw entries, the form of the keys, and the
// default text each key carries after its '='. Default hands a key to the recording host's
// resolver and returns that text with its escapes decoded, and the text tests all read through it.
// String ids index the entries directly, so the order of the table and the id values must change
// together.
std::string Default(int32_t id) {
    return RecordingHost::ResolveDefault(EffectStringTable().entries[id].key);
}

TEST(StringTable, HasEighteenEntriesAndTheTerminator) {
    const StringTable& table = EffectStringTable();
    EXPECT_STREQ(table.table_name, "QLMN_Displacement_Map");
    // The count includes the terminator: 18 texts at 0 to 17 and the end entry at 18.
    ASSERT_EQ(table.count, 19u);
    for (uint64_t i = 0; i < 18; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(table.entries[i].key, nullptr);
        for (int64_t word : table.entries[i].reserved) EXPECT_EQ(word, 0);
    }
    // The end is marked twice, by a null key and by -1 in the first two reserved words.
    const StringTableEntry& end = table.entries[18];
    EXPECT_EQ(end.key, nullptr);
    EXPECT_EQ(end.reserved[0], -1);
    EXPECT_EQ(end.reserved[1], -1);
    EXPECT_EQ(end.reserved[2], 0);
}

TEST(StringTable, KeysAreNumberedAndTextsAreAscii) {
    // StrId_NUMTYPES must not reach past the 18 texts: entry 18 has a null key, and building a
    // std::string from null is undefined.
    for (int i = 0; i < StrId_NUMTYPES; ++i) {
        SCOPED_TRACE(i);
        char prefix[64];
        // The number in the key repeats the entry's index in four digits, so entry 7 must begin
        // with a key part ending in "0007=". An entry inserted in the middle means renumbering
        // those after it.
        std::snprintf(prefix, sizeof prefix,
                      "$$$/KZ/Displacement_Map/LStr/%04d=", i);
        const std::string key = EffectStringTable().entries[i].key;
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(key.rfind(prefix, 0), 0u) << key;
        // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 127). A
        // character outside ASCII therefore has to be written as an escape in the key.
        EXPECT_TRUE(std::all_of(key.begin(), key.end(),
                                [](char c) { return c > 0 && c < 127; }));
    }
}

TEST(StringTable, DefaultTextsByIndex) {
    // The bytes E2 80 99 are the UTF-8 form of the curly apostrophe U+2019, which the keys
    // themselves may not contain raw.
    const struct {
        int32_t id;
        const char* text;
    } cases[] = {
        {StrId_MapLayer, "Displacement Map Layer"},
        {StrId_HorizChannel, "Use For Horizontal Displacement"},
        {StrId_MaxVert, "Max Vertical Displacement"},
        {StrId_EdgeBehavior, "Edge Behavior"},
        {StrId_WrapPixels, "Wrap Pixels Around"},
        {StrId_Color16AcquireFailed,
         "Couldn\xE2\x80\x99t acquire color16 suite."},
        {StrId_Color16ReleaseFailed,
         "Couldn\xE2\x80\x99t release color16 suite."},
        {StrId_ExpandOutput, "Expand Output"},
        {StrId_ColorFloatAcquireFailed,
         "Couldn\xE2\x80\x99t acquire colorfloat suite."},
        {StrId_SamplingFloatReleaseFailed,
         "Couldn\xE2\x80\x99t release samplingfloat suite."},
    };
    for (const auto& c : cases) EXPECT_EQ(Default(c.id), c.text) << c.id;
}

TEST(StringTable, ChoiceLabelsMatchTheChoiceCounts) {
    const std::string channels = Default(StrId_ChannelChoices);
    EXPECT_EQ(channels,
              "Red|Green|Blue|Alpha|Luminance|Hue|Lightness|"
              "Saturation|Full|Half|Off");
    // Labels are separated, not ended, by bars, so ten bars plus one give the 11 channels.
    EXPECT_EQ(std::count(channels.begin(), channels.end(), '|') + 1,
              kMapChannelCount);
    const std::string behaviors = Default(StrId_BehaviorChoices);
    EXPECT_EQ(behaviors, "Center Map|Stretch Map to Fit|Tile Map");
    // Two bars plus one give the three behaviors.
    EXPECT_EQ(std::count(behaviors.begin(), behaviors.end(), '|') + 1,
              kMapBehaviorCount);
}

TEST(StringTable, OnlyTheAboutTextHasFormatFieldsAndItHasTwo) {
    for (int i = 0; i < StrId_NUMTYPES; ++i) {
        const std::string text = Default(i);
        const auto percents = std::count(text.begin(), text.end(), '%');
        // The about text takes two numbers, the parts of the version. A literal percent sign in
        // another text would fail here too, even when doubled.
        EXPECT_EQ(percents, i == StrId_About ? 2 : 0) << i;
    }
    const std::string about = Default(StrId_About);
    EXPECT_EQ(about.rfind("Displacement Map, v%ld.%ld\n\n", 0), 0u);
    const std::string tail =
        "\n\nOffset pixels based on another layer\xE2\x80\x99s pixel values.";
    // This needs the text to be at least as long as the tail; if shorter, the subtraction wraps
    // round and substr throws.
    EXPECT_EQ(about.substr(about.size() - tail.size()), tail);
}

}  // namespace
}  // namespace dmap::test
