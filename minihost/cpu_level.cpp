// SPDX-License-Identifier: Apache-2.0
// Which processor level's sampling kernels a process runs: detection from
// CPUID and the operating system's saved register state, and the pin of
// DMAP_CPU_LEVEL.
#include "minihost/cpu_level.h"

#include "minihost/host.h"

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace minihost {
namespace levels {
// Defined by bilinear.cpp, once for each level this build has; the build
// names them by MINIHOST_HAS_<LEVEL>.
namespace baseline {
extern const detail::Samplers kSamplers;
}
#ifdef MINIHOST_HAS_V2
namespace v2 {
extern const detail::Samplers kSamplers;
}
#endif
#ifdef MINIHOST_HAS_V3
namespace v3 {
extern const detail::Samplers kSamplers;
}
#endif
#ifdef MINIHOST_HAS_V4
namespace v4 {
extern const detail::Samplers kSamplers;
}
#endif
}  // namespace levels

namespace detail {
namespace {

#if defined(__x86_64__)

// What each level adds, as the x86-64 psABI lists it.
struct Cpuid {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Cpuid Leaf(unsigned leaf, unsigned subleaf = 0) {
    Cpuid r;
    if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) {
        return Cpuid{};
    }
    return r;
}

bool Bit(unsigned word, int bit) { return ((word >> bit) & 1u) != 0; }

// The register state the operating system saves on a context switch.
unsigned long long SavedState() {
    unsigned eax = 0, edx = 0;
    __asm__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuLevel DetectLevel() {
    const Cpuid one = Leaf(1);
    const Cpuid seven = Leaf(7);
    const Cpuid extended = Leaf(0x80000001u);
    // v2: CMPXCHG16B, LAHF/SAHF, POPCNT, SSE3, SSE4.1, SSE4.2, SSSE3.
    const bool v2 = Bit(one.ecx, 13) && Bit(extended.ecx, 0) &&
                    Bit(one.ecx, 23) && Bit(one.ecx, 0) && Bit(one.ecx, 19) &&
                    Bit(one.ecx, 20) && Bit(one.ecx, 9);
    if (!v2) return CpuLevel::kBaseline;
    // v3: AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE, with the
    // operating system saving the SSE and AVX registers (OSXSAVE, XCR0).
    const bool os_saves = Bit(one.ecx, 27);
    const unsigned long long state = os_saves ? SavedState() : 0;
    const bool v3 = os_saves && (state & 0x6) == 0x6 && Bit(one.ecx, 28) &&
                    Bit(seven.ebx, 5) && Bit(seven.ebx, 3) &&
                    Bit(seven.ebx, 8) && Bit(one.ecx, 29) && Bit(one.ecx, 12) &&
                    Bit(extended.ecx, 5) && Bit(one.ecx, 22);
    if (!v3) return CpuLevel::kV2;
    // v4: AVX512F, BW, CD, DQ, VL, with the mask and upper ZMM registers
    // saved.
    const bool v4 = (state & 0xE6) == 0xE6 && Bit(seven.ebx, 16) &&
                    Bit(seven.ebx, 30) && Bit(seven.ebx, 28) &&
                    Bit(seven.ebx, 17) && Bit(seven.ebx, 31);
    return v4 ? CpuLevel::kV4 : CpuLevel::kV3;
}

#else

CpuLevel DetectLevel() { return CpuLevel::kBaseline; }

#endif

CpuLevel ProcessorLevel() {
    static const CpuLevel level = DetectLevel();
    return level;
}

// The highest level at most `limit` that this build has and this processor
// runs; the baseline always qualifies.
CpuLevel BestUpTo(CpuLevel limit) {
    for (int i = static_cast<int>(limit); i > 0; --i) {
        const auto level = static_cast<CpuLevel>(i);
        if (SamplersFor(level) != nullptr && ProcessorHas(level)) return level;
    }
    return CpuLevel::kBaseline;
}

CpuLevel ChooseLevel() {
    const char* pinned = std::getenv("DMAP_CPU_LEVEL");
    if (pinned == nullptr || *pinned == '\0') return BestUpTo(CpuLevel::kV4);
    const std::optional<CpuLevel> level = ParseCpuLevel(pinned);
    if (!level) {
        std::fprintf(stderr,
                     "minihost: DMAP_CPU_LEVEL=%s is not one of baseline, "
                     "x86-64-v2, x86-64-v3, x86-64-v4; choosing from the "
                     "processor\n",
                     pinned);
        return BestUpTo(CpuLevel::kV4);
    }
    return BestUpTo(*level);
}

}  // namespace

const char* CpuLevelName(CpuLevel level) {
    switch (level) {
        case CpuLevel::kBaseline: return "baseline";
        case CpuLevel::kV2: return "x86-64-v2";
        case CpuLevel::kV3: return "x86-64-v3";
        case CpuLevel::kV4: return "x86-64-v4";
    }
    return "baseline";
}

std::optional<CpuLevel> ParseCpuLevel(std::string_view name) {
    for (CpuLevel level : kCpuLevels) {
        if (name == CpuLevelName(level)) return level;
    }
    return std::nullopt;
}

const Samplers* SamplersFor(CpuLevel level) {
    switch (level) {
        case CpuLevel::kBaseline: return &levels::baseline::kSamplers;
#ifdef MINIHOST_HAS_V2
        case CpuLevel::kV2: return &levels::v2::kSamplers;
#endif
#ifdef MINIHOST_HAS_V3
        case CpuLevel::kV3: return &levels::v3::kSamplers;
#endif
#ifdef MINIHOST_HAS_V4
        case CpuLevel::kV4: return &levels::v4::kSamplers;
#endif
        default: return nullptr;
    }
}

bool ProcessorHas(CpuLevel level) {
    return static_cast<int>(level) <= static_cast<int>(ProcessorLevel());
}

CpuLevel ActiveCpuLevel() {
    static const CpuLevel level = ChooseLevel();
    return level;
}

const Samplers& ActiveSamplers() {
    static const Samplers& samplers = *SamplersFor(ActiveCpuLevel());
    return samplers;
}

}  // namespace detail

const char* SamplingLevel() {
    return detail::CpuLevelName(detail::ActiveCpuLevel());
}

}  // namespace minihost
