// SPDX-License-Identifier: Apache-2.0
// The depth vocabulary: bits, names and sizes of every depth, and pixel
// addresses through padded and bottom-up rows.
#include "host/depth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace dmap::test {
namespace {

// Checks that the lookups between a depth, its bit count, its name and its pixel type agree, and
// that pixel addresses follow the row stride. Each DepthCase row runs through DepthTable, which
// tests the bit lookup in both directions. Bits count one channel and a pixel has four, so 16 bits
// make 8 bytes. The address test needs no table: it reads back markers stored in a real buffer.
struct DepthCase {
    Depth depth;
    int32_t bits;
    const char* name;
    int32_t pixel_size;
};

class DepthTable : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthTable, BitsNameAndSizeAgree) {
    const DepthCase& c = GetParam();
    EXPECT_EQ(DepthBits(c.depth), c.bits);
    EXPECT_EQ(DepthFromBits(c.bits), c.depth);
    EXPECT_STREQ(DepthName(c.depth), c.name);
    EXPECT_EQ(PixelSize(c.depth), c.pixel_size);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, DepthTable,
    ::testing::Values(DepthCase{Depth::k8, 8, "8-bit", 4},
                      DepthCase{Depth::k16, 16, "16-bit", 8},
                      DepthCase{Depth::kFloat, 32, "float", 16}),
    [](const ::testing::TestParamInfo<DepthCase>& info) {
        // Test names may not contain a hyphen, so "8-bit" and its like cannot serve here.
        return "Bits" + std::to_string(info.param.bits);
    });

TEST(DepthFromBits, RefusesEveryOtherCount) {
    for (int32_t bits : {0, 1, 7, 9, 15, 24, 31, 33, 64, -8}) {
        EXPECT_EQ(DepthFromBits(bits), std::nullopt) << bits;
    }
}

TEST(PixelTraits, TieEachPixelTypeToItsDepthAndFullIntensity) {
    static_assert(PixelTraits<Pixel8>::kDepth == Depth::k8);
    static_assert(PixelTraits<Pixel16>::kDepth == Depth::k16);
    static_assert(PixelTraits<PixelFloat>::kDepth == Depth::kFloat);
    static_assert(std::is_same_v<PixelOf<Depth::k16>, Pixel16>);
    static_assert(sizeof(PixelOf<Depth::kFloat>) == 16);
    EXPECT_EQ(PixelTraits<Pixel8>::kFull, 255);
    EXPECT_EQ(PixelTraits<Pixel16>::kFull, 32768);
    EXPECT_EQ(PixelTraits<PixelFloat>::kFull, 1.0f);
}

// A 3 × 4 world of 16-bit pixels whose rows are 40 bytes apart (16 of
// them padding), walked top-down and, through a negative row_bytes from
// its last row, bottom-up.
TEST(PixelAddress, FollowsRowBytesEitherWay) {
    // Five pixels of 8 bytes fill a 40-byte row, though the world is only three wide.
    std::vector<Pixel16> storage(5 * 4);
    for (size_t i = 0; i < storage.size(); ++i) {
        // Each alpha holds its pixel's index, so a value read back tells which pixel was reached.
        storage[i].alpha = static_cast<uint16_t>(i);
    }
    PixelWorld down{storage.data(), 40, 3, 4, 0, 0, nullptr};
    EXPECT_EQ(RowAddress(down, 2),
              reinterpret_cast<unsigned char*>(storage.data()) + 80);
    EXPECT_EQ(PixelAddress<Pixel16>(down, 2, 3)->alpha, 3 * 5 + 2);

    PixelWorld up = down;
    // Index 15 starts the last stored row. From there y = 3 steps back 3 × 40 bytes to index 0,
    // and x = 1 gives alpha 1.
    up.data = storage.data() + 3 * 5;
    up.row_bytes = -40;
    EXPECT_EQ(PixelAddress<Pixel16>(up, 1, 0)->alpha, 3 * 5 + 1);
    EXPECT_EQ(PixelAddress<Pixel16>(up, 1, 3)->alpha, 1);
    EXPECT_EQ(PixelBytesAt<Pixel16>(up, 2, 1),
              reinterpret_cast<unsigned char*>(storage.data() + 2 * 5 + 2));
}

}  // namespace
}  // namespace dmap::test
