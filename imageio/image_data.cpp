// SPDX-License-Identifier: Apache-2.0
// Images in memory as files hold them: read whole from a file, described
// when put together in memory, and made from worlds as the writer would
// store them.
#include "imageio/image_data.h"

#include "imageio/formats.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"
#include "imageio/sample_conversion.h"

#include <OpenImageIO/paramlist.h>
#include <OpenImageIO/typedesc.h>
#include <OpenImageIO/ustring.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

// Planes owned by the image that points at them.
using Planes = std::vector<std::vector<unsigned char>>;

// Gives the image one zero-filled plane per entry of channel_list, in that order, with rows packed
// top to bottom without padding. Size and channel_list must be set before the call. The planes are
// bare pointers, so image.storage holds their owner; the returned pointer gives the caller write
// access to the same memory.
std::shared_ptr<Planes> AllocatePlanes(ImageData& image) {
    auto planes = std::make_shared<Planes>();
    // Widened before multiplying: 70000 by 70000 pixels is 4.9 billion, beyond int32_t.
    const size_t pixels = static_cast<size_t>(image.info.width) *
                          static_cast<size_t>(image.info.height);
    for (const ChannelDesc& ch : image.info.channel_list) {
        planes->emplace_back(pixels * SampleBytes(ch.type));
    }
    image.planes.clear();
    for (const auto& p : *planes) image.planes.push_back(p.data());
    image.storage = planes;
    return planes;
}

// Converts one row of samples from one type into another as the library
// converts them on reading and writing.
void ConvertRow(const void* src, OIIO::TypeDesc from, int32_t width, void* dst,
                OIIO::TypeDesc to) {
    ConvertSamples(src, from, dst, to, static_cast<size_t>(width));
}

// Component of every pixel of a world into a plane of samples of type,
// through samples of the type Sample (the one rows are handed over in).
template <class Pixel, class Sample>
void WorldToPlane(const PixelWorld& world, int32_t component, bool times_alpha,
                  FileType type, unsigned char* plane) {
    const int32_t width = world.width;
    const size_t bytes = SampleBytes(type);
    const OIIO::TypeDesc handed = SampleTypeDesc<Sample>();
    // When rows are handed over in the plane's own type they are written straight into it. Half
    // never matches, since Sample is uint8_t, uint16_t or float, so half planes take the route
    // through row and ConvertRow.
    const bool same = handed == LibraryType(type);
    std::vector<Sample> row(same ? 0 : static_cast<size_t>(width));
    for (int32_t y = 0; y < world.height; ++y) {
        unsigned char* out =
            plane + static_cast<size_t>(y) * static_cast<size_t>(width) * bytes;
        // The offset of out is a multiple of the sample size and the plane's buffer comes from the
        // default allocator, so the pointer is aligned for Sample.
        Sample* samples = same ? reinterpret_cast<Sample*>(out) : row.data();
        ConvertComponentFromWorld(PixelAddress<const Pixel>(world, 0, y), width,
                                  component, times_alpha, 1, samples);
        if (!same)
            ConvertRow(row.data(), handed, width, out, LibraryType(type));
    }
}

// Turns the run-time type handed into the template argument Sample. Whatever is neither UINT8 nor
// UINT16 goes through float.
template <class Pixel>
void WorldToPlane(const PixelWorld& world, int32_t component, bool times_alpha,
                  FileType type, OIIO::TypeDesc handed, unsigned char* plane) {
    if (handed == OIIO::TypeDesc::UINT8) {
        WorldToPlane<Pixel, uint8_t>(world, component, times_alpha, type,
                                     plane);
    } else if (handed == OIIO::TypeDesc::UINT16) {
        WorldToPlane<Pixel, uint16_t>(world, component, times_alpha, type,
                                      plane);
    } else {
        WorldToPlane<Pixel, float>(world, component, times_alpha, type, plane);
    }
}

// Turns the run-time depth into the pixel type of the world, then leaves the choice of sample type
// to the overload above.
void WorldToPlane(const PixelWorld& world, Depth depth, int32_t component,
                  bool times_alpha, FileType type, OIIO::TypeDesc handed,
                  unsigned char* plane) {
    VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        WorldToPlane<P>(world, component, times_alpha, type, handed, plane);
    });
}

}  // namespace

