// SPDX-License-Identifier: Apache-2.0
// The limits an image worker runs under, and where its socket is.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace dmap::imageio::worker {

// The descriptor a worker finds its socket on.
inline constexpr int kSocketFd = 3;

namespace detail {
inline int64_t Setting(const char* name, int64_t fallback, int64_t least,
                       int64_t most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < least || value > most)
        return fallback;
    return value;
}
}  // namespace detail

// Processor seconds (of all its threads) a worker may spend on one request
// (opening a file, reading or writing a chunk of rows, closing and
// checking): DMAP_IMAGEIO_CPU_SECONDS, default 120.
inline int CpuSeconds() {
    return static_cast<int>(
        detail::Setting("DMAP_IMAGEIO_CPU_SECONDS", 120, 1, 86400));
}

// The address space a worker may take, in MiB: DMAP_IMAGEIO_MEMORY_MB,
// default 8192.
inline int64_t MemoryMegabytes() {
    return detail::Setting("DMAP_IMAGEIO_MEMORY_MB", 8192, 256,
                           int64_t{1} << 30);
}

}  // namespace dmap::imageio::worker
