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

using namespace std::string_view_literals;

}  // namespace

// Holds one fixed table with a row for each image format and answers three lookups over it: by
// format value, by file extension and by leading bytes. The table is a function-local static,
// built on the first call and kept until the program ends, so the references and pointers the
// lookups hand out stay valid and are not the caller's to free. Each lookup walks the rows in
// order and stops at the first match. Two of them report no match as nullptr, while the lookup by
// format value falls back to the first row.
const std::vector<FormatTraits>& AllFormats() {
    // Each format's signature beside its row: the first bytes its files
    // open with. Rows are tried in order; no two signatures overlap.
    // clang-format off
    static const std::vector<FormatTraits> formats = {
        {.format = Format::Png, .name = "PNG", .library_name = "png",
         .extensions = {".png"},
         .signature = [](Head h) { return h.Has("\x89PNG\r\n\x1a\n"sv); },
         .writable = true, .stores = {F::UInt8, F::UInt16},
         .capacity = C::Rgba, .windows = W::Offset, .premultiplied = false},
        {.format = Format::Tiff, .name = "TIFF", .library_name = "tiff",
         .extensions = {".tif", ".tiff", ".tx"},
         .signature = [](Head h) {
             // The sv suffix keeps the NULs inside these literals: as plain C strings, "MM\0*"
             // would shrink to "MM" and match far more files. II marks little-endian files and MM
             // big-endian ones; '*' is 42, classic TIFF, and '+' is 43, BigTIFF, so all four
             // pairings are needed.
             return h.Has("II*\0"sv) || h.Has("MM\0*"sv) || h.Has("II+\0"sv) ||
                    h.Has("MM\0+"sv);
         },
         .writable = true, .stores = {F::UInt8, F::UInt16, F::Float},
         .capacity = C::Rgba, .windows = W::PlacedInLayer,
         .premultiplied = false, .tile_step = 16},
        {.format = Format::OpenExr, .name = "OpenEXR",
         .library_name = "openexr",
         .extensions = {".exr", ".sxr", ".mxr"},
         .signature = [](Head h) { return h.Has("\x76\x2f\x31\x01"sv); },
         .writable = true, .stores = {F::Half, F::Float},
         .capacity = C::Any, .windows = W::Both, .premultiplied = true,
         .parts = true, .tile_step = 1},
        {.format = Format::Jpeg, .name = "JPEG", .library_name = "jpeg",
         .extensions = {".jpg", ".jpeg", ".jpe", ".jfif"},
         .signature = [](Head h) { return h.Has("\xff\xd8\xff"sv); },
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgb, .windows = W::None, .premultiplied = false},
        {.format = Format::Dpx, .name = "DPX", .library_name = "dpx",
         .extensions = {".dpx"},
         .signature = [](Head h) { return h.Has("SDPX"sv) || h.Has("XPDS"sv); },
         .writable = true, .stores = {F::UInt8, F::UInt16, F::Float},
         .capacity = C::Rgba, .windows = W::PlacedInLayer,
         .premultiplied = true},
        {.format = Format::Cineon, .name = "Cineon", .library_name = "cineon",
         .extensions = {".cin"},
         .signature = [](Head h) {
             // The second signature is the first with its four bytes reversed, so files of either
             // byte order are recognised.
             return h.Has("\x80\x2a\x5f\xd7"sv) || h.Has("\xd7\x5f\x2a\x80"sv);
         },
         .writable = false, .stores = {},
         .capacity = C::Rgb, .windows = W::None, .premultiplied = false},
        {.format = Format::Targa, .name = "Targa", .library_name = "targa",
         .extensions = {".tga", ".tpic"},
         .signature = nullptr,
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Bmp, .name = "BMP", .library_name = "bmp",
         .extensions = {".bmp", ".dib"},
         .signature = [](Head h) { return h.Has("BM"sv); },
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = true},
        // The library's PNM writer stores 16-bit images as 8-bit samples
        // under a 16-bit header; only 8 bits are written.
        {.format = Format::Pnm, .name = "PNM", .library_name = "pnm",
         .extensions = {".ppm", ".pgm", ".pbm", ".pnm"},
         .signature = [](Head h) {
             // The size test comes first so that neither byte is read from a shorter head. The
             // second byte must be a digit from 1 to 6: "P5" passes, while "Pf" and "PF" fail here
             // and go on to the PFM row.
             return h.size >= 2 && h.bytes[0] == 'P' && h.bytes[1] >= '1' &&
                    h.bytes[1] <= '6';
         },
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgb, .windows = W::None, .premultiplied = false},
        // The library's PFM writer crashes; PFM is read only.
        {.format = Format::Pfm, .name = "PFM", .library_name = "pnm",
         .extensions = {".pfm"},
         .signature = [](Head h) { return h.Has("Pf"sv) || h.Has("PF"sv); },
         .writable = false, .stores = {},
         .capacity = C::Rgb, .windows = W::None, .premultiplied = false},
        {.format = Format::Hdr, .name = "Radiance HDR", .library_name = "hdr",
         .extensions = {".hdr", ".rgbe"},
         .signature = [](Head h) { return h.Has("#?"sv); },
         .writable = true, .stores = {F::Float},
         .capacity = C::Rgb, .windows = W::None, .premultiplied = false},
        // The library's WebP reader multiplies colour by alpha (8-bit, so
        // faint colour loses levels) and its writer stores what it is
        // given: straight colour goes out, premultiplied comes back.
        {.format = Format::WebP, .name = "WebP", .library_name = "webp",
         .extensions = {".webp"},
         .signature = [](Head h) {
             // RIFF is a container that other kinds of file, such as WAV, also use, so the form
             // name at byte 8 must match too. Bytes 4 to 7 hold a size that varies from file to
             // file and are not compared. The head must therefore hold at least 12 bytes.
             return h.Has("RIFF"sv) && h.Has("WEBP"sv, 8);
         },
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Gif, .name = "GIF", .library_name = "gif",
         .extensions = {".gif"},
         .signature = [](Head h) {
             // Both versions of the format are accepted; all six bytes must match, so "GIF" alone
             // is not enough.
             return h.Has("GIF87a"sv) || h.Has("GIF89a"sv);
         },
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Ico, .name = "ICO", .library_name = "ico",
         .extensions = {".ico"},
         .signature = [](Head h) { return h.Has("\0\0\1\0"sv); },
         .writable = true, .stores = {F::UInt8},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = true},
        // The library's IFF writer fails on scanline writes; IFF is read
        // only.
        {.format = Format::Iff, .name = "IFF", .library_name = "iff",
         .extensions = {".iff"},
         .signature = [](Head h) {
             // The four bytes between the two tags are the group's size, which differs between
             // files, so they are skipped. CheckIff starts its walk over the chunks at byte 12,
             // just past what is matched here.
             return h.Has("FOR4"sv) && h.Has("CIMG"sv, 8);
         },
         .writable = false, .stores = {},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Sgi, .name = "SGI", .library_name = "sgi",
         .extensions = {".sgi", ".rgb", ".rgba", ".bw", ".int", ".inta"},
         .signature = [](Head h) { return h.Has("\x01\xda"sv); },
         .writable = true, .stores = {F::UInt8, F::UInt16},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = true},
        {.format = Format::Rla, .name = "RLA", .library_name = "rla",
         .extensions = {".rla"},
         .signature = nullptr,
         .writable = true, .stores = {F::UInt8, F::UInt16, F::Half, F::Float},
         .capacity = C::Rgba, .windows = W::Both, .premultiplied = true},
        {.format = Format::Jpeg2000, .name = "JPEG 2000",
         .library_name = "jpeg2000",
         .extensions = {".jp2", ".j2k", ".j2c"},
         .signature = [](Head h) {
             // The first form is the 12-byte signature box of a JP2 file, the second the opening
             // markers of a bare codestream. The sv suffix matters most here: cut at its first
             // NUL, the box signature would be empty, and Has finds an empty signature in any
             // head.
             return h.Has("\0\0\0\x0cjP  \r\n\x87\n"sv) ||
                    h.Has("\xff\x4f\xff\x51"sv);
         },
         .writable = true, .stores = {F::UInt8, F::UInt16},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false,
         .reads_straight = true},
        {.format = Format::Fits, .name = "FITS", .library_name = "fits",
         .extensions = {".fits", ".fit", ".fts"},
         .signature = [](Head h) { return h.Has("SIMPLE  ="sv); },
         .writable = true, .stores = {F::UInt8, F::Half, F::Float},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Psd, .name = "Photoshop", .library_name = "psd",
         .extensions = {".psd", ".psb"},
         .signature = [](Head h) { return h.Has("8BPS"sv); },
         .writable = false, .stores = {},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Softimage, .name = "Softimage PIC",
         .library_name = "softimage",
         .extensions = {".pic"},
         .signature = [](Head h) { return h.Has("\x53\x80\xf6\x34"sv); },
         .writable = false, .stores = {},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},
        {.format = Format::Dds, .name = "DDS", .library_name = "dds",
         .extensions = {".dds"},
         .signature = [](Head h) { return h.Has("DDS "sv); },
         .writable = false, .stores = {},
         .capacity = C::Rgba, .windows = W::None, .premultiplied = false},

    };
    // clang-format on
    return formats;
}

