// SPDX-License-Identifier: Apache-2.0
// The module's parameters in frei0r's forms: which are shown and how, and
// every conversion between a host's double, boolean or text and the
// module's value, bad values included.
#include "frei0r/parameters.h"
#include "frei0r/plugin.h"

#include <frei0r.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dmap::frei0r {
namespace {

// Loads the built module once and checks, against its own parameter list, how a host's value
// becomes the module's integer and how that integer is read back. Params() supplies the list and
// Param() picks one entry by address, which the tests hand to the From... and To... functions. A
// Conversion carries an optional value and a message separately: a clamped number has both, a
// refused input has a message but no value, and an accepted one has just the value. The tables
// state all of this case by case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The load runs on the first call only. release() gives up ownership and nothing here deletes the
// plugin, so the returned reference, and those from Param(), stay valid until the process ends.
const std::vector<HostParam>& Params() {
    static const auto* plugin = Plugin::Load(DMAP_MODULE).release();
    return plugin->params;
}

// Searches by address, the hyphenated form, not by the displayed name. The throw makes a mistyped
// address fail the test instead of returning a reference to nothing.
const HostParam& Param(const std::string& address) {
    for (const HostParam& p : Params()) {
        if (p.address == address) return p;
    }
    throw std::runtime_error("no parameter " + address);
}

TEST(Frei0rParameters, TheModulesSettableParametersInDeclaredOrder) {
    struct Expected {
        const char* name;
        const char* address;
        int type;
        // The module's own index, which is not the position in the list: the first entry sits at 0
        // but carries 2.
        int32_t module_index;
    };
    const Expected expected[] = {
        {"Use For Horizontal Displacement", "use-for-horizontal-displacement",
         F0R_PARAM_STRING, 2},
        {"Max Horizontal Displacement", "max-horizontal-displacement",
         F0R_PARAM_DOUBLE, 3},
        {"Use For Vertical Displacement", "use-for-vertical-displacement",
         F0R_PARAM_STRING, 4},
        {"Max Vertical Displacement", "max-vertical-displacement",
         F0R_PARAM_DOUBLE, 5},
        {"Displacement Map Behavior", "displacement-map-behavior",
         F0R_PARAM_STRING, 6},
        {"Edge Behavior", "edge-behavior", F0R_PARAM_BOOL, 7},
        // Declared without a name: its label names it.
        {"Expand Output", "expand-output", F0R_PARAM_BOOL, 8},
    };
    // Must be an ASSERT: the loop below runs to Params().size() and would read past the end of
    // expected if the list were longer.
    ASSERT_EQ(Params().size(), std::size(expected));
    for (size_t i = 0; i < Params().size(); ++i) {
        SCOPED_TRACE(expected[i].address);
        EXPECT_EQ(Params()[i].name, expected[i].name);
        EXPECT_EQ(Params()[i].address, expected[i].address);
        EXPECT_EQ(Params()[i].type, expected[i].type);
        EXPECT_EQ(Params()[i].info.index, expected[i].module_index);
    }
}

TEST(Frei0rParameters, ExplanationsSayWhatEachTakes) {
    // The default in the text follows from the same formula: (5 + 32000) / 64000 = 0.500078125.
    EXPECT_EQ(Param("max-horizontal-displacement").explanation,
              "-32000 + 64000 x value: 0 gives -32000, 0.5 gives 0, 1 gives "
              "32000 (default 0.500078125, that is 5.0)");
    EXPECT_EQ(Param("use-for-vertical-displacement").explanation,
              "One of red, green, blue, alpha, luminance, hue, lightness, "
              "saturation, full, half, off (or 1 to 11) (default green)");
    EXPECT_EQ(Param("edge-behavior").explanation,
              "Wrap Pixels Around: on from 0.5 up (default off)");
    EXPECT_EQ(Param("expand-output").explanation,
              "Expand Output: on from 0.5 up (default on)");
}

struct DoubleCase {
    const char* label;
    double value;
    std::optional<Fixed> expected;  // none: refused
    // True for clamped values as well as refused ones.
    bool message;
};

// A double d stands for -32000 + 64000 × d pixels, stored in units of 1/65536 pixel. For 14 pixels
// the host sends 32014 / 64000 = 0.50021875 and the value is 14 × 65536 = 917504. Infinities have
// a nearer end to clamp to; NaN compares false with both ends, so it gets no value at all.
TEST(Frei0rParameters, DoublesSpanTheHardRange) {
    const DoubleCase cases[] = {
        {"zero is the hard minimum", 0.0, -32000 * 65536, false},
        {"one is the hard maximum", 1.0, 32000 * 65536, false},
        {"a half displaces nothing", 0.5, 0, false},
        {"14 pixels", (14 + 32000) / 64000.0, 14 * 65536, false},
        {"-20 pixels", (-20 + 32000) / 64000.0, -20 * 65536, false},
        // 0.3 pixels is 19660.8 sixty-five-thousandths: the nearest is 19661.
        {"a fraction rounds to nearest", (0.3 + 32000) / 64000.0, 19661, false},
        {"below zero is clamped", -0.25, -32000 * 65536, true},
        {"above one is clamped", 1.5, 32000 * 65536, true},
        {"minus infinity is clamped", -kInf, -32000 * 65536, true},
        {"infinity is clamped", kInf, 32000 * 65536, true},
        {"NaN is refused", kNaN, std::nullopt, true},
    };
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Conversion r =
            FromDouble(Param("max-horizontal-displacement"), c.value);
        EXPECT_EQ(r.value, c.expected);
        EXPECT_EQ(!r.message.empty(), c.message) << r.message;
    }
    EXPECT_EQ(FromDouble(Param("max-horizontal-displacement"), 1.5).message,
              "max-horizontal-displacement: 1.5 is beyond 0 to 1, which span "
              "-32000.0 to 32000.0; 1 (32000.0) is used.");
    EXPECT_EQ(FromDouble(Param("max-vertical-displacement"), kNaN).message,
              "max-vertical-displacement: NaN is not a number; the value stays "
              "as it was.");
}

