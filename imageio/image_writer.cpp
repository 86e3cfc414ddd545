// SPDX-License-Identifier: Apache-2.0
// Writing worlds as image files of every written format through a temporary
// file in the destination's directory that replaces it only when whole and
// read back. The image library encodes in a worker process
// (imageio/library_writer.cpp); rows go to it a chunk at a time through
// the memory shared with it, converted here.
#include "imageio/compression.h"
#include "imageio/formats.h"
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"
#include "imageio/temporary_file.h"
#include "imageio/windows.h"
#include "imageio/worker/client.h"
#include "imageio/worker/limits.h"

#include <OpenImageIO/imageio.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

[[noreturn]] void FailWrite(const std::string& path, const std::string& why) {
    throw ImageError("Cannot write " + Quoted(path) + ": " + why);
}

// Converts and hands over the channels a chunk of rows at a time; half is
// written from float samples by the library.
template <class Pixel, class Sample>
void WriteRows(worker::Connection& out, const worker::Subject& subject,
               const std::vector<PixelWorld>& sources,
               const std::vector<OutputChannel>& channels) {
    const int32_t width = sources.front().width;
    const int32_t height = sources.front().height;
    const auto stride = static_cast<int32_t>(channels.size());
    const size_t row_samples = static_cast<size_t>(width) * channels.size();
    const int32_t chunk = ChunkRows(row_samples * sizeof(Sample), 0);
    auto* rows = reinterpret_cast<Sample*>(out.Block(
        row_samples * static_cast<size_t>(chunk) * sizeof(Sample), subject));
    for (int32_t y0 = 0, y1 = 0; y0 < height; y0 = y1) {
        y1 = y0 + std::min(chunk, height - y0);
        for (int32_t y = y0; y < y1; ++y) {
            Sample* row = rows + static_cast<size_t>(y - y0) * row_samples;
            for (size_t k = 0; k < channels.size(); ++k) {
                const OutputChannel& ch = channels[k];
                const PixelWorld& src = sources[static_cast<size_t>(ch.source)];
                const Pixel* in = PixelAddress<const Pixel>(src, 0, y);
                ConvertComponentFromWorld(in, width, ch.component,
                                          ch.times_alpha, stride, row + k);
            }
        }
        worker::FieldWriter request;
        request.I64(y0);
        request.I64(y1);
        request.U64(SampleTypeDesc<Sample>().basetype);
        request.U64(row_samples * static_cast<size_t>(y1 - y0) *
                    sizeof(Sample));
        request.U64(out.block_size());
        out.Call(worker::Kind::Write, request.bytes(), subject, true);
    }
}

template <class Pixel>
void WriteAs(worker::Connection& out, const worker::Subject& subject,
             const std::vector<PixelWorld>& sources,
             const std::vector<OutputChannel>& channels) {
    const OIIO::TypeDesc type = HandedType(channels);
    if (type == OIIO::TypeDesc::UINT8) {
        WriteRows<Pixel, uint8_t>(out, subject, sources, channels);
    } else if (type == OIIO::TypeDesc::UINT16) {
        WriteRows<Pixel, uint16_t>(out, subject, sources, channels);
    } else {
        WriteRows<Pixel, float>(out, subject, sources, channels);
    }
}

// Whether a file of this format, compression and channel types reads back
// with the very samples handed over, so that the check after writing may
// compare every one where it reads the file back (formats whose writer
// opens the file itself). Lossy encodings (JPEG, WebP, GIF's palette, Radiance
// RGBE, JPEG 2000, OpenEXR's lossy compressions, DPX of 10 or 12 bits) and
// samples the library converts on the way (float to half) are only read
// back whole.
bool ReadsBackExactly(Format format, const WriteOptions& options,
                      const std::vector<OutputChannel>& channels,
                      OIIO::TypeDesc handed) {
    const std::string method =
        options.compression.substr(0, options.compression.find(':'));
    switch (format) {
        case Format::OpenExr:
            if (!(method.empty() || method == "none" || method == "rle" ||
                  method == "zip" || method == "zips" || method == "piz")) {
                return false;
            }
            break;
        case Format::Dpx:
            if (options.bits_per_sample > 0 && options.bits_per_sample < 16)
                return false;
            break;
        case Format::Png:
        case Format::Tiff:
        case Format::Targa:
        case Format::Bmp:
        case Format::Pnm:
        case Format::Ico:
        case Format::Sgi:
        case Format::Rla:
        case Format::Fits: break;
        default: return false;
    }
    for (const OutputChannel& ch : channels) {
        const bool same =
            (ch.type == FileType::UInt8 && handed == OIIO::TypeDesc::UINT8) ||
            (ch.type == FileType::UInt16 && handed == OIIO::TypeDesc::UINT16) ||
            (ch.type == FileType::Float && handed == OIIO::TypeDesc::FLOAT);
        if (!same) return false;
    }
    return true;
}

