// SPDX-License-Identifier: Apache-2.0
// The callers' header against the library's own: built alike by the
// writer's steps, and the library's carried to a caller and back through
// the worker's frames without a field changed.
#include "imageio/file_header.h"
#include "imageio/library_header.h"
#include "imageio/worker/protocol.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <string>

namespace dmap::imageio {
namespace {

namespace OIIO = OIIO_NAMESPACE;

// Every field of a library header, and each attribute's name, type and
// values, as text.
std::string Describe(const OIIO::ImageSpec& s) {
    std::string text;
    for (int v : {s.x, s.y, s.z, s.width, s.height, s.depth, s.full_x, s.full_y,
                  s.full_z, s.full_width, s.full_height, s.full_depth,
                  s.tile_width, s.tile_height, s.tile_depth, s.nchannels,
                  s.alpha_channel, s.z_channel}) {
        // The space keeps neighbouring numbers apart: 1 and 23 would otherwise read the same as 12
        // and 3.
        text += std::to_string(v) + " ";
    }
    text += std::string(s.deep ? "deep " : "flat ") + s.format.c_str() + " [";
    // Printed between brackets even when empty, so a header that leaves this list empty because
    // all channels share one format differs from one that spells the formats out.
    for (OIIO::TypeDesc t : s.channelformats)
        text += std::string(t.c_str()) + " ";
    text += "] [";
    for (const std::string& n : s.channelnames) text += n + " ";
    text += "]";
    // Attributes are listed in their stored order, so two headers with the same attributes in
    // another order do not compare equal.
    for (const OIIO::ParamValue& p : s.extra_attribs) {
        // The type and the number of values are printed separately: one value of type double[2]
        // and two values of type double hold the same numbers but must not pass for each other.
        // The large limit keeps long values from being cut short, which would hide a difference
        // near their end.
        text += "\n" + p.name().string() + " " + p.type().c_str() + " x" +
                std::to_string(p.nvalues()) + " " +
                std::to_string(static_cast<int>(p.interp())) + " = " +
                p.get_string(1 << 20);
    }
    return text;
}

TEST(FileHeaderTest, StartsAsTheLibrarysHeaderOfEachChannelCount) {
    // The library picks default channel names and the alpha channel by the count, so 0 to 6 covers
    // no channels, fewer than RGBA, RGBA itself and channels beyond it.
    for (int channels = 0; channels <= 6; ++channels) {
        for (OIIO::TypeDesc type : {OIIO::TypeDesc(OIIO::TypeDesc::UINT8),
                                    OIIO::TypeDesc(OIIO::TypeDesc::HALF)}) {
            EXPECT_EQ(
                Describe(LibraryHeader(FileHeader(37, 21, channels, type))),
                Describe(OIIO::ImageSpec(37, 21, channels, type)))
                << channels << " channels";
        }
    }
    EXPECT_EQ(Describe(LibraryHeader(FileHeader())),
              Describe(OIIO::ImageSpec()));
}

// The attributes the writer sets and takes away, names in other cases
// among them, as the library's header sets and erases them.
TEST(FileHeaderTest, SetsAndErasesAttributesAsTheLibrarysHeader) {
    FileHeader mine(8, 6, 4, OIIO::TypeDesc::HALF);
    OIIO::ImageSpec library(8, 6, 4, OIIO::TypeDesc::HALF);
    const float matrix[16] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 4, 5, 6, 1};
    const OIIO::ustring plain("Plain Texture"), shadow("Shadow");
    // emplace_back appends without looking for an existing name, so each list ends up holding both
    // TextureFormat and textureformat, which the erase below has to deal with.
    for (auto* h : {&mine.extra_attribs, &library.extra_attribs}) {
        h->emplace_back("TextureFormat", OIIO::TypeString, 1, &plain);
        h->emplace_back("worldToCamera", OIIO::TypeMatrix44, 1, matrix);
        h->emplace_back("textureformat", OIIO::TypeString, 1, &shadow);
    }
    // Compares after each step and not just at the end, because a later step could replace or
    // erase the attribute on which the two headers first differed.
    const auto both = [&](auto step) {
        step(mine);
        step(library);
        EXPECT_EQ(Describe(LibraryHeader(mine)), Describe(library));
    };
    both([](auto& h) { h.attribute("compression", "zip"); });
    both([](auto& h) { h.attribute("Compression", "piz"); });
    both([](auto& h) { h.attribute("oiio:UnassociatedAlpha", 1); });
    both([](auto& h) { h.attribute("PixelAspectRatio", 2.5f); });
    both([](auto& h) { h.attribute("pixelaspectratio", 1.25f); });
    // Replaces a matrix by an int under another spelling, so name, type and size of the value all
    // change at once.
    both([](auto& h) { h.attribute("WorldToCamera", 7); });
    both([](auto& h) { h.attribute("", 3); });
    // Two entries match this name when case is ignored; both headers must drop the same ones.
    both([](auto& h) { h.erase_attribute("textureformat"); });
    both([](auto& h) { h.erase_attribute("absent"); });
    both([](auto& h) { h.attribute("name", "beauty"); });
}

// A header of every field and many kinds of attribute, through a frame to
// a caller and back through another.
TEST(FileHeaderTest, CrossesToTheCallerAndBackUnchanged) {
    OIIO::ImageSpec spec(64, 32, 5, OIIO::TypeDesc::HALF);
    // Negative origins show that signs survive the frame. The data spans x from -3 to 61 inside a
    // full window from -10 to 80.
    spec.x = -3;
    spec.y = 7;
    spec.full_x = -10;
    spec.full_y = -2;
    spec.full_width = 90;
    spec.full_height = 44;
    spec.tile_width = 16;
    spec.tile_height = 16;
    // Not the fourth channel, where the library puts alpha by default, so a receiver that worked
    // it out afresh from the channel count would be caught.
    spec.alpha_channel = 4;
    spec.z_channel = 2;
    spec.channelnames = {"R", "G", "Z", "id", "A"};
    spec.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
                           OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::UINT32,
                           OIIO::TypeDesc::HALF};
    spec.attribute("comment", "two\nlines");
    const int fps[2] = {24000, 1001};
    spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
    const unsigned timecode[2] = {0x01020304, 0};
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
    const float matrix[16] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 4, 5, 6, 1};
    spec.attribute("worldToCamera", OIIO::TypeMatrix44, matrix);
    // The empty string in the middle must arrive as an element of its own and not end the list.
    const OIIO::ustring names[3] = {OIIO::ustring("a"), OIIO::ustring(""),
                                    OIIO::ustring("c")};
    spec.attribute("names", OIIO::TypeDesc(OIIO::TypeDesc::STRING, 3), names);
    // -1e300 is beyond the range of float, so weights narrowed on the way would not come back
    // equal.
    const double weights[2] = {0.5, -1e300};
    // Two values of a plain type with linear interpolation, where the attributes above use one
    // value each; both the count and the interpolation have to be carried.
    spec.extra_attribs.emplace_back("weights", OIIO::TypeDesc::DOUBLE, 2,
                                    OIIO::ParamValue::INTERP_LINEAR, weights);
    spec.attribute("openexr:dwaCompressionLevel", 45.0f);
    spec.attribute("oiio:BitsPerSample", 10);

    worker::FieldWriter out;
    out.Header(CallerHeader(spec));
    worker::FieldReader in(out.bytes());
    const FileHeader caller = in.Header();
    worker::FieldWriter back;
    back.Header(caller);
    worker::FieldReader again(back.bytes());
    EXPECT_EQ(Describe(LibraryHeader(again.Header())), Describe(spec));
    // The second frame is also compared byte for byte, which covers anything the frame carries
    // that Describe does not print.
    EXPECT_EQ(back.bytes(), out.bytes());
}

}  // namespace
}  // namespace dmap::imageio
