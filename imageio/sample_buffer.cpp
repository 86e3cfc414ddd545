// SPDX-License-Identifier: Apache-2.0
// Memory buffers of file samples to and from worlds, through the row
// conversions that reading and writing files use.
#include "imageio/sample_buffer.h"

#include "imageio/pixel_convert.h"

#include <cstddef>
#include <string>

namespace dmap::imageio {

namespace {

// Throws ImageError for a buffer the row conversions below can't take; both entry points call it
// before a pixel is touched. Type comes first, then channels, then pointers and size, so the first
// mismatch is the one reported. rgba_only is set for pixels leaving a world.
void Check(const void* data, const SampleLayout& buffer,
           const PixelWorld& world, bool rgba_only) {
    if (buffer.type == FileType::Half) {
        throw ImageError(
            "Pixels in memory are uint8, uint16 or float, "
            "not half.");
    }
    if (buffer.channels != 4 && (rgba_only || buffer.channels != 3)) {
        throw ImageError(std::string("Pixels in memory have ") +
                         (rgba_only ? "4 channels (RGBA)"
                                    : "3 or 4 channels (RGB or RGBA)") +
                         ", not " + std::to_string(buffer.channels) + ".");
    }
    // Null on either side is refused here too, before a row address is formed. The sizes must
    // agree because the row loops take their bounds from the buffer and use them on the world as
    // well.
    if (data == nullptr || world.data == nullptr ||
        buffer.width != world.width || buffer.height != world.height) {
        throw ImageError("The pixels in memory are " +
                         std::to_string(buffer.width) + " by " +
                         std::to_string(buffer.height) + ", and the image " +
                         std::to_string(world.width) + " by " +
                         std::to_string(world.height) + ".");
    }
}

// Row y of samples laid out as layout says.
template <class Sample>
Sample* Row(Sample* data, const SampleLayout& layout, int32_t y) {
    // Rows follow one another without padding, and the step counts samples, not bytes. Widening y
    // first keeps the product out of 32 bits: row 30000 of an RGBA buffer 30000 wide starts at
    // sample 3,600,000,000.
    return data +
           static_cast<std::ptrdiff_t>(y) * layout.width * layout.channels;
}

template <class Pixel, class Sample>
void ToWorld(const Sample* src, const SampleLayout& layout,
             const PixelWorld& dst) {
    // Red, green and blue are samples 0, 1 and 2 of a pixel; alpha is sample 3, or -1 where the
    // buffer has three channels and so none to read.
    const ChannelLayout channels{layout.channels, 0, 1, 2,
                                 layout.channels == 4 ? 3 : -1};
    for (int32_t y = 0; y < layout.height; ++y) {
        ConvertRowToWorld(Row(src, layout, y), channels, false, layout.width,
                          PixelAddress<Pixel>(dst, 0, y));
    }
}

template <class Pixel, class Sample>
void FromWorld(const PixelWorld& src, Sample* dst, const SampleLayout& layout) {
    for (int32_t y = 0; y < layout.height; ++y) {
        // The call passes no channel count, so the rows have to be RGBA; WorldToSamples has Check
        // insist on that.
        ConvertRowFromWorld(PixelAddress<const Pixel>(src, 0, y), layout.width,
                            false, Row(dst, layout, y));
    }
}

template <class Pixel>
void ToWorldAs(const void* src, const SampleLayout& layout,
               const PixelWorld& dst) {
    switch (layout.type) {
        case FileType::UInt8:
            ToWorld<Pixel>(static_cast<const uint8_t*>(src), layout, dst);
            break;
        case FileType::UInt16:
            ToWorld<Pixel>(static_cast<const uint16_t*>(src), layout, dst);
            break;
        case FileType::Float:
        // Check has already refused Half, so no half samples are read as floats through this
        // shared branch.
        case FileType::Half:
            ToWorld<Pixel>(static_cast<const float*>(src), layout, dst);
            break;
    }
}

template <class Pixel>
void FromWorldAs(const PixelWorld& src, void* dst, const SampleLayout& layout) {
    switch (layout.type) {
        case FileType::UInt8:
            FromWorld<Pixel>(src, static_cast<uint8_t*>(dst), layout);
            break;
        case FileType::UInt16:
            FromWorld<Pixel>(src, static_cast<uint16_t*>(dst), layout);
            break;
        case FileType::Float:
        case FileType::Half:
            FromWorld<Pixel>(src, static_cast<float*>(dst), layout);
            break;
    }
}

}  // namespace

void SamplesToWorld(const void* src, const SampleLayout& layout,
                    const PixelWorld& dst, Depth depth) {
    Check(src, layout, dst, false);
    // The depth picks the pixel type, handed over as an empty tag from which P is deduced;
    // ToWorldAs then picks the sample type.
    VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        ToWorldAs<P>(src, layout, dst);
    });
}

void WorldToSamples(const PixelWorld& src, Depth depth, void* dst,
                    const SampleLayout& layout) {
    Check(dst, layout, src, true);
    VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        FromWorldAs<P>(src, dst, layout);
    });
}

}  // namespace dmap::imageio
