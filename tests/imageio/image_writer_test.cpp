// SPDX-License-Identifier: Apache-2.0
// Writing: round trips per format and depth, what lands on disk, and that a
// failed write leaves no file behind and changes none.
#include "imageio/image_io.h"
#include "imageio/library_threads.h"
#include "imageio/library_writer.h"
#include "test_images.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace dmap::imageio::test {
namespace {

namespace OIIO = OIIO_NAMESPACE;

WriteOptions OfType(FileType type) {
    WriteOptions options;
    options.file_type = type;
    return options;
}

WriteOptions Compressed(const char* compression) {
    WriteOptions options;
    options.compression = compression;
    return options;
}

WriteOptions WithAspect(double pixel_aspect) {
    WriteOptions options;
    options.pixel_aspect = pixel_aspect;
    return options;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What comes back of a channel written in one file type, as the world's
// depth holds it: exact for every integer route except through a narrower
// type, where the value is requantized; within the stated relative error
// for float routes.
struct RoundTripCase {
    const char* name;
    const char* extension;
    Depth depth;
    std::optional<FileType> file_type;
    FileType expected_file_type;
    // Integer worlds: the largest difference in levels. Float worlds: the
    // largest difference relative to max(1, |value|).
    double tolerance;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
protected:
    ScratchDir scratch;
};

TEST_P(RoundTripTest, WorldComesBackAsWritten) {
    const RoundTripCase& c = GetParam();
    const std::string path = scratch.Path(std::string("image") + c.extension);
    OwnedWorld src(13, 7, c.depth);
    FillPattern(src);
    WriteOptions options;
    options.file_type = c.file_type;
    WriteImage(path, src.world(), c.depth, options);

    ImageReader reader(path);
    EXPECT_EQ(reader.info().file_type, c.expected_file_type);
    EXPECT_EQ(reader.info().width, 13);
    EXPECT_EQ(reader.info().height, 7);
    EXPECT_TRUE(reader.info().has_alpha);
    OwnedWorld back(13, 7, c.depth);
    reader.Read(back.world(), c.depth);
    EXPECT_TRUE(back.PaddingIntact());

    for (int32_t y = 0; y < 7; ++y) {
        for (int32_t x = 0; x < 13; ++x) {
            const auto want = Channels(src, x, y);
            const auto got = Channels(back, x, y);
            for (int ch = 0; ch < 4; ++ch) {
                // Colour under alpha 0 survives in every format: OpenEXR's
                // writer multiplies only where its reader divides.
                const double expected = want[ch];
                const double limit =
                    c.depth == Depth::kFloat
                        ? c.tolerance * std::max(1.0, std::fabs(expected))
                        : c.tolerance;
                ASSERT_LE(std::fabs(got[ch] - expected), limit)
                    << "pixel " << x << "," << y << " channel " << ch;
            }
        }
    }
}

// 8-bit through half: 11 significant bits keep 8-bit levels, also after
// the premultiplication and division. Through half, colour and alpha each
// round by up to 2^-11 relative, so the divided colour is off by up to
// 2^-10 relative: 32 levels of 32768 (plus one for the final rounding),
// about 1e-3 of a float.
INSTANTIATE_TEST_SUITE_P(
    FormatsAndDepths, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"png8", ".png", Depth::k8, {}, FileType::UInt8, 0},
        RoundTripCase{"png16", ".png", Depth::k16, {}, FileType::UInt16, 0},
        RoundTripCase{"png8_as_16", ".png", Depth::k8, FileType::UInt16,
                      FileType::UInt16, 0},
        RoundTripCase{"tiff8", ".tif", Depth::k8, {}, FileType::UInt8, 0},
        RoundTripCase{"tiff16", ".tiff", Depth::k16, {}, FileType::UInt16, 0},
        RoundTripCase{
            "tiff_float", ".tif", Depth::kFloat, {}, FileType::Float, 0},
        RoundTripCase{"exr8_half", ".exr", Depth::k8, {}, FileType::Half, 0},
        RoundTripCase{
            "exr16_float", ".exr", Depth::k16, {}, FileType::Float, 0},
        RoundTripCase{"exr16_half", ".exr", Depth::k16, FileType::Half,
                      FileType::Half, 32768.0 / 1024 + 1},
        RoundTripCase{
            "exr_float", ".EXR", Depth::kFloat, {}, FileType::Float, 2e-7},
        RoundTripCase{"exr_float_half", ".exr", Depth::kFloat, FileType::Half,
                      FileType::Half, 3.0 / 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// Narrower file types requantize exactly: a 16-bit world written as 8-bit
// PNG comes back as the nearest 8-bit level, and a float world in PNG as
// the nearest 16-bit level.
TEST(RequantizeTest, NarrowerFileTypesRoundToTheirLevels) {
    ScratchDir scratch;
    const std::string path = scratch.Path("narrow.png");
    OwnedWorld src(13, 7, Depth::k16);
    FillPattern(src);
    WriteImage(path, src.world(), Depth::k16, OfType(FileType::UInt8));
    OwnedWorld back(13, 7, Depth::k16);
    ImageReader(path).Read(back.world(), Depth::k16);
    for (int32_t y = 0; y < 7; ++y) {
        for (int32_t x = 0; x < 13; ++x) {
            const auto want = Channels(src, x, y);
            const auto got = Channels(back, x, y);
            for (int ch = 0; ch < 4; ++ch) {
                const double level8 = std::floor(want[ch] * 255 / 32768 + 0.5);
                ASSERT_EQ(got[ch], std::floor(level8 * 32768 / 255 + 0.5));
            }
        }
    }

    const std::string fpath = scratch.Path("float.png");
    OwnedWorld f(2, 1, Depth::kFloat);
    f.At<PixelFloat>(0, 0) = {0.5f, std::numeric_limits<float>::quiet_NaN(),
                              1.5f, -2.0f};
    f.At<PixelFloat>(1, 0) = {1.0f, 0.1f, 1.0f, 0.0f};
    WriteImage(fpath, f.world(), Depth::kFloat);
    EXPECT_EQ(ProbeImage(fpath).file_type, FileType::UInt16);
    OwnedWorld fb(2, 1, Depth::kFloat);
    ImageReader(fpath).Read(fb.world(), Depth::kFloat);
    EXPECT_EQ(fb.At<PixelFloat>(0, 0).alpha, 32768.0f / 65535.0f);
    EXPECT_EQ(fb.At<PixelFloat>(0, 0).red, 0.0f);
    EXPECT_EQ(fb.At<PixelFloat>(0, 0).green, 1.0f);
    EXPECT_EQ(fb.At<PixelFloat>(0, 0).blue, 0.0f);
    EXPECT_EQ(fb.At<PixelFloat>(1, 0).red, 6554.0f / 65535.0f);
}

// Float TIFF and OpenEXR keep NaN and infinities (under alpha above 0).
TEST(NonFiniteValuesTest, FloatFilesKeepNaNAndInfinities) {
    ScratchDir scratch;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const char* name : {"nonfinite.tif", "nonfinite.exr"}) {
        OwnedWorld src(2, 1, Depth::kFloat);
        src.At<PixelFloat>(0, 0) = {1.0f, nan, inf, -inf};
        src.At<PixelFloat>(1, 0) = {0.5f, -0.0f, 1e30f, -3.0f};
        const std::string path = scratch.Path(name);
        WriteImage(path, src.world(), Depth::kFloat);
        OwnedWorld back(2, 1, Depth::kFloat);
        ImageReader(path).Read(back.world(), Depth::kFloat);
        EXPECT_TRUE(std::isnan(back.At<PixelFloat>(0, 0).red)) << name;
        EXPECT_EQ(back.At<PixelFloat>(0, 0).green, inf) << name;
        EXPECT_EQ(back.At<PixelFloat>(0, 0).blue, -inf) << name;
        EXPECT_EQ(back.At<PixelFloat>(1, 0).green, 1e30f) << name;
        EXPECT_EQ(back.At<PixelFloat>(1, 0).blue, -3.0f) << name;
    }
}

class WriterTest : public ::testing::Test {
protected:
    ScratchDir scratch;

    // Reads a file's first pixel as the library stores it, without the
    // reader under test and without converting its alpha.
    std::vector<float> RawPixels(const std::string& path,
                                 OIIO::ImageSpec* header_out = nullptr) {
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto in = OIIO::ImageInput::open(path, &config);
        EXPECT_TRUE(in) << OIIO::geterror();
        if (!in) return {};
        const OIIO::ImageSpec header = in->spec();
        if (header_out) *header_out = header;
        std::vector<float> values(header.image_pixels() * header.nchannels);
        EXPECT_TRUE(in->read_image(0, 0, 0, header.nchannels,
                                   OIIO::TypeDesc::FLOAT, values.data()));
        return values;
    }
};

TEST_F(WriterTest, OpenExrStoresPremultipliedAndOthersStraightColour) {
    OwnedWorld src(1, 1, Depth::kFloat);
    src.At<PixelFloat>(0, 0) = {0.5f, 0.5f, 1.0f, 0.25f};
    for (const char* name : {"a.exr", "a.tif", "a.png"}) {
        const std::string path = scratch.Path(name);
        WriteImage(path, src.world(), Depth::kFloat);
        const std::vector<float> raw = RawPixels(path);
        ASSERT_EQ(raw.size(), 4u);
        const bool exr = std::string(name) == "a.exr";
        const double tol = exr ? 0 : 1.0 / 65535;
        EXPECT_NEAR(raw[0], exr ? 0.25 : 0.5, tol) << name;
        EXPECT_NEAR(raw[1], exr ? 0.5 : 1.0, tol) << name;
        EXPECT_NEAR(raw[2], exr ? 0.125 : 0.25, tol) << name;
        EXPECT_NEAR(raw[3], 0.5, tol) << name;
    }
}

// The compression asked for is the one the file records, level included;
// by default each format keeps the library's own (zip for TIFF and
// OpenEXR). PNG takes its level from the compression's as well.
TEST_F(WriterTest, WritesTheCompressionAskedFor) {
    OwnedWorld src(64, 48, Depth::k16);
    FillPattern(src);
    const struct {
        const char* name;
        const char* compression;
        const char* recorded;
    } cases[] = {
        {"default.tif", "", "zip"}, {"none.tif", "none", "none"},
        {"lzw.tif", "lzw", "lzw"},  {"default.exr", "", "zip"},
        {"piz.exr", "piz", "piz"},  {"dwaa.exr", "dwaa:45", "dwaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteOptions options;
        options.compression = c.compression;
        WriteImage(scratch.Path(c.name), src.world(), Depth::k16, options);
        OIIO::ImageSpec header;
        RawPixels(scratch.Path(c.name), &header);
        EXPECT_EQ(header.get_string_attribute("compression"), c.recorded);
    }
    // Deflate's fastest level gives a larger PNG than its best.
    for (const char* level : {"1", "9"}) {
        WriteOptions options;
        options.compression = std::string("zip:") + level;
        WriteImage(scratch.Path(std::string("z") + level + ".png"), src.world(),
                   Depth::k16, options);
    }
    EXPECT_GT(std::filesystem::file_size(scratch.Path("z1.png")),
              std::filesystem::file_size(scratch.Path("z9.png")));
}

// A level of a file's part as stored (straight alpha left as it is),
// read without the library's cache (the tests write one name many times),
// in the type it stores or as floats.
OIIO::ImageBuf ReadLevel(const std::string& path, int part, int level,
                         bool as_float) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    EXPECT_TRUE(in && in->seek_subimage(part, level));
    if (!in) return {};
    OIIO::ImageSpec spec = in->spec();
    if (as_float) spec.set_format(OIIO::TypeFloat);
    spec.channelformats.clear();
    OIIO::ImageBuf buf(spec);
    EXPECT_TRUE(in->read_image(part, level, 0, spec.nchannels, spec.format,
                               buf.localpixels()))
        << in->geterror();
    return buf;
}

std::vector<float> Values(const OIIO::ImageBuf& buf) {
    std::vector<float> values(buf.spec().image_pixels() *
                              static_cast<size_t>(buf.nchannels()));
    EXPECT_TRUE(buf.get_pixels(buf.roi(), OIIO::TypeFloat, values.data()));
    return values;
}

// The level below a level of a file's part as the image library's
// resampling makes it from the level as stored (its box filter, as its
// make_texture uses), in the file's own sample type.
std::vector<float> ResampledBelow(const std::string& path, int part,
                                  int level) {
    OIIO::ImageBuf above = ReadLevel(path, part, level, false);
    above.set_origin(0, 0);
    above.set_full(0, above.spec().width, 0, above.spec().height, 0, 1);
    const OIIO::ImageSpec& a = above.spec();
    OIIO::ImageBuf resampled(OIIO::ImageSpec(std::max(1, a.width / 2),
                                             std::max(1, a.height / 2),
                                             a.nchannels, OIIO::TypeFloat));
    EXPECT_TRUE(OIIO::ImageBufAlgo::resize(resampled, above, "box"));
    OIIO::ImageSpec stored = resampled.spec();
    stored.set_format(a.format);
    OIIO::ImageBuf as_stored(stored);
    EXPECT_TRUE(as_stored.copy_pixels(resampled));
    return Values(as_stored);
}

// A tiled or MIP-mapped input (an OpenEXR or TIFF texture) keeps its tile
// size and MIP levels in a format that stores them, the levels made again
// from the image written by the library's own resampling; elsewhere, or
// for tiles the format cannot store, a warning names what is lost.
TEST_F(WriterTest, TilesAndMipLevelsAreKeptWhereTheFormatStoresThem) {
    struct Case {
        const char* input;
        bool mip;  // a texture: tiled and MIP-mapped, 64 by 64 tiles
        int tile;  // else tiled this size, or 0
        const char* output;
        Depth depth;
        int kept_tile;  // 0: written in scanlines
        int levels;     // written
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"texture.exr", true, 0, "out.exr", Depth::kFloat, 64, 6, ""},
        {"texture.exr", true, 0, "out8.tif", Depth::k8, 64, 6, ""},
        {"texture.tx", true, 0, "out.tif", Depth::k16, 64, 6, ""},
        {"texture.tx", true, 0, "out.exr", Depth::k8, 64, 6, ""},
        {"tiled.exr", false, 16, "out.exr", Depth::kFloat, 16, 1, ""},
        {"tiled.tif", false, 16, "out.tif", Depth::k16, 16, 1, ""},
        {"tiled.tif", false, 16, "out.exr", Depth::kFloat, 16, 1, ""},
        {"tiled20.exr", false, 20, "out.exr", Depth::kFloat, 20, 1, ""},
        {"tiled20.exr", false, 20, "out.tif", Depth::kFloat, 0, 1,
         "the input's 20 by 20 tiles are not kept: TIFF stores tiles of "
         "multiples of 16 pixels; the output is written in scanlines, its top "
         "level alone."},
        {"texture.exr", true, 0, "out.png", Depth::k8, 0, 1,
         "the input's 64 by 64 tiles and its 6 MIP levels are not kept: PNG "
         "is written in scanlines, its top level alone."},
        {"tiled.tif", false, 16, "out.dpx", Depth::k16, 0, 1,
         "the input's 16 by 16 tiles are not kept: DPX is written in "
         "scanlines, its top level alone."},
        {"plain.exr", false, 0, "out.exr", Depth::kFloat, 0, 1, ""},
    };
    const OIIO::ImageSpec header(37, 21, 3, OIIO::TypeDesc::HALF);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " as " + c.output + " at " +
                     DepthName(c.depth));
        const std::string input = scratch.Path(c.input);
        OIIO::ImageBuf buf(header);
        OIIO::ImageBufAlgo::fill(buf, {0.25f, 0.5f, 0.75f});
        if (c.mip) {
            ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(
                OIIO::ImageBufAlgo::MakeTxTexture, buf, input,
                OIIO::ImageSpec()));
        } else {
            if (c.tile > 0) buf.set_write_tiles(c.tile, c.tile);
            ASSERT_TRUE(buf.write(input));
        }
        // 37 by 21 pixels, odd both ways, so that every level rounds.
        OwnedWorld src(37, 21, c.depth);
        FillPattern(src);
        std::vector<std::string> warnings;
        WriteOptions options;
        options.metadata = ProbeImage(input).metadata;
        options.warn = [&](const std::string& w) { warnings.push_back(w); };
        const std::string output = scratch.Path(c.output);
        WriteImage(output, src.world(), c.depth, options);
        EXPECT_EQ(warnings, c.warning.empty()
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{c.warning});
        auto in = OIIO::ImageInput::open(output);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->spec().tile_width, c.kept_tile);
        EXPECT_EQ(in->spec().tile_height, c.kept_tile);
        int levels = 0;
        while (in->seek_subimage(0, levels)) ++levels;
        EXPECT_EQ(levels, c.levels);
        in.reset();
        // The top level is what was written; each level below it is the
        // library's resampling of the level above.
        const OIIO::ImageBuf top = ReadLevel(output, 0, 0, true);
        EXPECT_EQ(top.spec().width, 37);
        EXPECT_EQ(top.spec().height, 21);
        for (int level = 1; level < levels; ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            const OIIO::ImageBuf below = ReadLevel(output, 0, level, true);
            EXPECT_EQ(below.spec().width, std::max(1, 37 >> level));
            EXPECT_EQ(below.spec().height, std::max(1, 21 >> level));
            const std::vector<float> back = Values(below);
            EXPECT_EQ(back, ResampledBelow(output, 0, level - 1));
        }
    }
}