size_t SampleBytes(FileType type) {
    switch (type) {
        case FileType::UInt8: return 1;
        case FileType::UInt16:
        case FileType::Half: return 2;
        case FileType::Float: return 4;
    }
    // Reached only by a value outside the enumerators, which is sized as Float, the same fallback
    // RowOf uses in image_io.cpp.
    return 4;
}

// Derives the channel fields of info from channel_list and the name of the alpha channel, where an
// empty name means there is none. Unlike ImageReader::Impl::Describe, which trusts the library's
// channel order, this one finds colour by name first. Set premultiplied and parts before the call,
// since both are adjusted here.
void DescribeChannels(ImageInfo& info, const std::string& alpha) {
    const auto& list = info.channel_list;
    const auto n = static_cast<int32_t>(list.size());
    info.channels = n;
    // The first of several channels with the same name wins; -1 means no such channel.
    auto index_of = [&](const std::string& name) {
        for (int32_t i = 0; i < n; ++i) {
            if (list[static_cast<size_t>(i)].name == name) return i;
        }
        return -1;
    };
    // The first channel stands for the whole image, even when the others have different types.
    info.file_type = n > 0 ? list.front().type : FileType::UInt8;
    info.depth = DepthHolding(info.file_type);
    // A lone channel is grey whatever its name, so alpha needs at least two channels.
    info.alpha_channel = n > 1 && !alpha.empty() ? index_of(alpha) : -1;
    const int32_t r = index_of("R"), g = index_of("G"), b = index_of("B");
    // The names must match exactly but may come in any order: A, B, G, R with alpha "A" gives red
    // 3, green 2, blue 1 and alpha 0.
    if (r >= 0 && g >= 0 && b >= 0) {
        info.red_channel = r;
        info.green_channel = g;
        info.blue_channel = b;
    } else if (n >= 3) {
        // The first three that are not alpha.
        int32_t* slots[] = {&info.red_channel, &info.green_channel,
                            &info.blue_channel};
        // Counts the colours filled so far. For X, A, Y, Z with alpha at 1, the loop skips 1 and
        // gives red 0, green 2 and blue 3.
        int32_t k = 0;
        for (int32_t i = 0; i < n && k < 3; ++i) {
            if (i != info.alpha_channel) *slots[k++] = i;
        }
        // Three channels of which one is alpha leave two for colour, so k stops at 2. Y, Z, A is
        // then shown as grey from channel 0 rather than with a colour missing.
        if (k < 3)
            info.red_channel = info.green_channel = info.blue_channel = 0;
    } else {
        // With one or two channels the colour is grey, taken from the channel that is not alpha:
        // index 1 when alpha is 0, otherwise index 0.
        const int32_t grey = info.alpha_channel == 0 ? 1 : 0;
        info.red_channel = info.green_channel = info.blue_channel = grey;
    }
    info.has_alpha = info.alpha_channel >= 0;
    if (!info.has_alpha) info.premultiplied = false;
    // The name is copied out before info.parts is replaced below. The part index is clamped, so 5
    // in a list of three parts takes the last, and the test for an empty list keeps the upper
    // bound from falling to -1.
    const std::string part =
        info.parts.empty()
            ? std::string()
            : info.parts[static_cast<size_t>(std::clamp<int32_t>(
                             info.part, 0,
                             static_cast<int32_t>(info.parts.size()) - 1))]
                  .name;
    // The image now holds a single part, so its index must go back to 0 along with the list.
    info.parts = {PartDesc{part, list}};
    info.part = 0;
}

