// SPDX-License-Identifier: Apache-2.0
// Pixels in memory: converted into a world exactly as a file of the same
// samples is read, and out of a world exactly as a file is written.
#include "imageio/sample_buffer.h"

#include "imageio/image_io.h"
#include "test_images.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dmap::imageio::test {
namespace {

namespace OIIO = OIIO_NAMESPACE;

// One pairing of samples and world: type and channels describe the samples in memory and in the
// file, depth the world they are converted to or from.
struct BufferCase {
    const char* name;
    const char* extension;  // a format that stores the samples straight
    FileType type;
    int32_t channels;
    Depth depth;
};

// Has no default label, so compilers that warn about unhandled enumerators can point out a new
// FileType. The return after the switch serves values outside the enumeration.
OIIO::TypeDesc TypeOf(FileType type) {
    switch (type) {
        case FileType::UInt8: return OIIO::TypeDesc::UINT8;
        case FileType::UInt16: return OIIO::TypeDesc::UINT16;
        case FileType::Half: return OIIO::TypeDesc::HALF;
        case FileType::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

size_t SampleSize(FileType type) {
    return type == FileType::UInt8 ? 1 : type == FileType::UInt16 ? 2 : 4;
}

// Samples in which every pixel differs and every level of the type's range
// is reached, alpha 0 and full included; float samples go beyond 0..1 and
// include NaN and infinities.
std::vector<unsigned char> Pattern(const BufferCase& c, int32_t w, int32_t h) {
    const size_t n = static_cast<size_t>(w) * h * c.channels;
    std::vector<unsigned char> bytes(n * SampleSize(c.type));
    for (size_t i = 0; i < n; ++i) {
        // A multiplicative hash of the index: it scatters neighbouring samples but is the same on
        // each run, so a failure can be repeated.
        const auto k = static_cast<uint32_t>(i * 2654435761u >> 7);
        if (c.type == FileType::UInt8) {
            // Samples 0 and 1 are pinned to the ends of the range, 0 and 255, and the rest take
            // the low byte of the hash.
            bytes[i] = static_cast<uint8_t>(i < 2 ? i * 255 : k);
        } else if (c.type == FileType::UInt16) {
            const auto v = static_cast<uint16_t>(i < 2 ? i * 65535 : k);
            // Copied bytewise because the buffer is made of unsigned char, not of uint16_t
            // objects.
            std::memcpy(&bytes[i * 2], &v, 2);
        } else {
            const float specials[] = {0.0f, 1.0f, -0.5f, 1.5f, NAN, INFINITY};
            // The remainder is at most 10006, so later samples run from 0 to 1.0006; the larger
            // excesses and the non-finite values come from these six.
            const float v =
                i < 6 ? specials[i] : static_cast<float>(k % 10007) / 10000.0f;
            std::memcpy(&bytes[i * 4], &v, 4);
        }
    }
    return bytes;
}

// Compares bytes, so a NaN matches a NaN of the same bits. Only the used part of each row counts,
// since rows may be padded. Size and depth are taken from a, so b must have the same.
bool SamePixels(const OwnedWorld& a, const OwnedWorld& b) {
    const PixelWorld& wa = a.world();
    const PixelWorld& wb = b.world();
    const size_t used = static_cast<size_t>(wa.width) * PixelSize(a.depth());
    for (int32_t y = 0; y < wa.height; ++y) {
        if (std::memcmp(RowAddress(wa, y), RowAddress(wb, y), used) != 0) {
            return false;
        }
    }
    return true;
}

class SampleBufferTest : public ::testing::TestWithParam<BufferCase> {
protected:
    static constexpr int32_t kWidth = 37;
    static constexpr int32_t kHeight = 11;
    ScratchDir scratch;
};

// Takes the same samples down two routes, through a file and ImageReader and straight through
// SamplesToWorld, and expects identical worlds.
TEST_P(SampleBufferTest, ReadsAsTheSameSamplesInAFile) {
    const BufferCase& c = GetParam();
    std::vector<unsigned char> samples = Pattern(c, kWidth, kHeight);
    const std::string path = scratch.Path(std::string("in") + c.extension);
    {
        auto out = OIIO::ImageOutput::create(path);
        ASSERT_TRUE(out);
        OIIO::ImageSpec header(kWidth, kHeight, c.channels, TypeOf(c.type));
        if (c.channels == 4) header.alpha_channel = 3;
        // Marks the colours as not multiplied by alpha, so that the library stores them as handed
        // over and does not convert them for the format.
        header.attribute("oiio:UnassociatedAlpha", 1);
        ASSERT_TRUE(out->open(path, header)) << out->geterror();
        ASSERT_TRUE(out->write_image(TypeOf(c.type), samples.data()));
        // Closing completes the file, which must happen before ImageReader opens it.
        ASSERT_TRUE(out->close());
    }
    OwnedWorld from_file(kWidth, kHeight, c.depth);
    ImageReader(path).Read(from_file.world(), c.depth);

    OwnedWorld from_memory(kWidth, kHeight, c.depth);
    SamplesToWorld(samples.data(), {c.type, kWidth, kHeight, c.channels},
                   from_memory.world(), c.depth);
    EXPECT_TRUE(SamePixels(from_memory, from_file));
    // SamePixels skips the row padding, so this is what would notice a conversion that writes past
    // the end of a row.
    EXPECT_TRUE(from_memory.PaddingIntact());
}

// The reverse comparison: one world is written to a file and read back raw by the image library,
// and WorldToSamples must produce the same bytes.
TEST_P(SampleBufferTest, WritesAsAFileStoresTheWorld) {
    const BufferCase& c = GetParam();
    OwnedWorld world(kWidth, kHeight, c.depth);
    FillPattern(world);
    const std::string path = scratch.Path(std::string("out") + c.extension);
    WriteOptions options;
    options.file_type = c.type;
    WriteImage(path, world.world(), c.depth, options);
    // Four channels whatever c.channels says, because samples leave a world as RGBA.
    std::vector<unsigned char> from_file(static_cast<size_t>(kWidth) * kHeight *
                                         4 * SampleSize(c.type));
    {
        // The samples as stored, not multiplied by alpha on the way in.
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto in = OIIO::ImageInput::open(path, &config);
        ASSERT_TRUE(in);
        // Subimage 0, mip level 0 and channels 0 up to but not including 4, in the type they were
        // stored in, so that reading adds no conversion.
        ASSERT_TRUE(
            in->read_image(0, 0, 0, 4, TypeOf(c.type), from_file.data()));
    }

    // Filled with a value other than from_file's initial zeros, so a sample that WorldToSamples
    // leaves unwritten does not match by both buffers being blank.
    std::vector<unsigned char> from_memory(from_file.size(), 0xA5);
    WorldToSamples(world.world(), c.depth, from_memory.data(),
                   {c.type, kWidth, kHeight, 4});
    EXPECT_EQ(from_memory, from_file);
}

// Mixes cases where the world is wider than the samples, narrower and alike, with and without
// alpha. Float samples go to TIFF because PNG holds only integers.
INSTANTIATE_TEST_SUITE_P(
    TypesAndDepths, SampleBufferTest,
    ::testing::Values(
        BufferCase{"uint8_rgba_8", ".png", FileType::UInt8, 4, Depth::k8},
        BufferCase{"uint8_rgb_8", ".png", FileType::UInt8, 3, Depth::k8},
        BufferCase{"uint8_rgba_16", ".png", FileType::UInt8, 4, Depth::k16},
        BufferCase{"uint16_rgba_16", ".png", FileType::UInt16, 4, Depth::k16},
        BufferCase{"uint16_rgba_8", ".png", FileType::UInt16, 4, Depth::k8},
        BufferCase{"uint16_rgb_float", ".tif", FileType::UInt16, 3,
                   Depth::kFloat},
        BufferCase{"float_rgba_float", ".tif", FileType::Float, 4,
                   Depth::kFloat},
        BufferCase{"float_rgba_8", ".tif", FileType::Float, 4, Depth::k8},
        BufferCase{"float_rgb_16", ".tif", FileType::Float, 3, Depth::k16}),
    [](const ::testing::TestParamInfo<BufferCase>& info) {
        return std::string(info.param.name);
    });

// Each refusal starts from a layout that fits and changes one field, so the message can only be
// about that field.
TEST(SampleBuffer, RefusesWhatItCannotHold) {
    // Room for 3 by 2 pixels of 4 channels, the largest layout used here.
    std::vector<float> samples(4 * 3 * 2);
    OwnedWorld world(3, 2, Depth::kFloat);
    const SampleLayout rgba{FileType::Float, 3, 2, 4};
    const auto to_world = [&](const SampleLayout& layout) {
        return MessageOf([&] {
            SamplesToWorld(samples.data(), layout, world.world(),
                           Depth::kFloat);
        });
    };
    SampleLayout b = rgba;
    b.type = FileType::Half;
    EXPECT_EQ(to_world(b),
              "Pixels in memory are uint8, uint16 or float, not half.");
    b = rgba;
    b.channels = 2;
    EXPECT_EQ(to_world(b),
              "Pixels in memory have 3 or 4 channels (RGB or RGBA), not 2.");
    // Three channels are accepted on the way into a world but not on the way out, where alpha is
    // always written.
    b.channels = 3;
    EXPECT_EQ(MessageOf([&] {
                  WorldToSamples(world.world(), Depth::kFloat, samples.data(),
                                 b);
              }),
              "Pixels in memory have 4 channels (RGBA), not 3.");
    b = rgba;
    // Smaller than the buffer, so it is the mismatch with the world that is refused and not a lack
    // of room.
    b.width = 2;
    EXPECT_EQ(to_world(b),
              "The pixels in memory are 2 by 2, and the image 3 by 2.");
}

}  // namespace
}  // namespace dmap::imageio::test
