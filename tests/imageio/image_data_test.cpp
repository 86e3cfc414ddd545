// SPDX-License-Identifier: Apache-2.0
// Images in memory against the files they stand for: read whole, they hold
// every sample as stored; read into worlds, they give what the file gives;
// made from worlds, they hold what the writer stores.
#include "imageio/image_data.h"
#include "imageio/image_io.h"
#include "test_images.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace dmap::imageio::test {
namespace {

namespace OIIO = OIIO_NAMESPACE;

// A file of mixed channel types (half RGBA premultiplied, float Z) with
// overscan, written by the library itself.
void WriteLayered(const std::string& path) {
    // The 5 by 3 pixels start at (-1, -1) and the full window is 3 by 2 at the origin, so the data
    // reaches one pixel past it on the left, right and top, and ends level with it at the bottom.
    OIIO::ImageSpec header(5, 3, 5, OIIO::TypeDesc::HALF);
    header.channelnames = {"R", "G", "B", "A", "Z"};
    header.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
                             OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
                             OIIO::TypeDesc::FLOAT};
    header.alpha_channel = 3;
    header.x = -1;
    header.y = -1;
    header.full_width = 3;
    header.full_height = 2;
    header.attribute("comment", "layered");
    std::vector<float> values;
    for (int i = 0; i < 15; ++i) {
        const float a = (i % 4) / 3.0f;  // 0 (transparent) to 1
        // Colour is multiplied by alpha here, before writing. Pixel 6 has alpha 2/3, so red is 0.1
        // * 1 * 2/3, about 0.067, and its Z is 106.
        values.insert(values.end(),
                      {0.1f * (i % 5) * a, 0.25f * a, 0.5f * a, a, 100.0f + i});
    }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, header));
    // The values go in as float for all channels; the library converts the first four to half and
    // leaves Z alone.
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data()));
    // Closing is checked too, since a failure to finish the file may only show here.
    ASSERT_TRUE(out->close());
}

class ImageDataTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests do not share this object even where
    // they use the same file names.
    ScratchDir scratch;
};

TEST_F(ImageDataTest, AFileReadWholeHoldsEverySampleAsStored) {
    const std::string path = scratch.Path("layered.exr");
    WriteLayered(path);
    const ImageData image = ReadImageData(path);
    const ImageInfo& info = image.info;
    EXPECT_EQ(info.data_window.left, -1);
    // The right edge is exclusive: origin 0 plus a full width of 3.
    EXPECT_EQ(info.display_window.right, 3);
    // Fatal, because the loops below index all five planes.
    ASSERT_EQ(image.planes.size(), 5u);
    EXPECT_EQ(info.channel_list[4].type, FileType::Float);
    EXPECT_TRUE(info.premultiplied);
    // Colour stays multiplied by alpha, and the depth channel is kept
    // whole, beyond 0..1.
    OIIO::ImageBuf buf(path);
    for (int c = 0; c < 5; ++c) {
        for (int i = 0; i < 15; ++i) {
            // getchannel takes image coordinates, which start at -1, while a plane is indexed from
            // 0 with rows of 5 samples and no gap between them. Sample 7 is therefore x = 1, y =
            // 0.
            const float stored = buf.getchannel(-1 + i % 5, -1 + i / 5, 0, c);
            float held = 0;
            if (c < 4) {
                // Every half has an exact float equivalent, so the comparison below can ask for
                // equality without a tolerance.
                OIIO::convert_pixel_values(
                    OIIO::TypeDesc::HALF,
                    static_cast<const uint16_t*>(image.planes[c]) + i,
                    OIIO::TypeDesc::FLOAT, &held, 1);
            } else {
                held = static_cast<const float*>(image.planes[c])[i];
            }
            EXPECT_EQ(held, stored) << c << " " << i;
        }
    }
    bool named = false;
    for (const Attribute& a : AttributesOf(info)) {
        if (a.name == "comment")
            named = a.texts == std::vector<std::string>{"layered"};
    }
    EXPECT_TRUE(named);
}