// Parts are written into one OpenEXR file in their order, each with its
// name, windows, channels, attributes and tiles; a format without parts
// gets the first and a warning naming the others. The image library
// writes the parts of one file all tiled or all in scanlines, and no MIP
// levels among parts: a warning names what a part loses to that.
TEST_F(WriterTest, PartsAreWrittenIntoOneFileWhereTheFormatKeepsThem) {
    // The attributes of each part come from a file of its own.
    const std::string plain = scratch.Path("plain.exr");
    const std::string tiled = scratch.Path("tiled.exr");
    const std::string texture = scratch.Path("texture.exr");
    {
        OIIO::ImageSpec spec(8, 8, 1, OIIO::TypeDesc::FLOAT);
        spec.attribute("camera", "left");
        OIIO::ImageBuf buf(spec);
        ASSERT_TRUE(buf.write(plain));
        buf.set_write_tiles(16, 16);
        ASSERT_TRUE(buf.write(tiled));
        ASSERT_TRUE(
            OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture,
                                             buf, texture, OIIO::ImageSpec()));
    }
    OwnedWorld beauty(12, 8, Depth::kFloat);
    OwnedWorld diffuse(10, 6, Depth::kFloat, -1, 2);
    FillPattern(beauty);
    FillPattern(diffuse);
    std::vector<OutputPart> parts(3);
    parts[0].name = "beauty";
    parts[0].sources = {beauty.world()};
    parts[0].channels = {{"R", FileType::Half, 0, 1},
                         {"G", FileType::Half, 0, 2},
                         {"B", FileType::Half, 0, 3},
                         {"A", FileType::Half, 0, 0}};
    parts[1].name = "diffuse";
    parts[1].sources = {diffuse.world()};
    parts[1].channels = {{"diffuse.R", FileType::Float, 0, 1},
                         {"diffuse.G", FileType::Float, 0, 2}};
    parts[1].display_window = Rect{0, 0, 12, 8};
    parts[2].name = "depth";
    parts[2].sources = {beauty.world()};
    parts[2].channels = {{"Z", FileType::Float, 0, 1}};

    struct Case {
        std::vector<std::string> inputs;  // whose attributes and tiles
        std::vector<int> tiles;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {{plain, plain, tiled},
         {0, 0, 0},
         {"the part depth's 16 by 16 tiles are not kept: the parts of one "
          "file are written all tiled or all in scanlines, and another part "
          "is in scanlines."}},
        {{texture, tiled, tiled},
         {64, 16, 16},
         {"the part beauty's 4 MIP levels are not kept: a file of several "
          "parts is written with its top levels alone."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs[0]);
        for (int i = 0; i < 3; ++i)
            parts[i].metadata =
                ProbeImage(c.inputs[static_cast<size_t>(i)]).metadata;
        std::vector<std::string> warnings;
        WriteOptions options;
        options.warn = [&](const std::string& w) { warnings.push_back(w); };
        const std::string exr = scratch.Path("parts.exr");
        WriteParts(exr, parts, Depth::kFloat, options);
        EXPECT_EQ(warnings, c.warnings);
        auto in = OIIO::ImageInput::open(exr);
        ASSERT_TRUE(in);
        const struct {
            const char* name;
            std::vector<std::string> channels;
            int x, y, width, height;
        } expected[] = {
            {"beauty", {"R", "G", "B", "A"}, 0, 0, 12, 8},
            {"diffuse", {"diffuse.R", "diffuse.G"}, -1, 2, 10, 6},
            {"depth", {"Z"}, 0, 0, 12, 8},
        };
        for (int part = 0; part < 3; ++part) {
            const auto& e = expected[part];
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(in->seek_subimage(part, 0));
            const OIIO::ImageSpec& s = in->spec();
            EXPECT_EQ(s.get_string_attribute("oiio:subimagename"), e.name);
            EXPECT_EQ(std::vector<std::string>(s.channelnames.begin(),
                                               s.channelnames.end()),
                      e.channels);
            EXPECT_EQ(s.x, e.x);
            EXPECT_EQ(s.y, e.y);
            EXPECT_EQ(s.width, e.width);
            EXPECT_EQ(s.height, e.height);
            EXPECT_EQ(s.full_width, 12);
            EXPECT_EQ(s.tile_width, c.tiles[static_cast<size_t>(part)]);
            EXPECT_EQ(s.get_string_attribute("camera"), "left");
            EXPECT_FALSE(in->seek_subimage(part, 1));
        }
        EXPECT_FALSE(in->seek_subimage(3, 0));
        // The depth part holds the beauty's red, as float.
        std::vector<float> z(12 * 8);
        ASSERT_TRUE(in->read_image(2, 0, 0, 1, OIIO::TypeFloat, z.data()));
        EXPECT_EQ(z[13], beauty.At<PixelFloat>(1, 1).red);
    }

    std::vector<std::string> warnings;
    WriteOptions options;
    options.warn = [&](const std::string& w) { warnings.push_back(w); };
    for (OutputPart& p : parts) p.metadata = nullptr;
    const std::string png = scratch.Path("parts.png");
    WriteParts(png, parts, Depth::kFloat, options);
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "PNG holds one part: the parts diffuse, depth are left out "
                  "(write OpenEXR to keep them)."});
    auto back = OIIO::ImageInput::open(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->spec().width, 12);
    EXPECT_EQ(back->spec().nchannels, 4);
}