// The caller's limit on the size of files it writes, which the worker
// writing for it keeps too.
uint64_t FileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return RLIM_INFINITY;
    return limit.rlim_cur;
}

bool HasPrefix(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Whether an attribute read from a file of one format describes only how
// that file was encoded, so that writing it elsewhere would mislead (its
// compression, strip layout, bit packing) or would clash with what this
// writer sets itself.
bool DescribesEncoding(const std::string& name, const Metadata& from, Format to,
                       FileType type) {
    if (name == "oiio:ColorSpace" || name == "oiio:Gamma") return false;
    if (name == "oiio:BitsPerSample") {
        return from.format != to || from.file_type != type;
    }
    if (HasPrefix(name, "oiio:")) return true;
    if (name == "PixelAspectRatio" || name == "planarconfig" ||
        name == "tiff:RowsPerStrip" || name == "tiff:Compression" ||
        name == "tiff:PhotometricInterpretation" ||
        name == "tiff:PlanarConfiguration" || name == "tiff:ExtraSamples" ||
        name == "openexr:chunkCount" || name == "dpx:ImageDescriptor" ||
        name == "dpx:Packing" || name == "dpx:EndOfLinePadding" ||
        name == "dpx:EndOfImagePadding" || name == "dpx:DataOffset" ||
        name == "jpeg:subsampling") {
        return true;
    }
    // Set apart, as the compression asked for or carried over says.
    if (name == "compression" || name == "CompressionQuality" ||
        name == "openexr:dwaCompressionLevel") {
        return true;
    }
    // Other formats' own attributes say how that file was stored.
    const std::string prefix = name.substr(
        0, name.find(':') == std::string::npos ? 0 : name.find(':'));
    if (prefix.empty()) return false;
    for (const FormatTraits& t : AllFormats()) {
        if (prefix == t.library_name) return t.format != to;
    }
    return false;
}

// Whether component 0 of every pixel of a world is full (opaque).
template <class Pixel>
bool AllOpaqueAs(const PixelWorld& world) {
    for (int32_t y = 0; y < world.height; ++y) {
        const Pixel* row = PixelAddress<const Pixel>(world, 0, y);
        for (int32_t x = 0; x < world.width; ++x) {
            if (row[x].alpha != WorldTraits<Pixel>::kFull) return false;
        }
    }
    return true;
}

}  // namespace

bool AllOpaque(const PixelWorld& world, Depth depth) {
    return VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        return AllOpaqueAs<P>(world);
    });
}

// The sample type rows are handed over in: the channels' own where all are
// 8 or all 16 bits and none is multiplied by alpha, else float.
OIIO::TypeDesc HandedType(const std::vector<OutputChannel>& channels) {
    bool times_alpha = false;
    bool all8 = true;
    bool all16 = true;
    for (const OutputChannel& ch : channels) {
        times_alpha = times_alpha || ch.times_alpha;
        all8 = all8 && ch.type == FileType::UInt8;
        all16 = all16 && ch.type == FileType::UInt16;
    }
    if (all8 && !times_alpha) return OIIO::TypeDesc::UINT8;
    if (all16 && !times_alpha) return OIIO::TypeDesc::UINT16;
    return OIIO::TypeDesc::FLOAT;
}