// Reads the samples four channels at a time into temporary worlds, then splits those into one
// plane per channel in the file's own types. Errors from opening or reading come through as
// ImageError.
ImageData ReadImageData(const std::string& path, int32_t part) {
    ImageReader reader(path, part);
    ImageData image;
    image.info = reader.info();
    const ImageInfo& info = image.info;
    const auto planes = AllocatePlanes(image);
    bool all8 = true;
    for (const ChannelDesc& ch : info.channel_list)
        all8 = all8 && ch.type == FileType::UInt8;
    // Worlds that hold every sample of the file's types exactly: a 16-bit
    // world has 32769 levels, not 65536, so 16-bit samples go through a
    // float one.
    const Depth depth = all8 ? Depth::k8 : Depth::kFloat;
    const auto n = static_cast<int32_t>(info.channel_list.size());
    const int64_t row_bytes =
        static_cast<int64_t>(info.width) * PixelSize(depth);
    // The worlds point into these buffers. Growing the outer vector moves the inner ones but
    // leaves their memory in place, so pointers taken in earlier rounds stay valid.
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<ReadTarget> targets;
    // Six channels make two worlds: the first holds channels 0 to 3, the second 4 and 5, with its
    // last two slots left at their defaults.
    for (int32_t c = 0; c < n; c += 4) {
        buffers.emplace_back(static_cast<size_t>(row_bytes) *
                             static_cast<size_t>(info.height));
        ReadTarget t;
        t.world = PixelWorld{buffers.back().data(),
                             static_cast<int32_t>(row_bytes),
                             info.width,
                             info.height,
                             0,
                             0,
                             nullptr};
        // This order is that of a world's components, alpha being 0, and the c % 4 below relies on
        // it. Channel 5 goes into the red slot of the second world and is fetched as component 1
        // of targets[1].
        int32_t* slots[] = {&t.alpha, &t.red, &t.green, &t.blue};
        for (int32_t k = 0; k < 4 && c + k < n; ++k) *slots[k] = c + k;
        targets.push_back(t);
    }
    // One call for the whole list, so the rows are fetched once and spread over the worlds,
    // however many there are.
    reader.Read(targets, depth);
    for (int32_t c = 0; c < n; ++c) {
        const FileType type = info.channel_list[static_cast<size_t>(c)].type;
        // UInt8 and UInt16 samples go into their planes directly; Half and Float are taken out of
        // the world as float, and Half is then narrowed by ConvertRow.
        const OIIO::TypeDesc handed =
            type == FileType::UInt8    ? OIIO::TypeDesc::UINT8
            : type == FileType::UInt16 ? OIIO::TypeDesc::UINT16
                                       : OIIO::TypeDesc::FLOAT;
        WorldToPlane(targets[static_cast<size_t>(c / 4)].world, depth, c % 4,
                     false, type, handed,
                     (*planes)[static_cast<size_t>(c)].data());
    }
    return image;
}

// Builds in memory what a write with these options would store: the channels KeptChannels leaves,
// in their written types, one plane each in the same order. No file is touched. Throws ImageError
// when there is nothing to store or a channel names a source or component out of range.
ImageData WrittenImageData(Format format,
                           const std::vector<PixelWorld>& sources, Depth depth,
                           const std::vector<OutputChannel>& requested,
                           const WriteOptions& options) {
    const FormatTraits& traits = TraitsOf(format);
    if (sources.empty() || requested.empty())
        throw ImageError("There is nothing to write.");
    for (const OutputChannel& ch : requested) {
        // The sign is tested before the cast, which would turn -1 into a huge index. Components
        // run from 0, alpha, to 3.
        if (ch.source < 0 || static_cast<size_t>(ch.source) >= sources.size() ||
            ch.component < 0 || ch.component > 3) {
            throw ImageError("A channel names no image to take it from.");
        }
    }
    const std::vector<OutputChannel> channels =
        KeptChannels(format, sources, depth, requested, options);
    // The code below takes channels.front(), so an empty list has to stop here.
    if (channels.empty()) {
        throw ImageError(std::string(traits.name) +
                         " keeps none of the channels to write.");
    }
    const PixelWorld& first = sources.front();
    ImageData image;
    ImageInfo& info = image.info;
    info.format = format;
    info.width = first.width;
    info.height = first.height;
    // The far edges are exclusive: an origin of -5 and a width of 100 give left -5 and right 95.
    // The sums are taken in 64 bits because signed int32_t overflow is undefined.
    info.data_window =
        Rect{first.origin_x, first.origin_y,
             static_cast<int32_t>(static_cast<int64_t>(first.origin_x) +
                                  first.width),
             static_cast<int32_t>(static_cast<int64_t>(first.origin_y) +
                                  first.height)};
    info.display_window = options.display_window.value_or(info.data_window);
    // Stays empty unless a kept channel is named exactly "A", and DescribeChannels takes an empty
    // name as no alpha.
    std::string alpha;
    for (const OutputChannel& ch : channels) {
        info.channel_list.push_back({ch.name, ch.type});
        if (ch.name == "A") alpha = ch.name;
    }
    // Must be set before DescribeChannels, which clears it again when the image turns out to have
    // no alpha.
    info.premultiplied =
        options.premultiplied.value_or(FormatStoresPremultiplied(format));
    // 0 stands for no ratio given, as it does in an image read from a file.
    info.pixel_aspect = options.pixel_aspect.value_or(0.0);
    info.bits_per_sample =
        format == Format::Dpx && channels.front().type == FileType::UInt16
            ? options.bits_per_sample
            : 0;
    info.metadata = options.metadata;
    // Without metadata from the options, a record with just the format and sample type is made, so
    // info.metadata is not null in the result.
    if (!info.metadata) {
        auto metadata = std::make_shared<Metadata>();
        metadata->format = format;
        metadata->file_type = channels.front().type;
        info.metadata = std::move(metadata);
    }
    DescribeChannels(info, alpha);
    const auto planes = AllocatePlanes(image);
    // One type for the whole set of channels, where ReadImageData picks one per channel: samples
    // pass through the type the library would be handed on a write, so they round the same way.
    const OIIO::TypeDesc handed = HandedType(channels);
    for (size_t k = 0; k < channels.size(); ++k) {
        const OutputChannel& ch = channels[k];
        WorldToPlane(sources[static_cast<size_t>(ch.source)], depth,
                     ch.component, ch.times_alpha, ch.type, handed,
                     (*planes)[k].data());
    }
    return image;
}

