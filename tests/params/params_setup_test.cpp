// SPDX-License-Identifier: Apache-2.0
// The eight parameter declarations, as a recording host receives them.
#include "params/params_setup.h"

#include "params/param_ids.h"
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <string>

namespace dmap::test {
namespace {

// Runs ParamsSetup against a recording host and checks, field by field, what it declared and what
// it left in the out data. A test may first change the host's texts, its out data or the call that
// fails; it then makes one ParamsSetup call and reads host.declared. Records sit there in the
// order of declaration, so element i describes parameter i + 1. Slider numbers are 16.16 fixed
// point, which F builds from whole numbers: F(5) is 327680, and the product fits a 32-bit int only
// from -32768 to 32767.
constexpr Fixed F(int whole) { return whole * 65536; }

class ParamsSetupTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so records and scripted failures do not carry
    // over. Global setup has to come first, because the bodies call ParamsSetup straight away.
    void SetUp() override { host.RunGlobalSetup(); }
    RecordingHost host;
};

TEST_F(ParamsSetupTest, DeclaresEightParametersInIndexOrder) {
    // A count that set-up would not produce, so the 9 below can only have been written by the
    // call.
    host.out.param_count = -7;
    ASSERT_EQ(ParamsSetup(&host.in, &host.out, nullptr, nullptr), Err_None);
    // One more than the declarations: the count takes in the host's input layer at index 0, which
    // the effect does not declare.
    EXPECT_EQ(host.out.param_count, 9);
    // An ASSERT, since the loop below indexes eight records and must not run on fewer.
    ASSERT_EQ(host.declared.size(), 8u);

    // The last row has an empty name; its visible text is the checkbox label, checked in the next
    // test.
    const struct {
        int32_t type;
        const char* name;
        uint32_t flags;
    } expected[] = {
        {ParamType_Layer, "Displacement Map Layer", 0},
        {ParamType_Popup, "Use For Horizontal Displacement", 0},
        {ParamType_FixedSlider, "Max Horizontal Displacement", 0},
        {ParamType_Popup, "Use For Vertical Displacement", 0},
        {ParamType_FixedSlider, "Max Vertical Displacement", 0},
        {ParamType_Popup, "Displacement Map Behavior", 0},
        {ParamType_CheckBox, "Edge Behavior", 0},
        {ParamType_CheckBox, "", 128},
    };
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i + 1);
        const auto& d = host.declared[i];
        // Index -1 asks the host to append, so the order of the calls alone decides each
        // parameter's number.
        EXPECT_EQ(d.index, -1);
        EXPECT_EQ(d.record.param_type, expected[i].type);
        EXPECT_STREQ(d.record.name, expected[i].name);
        EXPECT_EQ(d.record.flags, expected[i].flags);
    }
}

