// SPDX-License-Identifier: Apache-2.0
// Reading image files into worlds. The image library opens and decodes the
// file in a worker process (imageio/library_reader.cpp); rows come a chunk
// at a time through the memory shared with it, bounded, and are converted
// here into every target world.
#include "imageio/file_header.h"
#include "imageio/formats.h"
#include "imageio/image_data.h"
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"
#include "imageio/row_threads.h"
#include "imageio/sample_conversion.h"
#include "imageio/worker/client.h"
#include "imageio/worker/limits.h"

#include <OpenImageIO/typedesc.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

// A rectangle from an origin and a size given as the library's ints, or
// nothing when its far edge does not fit int32_t.
std::optional<Rect> RectOf(int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t right = x + w;
    const int64_t bottom = y + h;
    if (right > INT32_MAX || bottom > INT32_MAX) return std::nullopt;
    return Rect{static_cast<int32_t>(x), static_cast<int32_t>(y),
                static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
}

FileType FileTypeOf(OIIO::TypeDesc t) {
    switch (t.basetype) {
        case OIIO::TypeDesc::UINT8:
        case OIIO::TypeDesc::INT8: return FileType::UInt8;
        case OIIO::TypeDesc::UINT16:
        case OIIO::TypeDesc::INT16: return FileType::UInt16;
        case OIIO::TypeDesc::HALF: return FileType::Half;
        default: return FileType::Float;
    }
}

}  // namespace

struct ImageReader::Impl {
    std::string path;
    worker::Subject subject;
    std::optional<worker::Lease> lease;
    FileHeader header;
    // What the header says, as the library reads it: alpha is straight
    // (oiio:UnassociatedAlpha), the pixel aspect, the bits per sample, and
    // the bytes of a row as stored.
    bool unassociated = false;
    double pixel_aspect = 0;
    int64_t bits_per_sample = 0;
    uint64_t row_bytes = 0;
    ImageInfo info{};
    int32_t part = 0;        // the subimage read
    int32_t mip_levels = 1;  // of that subimage
    // Set when the samples are in memory rather than in a file.
    std::shared_ptr<const ImageData> memory;

    ~Impl() {
        if (!lease) return;
        try {
            (*lease)->Call(worker::Kind::CloseInput, {}, subject);
        } catch (const ImageError&) {
            // A worker that cannot close the file is not lent again.
        }
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw ImageError("Cannot read " + Quoted(path) + ": " + why);
    }

    void Open();
    void Describe();

    template <class Pixel, class Sample>
    void ReadRows(const std::vector<ReadTarget>& targets);

    template <class Pixel, class Sample>
    void ReadMemoryRows(const std::vector<ReadTarget>& targets);

    template <class Pixel>
    void ReadAs(const std::vector<ReadTarget>& targets);
};

void ImageReader::Impl::Open() {
    subject = {"Cannot read " + Quoted(path) + ": ", "reading it"};
    lease.emplace(subject);
    worker::FieldWriter request = worker::FileRequest(path);
    request.I64(part);
    const std::string reply =
        (*lease)->Call(worker::Kind::Open, request.bytes(), subject);
    worker::FieldReader fields(reply);
    info.format = static_cast<Format>(fields.U64());
    const uint64_t parts = fields.U64();
    for (uint64_t n = 0; n < parts; ++n) {
        PartDesc desc;
        desc.name = fields.Str();
        const uint64_t channels = fields.U64();
        for (uint64_t c = 0; c < channels; ++c) {
            std::string name = fields.Str();
            const OIIO::TypeDesc type(
                static_cast<OIIO::TypeDesc::BASETYPE>(fields.U64()));
            desc.channels.push_back({std::move(name), FileTypeOf(type)});
        }
        info.parts.push_back(std::move(desc));
    }
    info.part = part;
    mip_levels = static_cast<int32_t>(fields.I64());
    unassociated = fields.I64() != 0;
    pixel_aspect = fields.F64();
    bits_per_sample = fields.I64();
    row_bytes = fields.U64();
    header = fields.Header();
    Describe();
}