// Without a compression asked for, a file keeps the one of the file it was
// read from where its format has it (the DWA level too), as oiiotool
// carries it; elsewhere the format's default. One asked for wins.
TEST_F(WriterTest, CarriesTheInputsCompression) {
    const struct {
        const char* input;
        const char* written;  // as the input file was compressed
        const char* output;
        const char* asked;
        const char* recorded;
        float dwa_level;  // recorded with DWA: the quantization level
    } cases[] = {
        {"piz.exr", "piz", "out.exr", "", "piz", 0},
        {"b44.exr", "b44", "out.exr", "", "b44", 0},
        {"dwaa.exr", "dwaa:30", "out.exr", "", "dwaa", 30},
        {"dwab.exr", "dwab:200", "out.exr", "", "dwab", 200},
        {"dwaa.exr", "dwaa:30", "out.exr", "dwaa:60", "dwaa", 60},
        {"piz.exr", "piz", "out.exr", "zip", "zip", 0},
        {"lzw.tif", "lzw", "out.tif", "", "lzw", 0},
        {"packbits.tif", "packbits", "out.tif", "", "packbits", 0},
        {"lzw.tif", "lzw", "out.tif", "none", "none", 0},
        // Names the output's format does not have give its default.
        {"piz.exr", "piz", "out.tif", "", "zip", 0},
        {"lzw.tif", "lzw", "out.exr", "", "zip", 0},
        {"none.tif", "none", "out.exr", "", "none", 0},
    };
    OwnedWorld src(64, 48, Depth::kFloat);
    FillPattern(src);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " as " + c.output + " asked \"" +
                     c.asked + "\"");
        const std::string input = scratch.Path(c.input);
        WriteImage(input, src.world(), Depth::kFloat, Compressed(c.written));
        WriteOptions options = Compressed(c.asked);
        options.metadata = ProbeImage(input).metadata;
        const std::string output = scratch.Path(c.output);
        WriteImage(output, src.world(), Depth::kFloat, options);
        OIIO::ImageSpec header;
        RawPixels(output, &header);
        EXPECT_EQ(header.get_string_attribute("compression"), c.recorded);
        if (c.dwa_level > 0) {
            EXPECT_EQ(header.get_float_attribute("openexr:dwaCompressionLevel"),
                      c.dwa_level);
        }
    }
}

