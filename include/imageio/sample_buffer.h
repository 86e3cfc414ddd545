// SPDX-License-Identifier: Apache-2.0
// Pixels in memory laid out as image files hold them, converted to and from
// the host's worlds exactly as image files are: the same levels, rounding
// and clamping as reading and writing a PNG or TIFF file of the same
// samples with straight alpha. A program that has its pixels in memory (an
// array of another library) renders them as dmap renders the file.
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"
#include "imageio/image_io.h"

#include <cstdint>

namespace dmap::imageio {

// How samples lie in memory: rows of interleaved samples, top row first,
// each row width × channels samples with no gap: RGB or RGBA in that
// order, straight (not premultiplied) colour. Types are UInt8 (0..255),
// UInt16 (0..65535) and Float (1.0 full); Half is not a type of memory
// buffers.
struct SampleLayout {
    FileType type = FileType::UInt8;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 4;  // 3 (opaque) or 4
};

// Converts the samples at src into dst, a world of the given depth and of
// the samples' size. Throws ImageError for samples of another type or
// channel count, or a world of another size.
void SamplesToWorld(const void* src, const SampleLayout& layout,
                    const PixelWorld& dst, Depth depth);

// Converts src, a world of the given depth, into RGBA samples at dst
// (layout.channels must be 4) of the world's size. Throws ImageError as
// SamplesToWorld does.
void WorldToSamples(const PixelWorld& src, Depth depth, void* dst,
                    const SampleLayout& layout);

}  // namespace dmap::imageio
