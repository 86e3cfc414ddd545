// SPDX-License-Identifier: Apache-2.0
// Reading files made directly with the image library: channel layouts,
// alpha conventions, windows, tiles and every way a file can be unreadable.
#include "imageio/image_io.h"
#include "test_images.h"

#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace dmap::imageio::test {
namespace {

namespace OIIO = OIIO_NAMESPACE;

// Writes a file of any layout through the library itself, bypassing the
// writer under test. values holds header.width * height * nchannels floats.
void WriteRaw(const std::string& path, OIIO::ImageSpec header,
              const std::vector<float>& values) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    ASSERT_TRUE(out->open(path, header)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data()))
        << out->geterror();
    ASSERT_TRUE(out->close());
}

class ImageReaderTest : public ::testing::Test {
protected:
    ScratchDir scratch;
};

TEST_F(ImageReaderTest, GreyFilesBecomeOpaqueGrey) {
    const std::string path = scratch.Path("grey.png");
    OIIO::ImageSpec header(3, 2, 1, OIIO::TypeDesc::UINT8);
    WriteRaw(path, header, {0.0f, 1.0f, 0.5f, 0.2f, 0.4f, 0.6f});

    const ImageInfo info = ProbeImage(path);
    EXPECT_EQ(info.channels, 1);
    EXPECT_FALSE(info.has_alpha);
    EXPECT_EQ(info.depth, Depth::k8);

    OwnedWorld w(3, 2, Depth::k16);
    ImageReader(path).Read(w.world(), Depth::k16);
    const uint16_t expected[] = {0, 32768, 16448, 6554, 13107, 19661};
    for (int32_t i = 0; i < 6; ++i) {
        const Pixel16 p = w.At<Pixel16>(i % 3, i / 3);
        EXPECT_EQ(p.alpha, PIXEL16_WHITE);
        EXPECT_EQ(p.red, expected[i]) << i;
        EXPECT_EQ(p.green, expected[i]);
        EXPECT_EQ(p.blue, expected[i]);
    }
    EXPECT_TRUE(w.PaddingIntact());
}

TEST_F(ImageReaderTest, GreyAlphaKeepsItsStraightAlpha) {
    const std::string path = scratch.Path("grey_alpha.png");
    OIIO::ImageSpec header(2, 1, 2, OIIO::TypeDesc::UINT8);
    header.alpha_channel = 1;
    header.attribute("oiio:UnassociatedAlpha", 1);
    WriteRaw(path, header, {200 / 255.0f, 0.0f, 100 / 255.0f, 50 / 255.0f});

    OwnedWorld w(2, 1, Depth::k8);
    ImageReader reader(path);
    EXPECT_TRUE(reader.info().has_alpha);
    EXPECT_FALSE(reader.info().premultiplied);
    reader.Read(w.world(), Depth::k8);
    EXPECT_EQ(w.At<Pixel8>(0, 0).alpha, 0);
    EXPECT_EQ(w.At<Pixel8>(0, 0).red, 200);  // colour under alpha 0 kept
    EXPECT_EQ(w.At<Pixel8>(1, 0).alpha, 50);
    EXPECT_EQ(w.At<Pixel8>(1, 0).blue, 100);
}

TEST_F(ImageReaderTest, RgbTiffBecomesOpaque) {
    const std::string path = scratch.Path("rgb.tif");
    OIIO::ImageSpec header(1, 1, 3, OIIO::TypeDesc::UINT16);
    WriteRaw(path, header, {1.0f, 0.5f, 0.0f});
    OwnedWorld w(1, 1, Depth::kFloat);
    ImageReader(path).Read(w.world(), Depth::kFloat);
    const PixelFloat p = w.At<PixelFloat>(0, 0);
    EXPECT_EQ(p.alpha, 1.0f);
    EXPECT_EQ(p.red, 1.0f);
    EXPECT_FLOAT_EQ(p.green, 32768.0f / 65535.0f);
    EXPECT_EQ(p.blue, 0.0f);
}

