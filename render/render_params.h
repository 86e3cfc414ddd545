// SPDX-License-Identifier: Apache-2.0
// Parameter helpers shared by the pre-render and the render: reading one
// parameter, the maximum displacements in pixels of the render, and the map
// channels an axis reads.
#pragma once

#include "host/effect_api.h"

#include <cstdint>

namespace dmap {

// Reads DISP_MAX_HORIZ and DISP_MAX_VERT at the frame's time and converts
// them from Fixed pixels of the full-resolution layer to Fixed pixels of the
// render: both follow the downsampling of their axis, the horizontal one is
// also divided by the pixel aspect ratio. Truncates toward zero; a result
// beyond the Fixed range saturates. The first failing host call ends the
// function with its code, leaving the maxima it did not get to unwritten.
ErrorCode GetMaxDisplacements(CommandIn* in, Fixed* max_horiz, Fixed* max_vert);

// Reads parameter index at the frame's time into param and releases it.
// *value (the record's 32-bit value) is written as soon as the fetch
// succeeds, so a failed release leaves it read; the result is the first
// failure.
ErrorCode ReadParamValue(CommandIn* in, int32_t index, ParamRecord& param,
                         int32_t* value);

// The same with a zero-filled record of its own.
ErrorCode ReadParamValue(CommandIn* in, int32_t index, int32_t* value);

// A popup's choice: the low 16 bits of its value.
constexpr int16_t PopupChoice(int32_t value) {
    return static_cast<int16_t>(value & 0xFFFF);
}

// The ChannelMask_ bits that a MapChannel choice reads from the map; 0 for
// the constant choices (Full, Half, Off) and any value outside 1..11.
int32_t MapChannelToMask(int16_t channel);

// n / d in double precision, or 0 when d is 0. Ratios with a zero divisor
// never come from the host; this keeps them from turning into an infinity
// or NaN that every later step would have to survive.
constexpr double Quotient(double n, double d) { return d == 0.0 ? 0.0 : n / d; }

}  // namespace dmap
