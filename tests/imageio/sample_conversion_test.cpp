// SPDX-License-Identifier: Apache-2.0
// The conversions of samples in memory against the image library's own
// convert_image, bit for bit: every 8-bit, 16-bit and half value, and for
// floats every sign, exponent and top mantissa bits with the low bits that
// decide rounding, the floats on each side of every level's rounding
// point, infinities and NaNs; each in a row in one piece and apart.
#include "imageio/sample_conversion.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dmap::imageio {
namespace {

namespace OIIO = OIIO_NAMESPACE;

using Bytes = std::vector<unsigned char>;

// Every value of an integer type of width bytes, as its bytes.
Bytes EveryValue(size_t width) {
    const size_t count = size_t{1} << (8 * width);
    Bytes all(count * width);
    for (size_t v = 0; v < count; ++v) {
        if (width == 1) {
            all[v] = static_cast<unsigned char>(v);
        } else {
            const auto word = static_cast<uint16_t>(v);
            std::memcpy(all.data() + v * 2, &word, 2);
        }
    }
    return all;
}

Bytes AsBytes(const std::vector<float>& values) {
    Bytes bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

float FloatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Floats where conversions to the file types round: each of the 65536
// top halves (sign, exponent, top 7 mantissa bits) with low halves that
// sit on, beside and between half's and the integers' rounding points;
// and for uint8 and uint16 the four floats on each side of every level's
// point (level + 0.5) / full.
std::vector<float> RoundingFloats() {
    std::vector<float> values;
    for (uint32_t top = 0; top < 65536; ++top) {
        for (uint32_t low : {0x0000u, 0x0001u, 0x0FFFu, 0x1000u, 0x1001u,
                             0x1FFFu, 0x2000u, 0x3000u, 0x5000u, 0x7FFFu,
                             0x8000u, 0x8001u, 0xB000u, 0xD000u, 0xFFFFu}) {
            values.push_back(FloatOf(top << 16 | low));
        }
    }
    for (const float full : {255.0f, 65535.0f}) {
        for (uint32_t level = 0; level <= static_cast<uint32_t>(full);
             ++level) {
            float below = (static_cast<float>(level) + 0.5f) / full;
            float above = below;
            for (int k = 0; k < 4; ++k) {
                values.push_back(below);
                values.push_back(above);
                below = std::nextafter(below, -1.0f);
                above = std::nextafter(above, 2.0f);
            }
        }
    }
    for (const float v : {INFINITY, -INFINITY, NAN, -NAN, 0.0f, -0.0f, 1.0f,
                          -1.0f, 65504.0f, 65520.0f, 1e-8f, -1e-8f}) {
        values.push_back(v);
    }
    return values;
}

struct Pair {
    OIIO::TypeDesc::BASETYPE from, to;
};

std::string Name(OIIO::TypeDesc::BASETYPE t) {
    return OIIO::TypeDesc(t).c_str();
}

// Converts src (count samples) both ways and compares every byte; apart,
// each sample lands step samples after the one before.
void ExpectAsLibrary(const Bytes& src, Pair pair, size_t step) {
    const OIIO::TypeDesc from(pair.from), to(pair.to);
    const size_t count = src.size() / from.size();
    Bytes mine(count * step * to.size(), 0xAB);
    Bytes library(mine.size(), 0xAB);
    if (step == 1) {
        ConvertSamples(src.data(), from, mine.data(), to, count);
    } else {
        ConvertSamplesApart(src.data(), from, mine.data(), to, count, step);
    }
    ASSERT_TRUE(OIIO::convert_image(
        1, static_cast<int>(count), 1, 1, src.data(), from, OIIO::AutoStride,
        OIIO::AutoStride, OIIO::AutoStride, library.data(), to,
        static_cast<OIIO::stride_t>(step * to.size()), OIIO::AutoStride,
        OIIO::AutoStride));
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * step * to.size();
        ASSERT_EQ(std::memcmp(mine.data() + at, library.data() + at, to.size()),
                  0)
            << Name(pair.from) << " to " << Name(pair.to) << ", sample " << i
            << " of " << count << (step == 1 ? " in one piece" : " apart");
    }
}

class SampleConversionTest : public ::testing::TestWithParam<Pair> {};

TEST_P(SampleConversionTest, GivesTheLibrarysBitsInOnePieceAndApart) {
    const Pair pair = GetParam();
    const Bytes src = pair.from == OIIO::TypeDesc::FLOAT
                          ? AsBytes(RoundingFloats())
                          : EveryValue(OIIO::TypeDesc(pair.from).size());
    for (size_t step : {1, 3}) ExpectAsLibrary(src, pair, step);
    // Short rows, whose samples are all converted one at a time.
    const size_t size = OIIO::TypeDesc(pair.from).size();
    for (size_t count = 1; count <= 9; ++count) {
        for (size_t at = 0; at + count * size <= src.size();
             at += src.size() / 61 / size * size) {
            ExpectAsLibrary(
                Bytes(src.begin() + static_cast<ptrdiff_t>(at),
                      src.begin() + static_cast<ptrdiff_t>(at + count * size)),
                pair, 1);
        }
    }
}

using B = OIIO::TypeDesc;
INSTANTIATE_TEST_SUITE_P(
    FileAndHandedTypes, SampleConversionTest,
    ::testing::Values(Pair{B::UINT8, B::FLOAT}, Pair{B::UINT16, B::FLOAT},
                      Pair{B::HALF, B::FLOAT}, Pair{B::FLOAT, B::UINT8},
                      Pair{B::FLOAT, B::UINT16}, Pair{B::FLOAT, B::HALF},
                      Pair{B::UINT8, B::UINT8}, Pair{B::UINT16, B::UINT16},
                      Pair{B::HALF, B::HALF}, Pair{B::UINT8, B::HALF},
                      Pair{B::HALF, B::UINT16}),
    [](const auto& info) {
        return Name(info.param.from) + "To" + Name(info.param.to);
    });

// The library's rows differ with their length: a float just under half a
// level rounds down in the groups of four and up in the rest.
TEST(SampleRowTest, RoundsARowsLastSamplesAsTheLibraryDoes) {
    const float x = std::nextafter(0.5f, 0.0f) / 255.0f;
    const std::vector<float> row(5, x);
    unsigned char out[5] = {};
    ConvertSamples(row.data(), B::FLOAT, out, B::UINT8, row.size());
    EXPECT_EQ(std::vector<int>(out, out + 5),
              (std::vector<int>{0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace dmap::imageio
