// SPDX-License-Identifier: Apache-2.0
// The host's bulk clears and copies: streamed or not, every run writes
// exactly its bytes, whatever its alignment and length.
#include "minihost/bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using minihost::detail::CopyBytes;
using minihost::detail::ZeroBytes;

// Runs that start at every offset within a cache line and end anywhere
// from before the first whole line to several lines on, in a buffer of
// other bytes, so that a byte written outside the run shows.
TEST(BytesTest, RunsWriteTheirBytesAndNoOthers) {
    constexpr std::size_t kSize = 1024;
    std::vector<uint8_t> source(kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        source[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (const bool stream : {false, true}) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
            for (const std::size_t n :
                 {0, 1, 63, 64, 127, 128, 129, 191, 256, 500, 700}) {
                SCOPED_TRACE(::testing::Message()
                             << "stream " << stream << ", offset " << offset
                             << ", " << n << " bytes");
                // 64-byte aligned storage, so that offset is the offset
                // within a line.
                alignas(64) uint8_t zeroed[kSize];
                alignas(64) uint8_t copied[kSize];
                for (std::size_t i = 0; i < kSize; ++i) {
                    zeroed[i] = copied[i] = static_cast<uint8_t>(0xa5 ^ i);
                }
                const std::size_t from = offset + 16;
                ZeroBytes(zeroed + from, n, stream);
                CopyBytes(copied + from, source.data() + offset, n, stream);
                minihost::detail::EndStreaming();
                for (std::size_t i = 0; i < kSize; ++i) {
                    const bool inside = i >= from && i < from + n;
                    const uint8_t other = static_cast<uint8_t>(0xa5 ^ i);
                    ASSERT_EQ(zeroed[i], inside ? 0 : other) << "at " << i;
                    ASSERT_EQ(copied[i],
                              inside ? source[i - from + offset] : other)
                        << "at " << i;
                }
            }
        }
    }
}

// Frames that the caches hold with their source are written as usual.
TEST(BytesTest, SmallerWritesDoNotStream) {
    EXPECT_FALSE(minihost::detail::Streams(0));
    EXPECT_FALSE(minihost::detail::Streams(std::size_t{8} << 20));
}

}  // namespace
