// SPDX-License-Identifier: Apache-2.0
// Writing worlds as image files of every written format through a temporary
// file in the destination's directory that replaces it only when whole and
// read back. The image library encodes in a worker process
// (imageio/library_writer.cpp); rows go to it a chunk at a time through
// the memory shared with it, converted here.
#include "imageio/compression.h"
#include "imageio/file_header.h"
#include "imageio/formats.h"
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"
#include "imageio/row_threads.h"
#include "imageio/temporary_file.h"
#include "imageio/windows.h"
#include "imageio/worker/client.h"
#include "imageio/worker/limits.h"

#include <OpenImageIO/typedesc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

[[noreturn]] void FailWrite(const std::string& path, const std::string& why) {
    throw ImageError("Cannot write " + Quoted(path) + ": " + why);
}

// Converts and hands over the channels of a part a chunk of rows at a
// time, a tiled part's in whole rows of tiles; half is written from float
// samples by the library.
template <class Pixel, class Sample>
void WriteRows(worker::Connection& out, const worker::Subject& subject,
               int32_t part, int32_t tile_height,
               const std::vector<PixelWorld>& sources,
               const std::vector<OutputChannel>& channels) {
    const int32_t width = sources.front().width;
    const int32_t height = sources.front().height;
    const auto stride = static_cast<int32_t>(channels.size());
    const size_t row_samples = static_cast<size_t>(width) * channels.size();
    const int32_t chunk = ChunkRows(row_samples * sizeof(Sample), tile_height);
    auto* rows = reinterpret_cast<Sample*>(out.Block(
        row_samples * static_cast<size_t>(chunk) * sizeof(Sample), subject));
    for (int32_t y0 = 0, y1 = 0; y0 < height; y0 = y1) {
        y1 = y0 + std::min(chunk, height - y0);
        ConvertRowsOnThreads(y0, y1, [&](int32_t first, int32_t last) {
            for (int32_t y = first; y < last; ++y) {
                Sample* row = rows + static_cast<size_t>(y - y0) * row_samples;
                for (size_t k = 0; k < channels.size(); ++k) {
                    const OutputChannel& ch = channels[k];
                    const PixelWorld& src =
                        sources[static_cast<size_t>(ch.source)];
                    const Pixel* in = PixelAddress<const Pixel>(src, 0, y);
                    ConvertComponentFromWorld(in, width, ch.component,
                                              ch.times_alpha, stride, row + k);
                }
            }
        });
        worker::FieldWriter request;
        request.I64(part);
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
             int32_t part, int32_t tile_height,
             const std::vector<PixelWorld>& sources,
             const std::vector<OutputChannel>& channels) {
    const OIIO::TypeDesc type = HandedType(channels);
    if (type == OIIO::TypeDesc::UINT8) {
        WriteRows<Pixel, uint8_t>(out, subject, part, tile_height, sources,
                                  channels);
    } else if (type == OIIO::TypeDesc::UINT16) {
        WriteRows<Pixel, uint16_t>(out, subject, part, tile_height, sources,
                                   channels);
    } else {
        WriteRows<Pixel, float>(out, subject, part, tile_height, sources,
                                channels);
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
    // Set apart, as the compression asked for or carried over says, and
    // as the tiles and MIP levels written say: a texture's format makes
    // OpenEXR's writer expect MIP levels, and levels are always written
    // rounded down.
    if (name == "compression" || name == "CompressionQuality" ||
        name == "openexr:dwaCompressionLevel" || name == "textureformat" ||
        name == "openexr:levelmode" || name == "openexr:roundingmode") {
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
                   const std::vector<OutputChannel>& channels,
                   const WriteOptions& options) {
    OutputPart part;
    part.sources = sources;
    part.channels = channels;
    WriteParts(path, {part}, depth, options);
}

namespace {

// A part as the worker gets it: its header, its channels as written, and
// how it is written and checked.
struct PreparedPart {
    FileHeader header;
    std::vector<OutputChannel> channels;
    const std::vector<PixelWorld>* sources = nullptr;
    bool exact = false;  // reads back with the very samples handed over
    bool mip = false;    // MIP levels are built below the image
    int32_t levels = 1;  // the input's, as warnings name them
};

// "the input's 64 by 64 tiles and its 6 MIP levels are not kept: why".
std::string NotKept(const std::string& whose, int32_t tile_width,
                    int32_t tile_height, int32_t mip_levels,
                    const std::string& why) {
    std::vector<std::string> what;
    if (tile_width > 0) {
        what.push_back(std::to_string(tile_width) + " by " +
                       std::to_string(tile_height) + " tiles");
    }
    if (mip_levels > 1)
        what.push_back(std::to_string(mip_levels) + " MIP levels");
    return whose + " " + what.front() +
           (what.size() > 1 ? " and its " + what.back() : std::string()) +
           " are not kept: " + why;
}

// The tiles and MIP levels of the file read, where the format stores
// them; what it does not is named in a warning.
void KeepTiles(const FormatTraits& traits, const Metadata* from,
               const std::string& whose, PreparedPart& part,
               const std::function<void(const std::string&)>& warn) {
    if (from == nullptr || (from->tile_width <= 0 && from->mip_levels <= 1))
        return;
    const int32_t step = traits.tile_step;
    const std::string flat =
        "the output is written in scanlines, its top "
        "level alone.";
    if (step == 0) {
        warn(NotKept(whose, from->tile_width, from->tile_height,
                     from->mip_levels,
                     std::string(traits.name) +
                         " is written in scanlines, its top level alone."));
        return;
    }
    if (from->tile_width <= 0) {
        warn(NotKept(whose, 0, 0, from->mip_levels,
                     "MIP levels are written in tiles, and the input has "
                     "none; " +
                         flat));
        return;
    }
    if (from->tile_width % step != 0 || from->tile_height % step != 0) {
        warn(NotKept(
            whose, from->tile_width, from->tile_height, from->mip_levels,
            std::string(traits.name) + " stores tiles of multiples of " +
                std::to_string(step) + " pixels; " + flat));
        return;
    }
    part.header.tile_width = from->tile_width;
    part.header.tile_height = from->tile_height;
    part.header.tile_depth = 1;
    part.mip = from->mip_levels > 1;
    if (part.mip) {
        const auto kind =
            from->attributes.find("textureformat", OIIO::TypeString);
        part.header.attribute("textureformat",
                              kind != from->attributes.end()
                                  ? kind->get_string()
                                  : std::string("Plain Texture"));
    }
}

// The image library writes a file of several parts either tiled in every
// part or in scanlines in every part, and without MIP levels: what a part
// loses to that is named in a warning.
void SettleSeveralParts(std::vector<PreparedPart>& parts,
                        const std::vector<std::string>& whose,
                        const std::function<void(const std::string&)>& warn) {
    bool all_tiled = true;
    for (const PreparedPart& p : parts)
        all_tiled = all_tiled && p.header.tile_width > 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        FileHeader& h = parts[i].header;
        const int32_t levels = parts[i].mip ? parts[i].levels : 1;
        if (!all_tiled && h.tile_width > 0) {
            warn(NotKept(whose[i], h.tile_width, h.tile_height, levels,
                         "the parts of one file are written all tiled or "
                         "all in scanlines, and another part is in "
                         "scanlines."));
            h.tile_width = h.tile_height = h.tile_depth = 0;
        } else if (levels > 1) {
            warn(NotKept(whose[i], 0, 0, levels,
                         "a file of several parts is written with its top "
                         "levels alone."));
        }
        parts[i].mip = false;
        h.erase_attribute("textureformat");
    }
}

}  // namespace

void WriteParts(const std::string& path, const std::vector<OutputPart>& given,
                Depth depth, const WriteOptions& asked) {
    const Format format = FormatForPath(path);
    CheckWritable(path, asked);
    const FormatTraits& traits = TraitsOf(format);
    auto warn = [&](const std::string& what) {
        if (asked.warn) asked.warn(what);
    };
    if (given.empty()) FailWrite(path, "there is nothing to write.");
    std::vector<const OutputPart*> kept{&given.front()};
    if (given.size() > 1) {
        if (traits.parts) {
            kept.clear();
            for (const OutputPart& p : given) kept.push_back(&p);
        } else {
            std::vector<std::string> names;
            for (size_t i = 1; i < given.size(); ++i)
                names.push_back(given[i].name.empty() ? "(unnamed)"
                                                      : given[i].name);
            std::string list;
            for (const std::string& n : names)
                list += (list.empty() ? "" : ", ") + n;
            warn(std::string(traits.name) + " holds one part: the parts " +
                 list + " are left out (write OpenEXR to keep them).");
        }
    }

    std::vector<PreparedPart> prepared;
    std::vector<std::string> whose_parts;
    for (const OutputPart* part : kept) {
        // Everything below writes this part with the compression and the
        // attributes chosen here.
        WriteOptions options = asked;
        if (part->display_window) options.display_window = part->display_window;
        if (part->metadata) options.metadata = part->metadata;
        if (part->premultiplied) options.premultiplied = part->premultiplied;
        if (options.compression.empty() && options.metadata)
            options.compression = CarriedCompression(format, *options.metadata);
        CheckWritable(path, options);
        const std::vector<PixelWorld>& sources = part->sources;
        const std::vector<OutputChannel>& requested = part->channels;
        if (sources.empty() || requested.empty()) {
            FailWrite(path, "there is nothing to write.");
        }
        const PixelWorld& first = sources.front();
        CheckWritableSize(path, first.width, first.height);
        for (const PixelWorld& src : sources) {
            if (src.data == nullptr || src.width <= 0 || src.height <= 0 ||
                src.width != first.width || src.height != first.height ||
                src.origin_x != first.origin_x ||
                src.origin_y != first.origin_y ||
                src.row_bytes < static_cast<int64_t>(src.width) *
                                    static_cast<int64_t>(PixelSize(depth))) {
                FailWrite(path, "the image to write is empty or malformed.");
            }
        }
        for (const OutputChannel& ch : requested) {
            if (ch.source < 0 ||
                static_cast<size_t>(ch.source) >= sources.size() ||
                ch.component < 0 || ch.component > 3) {
                FailWrite(path, "a channel names no image to take it from.");
            }
        }

        const std::vector<OutputChannel> channels =
            KeptChannels(format, sources, depth, requested, options);
        if (channels.empty()) {
            FailWrite(path, std::string(traits.name) +
                                " keeps none of the channels to write.");
        }
        bool same_type = true;
        for (const OutputChannel& ch : channels)
            same_type = same_type && ch.type == channels.front().type;

        PreparedPart out;
        out.sources = &sources;
        FileHeader& header = out.header;
        header = FileHeader(first.width, first.height,
                            static_cast<int>(channels.size()),
                            LibraryType(channels.front().type));
        header.channelnames.clear();
        for (const OutputChannel& ch : channels) {
            header.channelnames.push_back(ch.name);
            if (!same_type)
                header.channelformats.push_back(LibraryType(ch.type));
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
        // OpenEXR names a part in its header.
        if (kept.size() > 1 && !part->name.empty())
            header.attribute("name", part->name);
        const Rect data{
            first.origin_x, first.origin_y,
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
        const std::string whose =
            kept.size() > 1
                ? "the part " +
                      (part->name.empty() ? "(unnamed)" : part->name) + "'s"
                : std::string("the input's");
        whose_parts.push_back(whose);
        KeepTiles(traits, options.metadata.get(), whose, out, warn);
        if (options.metadata) out.levels = options.metadata->mip_levels;
        if (!options.premultiplied.value_or(FormatStoresPremultiplied(format)))
            header.attribute("oiio:UnassociatedAlpha", 1);
        if (options.pixel_aspect) {
            header.attribute("PixelAspectRatio",
                             static_cast<float>(*options.pixel_aspect));
        }
        if (format == Format::Dpx &&
            channels.front().type == FileType::UInt16 &&
            options.bits_per_sample > 0) {
            header.attribute("oiio:BitsPerSample", options.bits_per_sample);
        }
        if (!options.compression.empty()) {
            header.attribute("compression", options.compression);
            // The library's PNG writer takes its deflate level from an
            // attribute of its own rather than from the compression's
            // level.
            const std::size_t colon = options.compression.find(':');
            // strtol saturates rather than overflowing; deflate's levels
            // are 0 to 9.
            if (format == Format::Png && colon != std::string::npos) {
                const long level = std::strtol(
                    options.compression.c_str() + colon + 1, nullptr, 10);
                header.attribute("png:compressionLevel",
                                 static_cast<int>(std::clamp(level, 0L, 9L)));
            }
        }
        out.exact =
            ReadsBackExactly(format, options, channels, HandedType(channels));
        out.channels = channels;
        prepared.push_back(std::move(out));
    }

    if (prepared.size() > 1) SettleSeveralParts(prepared, whose_parts, warn);

    TemporaryFile temp(path);
    // A writer that takes a proxy writes only through the temporary's
    // descriptor, which the worker checks; any other opens the temporary
    // by its name, and so does TIFF's: through a proxy, OpenImageIO 2.4's
    // TIFF writer leaves a file without its image directory when it
    // records a colour space; and so does OpenEXR's for several parts,
    // which it writes to the name alone.
    const bool may_proxy = format != Format::Tiff && prepared.size() == 1;
    const worker::Subject subject{"Cannot write " + Quoted(path) + ": ",
                                  "writing it"};
    worker::Lease out(subject);
    worker::FieldWriter request = worker::FileRequest(path);
    request.Str(temp.path());
    request.Str(traits.library_name);
    request.U64(may_proxy ? 1 : 0);
    request.U64(FileSizeLimit());
    request.U64(prepared.size());
    for (const PreparedPart& part : prepared) {
        request.Header(part.header);
        request.U64(part.exact ? 1 : 0);
        request.U64(part.mip ? 1 : 0);
    }
    out->Call(worker::Kind::Create, request.bytes(), subject, false,
              ::fileno(temp.file()));
    for (size_t i = 0; i < prepared.size(); ++i) {
        const PreparedPart& part = prepared[i];
        const auto index = static_cast<int32_t>(i);
        const int32_t tile_height = part.header.tile_height;
        VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
            WriteAs<P>(*out, subject, index, tile_height, *part.sources,
                       part.channels);
        });
    }
    out->Call(worker::Kind::Finish, {}, subject);
    temp.Commit(0);
}

}  // namespace dmap::imageio
