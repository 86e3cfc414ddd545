// SPDX-License-Identifier: Apache-2.0
// Parameters as dmap addresses them: dashed names taken from the module's
// declarations, and values checked against each declaration's type, range
// and choices.
#pragma once

#include "minihost/host.h"

#include <string>
#include <string_view>
#include <vector>

namespace dmap::pipeline {

// Lower case, every run of characters other than ASCII letters and digits
// turned into one '-', none at either end: "Max Horizontal Displacement"
// becomes "max-horizontal-displacement", "Stretch Map to Fit"
// "stretch-map-to-fit".
std::string DashedName(std::string_view text);

// The name dmap gives a parameter: its declared name dashed, or for one
// declared without a name, its label dashed. Empty when it has neither.
std::string AddressOf(const minihost::ParamInfo& param);

// Whether --set can address the parameter: the module's own (not the
// input), and not a layer, which is given as a file.
bool IsSettable(const minihost::ParamInfo& param);

// A value for one parameter: one key for a constant, several for an
// animated value (interpolated as the host does for the parameter's type).
struct Assignment {
    int32_t index = 0;
    std::vector<minihost::Keyframe> keys;
};

// Parses one --set argument, NAME=VALUE, against the declared parameters.
// NAME is matched in dashed form, so case and spacing do not matter; a
// parameter index is accepted too. VALUE is one value, or for animation a
// list VALUE@FRAME,VALUE@FRAME,... Slider values are decimal numbers within
// the hard range, rounded to the nearest 1/65536 (halves away from zero);
// popup values are a choice's label in any case or dashed form, or its
// number from 1; checkbox values are on, off, true, false, yes, no, 1 or
// 0. Throws UsageError saying what is valid.
Assignment ParseAssignment(const std::vector<minihost::ParamInfo>& params,
                           std::string_view text);

// Parses one value (no keyframes) for the parameter as --set takes it.
// Throws UsageError saying what is valid.
int32_t ParseValue(const minihost::ParamInfo& param, std::string_view text);

// A 16.16 value with the declared number of decimals (at least one).
std::string FormatFixed(Fixed value, int decimals);

// "layer", "slider", "popup", "checkbox" or "other".
const char* KindName(minihost::ParamKind kind);

// A declared value as --set takes it: a slider's number, a popup's dashed
// label, "on" or "off".
std::string FormatValue(const minihost::ParamInfo& param, int32_t value);

// What --set accepts for the parameter: "-32000.0 to 32000.0", the dashed
// choices, "on or off".
std::string DescribeValues(const minihost::ParamInfo& param);

// The table that `dmap params` prints: every declared parameter with its
// index, name, type, default, range or choices and the name it is
// declared with.
std::string FormatParamTable(const std::vector<minihost::ParamInfo>& params);

}  // namespace dmap::pipeline