std::vector<OutputChannel> KeptChannels(
    Format format, const std::vector<PixelWorld>& sources, Depth depth,
    const std::vector<OutputChannel>& requested, const WriteOptions& options) {
    const FormatTraits& traits = TraitsOf(format);
    auto warn = [&](const std::string& what) {
        if (options.warn) options.warn(what);
    };
    // Every channel, or colour (and alpha) by name.
    std::vector<OutputChannel> channels;
    std::vector<std::string> dropped;
    std::vector<OutputChannel> wanted;
    for (const OutputChannel& ch : requested) {
        if (ch.only_if_not_opaque && ch.component == 0 &&
            AllOpaque(sources[static_cast<size_t>(ch.source)], depth)) {
            continue;
        }
        wanted.push_back(ch);
    }
    if (traits.capacity == ChannelCapacity::Any) {
        channels = wanted;
    } else {
        const bool rgba = traits.capacity == ChannelCapacity::Rgba;
        for (const char* name : {"R", "G", "B", "A"}) {
            for (const OutputChannel& ch : wanted) {
                if (ch.name != name) continue;
                if (ch.name == "A" && !rgba) {
                    if (!AllOpaque(sources[static_cast<size_t>(ch.source)],
                                   depth)) {
                        warn(std::string(traits.name) +
                             " keeps no alpha; it is left out.");
                    }
                } else {
                    channels.push_back(ch);
                }
                break;
            }
        }
        for (const OutputChannel& ch : wanted) {
            const bool kept = ch.name == "R" || ch.name == "G" ||
                              ch.name == "B" || ch.name == "A";
            if (!kept) dropped.push_back(ch.name);
        }
        if (!dropped.empty()) warn(LeftOutChannelsWarning(format, dropped));
        if (channels.empty()) return channels;
        for (OutputChannel& ch : channels) {
            ch.type = options.file_type.value_or(channels.front().type);
        }
    }
    for (OutputChannel& ch : channels) {
        if (options.file_type) ch.type = *options.file_type;
        if (!FormatStores(format, ch.type))
            ch.type = DefaultFileType(format, depth);
    }
    return channels;
}

void WriteImage(const std::string& path, const PixelWorld& src, Depth depth,
                const WriteOptions& options) {
    const Format format = FormatForPath(path);
    const FileType type =
        options.file_type.value_or(DefaultFileType(format, depth));
    const bool premultiply =
        options.premultiplied.value_or(FormatStoresPremultiplied(format));
    const std::vector<OutputChannel> channels = {
        {"R", type, 0, 1, premultiply},
        {"G", type, 0, 2, premultiply},
        {"B", type, 0, 3, premultiply},
        {"A", type, 0, 0, false},
    };
    WriteChannels(path, {src}, depth, channels, options);
}