// Scans the table for the row of this format and returns a reference into it, so callers have no
// null to test for.
const FormatTraits& TraitsOf(Format format) {
    for (const FormatTraits& t : AllFormats()) {
        if (t.format == format) return t;
    }
    // Reached only when no row carries the format: the PNG row, first in the table, stands in. A
    // format value added without a row would thus be treated as PNG without any error.
    return AllFormats().front();
}

// Works on the text of the path alone; the file is not opened and need not exist. Only the last
// extension counts: "shots/a.0001.EXR" gives ".EXR", then ".exr", and so the OpenEXR row.
const FormatTraits* FormatForExtension(const std::string& path) {
    // The result keeps its leading dot, as the table's entries do. It is empty for a name without
    // an extension and also for a name such as ".png", whose only dot comes first.
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) {
        // std::tolower is undefined for negative values other than EOF, and a char above 127 can
        // be negative, so each byte goes through unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const FormatTraits& t : AllFormats()) {
        for (const char* e : t.extensions) {
            // Compares the characters, not the pointers, since ext is a std::string. The match is
            // exact, so a table entry with a capital letter would never be found. As t is a
            // reference, &t points at the table's own row.
            if (ext == e) return &t;
        }
    }
    return nullptr;
}

// Here n is the number of bytes actually at hand; a file shorter than a signature simply fails to
// match it, because each check tests the length before it compares.
const FormatTraits* FormatForSignature(const unsigned char* b, size_t n) {
    // Head only borrows the pointer, so the bytes need to stay valid just for this call.
    const Head head{b, n};
    for (const FormatTraits& t : AllFormats()) {
        // The null test must come before the call, as the Targa and RLA rows have no function to
        // call.
        if (t.signature != nullptr && t.signature(head)) return &t;
    }
    // No match does not prove the file is no image: a Targa or RLA file can end here too, and only
    // FormatForExtension can name it.
    return nullptr;
}

}  // namespace dmap::imageio
