// SPDX-License-Identifier: Apache-2.0
// The processor levels the host's sampling kernels are built for, which of
// them this processor has, and the one a process uses: the highest the
// processor has, or the one DMAP_CPU_LEVEL pins (never above what the
// processor has). Every level gives the same bits; they differ in speed.
#pragma once

#include "host/effect_api.h"

#include <optional>
#include <string_view>

namespace minihost::detail {

// x86-64 micro-architecture levels; other processors have the baseline
// alone.
enum class CpuLevel { kBaseline, kV2, kV3, kV4 };

inline constexpr CpuLevel kCpuLevels[] = {CpuLevel::kBaseline, CpuLevel::kV2,
                                          CpuLevel::kV3, CpuLevel::kV4};

// One level's bilinear samplers.
struct Samplers {
    SampleFunction at8;
    SampleFunction at16;
    SampleFunction at_float;
};

// "baseline", "x86-64-v2", "x86-64-v3", "x86-64-v4": the values of
// DMAP_CPU_LEVEL.
const char* CpuLevelName(CpuLevel level);
std::optional<CpuLevel> ParseCpuLevel(std::string_view name);

// The level's samplers, or null when this build has none for it.
const Samplers* SamplersFor(CpuLevel level);
// Whether this processor (and its operating system) runs the level's
// instructions.
bool ProcessorHas(CpuLevel level);
// The level this process uses, chosen on first use and kept.
CpuLevel ActiveCpuLevel();
const Samplers& ActiveSamplers();

}  // namespace minihost::detail