// Colour channels come first in the library's order (R, G, B or Y); alpha
// is wherever the file says, and a lone channel is grey even when named A.
void ImageReader::Impl::Describe() {
    const std::optional<Rect> data =
        RectOf(header.x, header.y, header.width, header.height);
    const std::optional<Rect> display = RectOf(
        header.full_x, header.full_y, header.full_width, header.full_height);
    if (!data || !display)
        Fail("its windows lie beyond the addressable range.");
    info.width = header.width;
    info.height = header.height;
    info.data_window = *data;
    info.display_window = *display;
    info.channels = header.nchannels;
    info.file_type = FileTypeOf(header.format);
    info.depth = DepthHolding(info.file_type);

    const int32_t n = header.nchannels;
    for (int32_t c = 0; c < n; ++c) {
        const std::string name =
            c < static_cast<int32_t>(header.channelnames.size())
                ? header.channelnames[c]
                : "channel" + std::to_string(c);
        info.channel_list.push_back(
            ChannelDesc{name, FileTypeOf(header.channelformat(c))});
    }
    int32_t alpha = header.alpha_channel;
    if (alpha < 0 || alpha >= n) alpha = -1;
    if (n >= 3) {
        if (alpha >= 0 && alpha < 3) alpha = -1;
        info.red_channel = 0;
        info.green_channel = 1;
        info.blue_channel = 2;
    } else {
        if (n == 1) alpha = -1;
        const int32_t grey = alpha == 0 ? 1 : 0;
        info.red_channel = info.green_channel = info.blue_channel = grey;
    }
    info.alpha_channel = alpha;
    info.has_alpha = alpha >= 0;
    info.premultiplied = info.has_alpha &&
                         !TraitsOf(info.format).reads_straight && !unassociated;
    info.pixel_aspect = pixel_aspect;
    if (!(info.pixel_aspect > 0.0) || !std::isfinite(info.pixel_aspect))
        info.pixel_aspect = 0;
    const int64_t bits = bits_per_sample;
    info.bits_per_sample =
        info.file_type == FileType::UInt16 && bits > 0 && bits < 16
            ? static_cast<int32_t>(bits)
            : 0;
    auto metadata = std::make_shared<Metadata>();
    metadata->format = info.format;
    metadata->file_type = info.file_type;
    metadata->attributes = header.extra_attribs;
    metadata->tile_width = header.tile_width;
    metadata->tile_height = header.tile_height;
    metadata->mip_levels = mip_levels;
    info.metadata = std::move(metadata);
}

// Each row's channels put side by side in the type a file would be read
// in, converted by the library as it converts a file's samples, then
// into the worlds as a file's rows are.
template <class Pixel, class Sample>
void ImageReader::Impl::ReadMemoryRows(const std::vector<ReadTarget>& targets) {
    int32_t channel_end = 1;
    for (const ReadTarget& t : targets) {
        for (int32_t c : {t.alpha, t.red, t.green, t.blue})
            channel_end = std::max(channel_end, c + 1);
    }
    const int32_t width = info.width;
    const OIIO::TypeDesc to = SampleTypeDesc<Sample>();
    std::vector<Sample> row(static_cast<size_t>(width) * channel_end);
    for (int32_t y = 0; y < info.height; ++y) {
        for (int32_t c = 0; c < channel_end; ++c) {
            const FileType type =
                info.channel_list[static_cast<size_t>(c)].type;
            const size_t bytes = SampleBytes(type);
            const auto* plane = static_cast<const unsigned char*>(
                memory->planes[static_cast<size_t>(c)]);
            ConvertSamplesApart(plane + static_cast<size_t>(y) *
                                            static_cast<size_t>(width) * bytes,
                                LibraryType(type), row.data() + c, to,
                                static_cast<size_t>(width),
                                static_cast<size_t>(channel_end));
        }
        for (const ReadTarget& t : targets) {
            const ChannelLayout layout{channel_end, t.red, t.green, t.blue,
                                       t.alpha};
            ConvertRowToWorld(row.data(), layout, t.unpremultiply, width,
                              PixelAddress<Pixel>(t.world, 0, y));
        }
    }
}