// 16-bit RGBA and a fifth channel in a TIFF, colour associated with
// alpha, which the library converts to float itself when it is divided.
void WriteAssociated16(const std::string& path) {
    OIIO::ImageSpec header(5, 3, 5, OIIO::TypeDesc::UINT16);
    header.channelnames = {"R", "G", "B", "A", "Z"};
    header.alpha_channel = 3;
    std::vector<uint16_t> values;
    for (int i = 0; i < 15; ++i) {
        // 3 * 21845 is 65535, so alpha steps through 0, one third, two thirds and full, exactly.
        const auto a = static_cast<uint16_t>((i % 4) * 21845);
        // Blue does not follow alpha: pixel 4 has alpha 0 and blue 68, so dividing meets colour
        // that has no alpha under it. The largest fifth value, 14 * 4001 = 56014, still fits in 16
        // bits.
        values.insert(values.end(), {static_cast<uint16_t>(a / 3),
                                     static_cast<uint16_t>(a / 7),
                                     static_cast<uint16_t>(i * 17), a,
                                     static_cast<uint16_t>(i * 4001)});
    }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, header));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, values.data()));
    ASSERT_TRUE(out->close());
}

TEST_F(ImageDataTest, AnImageInMemoryReadsIntoTheWorldsItsFileGives) {
    const std::string exr = scratch.Path("layered.exr");
    WriteLayered(exr);
    const std::string tiff = scratch.Path("associated16.tif");
    WriteAssociated16(tiff);
    for (const std::string& path : {exr, tiff}) {
        // One image in memory serves all three depths, so a read that altered its samples would
        // show up as a mismatch at the next depth.
        auto image = std::make_shared<ImageData>(ReadImageData(path));
        EXPECT_TRUE(image->info.premultiplied) << path;
        for (const Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
            // Colour divided by alpha, and Z beside it as colour.
            OwnedWorld from_file[2] = {OwnedWorld(5, 3, depth),
                                       OwnedWorld(5, 3, depth)};
            OwnedWorld from_memory[2] = {OwnedWorld(5, 3, depth),
                                         OwnedWorld(5, 3, depth)};
            // The channel numbers are given as alpha, red, green, blue. The second target has no
            // alpha channel (-1), repeats channel 4 in all three colours and is not divided.
            auto targets = [](OwnedWorld* w) {
                ReadTarget colour{w[0].world(), 3, 0, 1, 2, true};
                ReadTarget z{w[1].world(), -1, 4, 4, 4, false};
                return std::vector<ReadTarget>{colour, z};
            };
            ImageReader(path).Read(targets(from_file), depth);
            ImageReader(image, "memory").Read(targets(from_memory), depth);
            for (int k = 0; k < 2; ++k) {
                for (int32_t y = 0; y < 3; ++y) {
                    // Only the five pixels of each row are compared, bit for bit; bytes past them
                    // are padding and may differ between worlds.
                    const size_t bytes =
                        5 * static_cast<size_t>(PixelSize(depth));
                    EXPECT_EQ(std::memcmp(PixelAddress<const char>(
                                              from_file[k].world(), 0, y),
                                          PixelAddress<const char>(
                                              from_memory[k].world(), 0, y),
                                          bytes),
                              0)
                        << path << " " << DepthName(depth) << " group " << k
                        << " row " << y;
                }
                // The row comparison cannot see a write past the end of a row, so the padding is
                // checked on its own.
                EXPECT_TRUE(from_memory[k].PaddingIntact());
            }
        }
    }
}

