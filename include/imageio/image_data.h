// SPDX-License-Identifier: Apache-2.0
// An image in memory as a file holds it: its header (both windows, every
// channel by name and type, alpha, attributes) and each channel's samples
// as stored. A program that keeps images in memory (the Python module)
// reads, renders and writes them through the same conversions as files, so
// that an image read, rendered and written gives the bytes a render of the
// files writes.
#pragma once

#include "host/depth.h"
#include "host/effect_api.h"
#include "imageio/image_io.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dmap::imageio {

// info describes the data window and the channels; planes holds one
// pointer for each of info.channel_list: info.height rows of info.width
// samples of the channel's type, top row first, no gap between rows (Half
// as IEEE binary16 words). storage, when set, owns the planes; else the
// caller keeps them alive while the image is used.
struct ImageData {
    ImageInfo info{};
    std::vector<const void*> planes;
    std::shared_ptr<const void> storage;
};

// The size of one sample of a type in a plane.
size_t SampleBytes(FileType type);

// Sets what info says of its channels from channel_list and the name of
// the alpha channel ("" for none): the type and depth, the alpha channel,
// where red, green and blue are read from (R, G and B by name, else the
// first three channels, else one grey channel), the parts list of one
// part. For an image put together in memory, or changed there.
void DescribeChannels(ImageInfo& info, const std::string& alpha);

// Reads every channel of a part of a file as it is stored: colour left
// premultiplied where the file stores it so (info.premultiplied says).
// Throws ImageError naming the file.
ImageData ReadImageData(const std::string& path, int32_t part = 0);

// What WriteChannels would store in a file of this format for these
// channels of sources and these options: the channels the format keeps,
// each in the type written and multiplied by alpha where asked, with the
// windows, alpha, attributes and pixel aspect of the file. Warns through
// options.warn as WriteChannels does about channels the format cannot
// keep; what it says of windows is said when the image is written. A
// render written from the image through the channels ImageData's own
// header plans gives the file WriteChannels writes.
ImageData WrittenImageData(Format format,
                           const std::vector<PixelWorld>& sources, Depth depth,
                           const std::vector<OutputChannel>& channels,
                           const WriteOptions& options);

// One attribute of a file, as a program holds it: its name, the image
// library's name of its type ("int", "float", "string", "matrix44",
// "float[2]", "timecode", ...), and every value, numbers (whole numbers
// exact up to 2^53) or texts.
struct Attribute {
    std::string name;
    std::string type;
    std::vector<double> numbers;
    std::vector<std::string> texts;
};

// The attributes info.metadata carries, in its order.
std::vector<Attribute> AttributesOf(const ImageInfo& info);

// Sets info.metadata to a copy of its attributes (a new set for info's
// format and type when it has none) with set put in place of those of the
// same names, or added, and erase taken away. Throws ImageError for a type
// the library does not know or values that do not fill it.
void ChangeAttributes(ImageInfo& info, const std::vector<Attribute>& set,
                      const std::vector<std::string>& erase);

}  // namespace dmap::imageio