template <class Pixel, class Sample>
void ImageReader::Impl::ReadRows(const std::vector<ReadTarget>& targets) {
    if (memory) {
        ReadMemoryRows<Pixel, Sample>(targets);
        return;
    }
    int32_t channel_end = 1;
    for (const ReadTarget& t : targets) {
        for (int32_t c : {t.alpha, t.red, t.green, t.blue})
            channel_end = std::max(channel_end, c + 1);
    }
    const int32_t width = info.width;
    const int32_t height = info.height;
    const size_t row_samples = static_cast<size_t>(width) * channel_end;
    // Sized for the larger of the rows asked for and the rows as stored,
    // which the library reads whole first.
    const int32_t chunk =
        ChunkRows(std::max<size_t>(row_samples * sizeof(Sample), row_bytes),
                  header.tile_height);
    const size_t chunk_bytes =
        row_samples * static_cast<size_t>(chunk) * sizeof(Sample);
    const auto* rows =
        reinterpret_cast<const Sample*>((*lease)->Block(chunk_bytes, subject));
    for (int32_t y0 = 0, y1 = 0; y0 < height; y0 = y1) {
        y1 = y0 + std::min(chunk, height - y0);
        // Tiled files are read a row of tiles at a time: chunk is a
        // multiple of the tile height, so every strip starts on a tile.
        worker::FieldWriter request;
        request.I64(y0);
        request.I64(y1);
        request.I64(channel_end);
        request.U64(SampleTypeDesc<Sample>().basetype);
        request.U64((*lease)->block_size());
        (*lease)->Call(worker::Kind::Read, request.bytes(), subject, true);
        ConvertRowsOnThreads(y0, y1, [&](int32_t first, int32_t last) {
            for (const ReadTarget& t : targets) {
                const ChannelLayout layout{channel_end, t.red, t.green, t.blue,
                                           t.alpha};
                for (int32_t y = first; y < last; ++y) {
                    Pixel* out = PixelAddress<Pixel>(t.world, 0, y);
                    ConvertRowToWorld(
                        rows + static_cast<size_t>(y - y0) * row_samples,
                        layout, t.unpremultiply, width, out);
                }
            }
        });
    }
}

// Files of 8-bit or 16-bit channels only are read in their own type and
// rescaled exactly; others, and any read that divides, as float.
template <class Pixel>
void ImageReader::Impl::ReadAs(const std::vector<ReadTarget>& targets) {
    bool divides = false;
    for (const ReadTarget& t : targets) divides = divides || t.unpremultiply;
    bool all8 = true;
    bool all16 = true;
    for (const ChannelDesc& c : info.channel_list) {
        all8 = all8 && c.type == FileType::UInt8;
        all16 = all16 && c.type == FileType::UInt16;
    }
    if (!divides && all8) {
        ReadRows<Pixel, uint8_t>(targets);
    } else if (!divides && all16) {
        ReadRows<Pixel, uint16_t>(targets);
    } else {
        ReadRows<Pixel, float>(targets);
    }
}

ImageReader::ImageReader(const std::string& path, int32_t part)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->part = part;
    impl_->Open();
}

ImageReader::ImageReader(std::shared_ptr<const ImageData> image,
                         std::string name)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(name);
    const ImageInfo& info = image->info;
    if (image->planes.size() != info.channel_list.size() ||
        info.channels != static_cast<int32_t>(info.channel_list.size()) ||
        info.width <= 0 || info.height <= 0) {
        throw ImageError(
            "An image in memory has a plane for every channel "
            "and at least one pixel.");
    }
    impl_->info = info;
    impl_->part = info.part;
    impl_->memory = std::move(image);
}

ImageReader::~ImageReader() = default;

const ImageInfo& ImageReader::info() const { return impl_->info; }

const std::string& ImageReader::path() const { return impl_->path; }

void ImageReader::Read(const PixelWorld& dst, Depth depth) {
    const ImageInfo& info = impl_->info;
    ReadTarget target;
    target.world = dst;
    target.alpha = info.alpha_channel;
    target.red = info.red_channel;
    target.green = info.green_channel;
    target.blue = info.blue_channel;
    target.unpremultiply = info.premultiplied;
    Read(std::vector<ReadTarget>{target}, depth);
}

void ImageReader::Read(const std::vector<ReadTarget>& targets, Depth depth) {
    const ImageInfo& info = impl_->info;
    for (const ReadTarget& t : targets) {
        const PixelWorld& dst = t.world;
        if (dst.data == nullptr || dst.width != info.width ||
            dst.height != info.height ||
            dst.row_bytes < static_cast<int64_t>(dst.width) *
                                static_cast<int64_t>(PixelSize(depth))) {
            impl_->Fail("the destination image is not " +
                        std::to_string(info.width) + " by " +
                        std::to_string(info.height) + " pixels of depth " +
                        std::to_string(DepthBits(depth)) + ".");
        }
        for (int32_t c : {t.alpha, t.red, t.green, t.blue}) {
            if (c < -1 || c >= info.channels)
                impl_->Fail("it has no channel " + std::to_string(c) + ".");
        }
    }
    if (targets.empty()) return;
    VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        impl_->ReadAs<P>(targets);
    });
}

ImageInfo ProbeImage(const std::string& path, int32_t part) {
    return ImageReader(path, part).info();
}

int32_t PartIndex(const ImageInfo& info, const std::string& name) {
    for (size_t i = 0; i < info.parts.size(); ++i) {
        if (info.parts[i].name == name) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace dmap::imageio