// Lists the attributes in their stored order, with strings in texts and numbers as double. The
// type is kept as the library's own spelling, which ToParam parses back.
std::vector<Attribute> AttributesOf(const ImageInfo& info) {
    std::vector<Attribute> list;
    if (!info.metadata) return list;
    for (const OIIO::ParamValue& p : info.metadata->attributes) {
        Attribute a;
        a.name = p.name().string();
        a.type = p.type().c_str();
        const OIIO::TypeDesc t = p.type();
        // basevalues counts the scalars in one value, array length included, so a single 4 by 4
        // matrix gives 16 numbers.
        const auto n = static_cast<size_t>(p.nvalues()) * t.basevalues();
        const void* data = p.data();
        auto take = [&](auto sample) {
            using T = decltype(sample);
            const T* v = static_cast<const T*>(data);
            for (size_t i = 0; i < n; ++i) {
                T x;
                std::memcpy(&x, v + i, sizeof x);
                // A double holds integers exactly up to 2^53; larger 64-bit values are rounded, so
                // 9007199254740993 becomes 9007199254740992.
                a.numbers.push_back(static_cast<double>(x));
            }
        };
        switch (t.basetype) {
            case OIIO::TypeDesc::STRING:
                for (size_t i = 0; i < n; ++i)
                    a.texts.push_back(
                        p.get_string_indexed(static_cast<int>(i)));
                break;
            case OIIO::TypeDesc::UINT8: take(uint8_t{}); break;
            case OIIO::TypeDesc::INT8: take(int8_t{}); break;
            case OIIO::TypeDesc::UINT16: take(uint16_t{}); break;
            case OIIO::TypeDesc::INT16: take(int16_t{}); break;
            case OIIO::TypeDesc::UINT32: take(uint32_t{}); break;
            case OIIO::TypeDesc::INT32: take(int32_t{}); break;
            case OIIO::TypeDesc::UINT64: take(uint64_t{}); break;
            case OIIO::TypeDesc::INT64: take(int64_t{}); break;
            case OIIO::TypeDesc::HALF:
                for (size_t i = 0; i < n; ++i)
                    a.numbers.push_back(
                        p.get_float_indexed(static_cast<int>(i)));
                break;
            case OIIO::TypeDesc::FLOAT: take(float{}); break;
            case OIIO::TypeDesc::DOUBLE: take(double{}); break;
            // This continues the outer for loop and so skips the push_back below; a break would
            // list the attribute without values.
            default: continue;  // pointers and the like: nothing to hold
        }
        list.push_back(std::move(a));
    }
    return list;
}

