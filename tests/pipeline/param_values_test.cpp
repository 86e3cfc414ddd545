// SPDX-License-Identifier: Apache-2.0
// Dashed names and --set values checked against declarations.
#include "pipeline/pipeline.h"

#include "declarations.h"
#include "usage_message.h"

#include <gtest/gtest.h>

#include <functional>

namespace dmap::pipeline {
namespace {

using minihost::ParamInfo;
using test::Declarations;
using test::kOne;
using test::UsageMessage;

// Follows a --set text from its name to a stored value and back to text. Names are reduced to a
// dashed form and looked up among the declarations; the value is then read by the rules of the
// parameter's kind, and the format tests go the other way. The tests share Declarations(), where
// position equals index: 0 is the input, 1 the map layer, 2 and 4 popups, 3 a slider, 5 and 6
// checkboxes. Stored values are integers: sliders in steps of 1/65536, popups as choice numbers
// from 1, checkboxes as 0 or 1.
TEST(DashedNameTest, LowerCaseWithOneDashPerGap) {
    // Each run of characters other than letters and digits becomes one dash, and none is left at
    // either end, so "---" gives an empty name. The three bytes of the curly apostrophe form one
    // such run.
    const std::pair<const char*, const char*> cases[] = {
        {"Max Horizontal Displacement", "max-horizontal-displacement"},
        {"Stretch Map to Fit", "stretch-map-to-fit"},
        {"  Tile   Map ", "tile-map"},
        {"max_HORIZONTAL--displacement", "max-horizontal-displacement"},
        {"Couldn\xE2\x80\x99t", "couldn-t"},
        {"", ""},
        {"---", ""},
        {"Off", "off"},
    };
    for (const auto& [text, dashed] : cases) {
        EXPECT_EQ(DashedName(text), dashed) << text;
    }
}

TEST(AddressOfTest, EmptyNameFallsBackToTheLabel) {
    const auto params = Declarations();
    EXPECT_EQ(AddressOf(params[3]), "max-horizontal-displacement");
    EXPECT_EQ(AddressOf(params[5]), "edge-behavior");
    // This parameter is declared with an empty name, so its address comes from the label "Expand
    // Output".
    EXPECT_EQ(AddressOf(params[6]), "expand-output");
    // Layers, the input and the map alike, hold images and cannot be given through --set.
    EXPECT_FALSE(IsSettable(params[0]));
    EXPECT_FALSE(IsSettable(params[1]));
    EXPECT_TRUE(IsSettable(params[6]));
}

// One --set text that is accepted, with the declared index and the single stored value it must
// give.
struct AssignCase {
    const char* text;
    int32_t index;
    int32_t value;
};

// GoogleTest finds this by the argument's namespace and prints the text; without it, a failure
// would show the bytes of the struct.
void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.text; }

class ParseAssignmentTest : public ::testing::TestWithParam<AssignCase> {};

TEST_P(ParseAssignmentTest, GivesTheDeclaredIndexAndValue) {
    const AssignCase& c = GetParam();
    // The name may be dashed, written as declared or in other case, or be the index itself: "3=7"
    // sets the slider to 7 * 65536 = 458752. A popup takes a choice by name or by number.
    const Assignment a = ParseAssignment(Declarations(), c.text);
    EXPECT_EQ(a.index, c.index);
    // A plain value is stored as a single key, so constant and animated values share one form. The
    // ASSERT guards the access to keys[0].
    ASSERT_EQ(a.keys.size(), 1u);
    EXPECT_EQ(a.keys[0].value, c.value);
}

// Slider values round to the nearest 1/65536, halves away from zero: 0.1
// is 6553.6 steps, -2^-17 exactly half a step.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseAssignmentTest,
    ::testing::Values(
        AssignCase{"max-horizontal-displacement=20", 3, 20 * kOne},
        AssignCase{"Max Horizontal Displacement=-32000", 3, -32000 * kOne},
        AssignCase{"MAX_HORIZONTAL_DISPLACEMENT=32000", 3, 32000 * kOne},
        AssignCase{"max-horizontal-displacement=+0.1", 3, 6554},
        AssignCase{"max-horizontal-displacement=-0.00000762939453125", 3, -1},
        AssignCase{"max-horizontal-displacement=1.5e2", 3, 150 * kOne},
        AssignCase{"use-for-horizontal-displacement=luminance", 2, 4},
        AssignCase{"use-for-horizontal-displacement=LUMINANCE", 2, 4},
        AssignCase{"use-for-horizontal-displacement=5", 2, 5},
        AssignCase{"displacement-map-behavior=tile-map", 4, 3},
        AssignCase{"displacement-map-behavior=Stretch Map to Fit", 4, 2},
        AssignCase{"edge-behavior=on", 5, 1},
        AssignCase{"edge-behavior=False", 5, 0},
        AssignCase{"expand-output=off", 6, 0},
        AssignCase{"expand-output=1", 6, 1}, AssignCase{"3=7", 3, 7 * kOne}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ParseAssignmentKeysTest, KeyframesInTheGivenOrder) {
    // With an '@', the text is a list of VALUE@FRAME pairs separated by commas, kept in the order
    // given.
    const Assignment a = ParseAssignment(
        Declarations(), "max-horizontal-displacement=0@1,40@48");
    EXPECT_EQ(a.index, 3);
    ASSERT_EQ(a.keys.size(), 2u);
    EXPECT_EQ(a.keys[0].frame, 1.0);
    EXPECT_EQ(a.keys[0].value, 0);
    EXPECT_EQ(a.keys[1].frame, 48.0);
    // Key values are scaled like plain ones: 40 * 65536 is 2621440.
    EXPECT_EQ(a.keys[1].value, 40 * kOne);

    const Assignment popup = ParseAssignment(
        Declarations(), "use-for-horizontal-displacement=red@0,off@10");
    ASSERT_EQ(popup.keys.size(), 2u);
    // Choice names work in keyframes too; "off" is the fifth choice.
    EXPECT_EQ(popup.keys[1].value, 5);
}

TEST(ParseValueTest, OneValueAsSetTakesItAndNoKeys) {
    const auto params = Declarations();
    EXPECT_EQ(ParseValue(params[2], "Luminance"), 4);
    EXPECT_EQ(ParseValue(params[2], "5"), 5);
    // -2.5 is -131072 - 32768 = -163840 steps.
    EXPECT_EQ(ParseValue(params[3], "-2.5"), -2 * kOne - kOne / 2);
    EXPECT_EQ(ParseValue(params[5], "yes"), 1);
    // ParseValue does not split at '@', so the whole of "red@3" is looked up as a choice and
    // refused.
    EXPECT_EQ(UsageMessage([&] { ParseValue(params[2], "red@3"); }),
              "use-for-horizontal-displacement: \"red@3\" is not one of its "
              "choices; choose red, green, blue, luminance, off (or 1 to 5).");
}

TEST(ParseAssignmentErrorsTest, MessagesSayWhatIsValid) {
    const auto params = Declarations();
    // Lists what --set can change, so both layers are left out. It ends the messages about an
    // unknown name or a missing NAME=VALUE form.
    const std::string names =
        "The parameters are: use-for-horizontal-displacement, "
        "max-horizontal-displacement, displacement-map-behavior, "
        "edge-behavior, expand-output.";
    // A number outside the hard range and a text that is no number get different messages; "nan",
    // "inf" and an empty value belong to the second. Index 0, the input, is reported as unknown,
    // while the map layer is known and the user is sent to the MAP argument. Once one value has an
    // '@', all need one, and a frame may appear only once. A bad value inside a keyframe is
    // reported as it would be alone.
    const std::pair<const char*, std::string> cases[] = {
        {"wobble=3", "Unknown parameter \"wobble\". " + names},
        {"max-horizontal-displacement",
         "--set takes NAME=VALUE, not "
         "\"max-horizontal-displacement\". " +
             names},
        {"=4", "--set takes NAME=VALUE, not \"=4\". " + names},
        {"max-horizontal-displacement=40000",
         "max-horizontal-displacement: 40000 is out of range; give a number "
         "from -32000.0 to 32000.0."},
        {"max-horizontal-displacement=-32000.001",
         "max-horizontal-displacement: -32000.001 is out of range; give a "
         "number from -32000.0 to 32000.0."},
        {"max-horizontal-displacement=ten",
         "max-horizontal-displacement: \"ten\" is not a number; give a number "
         "from -32000.0 to 32000.0."},
        {"max-horizontal-displacement=nan",
         "max-horizontal-displacement: \"nan\" is not a number; give a number "
         "from -32000.0 to 32000.0."},
        {"max-horizontal-displacement=inf",
         "max-horizontal-displacement: \"inf\" is not a number; give a number "
         "from -32000.0 to 32000.0."},
        {"max-horizontal-displacement=",
         "max-horizontal-displacement: \"\" is not a number; give a number "
         "from -32000.0 to 32000.0."},
        {"use-for-horizontal-displacement=purple",
         "use-for-horizontal-displacement: \"purple\" is not one of its "
         "choices; choose red, green, blue, luminance, off (or 1 to 5)."},
        {"use-for-horizontal-displacement=6",
         "use-for-horizontal-displacement: \"6\" is not one of its choices; "
         "choose red, green, blue, luminance, off (or 1 to 5)."},
        {"edge-behavior=maybe",
         "edge-behavior: \"maybe\" is not on or off; give on, off, true, "
         "false, yes, no, 1 or 0."},
        {"displacement-map-layer=map.png",
         "displacement-map-layer is a layer: give its image as the MAP "
         "argument instead of --set."},
        {"0=1", "Unknown parameter \"0\". " + names},
        {"max-horizontal-displacement=0@1,40",
         "max-horizontal-displacement: \"40\" is not a keyframe; give "
         "VALUE@FRAME, for example 0@1,40@48."},
        {"max-horizontal-displacement=0@1,4@1",
         "max-horizontal-displacement: frame 1 has two keyframes."},
        {"max-horizontal-displacement=0@1,99999@5",
         "max-horizontal-displacement: 99999 is out of range; give a number "
         "from -32000.0 to 32000.0."},
    };
    for (const auto& [text, message] : cases) {
        // The full text is compared, so a new parameter or choice in the declarations changes
        // these expectations as well.
        EXPECT_EQ(UsageMessage([&] { ParseAssignment(params, text); }), message)
            << text;
    }
}

TEST(ParseAssignmentErrorsTest, AmbiguousNamesAskForTheIndex) {
    auto params = Declarations();
    // A copy of the slider under another spelling: the declared names differ, but both reduce to
    // the same dashed form.
    ParamInfo twin = params[3];
    // The set holds indices 0 to 6, so 7 is free and is also the position push_back gives it.
    twin.index = 7;
    twin.name = "max horizontal displacement";
    params.push_back(twin);
    // An ambiguous name is refused rather than settled in favor of the first match, and the
    // message lists the indices to choose from.
    EXPECT_EQ(UsageMessage([&] {
                  ParseAssignment(params, "max-horizontal-displacement=1");
              }),
              "Parameter name \"max-horizontal-displacement\" is ambiguous: "
              "the module declares it at indices 3, 7; give the index "
              "instead.");
    // The index still reaches the second of the two, which the shared name cannot.
    EXPECT_EQ(ParseAssignment(params, "7=2").index, 7);
}

TEST(FormatTest, ValuesAsSetTakesThem) {
    const auto params = Declarations();
    EXPECT_EQ(FormatFixed(5 * kOne, 1), "5.0");
    // -65536 / 4 is -16384 steps, a quarter below zero; the sign is kept although the whole part
    // is 0.
    EXPECT_EQ(FormatFixed(-kOne / 4, 2), "-0.25");
    // At least one decimal is printed, even when none is asked for.
    EXPECT_EQ(FormatFixed(kOne, 0), "1.0");
    EXPECT_EQ(FormatValue(params[2], 4), "luminance");
    // The upper 16 bits do not take part in the choice: 0x10004 has 4 in its lower half, the same
    // as the line above.
    EXPECT_EQ(FormatValue(params[2], 0x10004), "luminance");
    // There are five choices, so 9 has no name and is printed as the number instead of failing.
    EXPECT_EQ(FormatValue(params[2], 9), "9");
    EXPECT_EQ(FormatValue(params[6], 1), "on");
    EXPECT_EQ(FormatValue(params[5], 0), "off");
}

TEST(FormatParamTableTest, ListsEveryDeclaredParameterButTheInput) {
    // The table is compared as one string, spaces included, so a change in column width breaks it.
    // Rows start at index 1, since the input is left out, and a layer has "-" as its default. The
    // slider shows its hard range first and its soft range in brackets, and a checkbox without a
    // declared name is marked as such beside the address made from its label.
    EXPECT_EQ(
        FormatParamTable(Declarations()),
        "index  name                             type      default     values\n"
        "    1  displacement-map-layer           layer     -           the "
        "MAP image\n"
        "    2  use-for-horizontal-displacement  popup     red         red, "
        "green, blue, luminance, off (or 1 to 5)\n"
        "    3  max-horizontal-displacement      slider    5.0         "
        "-32000.0 to 32000.0 (slider -100.0 to 100.0)\n"
        "    4  displacement-map-behavior        popup     center-map  "
        "center-map, stretch-map-to-fit, tile-map (or 1 to 3)\n"
        "    5  edge-behavior                    checkbox  off         on or "
        "off, labelled \"Wrap Pixels Around\"\n"
        "    6  expand-output                    checkbox  on          on or "
        "off, labelled \"Expand Output\"; declared without a name\n");
}

}  // namespace
}  // namespace dmap::pipeline
