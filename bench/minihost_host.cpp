// SPDX-License-Identifier: Apache-2.0
// The pixel benchmarks' host functions taken from the project's host
// library.
#include "bench/bench_host.h"

#include "minihost/services.h"

namespace dmap_bench {

template <>
HostFunctions HostFunctionsFor<Pixel8>() {
    return {minihost::SampleAt8, minihost::Luminance8};
}

template <>
HostFunctions HostFunctionsFor<Pixel16>() {
    return {minihost::SampleAt16, minihost::Color16Functions().luminance};
}

template <>
HostFunctions HostFunctionsFor<PixelFloat>() {
    return {minihost::SampleAtFloat, minihost::ColorFloatFunctions().luminance};
}

}  // namespace dmap_bench