namespace {

// A number as a sample of an integer type, clamped into its range.
template <class T>
T WholeAs(double v) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it, so it
    // becomes 0 here.
    if (!(v == v)) return T{};
    const auto lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const auto hi = static_cast<double>(std::numeric_limits<T>::max());
    if (v <= lo) return std::numeric_limits<T>::lowest();
    // For 64-bit types the maximum rounds up as a double, 2^63 - 1 to 2^63, so the test must be >=
    // to keep 2^63 itself from the cast.
    if (v >= hi) return std::numeric_limits<T>::max();
    // Drops the fraction: for uint8_t, 2.9 gives 2, while 300 and -3 were already clamped to 255
    // and 0.
    return static_cast<T>(v);
}

// Packs one attribute into the library's form, the reverse of AttributesOf. ParamValue copies the
// data it is given, so the local buffers may go when this returns.
OIIO::ParamValue ToParam(const Attribute& a) {
    const OIIO::TypeDesc t(a.type);
    if (t.basetype == OIIO::TypeDesc::UNKNOWN) {
        throw ImageError("The attribute " + a.name +
                         " has a type the "
                         "library does not know, \"" +
                         a.type + "\".");
    }
    const size_t n = t.basevalues();
    const bool text = t.basetype == OIIO::TypeDesc::STRING;
    // The count must match the type exactly: "float[2]" takes 2 numbers and "color" 3. Only the
    // list that fits the type is counted; the other is ignored.
    if ((text ? a.texts.size() : a.numbers.size()) != n || n == 0) {
        throw ImageError(
            "The attribute " + a.name + " of type " + a.type + " takes " +
            std::to_string(n) + " values, not " +
            std::to_string(text ? a.texts.size() : a.numbers.size()) + ".");
    }
    if (text) {
        // The library stores strings as ustring, whose characters live in its global table and so
        // outlast this vector.
        std::vector<OIIO::ustring> strings;
        for (const std::string& s : a.texts) strings.emplace_back(s);
        return OIIO::ParamValue(a.name, t, 1, strings.data());
    }
    std::vector<unsigned char> data(t.size());
    auto put = [&](auto sample) {
        using T = decltype(sample);
        for (size_t i = 0; i < n; ++i) {
            T x;
            if constexpr (std::is_floating_point_v<T>) {
                x = static_cast<T>(a.numbers[i]);
            } else {
                x = WholeAs<T>(a.numbers[i]);
            }
            std::memcpy(data.data() + i * sizeof x, &x, sizeof x);
        }
    };
    switch (t.basetype) {
        case OIIO::TypeDesc::UINT8: put(uint8_t{}); break;
        case OIIO::TypeDesc::INT8: put(int8_t{}); break;
        case OIIO::TypeDesc::UINT16: put(uint16_t{}); break;
        case OIIO::TypeDesc::INT16: put(int16_t{}); break;
        case OIIO::TypeDesc::UINT32: put(uint32_t{}); break;
        case OIIO::TypeDesc::INT32: put(int32_t{}); break;
        case OIIO::TypeDesc::UINT64: put(uint64_t{}); break;
        case OIIO::TypeDesc::INT64: put(int64_t{}); break;
        case OIIO::TypeDesc::FLOAT: put(float{}); break;
        case OIIO::TypeDesc::DOUBLE: put(double{}); break;
        // Reached by base types without a case above, HALF among them.
        default:
            throw ImageError("The attribute " + a.name +
                             " has a type that "
                             "is not kept, \"" +
                             a.type + "\".");
    }
    return OIIO::ParamValue(a.name, t, 1, data.data());
}

}  // namespace

// Works on a copy, since the current metadata may be shared with other images. The copy replaces
// it only at the end, so when ToParam throws, info is left as it was.
void ChangeAttributes(ImageInfo& info, const std::vector<Attribute>& set,
                      const std::vector<std::string>& erase) {
    auto metadata = info.metadata ? std::make_shared<Metadata>(*info.metadata)
                                  : std::make_shared<Metadata>();
    if (!info.metadata) {
        metadata->format = info.format;
        metadata->file_type = info.file_type;
    }
    // Erasing comes first, so a name in both lists ends up set. When set repeats a name, the later
    // entry wins.
    for (const std::string& name : erase) metadata->attributes.remove(name);
    for (const Attribute& a : set)
        metadata->attributes.add_or_replace(ToParam(a));
    info.metadata = std::move(metadata);
}

}  // namespace dmap::imageio
