// SPDX-License-Identifier: Apache-2.0
// The format table: names, extensions, signatures and what each writer
// keeps, as OpenImageIO 2.4's readers and writers handle them.
#include "imageio/formats.h"

#include <cctype>
#include <cstring>
#include <filesystem>

namespace dmap::imageio {

namespace {

using F = FileType;
using C = ChannelCapacity;
using W = WindowKeeping;

bool Starts(const unsigned char* b, size_t n, const char* sig, size_t len,
            size_t at = 0) {
    return n >= at + len && std::memcmp(b + at, sig, len) == 0;
}

}  // namespace

const std::vector<FormatTraits>& AllFormats() {
    // clang-format off
    static const std::vector<FormatTraits> formats = {
        {Format::Png, "PNG", "png", {".png"}, true, true,
         {F::UInt8, F::UInt16}, C::Rgba, W::Offset, false},
        {Format::Tiff, "TIFF", "tiff", {".tif", ".tiff", ".tx"}, true, true,
         {F::UInt8, F::UInt16, F::Float}, C::Rgba, W::PlacedInLayer, false},
        {Format::OpenExr, "OpenEXR", "openexr", {".exr", ".sxr", ".mxr"},
         true, true, {F::Half, F::Float}, C::Any, W::Both, true},
        {Format::Jpeg, "JPEG", "jpeg", {".jpg", ".jpeg", ".jpe", ".jfif"},
         true, true, {F::UInt8}, C::Rgb, W::None, false},
        {Format::Dpx, "DPX", "dpx", {".dpx"}, true, true,
         {F::UInt8, F::UInt16, F::Float}, C::Rgba, W::PlacedInLayer, true},
        {Format::Cineon, "Cineon", "cineon", {".cin"}, true, false, {},
         C::Rgb, W::None, false},
        {Format::Targa, "Targa", "targa", {".tga", ".tpic"}, false, true,
         {F::UInt8}, C::Rgba, W::None, false},
        {Format::Bmp, "BMP", "bmp", {".bmp", ".dib"}, true, true,
         {F::UInt8}, C::Rgba, W::None, true},
        // The library's PNM writer stores 16-bit images as 8-bit samples
        // under a 16-bit header; only 8 bits are written.
        {Format::Pnm, "PNM", "pnm", {".ppm", ".pgm", ".pbm", ".pnm"}, true,
         true, {F::UInt8}, C::Rgb, W::None, false},
        // The library's PFM writer crashes; PFM is read only.
        {Format::Pfm, "PFM", "pnm", {".pfm"}, true, false, {}, C::Rgb,
         W::None, false},
        {Format::Hdr, "Radiance HDR", "hdr", {".hdr", ".rgbe"}, true, true,
         {F::Float}, C::Rgb, W::None, false},
        // The library's WebP reader multiplies colour by alpha (8-bit, so
        // faint colour loses levels) and its writer stores what it is
        // given: straight colour goes out, premultiplied comes back.
        {Format::WebP, "WebP", "webp", {".webp"}, true, true, {F::UInt8},
         C::Rgba, W::None, false},
        {Format::Gif, "GIF", "gif", {".gif"}, true, true, {F::UInt8},
         C::Rgba, W::None, false},
        {Format::Ico, "ICO", "ico", {".ico"}, true, true, {F::UInt8}, C::Rgba,
         W::None, true},
        // The library's IFF writer fails on scanline writes; IFF is read
        // only.
        {Format::Iff, "IFF", "iff", {".iff"}, true, false, {}, C::Rgba,
         W::None, false},
        {Format::Sgi, "SGI", "sgi", {".sgi", ".rgb", ".rgba", ".bw", ".int",
         ".inta"}, true, true, {F::UInt8, F::UInt16}, C::Rgba, W::None,
         true},
        {Format::Rla, "RLA", "rla", {".rla"}, false, true,
         {F::UInt8, F::UInt16, F::Half, F::Float}, C::Rgba, W::Both,
         true},
        {Format::Jpeg2000, "JPEG 2000", "jpeg2000", {".jp2", ".j2k", ".j2c"},
         true, true, {F::UInt8, F::UInt16}, C::Rgba, W::None, false,
         true},
        {Format::Fits, "FITS", "fits", {".fits", ".fit", ".fts"}, true, true,
         {F::UInt8, F::Half, F::Float}, C::Rgba, W::None, false},
        {Format::Psd, "Photoshop", "psd", {".psd", ".psb"}, true, false, {},
         C::Rgba, W::None, false},
        {Format::Softimage, "Softimage PIC", "softimage", {".pic"}, true,
         false, {}, C::Rgba, W::None, false},
        {Format::Dds, "DDS", "dds", {".dds"}, true, false, {}, C::Rgba,
         W::None, false},
    };
    // clang-format on
    return formats;
}

const FormatTraits& TraitsOf(Format format) {
    for (const FormatTraits& t : AllFormats()) {
        if (t.format == format) return t;
    }
    return AllFormats().front();
}

const FormatTraits* FormatForExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const FormatTraits& t : AllFormats()) {
        for (const char* e : t.extensions) {
            if (ext == e) return &t;
        }
    }
    return nullptr;
}

const FormatTraits* FormatForSignature(const unsigned char* b, size_t n) {
    auto is = [&](const char* sig, size_t len, size_t at = 0) {
        return Starts(b, n, sig, len, at);
    };
    Format f;
    if (is("\x89PNG\r\n\x1a\n", 8)) {
        f = Format::Png;
    } else if (is("II*\0", 4) || is("MM\0*", 4) || is("II+\0", 4) ||
               is("MM\0+", 4)) {
        f = Format::Tiff;
    } else if (is("\x76\x2f\x31\x01", 4)) {
        f = Format::OpenExr;
    } else if (is("\xff\xd8\xff", 3)) {
        f = Format::Jpeg;
    } else if (is("SDPX", 4) || is("XPDS", 4)) {
        f = Format::Dpx;
    } else if (is("\x80\x2a\x5f\xd7", 4) || is("\xd7\x5f\x2a\x80", 4)) {
        f = Format::Cineon;
    } else if (is("BM", 2)) {
        f = Format::Bmp;
    } else if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') {
        f = Format::Pnm;
    } else if (is("Pf", 2) || is("PF", 2)) {
        f = Format::Pfm;
    } else if (is("#?", 2)) {
        f = Format::Hdr;
    } else if (is("RIFF", 4) && is("WEBP", 4, 8)) {
        f = Format::WebP;
    } else if (is("GIF87a", 6) || is("GIF89a", 6)) {
        f = Format::Gif;
    } else if (is("\0\0\1\0", 4)) {
        f = Format::Ico;
    } else if (is("FOR4", 4) && is("CIMG", 4, 8)) {
        f = Format::Iff;
    } else if (is("\x01\xda", 2)) {
        f = Format::Sgi;
    } else if (is("\0\0\0\x0cjP  \r\n\x87\n", 12) ||
               is("\xff\x4f\xff\x51", 4)) {
        f = Format::Jpeg2000;
    } else if (is("SIMPLE  =", 9)) {
        f = Format::Fits;
    } else if (is("8BPS", 4)) {
        f = Format::Psd;
    } else if (is("\x53\x80\xf6\x34", 4)) {
        f = Format::Softimage;
    } else if (is("DDS ", 4)) {
        f = Format::Dds;
    } else {
        return nullptr;
    }
    return &TraitsOf(f);
}

}  // namespace dmap::imageio