// OpenEXR stores colour premultiplied; the world gets it straight. Where
// alpha is 0 no straight colour exists, and the stored one is kept.
TEST_F(ImageReaderTest, PremultipliedOpenExrIsUnpremultiplied) {
    const std::string path = scratch.Path("premult.exr");
    OIIO::ImageSpec header(3, 1, 4, OIIO::TypeDesc::FLOAT);
    header.alpha_channel = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    WriteRaw(path, header,
             {0.25f, 0.125f, 0.5f, 0.5f,  //
              0.3f, 0.0f, 2.0f, 0.0f,     //
              nan, 0.5f, 0.25f, 1.0f});
    ImageReader reader(path);
    EXPECT_TRUE(reader.info().premultiplied);
    EXPECT_EQ(reader.info().file_type, FileType::Float);

    OwnedWorld f(3, 1, Depth::kFloat);
    reader.Read(f.world(), Depth::kFloat);
    EXPECT_EQ(f.At<PixelFloat>(0, 0).red, 0.5f);
    EXPECT_EQ(f.At<PixelFloat>(0, 0).green, 0.25f);
    EXPECT_EQ(f.At<PixelFloat>(0, 0).blue, 1.0f);
    EXPECT_EQ(f.At<PixelFloat>(0, 0).alpha, 0.5f);
    EXPECT_EQ(f.At<PixelFloat>(1, 0).red, 0.3f);
    EXPECT_EQ(f.At<PixelFloat>(1, 0).blue, 2.0f);
    EXPECT_TRUE(std::isnan(f.At<PixelFloat>(2, 0).red));
    EXPECT_EQ(f.At<PixelFloat>(2, 0).green, 0.5f);

    // At 8 bits the division comes before quantization: 0.125 / 0.5.
    OwnedWorld e(3, 1, Depth::k8);
    ImageReader(path).Read(e.world(), Depth::k8);
    EXPECT_EQ(e.At<Pixel8>(0, 0).green, 64);
    EXPECT_EQ(e.At<Pixel8>(0, 0).alpha, 128);
    EXPECT_EQ(e.At<Pixel8>(2, 0).red, 0);  // NaN
}

TEST_F(ImageReaderTest, AssociatedAlphaTiffIsUnpremultiplied) {
    const std::string path = scratch.Path("assoc.tif");
    OIIO::ImageSpec header(1, 1, 4, OIIO::TypeDesc::UINT8);
    header.alpha_channel = 3;
    WriteRaw(path, header, {0.2f, 0.4f, 0.0f, 0.4f});
    ImageReader reader(path);
    EXPECT_TRUE(reader.info().premultiplied);
    OwnedWorld w(1, 1, Depth::k8);
    reader.Read(w.world(), Depth::k8);
    EXPECT_EQ(w.At<Pixel8>(0, 0).alpha, 102);
    EXPECT_EQ(w.At<Pixel8>(0, 0).red, 128);
    EXPECT_EQ(w.At<Pixel8>(0, 0).green, 255);
}

TEST_F(ImageReaderTest, DataWindowAndDisplayWindowAreReported) {
    const std::string path = scratch.Path("window.exr");
    OIIO::ImageSpec header(2, 3, 3, OIIO::TypeDesc::HALF);
    header.x = -4;
    header.y = 7;
    header.full_x = 0;
    header.full_y = 0;
    header.full_width = 10;
    header.full_height = 8;
    std::vector<float> values;
    for (int i = 0; i < 6; ++i) {
        values.insert(values.end(), {i / 8.0f, 0.5f, 1.0f});
    }
    WriteRaw(path, header, values);

    ImageReader reader(path);
    const ImageInfo& info = reader.info();
    EXPECT_EQ(info.format, Format::OpenExr);
    EXPECT_EQ(info.file_type, FileType::Half);
    EXPECT_EQ(info.depth, Depth::kFloat);
    EXPECT_EQ(info.width, 2);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.data_window.left, -4);
    EXPECT_EQ(info.data_window.top, 7);
    EXPECT_EQ(info.data_window.right, -2);
    EXPECT_EQ(info.data_window.bottom, 10);
    EXPECT_EQ(info.display_window.right, 10);
    EXPECT_EQ(info.display_window.bottom, 8);

    OwnedWorld w(2, 3, Depth::kFloat);
    reader.Read(w.world(), Depth::kFloat);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(w.At<PixelFloat>(i % 2, i / 2).red, i / 8.0f);
        EXPECT_EQ(w.At<PixelFloat>(i % 2, i / 2).alpha, 1.0f);
    }
}