void WriteChannels(const std::string& path,
                   const std::vector<PixelWorld>& sources, Depth depth,
                   const std::vector<OutputChannel>& requested,
                   const WriteOptions& asked) {
    const Format format = FormatForPath(path);
    // Everything below writes with the compression chosen here.
    WriteOptions options = asked;
    if (options.compression.empty() && options.metadata)
        options.compression = CarriedCompression(format, *options.metadata);
    CheckWritable(path, options);
    const FormatTraits& traits = TraitsOf(format);
    if (sources.empty() || requested.empty()) {
        FailWrite(path, "there is nothing to write.");
    }
    const PixelWorld& first = sources.front();
    CheckWritableSize(path, first.width, first.height);
    for (const PixelWorld& src : sources) {
        if (src.data == nullptr || src.width <= 0 || src.height <= 0 ||
            src.width != first.width || src.height != first.height ||
            src.origin_x != first.origin_x || src.origin_y != first.origin_y ||
            src.row_bytes < static_cast<int64_t>(src.width) *
                                static_cast<int64_t>(PixelSize(depth))) {
            FailWrite(path, "the image to write is empty or malformed.");
        }
    }
    for (const OutputChannel& ch : requested) {
        if (ch.source < 0 || static_cast<size_t>(ch.source) >= sources.size() ||
            ch.component < 0 || ch.component > 3) {
            FailWrite(path, "a channel names no image to take it from.");
        }
    }
    auto warn = [&](const std::string& what) {
        if (options.warn) options.warn(what);
    };

    const std::vector<OutputChannel> channels =
        KeptChannels(format, sources, depth, requested, options);
    if (channels.empty()) {
        FailWrite(path, std::string(traits.name) +
                            " keeps none of the channels to write.");
    }
    bool same_type = true;
    for (const OutputChannel& ch : channels)
        same_type = same_type && ch.type == channels.front().type;

    OIIO::ImageSpec header(first.width, first.height,
                           static_cast<int>(channels.size()),
                           LibraryType(channels.front().type));
    header.channelnames.clear();
    for (const OutputChannel& ch : channels) {
        header.channelnames.push_back(ch.name);
        if (!same_type) header.channelformats.push_back(LibraryType(ch.type));
        if (ch.name == "A") {
            header.alpha_channel =
                static_cast<int>(header.channelnames.size()) - 1;
        }
    }
    if (header.alpha_channel < 0) header.alpha_channel = -1;
    if (options.metadata) {
        const Metadata& from = *options.metadata;
        for (const OIIO::ParamValue& p : from.attributes) {
            if (!DescribesEncoding(p.name().string(), from, format,
                                   channels.front().type)) {
                header.extra_attribs.add_or_replace(p);
            }
        }
    }
    const Rect data{first.origin_x, first.origin_y,
                    static_cast<int32_t>(static_cast<int64_t>(first.origin_x) +
                                         first.width),
                    static_cast<int32_t>(static_cast<int64_t>(first.origin_y) +
                                         first.height)};
    const Rect display = options.display_window.value_or(data);
    if (display.right <= display.left || display.bottom <= display.top) {
        FailWrite(path, "the display window is empty.");
    }
    const FileWindows placed = WindowsFor(traits.windows, data, display);
    header.x = placed.data.left;
    header.y = placed.data.top;
    header.full_x = placed.display.left;
    header.full_y = placed.display.top;
    header.full_width = static_cast<int32_t>(
        static_cast<int64_t>(placed.display.right) - placed.display.left);
    header.full_height = static_cast<int32_t>(
        static_cast<int64_t>(placed.display.bottom) - placed.display.top);
    const std::string lost = WindowsLost(traits, data, display);
    if (!lost.empty()) warn(lost);
    // Files are written in scanlines at the top level alone, so the tiles
    // and MIP levels of the file read are said to be gone.
    if (options.metadata && (options.metadata->tile_width > 0 ||
                             options.metadata->mip_levels > 1)) {
        const Metadata& from = *options.metadata;
        std::vector<std::string> what;
        if (from.tile_width > 0) {
            what.push_back(std::to_string(from.tile_width) + " by " +
                           std::to_string(from.tile_height) + " tiles");
        }
        if (from.mip_levels > 1)
            what.push_back(std::to_string(from.mip_levels) + " MIP levels");
        warn("the input's " + what.front() +
             (what.size() > 1 ? " and its " + what.back() : std::string()) +
             " are not kept: the output is written in scanlines, its top "
             "level alone.");
    }
    if (!options.premultiplied.value_or(FormatStoresPremultiplied(format)))
        header.attribute("oiio:UnassociatedAlpha", 1);
    if (options.pixel_aspect) {
        header.attribute("PixelAspectRatio",
                         static_cast<float>(*options.pixel_aspect));
    }
    if (format == Format::Dpx && channels.front().type == FileType::UInt16 &&
        options.bits_per_sample > 0) {
        header.attribute("oiio:BitsPerSample", options.bits_per_sample);
    }
    if (!options.compression.empty()) {
        header.attribute("compression", options.compression);
        // The library's PNG writer takes its deflate level from an
        // attribute of its own rather than from the compression's level.
        const std::size_t colon = options.compression.find(':');
        // strtol saturates rather than overflowing; deflate's levels are
        // 0 to 9.
        if (format == Format::Png && colon != std::string::npos) {
            const long level = std::strtol(
                options.compression.c_str() + colon + 1, nullptr, 10);
            header.attribute("png:compressionLevel",
                             static_cast<int>(std::clamp(level, 0L, 9L)));
        }
    }

    TemporaryFile temp(path);
    // A writer that takes a proxy writes only through the temporary's
    // descriptor; any other opens the temporary by its name, and so does
    // TIFF's: through a proxy, OpenImageIO 2.4's TIFF writer leaves a file
    // without its image directory when it records a colour space.
    auto writer = OIIO::ImageOutput::create(traits.library_name);
    if (!writer) {
        FailWrite(path, LibraryMessage(OIIO::geterror(),
                                       "no writer for this format") +
                            ".");
    }
    const bool proxied = writer->supports("ioproxy") && format != Format::Tiff;
    writer.reset();
    const worker::Subject subject{"Cannot write " + Quoted(path) + ": ",
                                  "writing it"};
    worker::Lease out(subject);
    worker::FieldWriter request;
    request.Str(path);
    request.Str(worker::WorkingDirectory());
    request.I64(worker::CpuSeconds());
    request.I64(worker::MemoryMegabytes());
    request.I64(worker::Threads());
    request.Str(temp.path());
    request.Str(traits.library_name);
    request.U64(proxied ? 1 : 0);
    request.U64(
        ReadsBackExactly(format, options, channels, HandedType(channels)) ? 1
                                                                          : 0);
    request.U64(FileSizeLimit());
    request.Spec(header);
    out->Call(worker::Kind::Create, request.bytes(), subject, false,
              ::fileno(temp.file()));
    VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        WriteAs<P>(*out, subject, sources, channels);
    });
    out->Call(worker::Kind::Finish, {}, subject);
    temp.Commit(0);
}

}  // namespace dmap::imageio