TEST(Frei0rParameters, EveryValueReadBackIsSetBackUnchanged) {
    // What a host reads and sets again (a saved project, an undo) must not
    // drift by a 1/65536.
    const HostParam& p = Param("max-vertical-displacement");
    // The odd step shares no factor with 65536, so the samples land on ever-changing fractions of
    // a pixel. The bound keeps v below hard_max after the last step; hard_max gets its own check.
    for (Fixed v = p.info.hard_min; v < p.info.hard_max - 9973; v += 9973) {
        // ASSERT stops at the first drift instead of reporting it for a very large number of
        // samples.
        ASSERT_EQ(FromDouble(p, ToDouble(p, v)).value, v);
    }
    EXPECT_EQ(FromDouble(p, ToDouble(p, p.info.hard_max)).value,
              p.info.hard_max);
    EXPECT_DOUBLE_EQ(ToDouble(p, 0), 0.5);
}

TEST(Frei0rParameters, ASliderWithoutARangeStillConverts) {
    // A copy, so that the edited range does not reach the shared list the other tests read.
    HostParam p = Param("max-horizontal-displacement");
    // With both ends equal the range is zero wide, and a plain (v - min) / (max - min) would be 0
    // / 0. The expected answer is 0.0 going out and the single value coming in.
    p.info.hard_min = p.info.hard_max = 3 * 65536;
    EXPECT_EQ(FromDouble(p, 0.0).value, 3 * 65536);
    EXPECT_EQ(FromDouble(p, 1.0).value, 3 * 65536);
    EXPECT_DOUBLE_EQ(ToDouble(p, 3 * 65536), 0.0);
}

// Out-of-range numbers fall to the nearer side and are reported: 7.0 gives 1 with a message, while
// 0.4999 gives 0 without one.
TEST(Frei0rParameters, BooleansAreOnFromAHalf) {
    const DoubleCase cases[] = {
        {"zero", 0.0, 0, false},
        {"just below a half", 0.4999, 0, false},
        {"a half", 0.5, 1, false},
        {"one", 1.0, 1, false},
        {"below zero is off", -3.0, 0, true},
        {"above one is on", 7.0, 1, true},
        {"infinity is on", kInf, 1, true},
        {"NaN is refused", kNaN, std::nullopt, true},
    };
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Conversion r = FromBool(Param("edge-behavior"), c.value);
        EXPECT_EQ(r.value, c.expected);
        EXPECT_EQ(!r.message.empty(), c.message) << r.message;
    }
    EXPECT_EQ(ToBool(0), 0.0);
    EXPECT_EQ(ToBool(1), 1.0);
}

struct TextCase {
    const char* text;
    std::optional<int32_t> expected;
};

// Case does not matter, and a space or underscore counts as a hyphen, so "TILE_MAP" is choice 3.
// Numbers count from 1 and may have blanks around them. A partial label such as "tile" is refused,
// and so are 0 and 4, just outside the three choices: nothing is clamped here.
TEST(Frei0rParameters, PopupsTakeALabelOrANumber) {
    const TextCase cases[] = {
        {"center-map", 1},
        {"Stretch Map to Fit", 2},
        {"TILE_MAP", 3},
        {"3", 3},
        {" 2 ", 2},
        {"0", std::nullopt},
        {"4", std::nullopt},
        {"-1", std::nullopt},
        {"tile", std::nullopt},
        {"", std::nullopt},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Conversion r =
            FromText(Param("displacement-map-behavior"), c.text);
        EXPECT_EQ(r.value, c.expected);
        EXPECT_EQ(r.message.empty(), c.expected.has_value()) << r.message;
    }
    EXPECT_EQ(
        FromText(Param("use-for-horizontal-displacement"), "purple").message,
        "use-for-horizontal-displacement: \"purple\" is not one of its "
        "choices; choose red, green, blue, alpha, luminance, hue, "
        "lightness, saturation, full, half, off (or 1 to 11). The value "
        "stays as it was.");
    EXPECT_FALSE(FromText(Param("displacement-map-behavior"), nullptr).value);
    // Text comes back in the lower-case hyphenated form, whichever spelling the host had sent.
    EXPECT_EQ(ToText(Param("displacement-map-behavior"), 2),
              "stretch-map-to-fit");
    EXPECT_EQ(ToText(Param("use-for-horizontal-displacement"), 5), "luminance");
}

}  // namespace
}  // namespace dmap::frei0r