// A multi-part OpenEXR file lists every part by name with its channels;
// each is read on its own, with its own windows and pixels.
TEST_F(ImageReaderTest, EveryPartOfAMultiPartFileIsListedAndRead) {
    const std::string path = scratch.Path("parts.exr");
    OIIO::ImageSpec specs[2] = {
        OIIO::ImageSpec(2, 2, 3, OIIO::TypeDesc::HALF),
        OIIO::ImageSpec(3, 1, 1, OIIO::TypeDesc::FLOAT)};
    specs[0].attribute("name", "beauty");
    specs[1].attribute("name", "depth");
    specs[1].channelnames = {"Z"};
    specs[1].x = 5;
    // Every part of a file shares its display window.
    specs[1].full_width = 2;
    specs[1].full_height = 2;
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out->open(path, 2, specs)) << out->geterror();
    const std::vector<float> beauty(12, 0.25f);
    const std::vector<float> depth = {1.0f, 2.0f, 3.0f};
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, beauty.data()));
    ASSERT_TRUE(out->open(path, specs[1], OIIO::ImageOutput::AppendSubimage));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, depth.data()));
    ASSERT_TRUE(out->close());

    const ImageInfo first = ProbeImage(path);
    ASSERT_EQ(first.parts.size(), 2u);
    EXPECT_EQ(first.part, 0);
    EXPECT_EQ(first.parts[0].name, "beauty");
    EXPECT_EQ(first.parts[1].name, "depth");
    ASSERT_EQ(first.parts[1].channels.size(), 1u);
    EXPECT_EQ(first.parts[1].channels[0].name, "Z");
    EXPECT_EQ(first.parts[1].channels[0].type, FileType::Float);
    EXPECT_EQ(PartIndex(first, "depth"), 1);
    EXPECT_EQ(PartIndex(first, "specular"), -1);

    ImageReader reader(path, 1);
    EXPECT_EQ(reader.info().part, 1);
    EXPECT_EQ(reader.info().width, 3);
    EXPECT_EQ(reader.info().data_window.left, 5);
    OwnedWorld w(3, 1, Depth::kFloat);
    reader.Read(w.world(), Depth::kFloat);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(w.At<PixelFloat>(x, 0).red, depth[x]);
    EXPECT_NE(MessageOf([&] { ImageReader(path, 2); }).find("no part 2"),
              std::string::npos);
    // A file of one part lists itself.
    WriteRaw(scratch.Path("one.exr"), specs[1], depth);
    const ImageInfo one = ProbeImage(scratch.Path("one.exr"));
    ASSERT_EQ(one.parts.size(), 1u);
    EXPECT_EQ(one.parts[0].channels.size(), 1u);
}

