// SPDX-License-Identifier: Apache-2.0
// The module's parameters in the forms frei0r hosts speak: sliders as
// doubles, popups as strings, checkboxes as booleans, with the conversions
// between those forms and the values the module declares.
//
// A slider's double d maps linearly onto its whole hard range, the 0..1
// of frei0r's doubles, so that every value the module takes is reachable
// from a host that keeps doubles within 0..1 as the frei0r header asks
// (GStreamer does): value = hard_min + d × (hard_max − hard_min), rounded
// to the nearest 1/65536, halves away from zero. Doubles beyond 0..1 are
// clamped to it.
// A popup takes a choice's label (in any case or dashed form, as
// `dmap render --set` does) or its number from 1. A checkbox is on from
// 0.5 up, as the frei0r header defines its booleans.
#pragma once

#include "minihost/host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dmap::frei0r {

// One parameter as the plug-in shows it to frei0r hosts.
struct HostParam {
    minihost::ParamInfo info;  // the module's declaration
    int type = 0;              // F0R_PARAM_DOUBLE, _STRING or _BOOL
    std::string name;          // the declared name, else the label
    std::string address;       // the name as dmap addresses it
    std::string explanation;   // the values it takes, its default
};

// The module's settable parameters (sliders, popups, checkboxes, in their
// declared order) as frei0r parameters 0, 1, ...; layers and parameters of
// other types are left out.
std::vector<HostParam> HostParams(
    const std::vector<minihost::ParamInfo>& params);

// What a host's value becomes: the module's value, and a sentence for the
// host's standard error when the value was clamped (value set) or refused
// (no value: the parameter keeps what it had).
struct Conversion {
    std::optional<int32_t> value;
    std::string message;
};

Conversion FromDouble(const HostParam& param, double value);    // sliders
Conversion FromBool(const HostParam& param, double value);      // checkboxes
Conversion FromText(const HostParam& param, const char* text);  // popups

// The module's value in the host's form.
double ToDouble(const HostParam& param, int32_t value);
double ToBool(int32_t value);
std::string ToText(const HostParam& param, int32_t value);

}  // namespace dmap::frei0r
