// SPDX-License-Identifier: Apache-2.0
// Files on which the image library's own readers crash, loop or hand back
// pixels they never filled: each is refused with a message naming the
// file, or read to the same pixels at every thread count and every time.
// The library reads them in its worker process, so whatever it does there
// ends as an error here.
#include "imageio/image_io.h"
#include "test_images.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dmap::imageio::test {
namespace {

namespace OIIO = OIIO_NAMESPACE;
using Bytes = std::vector<unsigned char>;

void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

void PutBig16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void PutBig32(Bytes& b, uint32_t v) {
    PutBig16(b, v >> 16);
    PutBig16(b, v & 0xFFFF);
}

void Save(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
}

// A 16 by 16 icon of the given bit count, whose bitmap header (at byte 22)
// gives another at byte 36.
Bytes Icon(uint32_t bits, unsigned char header_bits) {
    const uint32_t size = 16;
    const uint32_t palette = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    const uint32_t row = (size * bits + 31) / 32 * 4;
    Bytes bitmap;
    for (uint32_t v : {40u, size, 2 * size}) Put32(bitmap, v);
    Put16(bitmap, 1);
    Put16(bitmap, bits);
    for (uint32_t v : {0u, row * size + 4 * size, 0u, 0u, palette, 0u})
        Put32(bitmap, v);
    for (uint32_t i = 0; i < palette * 4 + row * size; ++i)
        bitmap.push_back(static_cast<unsigned char>(i * 37));
    bitmap.resize(bitmap.size() + 4 * size, 0);  // the transparency mask
    Bytes b;
    for (uint32_t v : {0u, 1u, 1u}) Put16(b, v);
    b.insert(b.end(), {static_cast<unsigned char>(size),
                       static_cast<unsigned char>(size), 0, 0});
    Put16(b, 1);
    Put16(b, bits);
    Put32(b, static_cast<uint32_t>(bitmap.size()));
    Put32(b, 22);
    b.insert(b.end(), bitmap.begin(), bitmap.end());
    b[36] = header_bits;
    return b;
}

// A 4 by 4 DDS of the given pixel format (32 bytes) and data.
Bytes Dds(const Bytes& pixel_format, const Bytes& data) {
    Bytes b = {'D', 'D', 'S', ' '};
    for (uint32_t v : {124u, 0x100Fu, 4u, 4u, 16u, 0u, 0u}) Put32(b, v);
    b.resize(b.size() + 44, 0);
    b.insert(b.end(), pixel_format.begin(), pixel_format.end());
    for (uint32_t v : {0x1000u, 0u, 0u, 0u, 0u}) Put32(b, v);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Uncompressed RGB pixels of 32 bits whose colour masks are all 0.
Bytes DdsWithoutMasks() {
    Bytes format;
    for (uint32_t v : {32u, 0x41u, 0u, 32u, 0u, 0u, 0u, 0u}) Put32(format, v);
    return Dds(format, Bytes(64, 0x7F));
}

// One well-formed block of DXT2 or DXT4 (premultiplied alpha), alpha 0.
Bytes DdsPremultipliedTransparent(const char* four_cc) {
    Bytes format;
    Put32(format, 32);
    Put32(format, 0x4);
    format.insert(format.end(), four_cc, four_cc + 4);
    for (int i = 0; i < 5; ++i) Put32(format, 0);
    Bytes block(8, 0);
    Put16(block, 0xFFFF);
    Put16(block, 0x001F);
    Put32(block, 0x55555555);
    return Dds(format, block);
}

// A 48 by 64 Photoshop file in RGB mode at 1 bit a channel, uncompressed.
Bytes PhotoshopRgbOneBit() {
    Bytes b = {'8', 'B', 'P', 'S'};
    PutBig16(b, 1);
    // Six reserved bytes, pushed one by one: gcc 12 at -O3 misreads a
    // resize here as overflowing (-Wstringop-overflow).
    for (int i = 0; i < 6; ++i) b.push_back(0);
    PutBig16(b, 3);
    PutBig32(b, 64);
    PutBig32(b, 48);
    PutBig16(b, 1);
    PutBig16(b, 3);
    for (int i = 0; i < 3; ++i) PutBig32(b, 0);
    PutBig16(b, 0);
    for (int i = 0; i < 3 * 64 * 6; ++i)
        b.push_back(static_cast<unsigned char>(i * 29));
    return b;
}

// A Maya IFF chunk: its tag, big-endian size and data, padded to 4 bytes.
Bytes IffChunk(const char* tag, const Bytes& data) {
    Bytes b(tag, tag + 4);
    PutBig32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.resize((b.size() + 3) / 4 * 4, 0);
    return b;
}

// A 4 by 2 Maya IFF of 8-bit colour and alpha in one run-length tile,
// each channel's plane one run of 8 copies; a run of 16 instead overruns
// the first plane, and a tile's last column of 4 lies outside the image.
Bytes IffRuns(bool overrun, uint32_t last_column = 3) {
    Bytes header;
    for (uint32_t v : {4u, 2u}) PutBig32(header, v);
    for (uint32_t v : {1u, 1u}) PutBig16(header, v);      // pixel aspect
    PutBig32(header, 3);                                  // colour and alpha
    for (uint32_t v : {0u, 1u}) PutBig16(header, v);      // 8 bits, 1 tile
    for (uint32_t v : {1u, 0u, 0u}) PutBig32(header, v);  // runs, origin
    Bytes tile;
    for (uint32_t v : {0u, 0u, last_column, 1u}) PutBig16(tile, v);
    for (unsigned char value : {0xFF, 0x80, 0x40, 0xC0}) {
        tile.push_back(overrun && tile.size() == 8 ? 0x8F : 0x87);
        tile.push_back(value);
    }
    Bytes bitmap = {'T', 'B', 'M', 'P'};
    const Bytes rgba = IffChunk("RGBA", tile);
    bitmap.insert(bitmap.end(), rgba.begin(), rgba.end());
    Bytes image = {'C', 'I', 'M', 'G'};
    for (const Bytes& c : {IffChunk("TBHD", header), IffChunk("FOR4", bitmap)})
        image.insert(image.end(), c.begin(), c.end());
    return IffChunk("FOR4", image);
}

uint32_t Le32At(const Bytes& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
    return v;
}

// Where a little-endian TIFF's block (tile or strip) number index
// starts: that one of its offsets (tag 324 for tiles, 273 for strips, LONG
// values), or 0.
size_t TiffBlockOffset(const Bytes& b, uint32_t tag, size_t index) {
    const size_t ifd = Le32At(b, 4);
    if (ifd + 2 > b.size()) return 0;
    const size_t entries = b[ifd] | (b[ifd + 1] << 8);
    for (size_t e = 0; e < entries; ++e) {
        const size_t at = ifd + 2 + 12 * e;
        if (at + 12 > b.size()) return 0;
        if (static_cast<uint32_t>(b[at] | (b[at + 1] << 8)) != tag) continue;
        const uint32_t count = Le32At(b, at + 4);
        const uint32_t value = Le32At(b, at + 8);
        if (index >= count) return 0;
        return count == 1 ? value : Le32At(b, value + 4 * index);
    }
    return 0;
}

class DamagedFileTest : public ::testing::Test {
protected:
    void TearDown() override { SetLibraryThreads(0); }

    // Pixels of a 64 by 32 picture with alpha, as a world.
    OwnedWorld Picture(Depth depth) {
        OwnedWorld w(64, 32, depth);
        FillPattern(w);
        return w;
    }

    // What reading the file gives at a thread count: its error, or its
    // pixels as float.
    std::string Outcome(const std::string& path, int32_t threads) {
        SetLibraryThreads(threads);
        try {
            ImageReader reader(path);
            const ImageInfo& info = reader.info();
            OwnedWorld w(info.width, info.height, Depth::kFloat);
            reader.Read(w.world(), Depth::kFloat);
            std::string pixels;
            for (int32_t y = 0; y < info.height; ++y) {
                for (int32_t x = 0; x < info.width; ++x) {
                    const PixelFloat& p = w.At<PixelFloat>(x, y);
                    pixels.append(reinterpret_cast<const char*>(&p), sizeof p);
                }
            }
            return "pixels " + pixels;
        } catch (const ImageError& e) {
            return e.what();
        }
    }

    ScratchDir scratch;
};

TEST_F(DamagedFileTest, IsRefusedOrReadTheSameWayEveryTime) {
    const auto write = [&](const char* name, const Bytes& bytes) {
        Save(scratch.Path(name), bytes);
        return scratch.Path(name);
    };
    // A 10-bit DPX cut right after its header.
    const std::string dpx = scratch.Path("cut.dpx");
    {
        WriteOptions ten;
        ten.bits_per_sample = 10;
        const OwnedWorld w = Picture(Depth::k16);
        WriteImage(dpx, w.world(), Depth::k16, ten);
        Bytes bytes = Load(dpx);
        bytes.resize(2048);
        Save(dpx, bytes);
    }
    // An OpenEXR whose data window is 512 pixels wider than its pixels.
    const std::string exr = scratch.Path("wide.exr");
    {
        const OwnedWorld w = Picture(Depth::kFloat);
        WriteImage(exr, w.world(), Depth::kFloat);
        Bytes bytes = Load(exr);
        const std::string key("dataWindow\0box2i\0", 17);
        const auto at =
            std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
        ASSERT_NE(at, bytes.end());
        const size_t xmax =
            static_cast<size_t>(at - bytes.begin()) + key.size() + 4 + 8;
        int32_t v = 0;
        std::memcpy(&v, &bytes[xmax], 4);
        v += 512;
        std::memcpy(&bytes[xmax], &v, 4);
        Save(exr, bytes);
    }
    // A tiled TIFF with a byte of its first tile changed, and one in
    // strips (of 32 rows, which several readers share out) with the first
    // byte of its sixth strip's compressed stream changed, which must read
    // the same on one thread and on several.
    const auto damaged_tiff = [&](const char* name, bool tiled, size_t block,
                                  size_t byte) {
        const std::string path = scratch.Path(name);
        OIIO::ImageSpec header(64, tiled ? 64 : 512, 4, OIIO::TypeDesc::UINT8);
        if (tiled) header.tile_width = header.tile_height = 16;
        header.attribute("compression", "zip");
        header.attribute("tiff:RowsPerStrip", 32);
        std::vector<unsigned char> values(header.image_bytes());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<unsigned char>(i * 7 / 5);
        auto out = OIIO::ImageOutput::create(path);
        EXPECT_TRUE(out && out->open(path, header));
        EXPECT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, values.data()));
        EXPECT_TRUE(out->close());
        Bytes bytes = Load(path);
        const size_t at = TiffBlockOffset(bytes, tiled ? 324 : 273, block);
        EXPECT_GT(at, 0u);
        if (at > 0) bytes[at + byte] ^= 0xFF;
        Save(path, bytes);
        return path;
    };
    const std::string tiff = damaged_tiff("tiled.tif", true, 0, 2);
    const std::string strips = damaged_tiff("strips.tif", false, 5, 0);