// What WrittenImageData holds is what WriteChannels stores: colour
// multiplied by alpha into half, alpha and a float channel as they are.
TEST_F(ImageDataTest, AnImageMadeFromWorldsHoldsWhatTheWriterStores) {
    OwnedWorld colour(4, 2, Depth::k16, -2, 1);
    OwnedWorld depth(4, 2, Depth::k16, -2, 1);
    for (int32_t i = 0; i < 8; ++i) {
        // Level runs from 0 to 28000, and alpha falls as it rises. Pixel 6, at column 2 of row 1,
        // has level 24000, red 24000 and green 12000.
        const auto level = static_cast<uint16_t>(i * 4000);
        colour.At<Pixel16>(i % 4, i / 4) =
            Pixel16{static_cast<uint16_t>(PIXEL16_WHITE - level), level,
                    static_cast<uint16_t>(level / 2), 123};
        // The 7 makes this world's values differ from the red of the colour world at every pixel,
        // so taking Z from the wrong source would be noticed.
        depth.At<Pixel16>(i % 4, i / 4) =
            Pixel16{PIXEL16_WHITE, static_cast<uint16_t>(level + 7), 0, 0};
    }
    const std::vector<PixelWorld> sources = {colour.world(), depth.world()};
    // Each entry gives the name, the stored type, the index into sources, the component of that
    // world's pixels (0 is alpha, 1 to 3 the colours) and whether to multiply by alpha.
    const std::vector<OutputChannel> channels = {
        {"R", FileType::Half, 0, 1, true},
        {"G", FileType::Half, 0, 2, true},
        {"B", FileType::Half, 0, 3, true},
        {"A", FileType::Half, 0, 0, false},
        {"depth.Z", FileType::Float, 1, 1, false},
    };
    WriteOptions options;
    options.display_window = Rect{0, 0, 3, 3};
    const std::string path = scratch.Path("written.exr");
    WriteChannels(path, sources, Depth::k16, channels, options);
    // Takes the same sources, channels and options as the write above; any difference between the
    // two calls would make the comparison meaningless.
    const ImageData held = WrittenImageData(Format::OpenExr, sources,
                                            Depth::k16, channels, options);
    const ImageData stored = ReadImageData(path);
    EXPECT_EQ(held.info.data_window.left, stored.info.data_window.left);
    EXPECT_EQ(held.info.display_window.bottom,
              stored.info.display_window.bottom);
    EXPECT_TRUE(held.info.premultiplied);
    ASSERT_EQ(held.planes.size(), 5u);
    for (size_t c = 0; c < 5; ++c) {
        const std::string& name = held.info.channel_list[c].name;
        // Channels are paired by name and not by position, because OpenEXR keeps them sorted by
        // name and the file may give them back in another order than they were passed.
        size_t s = 0;
        while (s < 5 && stored.info.channel_list[s].name != name) ++s;
        // A count of 5 means the name was not found; stopping here keeps the lines below from
        // indexing past the channels.
        ASSERT_LT(s, 5u) << name;
        EXPECT_EQ(held.info.channel_list[c].type,
                  stored.info.channel_list[s].type);
        // A plane holds 4 * 2 = 8 samples, which is 16 bytes for a half channel and 32 for the
        // float one.
        EXPECT_EQ(std::memcmp(held.planes[c], stored.planes[s],
                              8 * SampleBytes(held.info.channel_list[c].type)),
                  0)
            << name;
    }
}

TEST_F(ImageDataTest, AttributesAreSetKeptAndTakenAway) {
    ImageInfo info{};
    info.format = Format::OpenExr;
    ChangeAttributes(
        info,
        {{"comment", "string", {}, {"hello"}},
         {"frames", "int[2]", {1001, 1100}, {}},
         {"worldToCamera", "matrix44", std::vector<double>(16, 0.5), {}}},
        {});
    // A single call replaces one attribute and removes another. The new frames value also changes
    // type, from a pair of ints to one int.
    ChangeAttributes(info, {{"frames", "int", {7}, {}}}, {"comment"});
    const std::vector<Attribute> list = AttributesOf(info);
    ASSERT_EQ(list.size(), 2u);
    // The replaced attribute keeps its place ahead of worldToCamera; had it been removed and
    // appended, it would come second.
    EXPECT_EQ(list[0].name, "frames");
    EXPECT_EQ(list[0].numbers, std::vector<double>{7});
    // The type was given as matrix44 and is reported as matrix, so type names do not always come
    // back as they were spelled.
    EXPECT_EQ(list[1].type, "matrix");
    EXPECT_EQ(list[1].numbers, std::vector<double>(16, 0.5));
    // Two numbers for a type of three are refused, and the message states the count needed.
    EXPECT_NE(MessageOf([&] {
                  ChangeAttributes(info, {{"x", "float[3]", {1, 2}, {}}}, {});
              }).find("takes 3 values"),
              std::string::npos);
}

}  // namespace
}  // namespace dmap::imageio::test
