// SPDX-License-Identifier: Apache-2.0
// Dashed parameter names and the checking of --set values against what the
// module declared.
#include "pipeline/param_values.h"

#include "pipeline/errors.h"
#include "pipeline/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

namespace dmap::pipeline {

namespace {

using minihost::ParamInfo;
using minihost::ParamKind;

// Turns NAME=VALUE text into keyed parameter values, and turns values back into text for messages
// and the parameter table. ParseAssignment splits the text at its first '=', looks the parameter
// up, and passes each value to ParseOneValue, which picks a parser by kind. Names and popup
// choices are compared after DashedName has rewritten both sides, so case and punctuation do not
// matter. Nothing is kept between calls, and input that does not fit is reported as a UsageError.
constexpr double kFixedScale = 65536.0;

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strips spaces and tabs only; the result is a view into the caller's text, so it lives no longer
// than that text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// A finite decimal number, the whole text; a leading '+' is allowed.
std::optional<double> ParseNumber(std::string_view text) {
    text = Trim(text);
    // from_chars refuses a leading plus, so one is dropped here: "+5" is read as "5".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // The isfinite test is needed because from_chars also accepts "inf" and "nan".
    if (ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A whole decimal number that fits int32_t, the whole text but for spaces
// around it; a leading '+' is allowed.
std::optional<int32_t> ParseInteger(std::string_view text) {
    // WholeNumber takes neither surrounding spaces nor a plus sign, so both go first.
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return WholeNumber(text);
}

// value * 65536 rounded to nearest, halves away from zero. The caller has
// checked that value lies between two Fixed bounds, so the result fits.
Fixed FixedFromDouble(double value) {
    const double scaled = value * kFixedScale;
    // Adding a half with the sign of the value before truncating rounds away from zero on both
    // sides: -0.00001 scales to -0.65536, becomes -1.15536 and gives -1.
    return static_cast<Fixed>(std::trunc(scaled + std::copysign(0.5, scaled)));
}

std::string Quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

// Lists the choices in their dashed form, which is the form ParsePopup compares with.
std::string JoinChoices(const ParamInfo& p) {
    std::string out;
    for (size_t i = 0; i < p.choices.size(); ++i) {
        if (i > 0) out += ", ";
        out += DashedName(p.choices[i]);
    }
    return out;
}

int32_t ParseSlider(const ParamInfo& p, const std::string& name,
                    std::string_view text) {
    const std::optional<double> value = ParseNumber(text);
    const std::string valid = "give a number from " + DescribeValues(p) + ".";
    if (!value) {
        throw UsageError(name + ": " + Quoted(text) + " is not a number; " +
                         valid);
    }
    // The range is tested on the double, before conversion, because casting a number too large for
    // Fixed is undefined behaviour. Both bounds are accepted.
    if (*value < p.hard_min / kFixedScale ||
        *value > p.hard_max / kFixedScale) {
        throw UsageError(name + ": " + std::string(Trim(text)) +
                         " is out of range; " + valid);
    }
    return FixedFromDouble(*value);
}

// Tries the text as a choice's name first and as a position second, so a choice that is itself
// named "2" wins over the second choice.
int32_t ParsePopup(const ParamInfo& p, const std::string& name,
                   std::string_view text) {
    const std::string wanted = DashedName(text);
    for (size_t i = 0; i < p.choices.size(); ++i) {
        // Text without a letter or digit dashes to an empty string; the test keeps it from
        // matching a choice that also dashes to nothing.
        if (!wanted.empty() && DashedName(p.choices[i]) == wanted) {
            // Popup values count from 1, so the choice at i == 2 is stored as 3.
            return static_cast<int32_t>(i + 1);
        }
    }
    const std::optional<int32_t> number = ParseInteger(text);
    if (number && *number >= 1 && *number <= p.choice_count) return *number;
    throw UsageError(name + ": " + Quoted(Trim(text)) +
                     " is not one of its choices; choose " + DescribeValues(p) +
                     ".");
}

int32_t ParseCheckBox(const std::string& name, std::string_view text) {
    // DashedName drops case and surrounding spaces, so " ON " is compared as "on".
    const std::string v = DashedName(text);
    if (v == "on" || v == "true" || v == "yes" || v == "1") return 1;
    if (v == "off" || v == "false" || v == "no" || v == "0") return 0;
    throw UsageError(name + ": " + Quoted(Trim(text)) +
                     " is not on or off; give on, off, true, false, yes, no, "
                     "1 or 0.");
}

int32_t ParseOneValue(const ParamInfo& p, const std::string& name,
                      std::string_view text) {
    // Layer and Other leave the switch and reach the throw. ParseAssignment has already refused
    // them in FindParam, but ParseValue comes here without that check.
    switch (p.kind) {
        case ParamKind::Slider: return ParseSlider(p, name, text);
        case ParamKind::Popup: return ParsePopup(p, name, text);
        case ParamKind::CheckBox: return ParseCheckBox(name, text);
        case ParamKind::Layer:
        case ParamKind::Other: break;
    }
    throw UsageError(name + " cannot be set.");
}

std::string SettableNames(const std::vector<ParamInfo>& params) {
    std::string out;
    for (const ParamInfo& p : params) {
        if (!IsSettable(p)) continue;
        if (!out.empty()) out += ", ";
        const std::string address = AddressOf(p);
        // A parameter with neither a usable name nor label is listed by its index, which FindParam
        // accepts as well.
        out += address.empty() ? std::to_string(p.index) : address;
    }
    return out;
}

// Returns a reference to an element of params, so the vector must outlive it and must not be
// resized meanwhile.
const ParamInfo& FindParam(const std::vector<ParamInfo>& params,
                           std::string_view name_text) {
    const std::string wanted = DashedName(name_text);
    // The same text is tried as a name and as an index; either may match.
    const std::optional<int32_t> index = ParseInteger(name_text);
    std::vector<const ParamInfo*> matches;
    for (const ParamInfo& p : params) {
        if (p.index == 0) continue;
        // Without the empty test, text of punctuation alone would match every parameter whose
        // address is empty. A parameter that matches by both name and index is still added once.
        if ((!wanted.empty() && AddressOf(p) == wanted) ||
            (index && p.index == *index)) {
            matches.push_back(&p);
        }
    }
    // Different declared names can share one address, as "Max Depth" and "max-depth" do, so all
    // matches are gathered and the message can give each index.
    if (matches.size() > 1) {
        std::string indices;
        for (const ParamInfo* p : matches) {
            indices += (indices.empty() ? "" : ", ") + std::to_string(p->index);
        }
        throw UsageError("Parameter name " + Quoted(Trim(name_text)) +
                         " is ambiguous: the module declares it at indices " +
                         indices + "; give the index instead.");
    }
    if (matches.empty()) {
        throw UsageError("Unknown parameter " + Quoted(Trim(name_text)) +
                         ". The parameters are: " + SettableNames(params) +
                         ".");
    }
    const ParamInfo& p = *matches.front();
    // This must come before the IsSettable test, which is false for layers too and would give the
    // less helpful message.
    if (p.kind == ParamKind::Layer) {
        throw UsageError(AddressOf(p) +
                         " is a layer: give its image as the MAP argument "
                         "instead of --set.");
    }
    if (!IsSettable(p)) {
        throw UsageError("Parameter " + Quoted(Trim(name_text)) +
                         " is of a type that dmap cannot set.");
    }
    return p;
}

}  // namespace

// Lowercases ASCII letters, keeps digits, and turns each run of other bytes between them into one
// dash: " Max. Depth (px)" becomes "max-depth-px". Bytes outside ASCII count as separators, so a
// name made only of them gives an empty string.
std::string DashedName(std::string_view text) {
    std::string out;
    bool pending_dash = false;
    for (char c : text) {
        if (IsAsciiAlnum(c)) {
            // The dash waits for the next letter or digit, so none is written at the end, and the
            // test on out keeps one from the start.
            if (pending_dash && !out.empty()) out += '-';
            pending_dash = false;
            out += AsciiLower(c);
        } else {
            pending_dash = true;
        }
    }
    return out;
}

// Falls back to the label when the name has no letter or digit; the result is empty when the label
// has none either, and callers then use the index.
std::string AddressOf(const ParamInfo& param) {
    const std::string name = DashedName(param.name);
    if (!name.empty()) return name;
    return DashedName(param.label);
}

bool IsSettable(const ParamInfo& param) {
    return param.index > 0 &&
           (param.kind == ParamKind::Slider || param.kind == ParamKind::Popup ||
            param.kind == ParamKind::CheckBox);
}

Assignment ParseAssignment(const std::vector<ParamInfo>& params,
                           std::string_view text) {
    // Only the first '=' splits; any later one stays in the value.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || Trim(text.substr(0, eq)).empty()) {
        throw UsageError("--set takes NAME=VALUE, not " + Quoted(text) +
                         ". The parameters are: " + SettableNames(params) +
                         ".");
    }
    const ParamInfo& p = FindParam(params, text.substr(0, eq));
    const std::string name =
        AddressOf(p).empty() ? std::to_string(p.index) : AddressOf(p);
    const std::string_view value_text = text.substr(eq + 1);

    Assignment assignment;
    assignment.index = p.index;
    // Without an '@' the whole text is one value, commas included, stored as a single key at frame
    // 0. ApplyAssignments sets any single key as a plain value, whatever its frame.
    if (value_text.find('@') == std::string_view::npos) {
        assignment.keys.push_back({0.0, ParseOneValue(p, name, value_text)});
        return assignment;
    }
    // VALUE@FRAME,VALUE@FRAME,...
    std::string_view rest = value_text;
    // For a slider, "0@1,40@48" yields the keys {1, 0} and {48, 2621440}, the second value being
    // 40 * 65536.
    while (true) {
        const size_t comma = rest.find(',');
        // With no comma left, comma is npos and substr takes all that remains.
        const std::string_view key = rest.substr(0, comma);
        const size_t at = key.find('@');
        const std::optional<double> frame =
            at == std::string_view::npos ? std::nullopt
                                         : ParseNumber(key.substr(at + 1));
        // An empty piece, such as the one after a trailing comma, has no '@' and is refused here
        // too.
        if (!frame) {
            throw UsageError(name + ": " + Quoted(key) +
                             " is not a keyframe; give VALUE@FRAME, for "
                             "example 0@1,40@48.");
        }
        const int32_t value = ParseOneValue(p, name, key.substr(0, at));
        // Frames are compared as parsed numbers, so "1" and "1.0" are the same frame. Keys stay in
        // the order they were written; nothing here sorts them.
        const auto same = std::find_if(
            assignment.keys.begin(), assignment.keys.end(),
            [&](const minihost::Keyframe& k) { return k.frame == *frame; });
        if (same != assignment.keys.end()) {
            throw UsageError(name + ": frame " +
                             std::string(Trim(key.substr(at + 1))) +
                             " has two keyframes.");
        }
        assignment.keys.push_back({*frame, value});
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return assignment;
}

int32_t ParseValue(const ParamInfo& param, std::string_view text) {
    const std::string name = AddressOf(param).empty()
                                 ? std::to_string(param.index)
                                 : AddressOf(param);
    return ParseOneValue(param, name, text);
}

std::string FormatFixed(Fixed value, int decimals) {
    // At least one decimal is always printed: 98304 gives "1.5" for decimals of 0 or 1, and "1.50"
    // for 2.
    const int digits = std::clamp(decimals, 1, 6);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value / kFixedScale);
    return buffer;
}

const char* KindName(ParamKind kind) {
    switch (kind) {
        case ParamKind::Layer: return "layer";
        case ParamKind::Slider: return "slider";
        case ParamKind::Popup: return "popup";
        case ParamKind::CheckBox: return "checkbox";
        case ParamKind::Other: return "other";
    }
    return "other";
}

std::string FormatValue(const ParamInfo& param, int32_t value) {
    switch (param.kind) {
        case ParamKind::Slider: return FormatFixed(value, param.decimals);
        case ParamKind::Popup: {
            // Only the low 16 bits select the choice: 0x00030002 is read as choice 2. A number
            // with no entry in choices is printed as it is.
            const int32_t choice = value & 0xFFFF;
            if (choice >= 1 &&
                static_cast<size_t>(choice) <= param.choices.size()) {
                return DashedName(param.choices[choice - 1]);
            }
            return std::to_string(choice);
        }
        case ParamKind::CheckBox: return value != 0 ? "on" : "off";
        case ParamKind::Layer:
        case ParamKind::Other: break;
    }
    return "-";
}

// Supplies the wording of accepted values to both the parse errors and the table, so a change here
// shows in both.
std::string DescribeValues(const ParamInfo& param) {
    switch (param.kind) {
        case ParamKind::Slider:
            return FormatFixed(param.hard_min, param.decimals) + " to " +
                   FormatFixed(param.hard_max, param.decimals);
        case ParamKind::Popup:
            return JoinChoices(param) + " (or 1 to " +
                   std::to_string(param.choice_count) + ")";
        case ParamKind::CheckBox: return "on or off";
        case ParamKind::Layer: return "an image file";
        case ParamKind::Other: break;
    }
    return "-";
}

// Builds all rows before printing any, since each column's width depends on its longest cell. The
// index is aligned right, the other columns left.
std::string FormatParamTable(const std::vector<ParamInfo>& params) {
    struct Row {
        std::string index, name, type, value_default, values;
    };
    std::vector<Row> rows;
    // The heading is an ordinary row, so its words count toward the widths.
    rows.push_back({"index", "name", "type", "default", "values"});
    bool map_given = false;
    for (const ParamInfo& p : params) {
        if (p.index == 0) continue;
        Row r;
        r.index = std::to_string(p.index);
        r.name = AddressOf(p).empty() ? "(unnamed)" : AddressOf(p);
        r.type = KindName(p.kind);
        r.value_default = FormatValue(p, p.default_value);
        switch (p.kind) {
            case ParamKind::Slider:
                r.values = DescribeValues(p) + " (slider " +
                           FormatFixed(p.soft_min, p.decimals) + " to " +
                           FormatFixed(p.soft_max, p.decimals) + ")";
                break;
            case ParamKind::Layer:
                // The first layer in the list is shown as taking the map; later ones are shown as
                // having no layer.
                r.values = map_given ? "no layer" : "the MAP image";
                map_given = true;
                break;
            case ParamKind::CheckBox:
                r.values = "on or off, labelled " + Quoted(p.label);
                break;
            default: r.values = DescribeValues(p); break;
        }
        // This tests the declared name itself, since the name column may be showing an address
        // taken from the label.
        if (p.name.empty()) r.values += "; declared without a name";
        rows.push_back(r);
    }
    size_t w_index = 0, w_name = 0, w_type = 0, w_default = 0;
    for (const Row& r : rows) {
        w_index = std::max(w_index, r.index.size());
        w_name = std::max(w_name, r.name.size());
        w_type = std::max(w_type, r.type.size());
        w_default = std::max(w_default, r.value_default.size());
    }
    std::ostringstream out;
    for (const Row& r : rows) {
        // Each width is the maximum over these same rows, so the unsigned subtractions cannot
        // wrap.
        out << std::string(w_index - r.index.size(), ' ') << r.index << "  "
            << r.name << std::string(w_name - r.name.size() + 2, ' ') << r.type
            << std::string(w_type - r.type.size() + 2, ' ') << r.value_default
            << std::string(w_default - r.value_default.size() + 2, ' ')
            << r.values << '\n';
    }
    return out.str();
}

}  // namespace dmap::pipeline