// Tiled files, MIP-mapped ones (textures) and files with more channels
// than RGBA, as compositing pipelines write them, read like any other.
TEST_F(ImageReaderTest, TiledFilesAndExtraChannels) {
    for (const char* name :
         {"tiled.exr", "tiled.tif", "texture.exr", "texture.tx"}) {
        const std::string path = scratch.Path(name);
        OIIO::ImageSpec header(37, 70, 5, OIIO::TypeDesc::FLOAT);
        header.tile_width = 16;
        header.tile_height = 16;
        header.channelnames = {"R", "G", "B", "A", "Z"};
        header.alpha_channel = 3;
        header.z_channel = 4;
        header.attribute("oiio:UnassociatedAlpha", 1);
        std::vector<float> values;
        for (int i = 0; i < 37 * 70; ++i) {
            values.insert(values.end(),
                          {static_cast<float>(i), 0.5f, 0.25f, 1.0f, 9.0f});
        }
        if (std::string(name).starts_with("texture")) {
            OIIO::ImageBuf buf(header, values.data());
            ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(
                OIIO::ImageBufAlgo::MakeTxTexture, buf, path,
                OIIO::ImageSpec()));
            auto in = OIIO::ImageInput::open(path);
            ASSERT_TRUE(in && in->seek_subimage(0, 1));
        } else {
            WriteRaw(path, header, values);
        }

        OwnedWorld w(37, 70, Depth::kFloat);
        ImageReader(path).Read(w.world(), Depth::kFloat);
        for (int y = 0; y < 70; ++y) {
            for (int x = 0; x < 37; ++x) {
                const PixelFloat p = w.At<PixelFloat>(x, y);
                ASSERT_EQ(p.red, static_cast<float>(x + 37 * y)) << name;
                ASSERT_EQ(p.green, 0.5f);
                ASSERT_EQ(p.blue, 0.25f);
                ASSERT_EQ(p.alpha, 1.0f);
            }
        }
        EXPECT_TRUE(w.PaddingIntact());
    }
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// An OpenEXR file with one byte of its first channel's record changed:
// offset 0 is the sample type (7 is none, as a hostile file claims: the
// library asserts on such a channel while opening it), offset 8 the
// horizontal subsampling.
std::string WithChannelByte(std::string exr, size_t offset, char value) {
    const std::string key("channels\0chlist\0", 16);
    const size_t at = exr.find(key);
    EXPECT_NE(at, std::string::npos);
    // After the key: the list's size (4 bytes), then the first channel's
    // name and its record.
    const size_t name = at + key.size() + 4;
    const size_t record = exr.find('\0', name) + 1;
    exr[record + offset] = value;
    return exr;
}

// An OpenEXR file with its data window made width pixels wide, from its
// left edge: the header claims pixels the file does not hold.
std::string WithDataWindowWidth(std::string exr, int32_t width) {
    const std::string key("dataWindow\0box2i\0", 17);
    const size_t at = exr.find(key);
    EXPECT_NE(at, std::string::npos);
    // After the key: the value's size (4 bytes), then xmin, ymin, xmax.
    int32_t xmin = 0;
    std::memcpy(&xmin, &exr[at + key.size() + 4], 4);
    const int32_t xmax = xmin + width - 1;
    std::memcpy(&exr[at + key.size() + 12], &xmax, 4);
    return exr;
}

// A deep scanline OpenEXR file of one pixel with two samples.
void WriteDeep(const std::string& path) {
    OIIO::ImageSpec header(1, 1, 1, OIIO::TypeDesc::FLOAT);
    header.channelnames = {"Z"};
    header.deep = true;
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, header)) << OIIO::geterror();
    OIIO::DeepData deep;
    deep.init(header);
    deep.set_samples(0, 2);
    deep.set_deep_value(0, 0, 0, 1.0f);
    deep.set_deep_value(0, 0, 1, 2.0f);
    ASSERT_TRUE(out->write_deep_image(deep)) << out->geterror();
    ASSERT_TRUE(out->close());
}

