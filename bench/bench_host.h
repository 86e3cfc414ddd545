// SPDX-License-Identifier: Apache-2.0
// The host functions that the pixel benchmarks hand to the plug-in's code,
// taken from the project's host library.
#pragma once

#include "host/effect_api.h"

namespace dmap_bench {

// Only what the benchmarked map channels reach: the bilinear sampler of
// the depth and its luminance function, whose result has the form the
// plug-in reads (8 and 16 bits: int32_t hundredths of a level; float: a
// float).
struct HostFunctions {
    SampleFunction sample;
    ColorFunction luminance;
};

template <class Pixel>
HostFunctions HostFunctionsFor();

template <>
HostFunctions HostFunctionsFor<Pixel8>();
template <>
HostFunctions HostFunctionsFor<Pixel16>();
template <>
HostFunctions HostFunctionsFor<PixelFloat>();

}  // namespace dmap_bench
