// Parameter helpers shared by the pre-render and the render: the maximum
// displacements in pixels of the render, and the map channels an axis reads.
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
ErrorCode GetMaxDisplacements(CommandIn* in, Fixed* max_horiz,
                              Fixed* max_vert);

// The ChannelMask_ bits that a MapChannel choice reads from the map; 0 for
// the constant choices (Full, Half, Off) and any value outside 1..11.
int32_t MapChannelToMask(int16_t channel);

// n / d in double precision, or 0 when d is 0. Ratios with a zero divisor
// never come from the host; this keeps them from turning into an infinity
// or NaN that every later step would have to survive.
constexpr double Quotient(double n, double d) { return d == 0.0 ? 0.0 : n / d; }

}  // namespace dmap