// Every file a reader cannot or must not open is refused with its reason,
// quickly: only regular files are opened, and only by the reader of the
// format that the name and the first bytes agree on.
TEST_F(ImageReaderTest, UnreadableFilesAreNamedWithTheReason) {
    const std::string png = scratch.Path("real.png");
    WriteRaw(png, OIIO::ImageSpec(2, 2, 3, OIIO::TypeDesc::UINT8),
             std::vector<float>(12, 0.5f));
    const std::string bmp = scratch.Path("real.bmp");
    WriteRaw(bmp, OIIO::ImageSpec(2, 2, 3, OIIO::TypeDesc::UINT8),
             std::vector<float>(12, 0.5f));
    const std::string exr = scratch.Path("real.exr");
    WriteRaw(exr, OIIO::ImageSpec(2, 2, 3, OIIO::TypeDesc::HALF),
             std::vector<float>(12, 0.5f));
    PutBytes(scratch.Path("bmp_named.png"), Bytes(bmp));
    PutBytes(scratch.Path("png_named.jpg"), Bytes(png));
    PutBytes(scratch.Path("corrupt.png"), "this is not an image at all");
    PutBytes(scratch.Path("unknown.xyz"), "this is not an image at all");
    PutBytes(scratch.Path("empty.png"), "");
    PutBytes(scratch.Path("hostile.exr"), WithChannelByte(Bytes(exr), 0, 7));
    PutBytes(scratch.Path("subsampled.exr"), WithChannelByte(Bytes(exr), 8, 2));
    PutBytes(scratch.Path("cut_header.exr"), Bytes(exr).substr(0, 40));
    WriteDeep(scratch.Path("deep.exr"));
    // OpenEXR files claiming 7.5 million pixels across, whose library
    // would set up buffers of chunks of such rows before reading one: 16
    // rows of three half channels (ZIP), 32 (DWAA); and one half channel
    // in rows of one (RLE), within what is read at once.
    for (const char* compression : {"zip", "dwaa", "rle"}) {
        OIIO::ImageSpec header(2, 2, compression[0] == 'r' ? 1 : 3,
                               OIIO::TypeDesc::HALF);
        header.attribute("compression", compression);
        const std::string path = scratch.Path("made.exr");
        WriteRaw(path, header,
                 std::vector<float>(static_cast<size_t>(4 * header.nchannels),
                                    0.5f));
        PutBytes(scratch.Path(std::string("wide_") + compression + ".exr"),
                 WithDataWindowWidth(Bytes(path), 7500000));
    }
    // An SGI header (magic 474, verbatim, 1 byte a channel, 3 dimensions)
    // claiming 32512 x 24 pixels of 54137 channels: 1.7 GB a row, which
    // the library would allocate before it found the pixels missing.
    std::string sgi(512, '\0');
    const unsigned char fields[] = {0x01, 0xDA, 0,    1,    0,    3,
                                    0x7F, 0x00, 0x00, 0x18, 0xD3, 0x79};
    std::copy(std::begin(fields), std::end(fields), sgi.begin());
    PutBytes(scratch.Path("wide.sgi"), sgi);
    // A Softimage PIC header (magic, "PICT", 2 x 1 pixels) and one packet
    // of red, green and blue, uncompressed.
    std::string pic(104, '\0');
    const unsigned char magic[] = {0x53, 0x80, 0xF6, 0x34};
    std::copy(std::begin(magic), std::end(magic), pic.begin());
    pic.replace(88, 4, "PICT");
    pic[93] = 2;
    pic[95] = 1;
    pic += std::string("\0\x08\0\xE0", 4) + std::string(6, '\x40');
    PutBytes(scratch.Path("uncompressed.pic"), pic);
    // An RLA file of 2 x 2 pixels, 3 colour channels of 8 bits and one
    // matte channel of 0 bits, each row's channels a run of two pixels:
    // the library's decoder never finishes a row of that matte.
    std::string rla(740, '\0');
    rla[11] = rla[15] = 1;  // active window: right 1, top 1
    rla[21] = 3;            // colour channels
    rla[23] = 1;            // matte channels
    rla[659] = 8;           // colour bits
    const std::string row_data =
        std::string("\0\x02\x01\x07", 4) + std::string("\0\x02\x01\x07", 4) +
        std::string("\0\x02\x01\x07", 4) + std::string("\0\x02\x01\x07", 4);
    rla += std::string("\0\0\x02\xEC\0\0\x02\xFC", 8);  // 748, 764
    rla += row_data + row_data;
    PutBytes(scratch.Path("no_bits.rla"), rla);
    rla[19] = 3;  // a colour type the format does not define
    PutBytes(scratch.Path("bad_type.rla"), rla);
    // A DPX whose header claims 4 GB of user data (at 32, in the file's
    // byte order; these bytes read the same in either).
    const std::string dpx_path = scratch.Path("real.dpx");
    WriteRaw(dpx_path, OIIO::ImageSpec(2, 2, 3, OIIO::TypeDesc::UINT8),
             std::vector<float>(12, 0.5f));
    std::string dpx = Bytes(dpx_path);
    dpx.replace(32, 4, "\xF0\xF0\xF0\xF0");
    PutBytes(scratch.Path("user_data.dpx"), dpx);
    // An SGI header of an undefined storage (17) and sample size (0).
    std::string sgi_storage = sgi;
    sgi_storage[2] = 17;
    sgi_storage[3] = 0;
    PutBytes(scratch.Path("storage.sgi"), sgi_storage);
    // A verbatim SGI header of 111 bytes claiming 32527 x 30464 pixels of
    // 33 channels, 32 GB the library would size its buffers for; a
    // run-length one of 4 x 4000 pixels whose offset tables (128,000
    // bytes) the file does not hold; and 2 x 2 pixels of one channel whose
    // unused channel count is absurd, each pixel stored.
    const auto sgi_header = [&](unsigned storage, uint32_t x, uint32_t y,
                                uint32_t z, unsigned dimensions) {
        std::string h = sgi;
        h[2] = static_cast<char>(storage);
        h[5] = static_cast<char>(dimensions);
        const uint32_t sizes[] = {x, y, z};
        for (size_t i = 0; i < 3; ++i) {
            h[6 + 2 * i] = static_cast<char>(sizes[i] >> 8);
            h[7 + 2 * i] = static_cast<char>(sizes[i] & 0xFF);
        }
        return h;
    };
    PutBytes(scratch.Path("cut.sgi"),
             sgi_header(0, 32527, 30464, 33, 3).substr(0, 111));
    PutBytes(scratch.Path("tables.sgi"), sgi_header(1, 4, 4000, 4, 3));
    PutBytes(scratch.Path("rows.sgi"),
             sgi_header(0, 2, 2, 54137, 2) + "\x10\x20\x30\x40");
    const std::string fifo = scratch.Path("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {scratch.Path("missing.png"), "the file does not exist."},
        {scratch.dir().string(), "it is a directory."},
        {fifo, "it is not a regular file (a device, pipe or socket)."},
        {"/dev/zero", "it is not a regular file (a device, pipe or socket)."},
        {"/proc/self/status", "the file is empty."},
        {scratch.Path("empty.png"), "the file is empty."},
        {scratch.Path("corrupt.png"),
         "not a readable PNG image (its first bytes are not a PNG "
         "signature)."},
        {scratch.Path("unknown.xyz"),
         "not an image of a known format (neither its name nor its first "
         "bytes name one)."},
        {scratch.Path("bmp_named.png"),
         "its name says PNG but its first bytes are those of a BMP file; "
         "rename it to match what it holds."},
        {scratch.Path("png_named.jpg"),
         "its name says JPEG but its first bytes are those of a PNG file; "
         "rename it to match what it holds."},
        {scratch.Path("hostile.exr"),
         "channel \"B\" has an unknown sample type (7)."},
        {scratch.Path("subsampled.exr"),
         "channel \"B\" is subsampled, which is not supported."},
        {scratch.Path("cut_header.exr"),
         "the OpenEXR header is damaged or truncated."},
        {scratch.Path("deep.exr"), "deep images are not supported."},
        {scratch.Path("wide_zip.exr"),
         "its rows, 7500000 pixels wide, are decoded 16 at a time, "
         "720000000 bytes, more than the 256 MiB this reader reads at once."},
        {scratch.Path("wide_dwaa.exr"),
         "its rows, 7500000 pixels wide, are decoded 32 at a time, "
         "1440000000 bytes, more than the 256 MiB this reader reads at once."},
        {scratch.Path("wide.sgi"),
         "a row of its pixels takes 1760102144 bytes as stored (54137 "
         "channels), more than the 256 MiB this reader reads at once."},
        {scratch.Path("no_bits.rla"),
         "its matte channels have 0 bits, which the image library cannot "
         "read (it never finishes a row of them)."},
        {scratch.Path("bad_type.rla"),
         "its colour channels are of type 3, which the RLA format does not "
         "define."},
        {scratch.Path("user_data.dpx"),
         "its header gives 4042322160 bytes of user data in a file of " +
             std::to_string(dpx.size()) + "; the file is damaged."},
        {scratch.Path("storage.sgi"),
         "its storage (17) or sample size (0 bytes) is not one the SGI "
         "format defines."},
        {scratch.Path("cut.sgi"),
         "its pixels end at byte 32699783936 of a file of 111 bytes; the "
         "file is truncated."},
        {scratch.Path("tables.sgi"),
         "its run-length tables reach beyond the end of the file; the file "
         "is damaged or truncated."},
        {scratch.Path("uncompressed.pic"),
         "its channels are stored uncompressed, which the image library "
         "reads as black; save it run-length encoded."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageOf([&] { ProbeImage(c.path); }),
                  "Cannot read \"" + c.path + "\": " + c.reason);
    }

    // Rows of 7.5 million pixels, decoded one at a time, are within
    // bounds (the pixels are missing, which reading finds).
    EXPECT_EQ(ProbeImage(scratch.Path("wide_rle.exr")).width, 7500000);

    // A verbatim SGI of rows of one channel needs only those.
    const ImageInfo rows = ProbeImage(scratch.Path("rows.sgi"));
    EXPECT_EQ(rows.channels, 1);
    EXPECT_EQ(rows.width, 2);
    EXPECT_EQ(rows.height, 2);

    // Without a known extension the first bytes alone choose the reader.
    PutBytes(scratch.Path("plate"), Bytes(png));
    EXPECT_EQ(ProbeImage(scratch.Path("plate")).format, Format::Png);

    // A refusal leaves nothing open in the worker that refused: more of
    // them than it may hold files open, refused by name, by header check
    // and by the library, and the next file still reads.
    for (int i = 0; i < 100; ++i) {
        for (const char* name :
             {"corrupt.png", "user_data.dpx", "cut_header.exr"}) {
            EXPECT_THROW(ProbeImage(scratch.Path(name)), ImageError);
        }
    }
    EXPECT_EQ(ProbeImage(png).format, Format::Png);
}

