// SPDX-License-Identifier: Apache-2.0
// Ratios on the command line: downsampling and pixel aspect.
#pragma once

#include "host/effect_api.h"

#include <string_view>

namespace dmap::pipeline {

// "N/D" or a whole number "N" (meaning N/1), N and D positive and D below
// 2^31. what names the option in the message of the UsageError thrown.
Ratio ParseRatio(std::string_view text, std::string_view what);

struct Scale {
    Ratio x{1, 1};
    Ratio y{1, 1};
};

// --scale: "N/D" for both axes or "NX/DX,NY/DY", each a downsampling
// 0 < N <= D (1/2 renders at half resolution). Throws UsageError.
Scale ParseScale(std::string_view text);

// ceil(extent * num / den): an extent at a downsampling, as the host
// reduces layers. Exact in 64 bits for extents and terms below 2^31.
int32_t ScaledExtent(int32_t extent, Ratio scale);

}  // namespace dmap::pipeline
