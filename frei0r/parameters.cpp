// SPDX-License-Identifier: Apache-2.0
// The module's parameters as frei0r doubles, strings and booleans.
#include "frei0r/parameters.h"

#include "pipeline/pipeline.h"

#include <frei0r.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dmap::frei0r {

namespace {

using minihost::ParamInfo;
using minihost::ParamKind;

// Units of a 16.16 fixed-point value in 1.0: 98304 / 65536 is 1.5.
constexpr double kFixedScale = 65536.0;

// The range a slider's 0..1 spans: its hard range, never an empty one, so
// that a value can always be turned back into a double.
struct Span {
    double low;
    double high;
};

Span SpanOf(const ParamInfo& p) {
    const double low = p.hard_min / kFixedScale;
    const double high = p.hard_max / kFixedScale;
    return {low, high > low ? high : low + 1.0};
}

// A value in pixels that lies within a slider's hard range, so within the
// Fixed range, to the nearest 1/65536, halves away from zero.
Fixed FixedFromWithinRange(double value) {
    // The cast is undefined outside the int32_t range, so callers must clamp first. A value of
    // 0.00001 scales to 0.65536, becomes 1.15536 and truncates to 1.
    const double scaled = value * kFixedScale;
    return static_cast<Fixed>(std::trunc(scaled + std::copysign(0.5, scaled)));
}

// A double as a host might show it: up to 10 significant digits, and "nan",
// "inf" for the others.
std::string Number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

std::string SliderText(const ParamInfo& p, Fixed value) {
    return pipeline::FormatFixed(value, p.decimals);
}

// Reads only hp.info, so HostParams can call it before the explanation is set. For a slider from
// -100 to 100 with default 0 the text starts "-100 + 200 x value", and the default is given as
// 0.5.
std::string Explain(const HostParam& hp) {
    const ParamInfo& p = hp.info;
    switch (p.kind) {
        case ParamKind::Slider: {
            const Span s = SpanOf(p);
            return Number(s.low) + " + " + Number(s.high - s.low) +
                   " x value: 0 gives " + Number(s.low) + ", 0.5 gives " +
                   Number((s.low + s.high) / 2) + ", 1 gives " +
                   Number(s.high) + " (default " +
                   Number(ToDouble(hp, p.default_value)) + ", that is " +
                   SliderText(p, p.default_value) + ")";
        }
        case ParamKind::Popup:
            return "One of " + pipeline::DescribeValues(p) + " (default " +
                   pipeline::FormatValue(p, p.default_value) + ")";
        case ParamKind::CheckBox:
            return (p.label.empty() ? std::string("On") : p.label) +
                   ": on from 0.5 up (default " +
                   pipeline::FormatValue(p, p.default_value) + ")";
        case ParamKind::Layer:
        case ParamKind::Other: break;
    }
    return {};
}

}  // namespace

// The position in the returned list becomes the frei0r parameter index. Skipped parameters leave
// no gap, so the module's own index has to be kept in info.index.
std::vector<HostParam> HostParams(const std::vector<ParamInfo>& params) {
    std::vector<HostParam> out;
    for (const ParamInfo& p : params) {
        if (!pipeline::IsSettable(p)) continue;
        HostParam hp;
        hp.info = p;
        switch (p.kind) {
            case ParamKind::Slider: hp.type = F0R_PARAM_DOUBLE; break;
            case ParamKind::Popup: hp.type = F0R_PARAM_STRING; break;
            default: hp.type = F0R_PARAM_BOOL; break;
        }
        hp.name = p.name.empty() ? p.label : p.name;
        hp.address = pipeline::AddressOf(p);
        // The address is settled before the name because it is the name's last resort, after the
        // module's name and label. Mixer also uses it as the key for its messages.
        if (hp.address.empty()) hp.address = std::to_string(p.index);
        if (hp.name.empty()) hp.name = hp.address;
        hp.explanation = Explain(hp);
        out.push_back(std::move(hp));
    }
    return out;
}

// Maps 0..1 linearly onto the hard range. With -100 to 100, 0.75 gives -100 + 0.75 * 200 = 50
// pixels, stored as 3276800.
Conversion FromDouble(const HostParam& param, double value) {
    const ParamInfo& p = param.info;
    if (std::isnan(value)) {
        return {std::nullopt, param.address +
                                  ": NaN is not a number; the value stays as "
                                  "it was."};
    }
    // NaN is already gone, so what fails here lies below 0 or above 1. Infinities are included and
    // land on the nearer bound like any other value.
    if (!(value >= 0.0 && value <= 1.0)) {
        const Fixed bound = value < 0.0 ? p.hard_min : p.hard_max;
        return {bound, param.address + ": " + Number(value) +
                           " is beyond 0 to 1, which span " +
                           pipeline::DescribeValues(p) + "; " +
                           Number(value < 0.0 ? 0.0 : 1.0) + " (" +
                           SliderText(p, bound) + ") is used."};
    }
    // The clamp below matters for a widened span, whose upper part lies outside the hard range,
    // and it absorbs floating-point error at the ends.
    const Span s = SpanOf(p);
    // Within the hard range, since 0 <= value <= 1.
    const double pixels =
        std::clamp(s.low + value * (s.high - s.low), p.hard_min / kFixedScale,
                   p.hard_max / kFixedScale);
    return {FixedFromWithinRange(pixels), {}};
}

Conversion FromBool(const HostParam& param, double value) {
    if (std::isnan(value)) {
        return {std::nullopt, param.address +
                                  ": NaN is not a boolean; the value stays as "
                                  "it was."};
    }
    // Values beyond 0 to 1 are still decided by the same threshold: 1.7 is on and -0.2 is off,
    // each with a message.
    const int32_t on = value >= 0.5 ? 1 : 0;
    if (value < 0.0 || value > 1.0) {
        return {on, param.address + ": " + Number(value) +
                        " is beyond 0 to 1; it is taken as " +
                        (on ? "on." : "off.")};
    }
    return {on, {}};
}

// Only a UsageError becomes a refusal with its text as the message. Other exceptions, such as
// running out of memory, pass through Mixer::SetParam to f0r_set_param_value.
Conversion FromText(const HostParam& param, const char* text) {
    if (text == nullptr) {
        return {std::nullopt, param.address +
                                  ": no text was given; the value stays as it "
                                  "was."};
    }
    try {
        return {pipeline::ParseValue(param.info, text), {}};
    } catch (const pipeline::UsageError& e) {
        return {std::nullopt,
                std::string(e.what()) + " The value stays as it was."};
    }
}

// The inverse of FromDouble, for sliders only, since it relies on the hard range. With -100 to
// 100, 3276800 is 50 pixels, and (50 + 100) / 200 gives 0.75.
double ToDouble(const HostParam& param, int32_t value) {
    const Span s = SpanOf(param.info);
    return (value / kFixedScale - s.low) / (s.high - s.low);
}

double ToBool(int32_t value) { return value != 0 ? 1.0 : 0.0; }

// Returns a temporary string, so Mixer::GetParam has to store it before handing the host a pointer
// into it.
std::string ToText(const HostParam& param, int32_t value) {
    return pipeline::FormatValue(param.info, value);
}

}  // namespace dmap::frei0r
