// SPDX-License-Identifier: Apache-2.0
// The image formats, what each stores, and how a file's name and first bytes
// say which one it is.
#pragma once

#include "imageio/image_io.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dmap::imageio {

// How many channels a format's writer keeps.
enum class ChannelCapacity {
    Rgb,   // grey or RGB: alpha is not kept
    Rgba,  // up to RGBA
    Any,   // any number of named channels
};

// How much of an image's placement a format's writer records, as the
// library's reader gives it back (imageio/windows.h says what is lost).
enum class WindowKeeping {
    None,           // the pixels alone, as a layer of their own size
    Offset,         // where the pixels start from the layer's corner,
                    // either sign, but not the layer's extent (PNG oFFs)
    PlacedInLayer,  // the layer's extent and, when it is not negative,
                    // the pixels' offset in it (TIFF XPosition and
                    // PIXAR full size, DPX offsets and original size)
    Both,           // the display and data windows anywhere (OpenEXR, RLA)
};

// Bytes a signature check needs at most.
inline constexpr size_t kSignatureBytes = 16;

// A file's first bytes, as many as it has up to kSignatureBytes.
struct Head {
    const unsigned char* bytes;
    size_t size;
    // Whether the bytes hold sig (every byte of it, NULs included) at
    // offset at.
    bool Has(std::string_view sig, size_t at = 0) const {
        return size >= at + sig.size() &&
               std::memcmp(bytes + at, sig.data(), sig.size()) == 0;
    }
};

struct FormatTraits {
    Format format;
    const char* name;          // as messages show it: "OpenEXR"
    const char* library_name;  // the image library's reader and writer
    std::vector<const char*> extensions;  // lower case, with the dot
    // Whether a file's first bytes are this format's; nullptr for formats
    // whose files carry no signature (Targa, RLA), known by their name
    // alone.
    bool (*signature)(Head head);
    bool writable;
    std::vector<FileType> stores;  // channel types written, narrowest first
    ChannelCapacity capacity;
    WindowKeeping windows;
    // The image library takes the colour it writes in this format as
    // premultiplied by alpha: it stores the samples as they are given
    // (BMP, DPX, SGI, ...) and its reader hands them back unmarked. False
    // where the library writes straight colour on request (PNG, Targa,
    // TIFF) and for formats without alpha or not written.
    bool premultiplied;
    // The reader keeps straight colour when asked to but does not mark the
    // image so (JPEG 2000): unmarked, its colour is straight all the same.
    bool reads_straight = false;
    // The writer keeps several named parts in one file (OpenEXR).
    bool parts = false;
    // The writer stores tiles, and MIP levels in them, of a width and
    // height that are multiples of tile_step (TIFF's 16); 0: scanlines
    // (or strips) at one level alone.
    int32_t tile_step = 0;
};

// Every format, in the order messages list them.
const std::vector<FormatTraits>& AllFormats();
const FormatTraits& TraitsOf(Format format);

// The format a path's extension names (case insensitive), or nullptr.
const FormatTraits* FormatForExtension(const std::string& path);

// The format whose signature the first bytes of a file carry, or nullptr.
const FormatTraits* FormatForSignature(const unsigned char* bytes, size_t size);

}  // namespace dmap::imageio