// A file whose header is whole but whose pixels are cut off opens, and
// fails on reading the pixels.
TEST_F(ImageReaderTest, TruncatedFilesFailWhileReading) {
    for (const char* name : {"cut.png", "cut.tif", "cut.exr"}) {
        const std::string path = scratch.Path(name);
        OIIO::ImageSpec header(64, 64, 4, OIIO::TypeDesc::UINT16);
        header.attribute("compression", "none");
        std::vector<float> noise(64 * 64 * 4);
        uint32_t state = 12345;
        for (float& v : noise) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<float>(state >> 16) / 65535.0f;
        }
        WriteRaw(path, header, noise);
        std::filesystem::resize_file(path,
                                     std::filesystem::file_size(path) / 2);

        const std::string message = MessageOf([&] {
            ImageReader reader(path);
            OwnedWorld w(64, 64, Depth::k16);
            reader.Read(w.world(), Depth::k16);
        });
        EXPECT_EQ(message.rfind("Cannot read \"" + path + "\": ", 0), 0u)
            << message;
        EXPECT_NE(message, "(no error)") << name;
    }
}

// Files read at a thread count that changes from one to the next all read:
// no worker's pool is resized back and forth, which in the image library
// leaves address space behind each time until the worker's limit is met.
TEST_F(ImageReaderTest, ThreadCountsChangingFromFileToFileAllRead) {
    const std::string path = scratch.Path("small.png");
    WriteRaw(path, OIIO::ImageSpec(4, 3, 3, OIIO::TypeDesc::UINT8),
             std::vector<float>(36, 0.5f));
    // A limit a worker at rest keeps well within, which a few hundred
    // resizes would pass.
    ::setenv("DMAP_IMAGEIO_MEMORY_MB", "3072", 1);
    for (int i = 0; i < 400; ++i) {
        SetLibraryThreads(i % 2 == 0 ? 1 : 3);
        OwnedWorld w(4, 3, Depth::k8);
        ASSERT_NO_THROW(ImageReader(path).Read(w.world(), Depth::k8)) << i;
    }
    ::unsetenv("DMAP_IMAGEIO_MEMORY_MB");
    SetLibraryThreads(0);
}

TEST_F(ImageReaderTest, DestinationOfAnotherSizeIsRefused) {
    const std::string path = scratch.Path("small.png");
    WriteRaw(path, OIIO::ImageSpec(4, 3, 3, OIIO::TypeDesc::UINT8),
             std::vector<float>(36, 1.0f));
    OwnedWorld w(3, 4, Depth::k8);
    EXPECT_EQ(MessageOf([&] { ImageReader(path).Read(w.world(), Depth::k8); }),
              "Cannot read \"" + path +
                  "\": the destination image is not 4 by 3 pixels of depth "
                  "8.");
}

}  // namespace
}  // namespace dmap::imageio::test
