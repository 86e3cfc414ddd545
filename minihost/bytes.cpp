// SPDX-License-Identifier: Apache-2.0
// Bulk clears and copies of pixel memory, streamed past the caches when
// large (see bytes.h). SSE2's streaming store is part of every x86-64
// processor; elsewhere, and in sanitizer builds, whose checks see every
// byte the library functions write but not the intrinsics' stores, the
// library's memset and memcpy do all of it.
#include "minihost/bytes.h"

#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(_M_X64)) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MINIHOST_STREAMING 1
#include <emmintrin.h>
#else
#define MINIHOST_STREAMING 0
#endif

namespace minihost::detail {
namespace {

// An operation writing at least this much streams: a 4K frame of 8-bit
// pixels (33 MB) with its source is more than any cache holds, a 1080p one
// (8 MB) with its source stays in a large last-level cache for whoever
// reads it next.
constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

#if MINIHOST_STREAMING
constexpr std::size_t kLine = 64;

// Bytes from p to the next line boundary, at most n.
std::size_t ToLine(const unsigned char* p, std::size_t n) {
    const std::size_t rest =
        (kLine - reinterpret_cast<std::uintptr_t>(p) % kLine) % kLine;
    return rest < n ? rest : n;
}
#endif

}  // namespace

bool Streams(std::size_t written_bytes) {
    return MINIHOST_STREAMING && written_bytes >= kStreamBytes;
}

void ZeroBytes(void* dst, std::size_t n, bool stream) {
    auto* p = static_cast<unsigned char*>(dst);
#if MINIHOST_STREAMING
    if (stream && n >= 2 * kLine) {
        // The partial lines at either end are written as usual.
        const std::size_t head = ToLine(p, n);
        std::memset(p, 0, head);
        p += head;
        n -= head;
        const __m128i zero = _mm_setzero_si128();
        for (; n >= kLine; n -= kLine, p += kLine) {
            auto* line = reinterpret_cast<__m128i*>(p);
            _mm_stream_si128(line, zero);
            _mm_stream_si128(line + 1, zero);
            _mm_stream_si128(line + 2, zero);
            _mm_stream_si128(line + 3, zero);
        }
    }
#else
    (void)stream;
#endif
    std::memset(p, 0, n);
}

void CopyBytes(void* dst, const void* src, std::size_t n, bool stream) {
    auto* p = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
#if MINIHOST_STREAMING
    if (stream && n >= 2 * kLine) {
        const std::size_t head = ToLine(p, n);
        std::memcpy(p, s, head);
        p += head;
        s += head;
        n -= head;
        for (; n >= kLine; n -= kLine, p += kLine, s += kLine) {
            auto* line = reinterpret_cast<__m128i*>(p);
            const auto* from = reinterpret_cast<const __m128i*>(s);
            const __m128i a = _mm_loadu_si128(from);
            const __m128i b = _mm_loadu_si128(from + 1);
            const __m128i c = _mm_loadu_si128(from + 2);
            const __m128i d = _mm_loadu_si128(from + 3);
            _mm_stream_si128(line, a);
            _mm_stream_si128(line + 1, b);
            _mm_stream_si128(line + 2, c);
            _mm_stream_si128(line + 3, d);
        }
    }
#else
    (void)stream;
#endif
    std::memcpy(p, s, n);
}

void EndStreaming() {
#if MINIHOST_STREAMING
    _mm_sfence();
#endif
}

}  // namespace minihost::detail