// The library's pools follow the thread count, as each worker sizes them
// for the count SetLibraryThreads gives every request; one thread keeps
// OpenEXR's work on the calling thread.
TEST(LibraryThreadsTest, SizeTheLibrarysPools) {
    for (const auto& [threads, exr] :
         {std::pair{3, 3}, std::pair{1, -1}, std::pair{0, 0}}) {
        SizeLibraryPools(threads);
        int got = -2, got_exr = -2;
        OIIO::getattribute("threads", got);
        OIIO::getattribute("exr_threads", got_exr);
        EXPECT_EQ(got, threads == 0 ? got : threads);
        EXPECT_EQ(got_exr, exr) << threads;
    }
}

// An expanded output: a world 6 by 4 with its first pixel at (-2, -1) over
// a layer 2 by 2. OpenEXR records both windows; PNG holds the whole world.
TEST_F(WriterTest, ExpandedOutputKeepsItsExtent) {
    OwnedWorld src(6, 4, Depth::k8, -2, -1);
    FillPattern(src);
    WriteOptions options;
    options.display_window = Rect{0, 0, 2, 2};

    const std::string exr = scratch.Path("expanded.exr");
    WriteImage(exr, src.world(), Depth::k8, options);
    const ImageInfo info = ProbeImage(exr);
    EXPECT_EQ(info.data_window.left, -2);
    EXPECT_EQ(info.data_window.top, -1);
    EXPECT_EQ(info.data_window.right, 4);
    EXPECT_EQ(info.data_window.bottom, 3);
    EXPECT_EQ(info.display_window.left, 0);
    EXPECT_EQ(info.display_window.top, 0);
    EXPECT_EQ(info.display_window.right, 2);
    EXPECT_EQ(info.display_window.bottom, 2);
    OwnedWorld back(6, 4, Depth::k8);
    ImageReader(exr).Read(back.world(), Depth::k8);
    EXPECT_EQ(back.At<Pixel8>(5, 3).red, src.At<Pixel8>(5, 3).red);
    EXPECT_EQ(back.At<Pixel8>(5, 3).alpha, src.At<Pixel8>(5, 3).alpha);

    const std::string png = scratch.Path("expanded.png");
    WriteImage(png, src.world(), Depth::k8, options);
    const ImageInfo pinfo = ProbeImage(png);
    EXPECT_EQ(pinfo.width, 6);
    EXPECT_EQ(pinfo.height, 4);
    // PNG records the offset from the layer's corner (oFFs, signed).
    EXPECT_EQ(pinfo.data_window.left, -2);
    EXPECT_EQ(pinfo.data_window.top, -1);

    // TIFF records offsets that are not negative, and says when it cannot.
    std::vector<std::string> warnings;
    options.warn = [&](const std::string& w) { warnings.push_back(w); };
    const std::string tif = scratch.Path("expanded.tif");
    WriteImage(tif, src.world(), Depth::k8, options);
    EXPECT_EQ(ProbeImage(tif).data_window.left, 0);
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "TIFF cannot record where these pixels lie: the file "
                  "does not say that the pixels start 2 columns left of and "
                  "1 row above the layer's corner and that the layer is 2 "
                  "by 2 pixels (OpenEXR keeps it)."});
    OwnedWorld inside(2, 2, Depth::k8, 1, 1);
    FillPattern(inside);
    options.display_window = Rect{0, 0, 4, 4};
    WriteImage(tif, inside.world(), Depth::k8, options);
    EXPECT_EQ(ProbeImage(tif).data_window.left, 1);
    EXPECT_EQ(ProbeImage(tif).data_window.top, 1);
}