TEST_F(ParamsSetupTest, EachTypeCarriesItsFields) {
    ASSERT_EQ(ParamsSetup(&host.in, &host.out, nullptr, nullptr), Err_None);
    const auto& p = host.declared;

    EXPECT_EQ(p[0].record.u.layer.default_layer, -1);

    // The field at is a zero-based place in host.declared: 1, 3 and 5 are parameters 2, 4 and 6.
    const struct {
        size_t at;
        int32_t value;
        int16_t count;
        const char* labels;
    } popups[] = {
        {1, Red, 11,
         "Red|Green|Blue|Alpha|Luminance|Hue|Lightness|Saturation|"
         "Full|Half|Off"},
        {3, Green, 11,
         "Red|Green|Blue|Alpha|Luminance|Hue|Lightness|Saturation|"
         "Full|Half|Off"},
        {5, CenterMap, 3, "Center Map|Stretch Map to Fit|Tile Map"},
    };
    for (const auto& c : popups) {
        SCOPED_TRACE(c.at + 1);
        const PopupParamDef& popup = p[c.at].record.u.popup;
        EXPECT_EQ(popup.value, c.value);
        EXPECT_EQ(popup.default_value, c.value);
        // The count and the label string are separate fields that have to agree: ten bars in the
        // channel labels make 11 choices.
        EXPECT_EQ(popup.choice_count, c.count);
        EXPECT_STREQ(popup.choice_labels, c.labels);
    }

    // Both sliders, horizontal and vertical, share one set of limits.
    for (size_t at : {2u, 4u}) {
        SCOPED_TRACE(at + 1);
        const SliderParamDef& s = p[at].record.u.slider;
        EXPECT_EQ(s.value, F(5));
        EXPECT_EQ(s.default_value, F(5));
        // F(-32000) is -2097152000, close to the 32-bit limit of -2147483648, so the hard range
        // has little room to grow.
        EXPECT_EQ(s.hard_min, F(-32000));
        EXPECT_EQ(s.hard_max, F(32000));
        EXPECT_EQ(s.soft_min, F(-100));
        EXPECT_EQ(s.soft_max, F(100));
        EXPECT_EQ(s.decimals, 1);
        EXPECT_EQ(s.display_options, 0);
    }

    const CheckBoxParamDef& wrap = p[6].record.u.checkbox;
    EXPECT_EQ(wrap.value, 0);
    EXPECT_EQ(wrap.default_value, 0);
    EXPECT_STREQ(wrap.label, "Wrap Pixels Around");

    const CheckBoxParamDef& expand = p[7].record.u.checkbox;
    // Here the current value and the default differ, unlike in the popups, sliders and the other
    // checkbox, so a mix-up of the two fields shows up in this record.
    EXPECT_EQ(expand.value, 0);
    EXPECT_EQ(expand.default_value, 1);
    EXPECT_STREQ(expand.label, "Expand Output");
}

TEST_F(ParamsSetupTest, AFailedDeclarationEndsSetupWithItsCode) {
    // The fourth declare_param call returns 21; the three before it succeed.
    host.FailCall("declare_param", 21, 4);
    host.out.param_count = -7;

    EXPECT_EQ(ParamsSetup(&host.in, &host.out, nullptr, nullptr), 21);

    // The failing call is counted but leaves no record, and a fifth call would make this 5.
    EXPECT_EQ(host.Count("declare_param"), 4);
    EXPECT_EQ(host.declared.size(), 3u);
    // The count is written only once the declarations have succeeded, so the earlier value
    // survives a failure.
    EXPECT_EQ(host.out.param_count, -7);
}

// The plug-in hands the host's texts on as they came: a host that gives
// none still gets its eight declarations, with its own null labels back,
// and declare_param stays the one call whose failure ends the set-up.
const char* NoText(const void*, int32_t, int32_t, int32_t) { return nullptr; }

TEST_F(ParamsSetupTest, MissingTextsAreHandedOnAsTheyCame) {
    host.in.get_string = NoText;
    ASSERT_EQ(ParamsSetup(&host.in, &host.out, nullptr, nullptr), Err_None);
    EXPECT_EQ(host.out.param_count, 9);
    ASSERT_EQ(host.declared.size(), 8u);
    // The name is copied into an array inside the record, so a null text turns into an empty name.
    // The labels below are pointers and stay null.
    EXPECT_STREQ(host.declared[0].record.name, "");
    EXPECT_EQ(host.declared[1].record.u.popup.choice_labels, nullptr);
    EXPECT_EQ(host.declared[6].record.u.checkbox.label, nullptr);
}

// A long translated name arrives cut to the name field's 31 characters.
const char* LongName(const void*, int32_t, int32_t, int32_t) {
    return "A translated parameter name that is much longer than the field";
}

TEST_F(ParamsSetupTest, NamesLongerThanTheFieldAreCut) {
    host.in.get_string = LongName;
    ASSERT_EQ(ParamsSetup(&host.in, &host.out, nullptr, nullptr), Err_None);
    // The first 31 characters are "A translated parameter name tha"; the terminating null takes
    // the place after them.
    EXPECT_STREQ(host.declared[0].record.name,
                 std::string(LongName(nullptr, 0, 0, 0)).substr(0, 31).c_str());
}

}  // namespace
}  // namespace dmap::test