    const struct {
        std::string path;
        // What the message says after the file's name; empty: any clean
        // refusal, or pixels, the same at every thread count.
        std::string refusal;
    } cases[] = {
        {write("bits1.ico", Icon(1, 32)), ""},
        {write("bits8.ico", Icon(8, 32)), ""},
        {write("bits8to4.ico", Icon(8, 4)), ""},
        {write("bits24.ico", Icon(24, 8)), ""},
        {write("masks.dds", DdsWithoutMasks()),
         "the image library did not finish reading it within 5 s of "
         "processor time and was stopped"},
        {write("dxt2.dds", DdsPremultipliedTransparent("DXT2")),
         "the image library crashed reading it (signal 8"},
        {write("dxt4.dds", DdsPremultipliedTransparent("DXT4")),
         "the image library crashed reading it (signal 8"},
        {write("runs.iff", IffRuns(false)), ""},
        {write("overrun.iff", IffRuns(true)),
         "a tile's pixels do not fit its place in the image; the file is "
         "damaged."},
        {write("outside.iff", IffRuns(false, 4)),
         "a tile's pixels do not fit its place in the image; the file is "
         "damaged."},
        {write("rgb1.psd", PhotoshopRgbOneBit()),
         "it stores 1 bit a channel in colour mode 3, which only the bitmap "
         "mode has; the file is damaged."},
        {dpx, "its pixels end at byte"},
        {exr, "the file is damaged or truncated"},
        {tiff, "the file is damaged or truncated"},
        {strips, ""},
    };
    // A reader that loops is stopped soon; 5 s leaves the others room in
    // a sanitizer build on a busy machine.
    ::setenv("DMAP_IMAGEIO_CPU_SECONDS", "5", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string first = Outcome(c.path, 1);
        if (!c.refusal.empty()) {
            EXPECT_EQ(
                first.rfind("Cannot read \"" + c.path + "\": " + c.refusal, 0),
                0u)
                << first;
        } else if (first.rfind("pixels ", 0) != 0) {
            EXPECT_EQ(first.rfind("Cannot read \"" + c.path + "\": ", 0), 0u)
                << first;
        }
        // The loop is stopped by processor time, which each try spends.
        if (c.path.find("masks") != std::string::npos) continue;
        for (int32_t threads : {3, 8, 1}) {
            EXPECT_EQ(Outcome(c.path, threads), first) << threads;
        }
    }
    ::unsetenv("DMAP_IMAGEIO_CPU_SECONDS");
    // Runs that fill their planes exactly are read.
    EXPECT_EQ(Outcome(scratch.Path("runs.iff"), 1).rfind("pixels ", 0), 0u);
}

}  // namespace
}  // namespace dmap::imageio::test