TEST_F(WriterTest, ReplacesAnExistingFileAndLeavesNoTemporary) {
    const std::string path = scratch.Path("out.png");
    std::ofstream(path) << "old contents";
    OwnedWorld src(3, 3, Depth::k8);
    FillPattern(src);
    WriteImage(path, src.world(), Depth::k8);
    EXPECT_EQ(ProbeImage(path).width, 3);
    EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"out.png"});
}

TEST_F(WriterTest, RefusedWritesNameTheFileAndCreateNothing) {
    OwnedWorld src(2, 2, Depth::k8);
    FillPattern(src);
    struct Case {
        std::string path;
        WriteOptions options;
        std::string reason;
    };
    const std::string nodir = scratch.Path("no/such/dir");
    const std::vector<Case> cases = {
        {scratch.Path("out.psd"), {}, "Photoshop files are read, not written."},
        {scratch.Path("noextension"),
         {},
         "unknown image format; the name must end in the extension of a "
         "format written, such as .exr, .tif, .png, .dpx or .jpg "
         "(docs/image-files.md lists them all)."},
        {scratch.Path("out.jpg"), OfType(FileType::UInt16),
         "JPEG does not store uint16 channels."},
        {nodir + "/out.png",
         {},
         "the directory \"" + nodir + "\" does not exist."},
        {scratch.Path("out.png"), OfType(FileType::Float),
         "PNG does not store float channels."},
        {scratch.Path("out.exr"), OfType(FileType::UInt16),
         "OpenEXR does not store uint16 channels."},
        {scratch.Path("out.tif"), OfType(FileType::Half),
         "TIFF does not store half channels."},
        // Compressions and levels the format's writer does not take,
        // which the library would replace by its default or fail on.
        {scratch.Path("out.tif"), Compressed("zip:12"),
         "the compression zip takes deflate's level from 1 to 9, not 12."},
        {scratch.Path("out.tif"), Compressed("piz"),
         "unknown compression \"piz\" for TIFF files; TIFF takes none, "
         "lzw, zip[:1-9] or packbits."},
        {scratch.Path("out.exr"), Compressed("zip:0"),
         "the compression zip takes deflate's level from 1 to 9, not 0."},
        {scratch.Path("out.exr"), Compressed("piz:3"),
         "the compression piz takes no level; OpenEXR takes none, rle, "
         "zip[:1-9], zips[:1-9], piz, pxr24, b44, b44a, dwaa[:0-999999999] "
         "or dwab[:0-999999999]."},
        {scratch.Path("out.png"), Compressed("zip:10"),
         "the compression zip takes deflate's level from 0 to 9, not 10."},
        {scratch.Path("out.jpg"), Compressed("jpeg:0"),
         "the compression jpeg takes the quality from 1 to 100, not 0."},
        {scratch.Path("out.dpx"), Compressed("rle"),
         "unknown compression \"rle\" for DPX files; DPX takes none."},
        {scratch.Path("out.exr"), WithAspect(1e-9),
         "a pixel aspect of 0.000000 cannot be stored (OpenEXR keeps "
         "0.000001 to 1000000)."},
        {scratch.Path("out.tif"), WithAspect(-1),
         "a pixel aspect of -1.000000 cannot be stored."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageOf([&] {
                      WriteImage(c.path, src.world(), Depth::k8, c.options);
                  }),
                  "Cannot write \"" + c.path + "\": " + c.reason);
    }
    std::filesystem::create_directory(scratch.Path("dir.png"));
    EXPECT_EQ(
        MessageOf([&] {
            WriteImage(scratch.Path("dir.png"), src.world(), Depth::k8);
        }),
        "Cannot write \"" + scratch.Path("dir.png") + "\": it is a directory.");
    EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"dir.png"});
}

// Names of up to the folder's limit are written: the temporary beside
// them is named to fit.
TEST_F(WriterTest, NamesUpToTheLimitAreWritten) {
    OwnedWorld src(2, 2, Depth::k8);
    FillPattern(src);
    for (const size_t length : {235u, 250u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".tif";
        const std::string path = scratch.Path(name);
        WriteImage(path, src.world(), Depth::k8);
        EXPECT_EQ(ProbeImage(path).width, 2) << length;
        EXPECT_EQ(scratch.Entries(), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
    // A multi-byte character is not cut in half.
    std::string wide;
    while (wide.size() + 2 + 4 <= 255) wide += "\xc3\xa9";
    WriteImage(scratch.Path(wide + ".tif"), src.world(), Depth::k8);
    EXPECT_EQ(scratch.Entries(), std::vector<std::string>{wide + ".tif"});
}

// A write that fails half way, here because the file size limit is
// reached (as on a full disk), leaves the previous file as it was and no
// temporary beside it, in every format written: also where the library's
// writer ignores its failed writes (SGI, FITS: the check reading the file
// back finds it short) or ends its process (JPEG).
TEST_F(WriterTest, FailedWriteLeavesNoPartialFile) {
    OwnedWorld src(256, 256, Depth::k16);
    uint32_t state = 99;
    for (int32_t y = 0; y < 256; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            auto& p = src.At<Pixel16>(x, y);
            for (uint16_t* c : {&p.alpha, &p.red, &p.green, &p.blue}) {
                state = state * 1664525u + 1013904223u;
                *c = static_cast<uint16_t>((state >> 8) % 32769);
            }
        }
    }
    for (const char* name :
         {"big.png", "big.tif", "big.exr", "big.jpg", "big.dpx", "big.tga",
          "big.bmp", "big.ppm", "big.hdr", "big.webp", "big.gif", "big.sgi",
          "big.rla", "big.jp2", "big.fits"}) {
        const std::string path = scratch.Path(name);
        std::ofstream(path) << "previous frame";

        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit limit = old_limit;
        limit.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const std::string message =
            MessageOf([&] { WriteImage(path, src.world(), Depth::k16); });
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::sigaction(SIGXFSZ, &previous, nullptr);

        EXPECT_EQ(message.rfind("Cannot write \"" + path + "\": ", 0), 0u)
            << message;
        // The library's own text names the output too, not the temporary.
        EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
        EXPECT_EQ(Contents(path), "previous frame") << name;
        EXPECT_EQ(scratch.Entries(), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
}

// What the check of a written file takes as whole: writes that cover it
// from its first byte, in any order, overwritten or not, with no range
// left out.
TEST(WrittenRangesTest, WholeOnlyWhenEveryByteFromTheFirstWasWritten) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> writes;  // at, size
        int64_t end;
    };
    const Case cases[] = {
        {"nothing", {}, -1},
        {"in order", {{0, 8}, {8, 100}, {108, 4}}, 112},
        {"a table written last over its place",
         {{0, 16}, {16, 50}, {4, 8}},
         66},
        {"backwards", {{60, 40}, {20, 40}, {0, 20}}, 100},
        {"a hole", {{0, 8}, {9, 10}}, -1},
        {"not from the start", {{1, 10}}, -1},
        {"a hole filled later", {{0, 8}, {16, 8}, {8, 8}}, 24},
        {"one write spanning several", {{0, 2}, {4, 2}, {8, 2}, {1, 8}}, 10},
        {"empty writes", {{0, 4}, {10, 0}}, 4},
    };
    for (const Case& c : cases) {
        WrittenRanges ranges;
        for (const auto& [at, size] : c.writes) ranges.Add(at, size);
        EXPECT_EQ(ranges.CoveredEnd(), c.end) << c.what;
    }
}

// A replaced file keeps its mode; one that the user may not write is not
// replaced, as cp refuses it, though the folder would allow a rename. Root
// may write any file, so the refusal is tried as another user.
TEST_F(WriterTest, KeepsTheModeOfAReplacedFileAndRefusesAReadOnlyOne) {
    OwnedWorld src(2, 2, Depth::k8);
    FillPattern(src);
    const std::string kept = scratch.Path("kept.png");
    std::ofstream(kept) << "old";
    std::filesystem::permissions(kept, std::filesystem::perms(0640));
    WriteImage(kept, src.world(), Depth::k8);
    EXPECT_EQ(std::filesystem::status(kept).permissions(),
              std::filesystem::perms(0640));
    EXPECT_EQ(ProbeImage(kept).width, 2);

    const std::string locked = scratch.Path("locked.png");
    std::ofstream(locked) << "theirs";
    std::filesystem::permissions(locked, std::filesystem::perms(0444));
    const std::string expected = "Cannot write \"" + locked +
                                 "\": the file exists and you may not "
                                 "write it.";
    if (::geteuid() != 0) {
        EXPECT_EQ(
            MessageOf([&] { WriteImage(locked, src.world(), Depth::k8); }),
            expected);
    } else {
        // The folder is everyone's to write in; the file is root's.
        std::filesystem::permissions(scratch.dir(),
                                     std::filesystem::perms(0777));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only system calls here: no library thread was copied.
            const bool refused =
                ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                MessageOf([&] { CheckWritable(locked); }) == expected;
            ::_exit(refused ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "not refused as another user";
    }
    EXPECT_EQ(Contents(locked), "theirs");
}

}  // namespace
}  // namespace dmap::imageio::test
