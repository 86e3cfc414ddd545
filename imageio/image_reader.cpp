// SPDX-License-Identifier: Apache-2.0
// Reading image files into worlds. A file is opened only when it is a
// regular file, and only by the reader of the one format that its name and
// first bytes agree on; no other reader ever sees it. Rows are read a chunk
// at a time through one bounded temporary into every target world.
#include "imageio/header_checks.h"
#include "imageio/formats.h"
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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

Depth DepthOf(FileType type) {
    switch (type) {
        case FileType::UInt8: return Depth::k8;
        case FileType::UInt16: return Depth::k16;
        default: return Depth::kFloat;
    }
}

// Every pread of the whole count, retried when interrupted; returns the
// bytes read, fewer only at the end of the file or on an error.
size_t ReadAt(int fd, unsigned char* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done,
                                  offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

// The most bytes one row of a file may take as stored: 32767 pixels of
// 1,024 float channels fit.
constexpr OIIO::imagesize_t kMaxStoredRowBytes = OIIO::imagesize_t{256} << 20;

struct ImageReader::Impl {
    std::string path;
    FILE* file = nullptr;
    std::unique_ptr<OIIO::Filesystem::IOFile> proxy;
    std::unique_ptr<OIIO::ImageInput> input;
    OIIO::ImageSpec header;
    ImageInfo info{};
    uint64_t file_size = 0;  // as the open file's fstat gave it
    int32_t part = 0;        // the subimage read
    int32_t mip_levels = 1;  // of that subimage

    ~Impl() {
        input.reset();
        proxy.reset();
        if (file != nullptr) std::fclose(file);
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw ImageError("Cannot read " + Quoted(path) + ": " + why);
    }

    int OpenRegularFile();
    const FormatTraits& ChooseFormat(int fd);
    void Open();
    void ChoosePart();
    void Describe();

    template <class Pixel, class Sample>
    void ReadRows(const std::vector<ReadTarget>& targets);

    template <class Pixel>
    void ReadAs(const std::vector<ReadTarget>& targets);
};

// Opens without blocking (a FIFO would wait for a writer) and refuses
// anything but a regular file with content: devices, pipes and sockets
// never end, and the kernel's files under /proc and /sys report no size.
int ImageReader::Impl::OpenRegularFile() {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            Fail("the file does not exist.");
        if (error == EACCES) Fail("permission denied.");
        Fail(std::string(std::strerror(error)) + ".");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        Fail(std::string(std::strerror(error)) + ".");
    }
    const char* refused = nullptr;
    if (S_ISDIR(st.st_mode)) {
        refused = "it is a directory.";
    } else if (!S_ISREG(st.st_mode)) {
        refused = "it is not a regular file (a device, pipe or socket).";
    } else if (st.st_size <= 0) {
        refused = "the file is empty.";
    }
    if (refused != nullptr) {
        ::close(fd);
        Fail(refused);
    }
    file_size = static_cast<uint64_t>(st.st_size);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The format that the name and the first bytes agree on. A signature
// decides; a name whose format has no signature (Targa, RLA) stands alone
// only when the bytes carry no other format's signature.
const FormatTraits& ImageReader::Impl::ChooseFormat(int fd) {
    unsigned char head[kSignatureBytes] = {};
    const size_t got = ReadAt(fd, head, sizeof head, 0);
    const FormatTraits* by_bytes = FormatForSignature(head, got);
    const FormatTraits* by_name = FormatForExtension(path);
    if (by_name != nullptr && by_bytes != nullptr &&
        by_name->library_name != std::string(by_bytes->library_name)) {
        Fail(std::string("its name says ") + by_name->name +
             " but its first bytes are those of a " + by_bytes->name +
             " file; rename it to match what it holds.");
    }
    if (by_bytes != nullptr) {
        // PNM and PFM share a reader; the bytes tell them apart.
        return *by_bytes;
    }
    if (by_name != nullptr && !by_name->has_signature) return *by_name;
    if (by_name != nullptr) {
        Fail(std::string("not a readable ") + by_name->name +
             " image (its first bytes are not a " + by_name->name +
             " signature).");
    }
    Fail("not an image of a known format (neither its name nor its first "
         "bytes name one).");
}

void ImageReader::Impl::Open() {
    const int fd = OpenRegularFile();
    file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        Fail(std::string(std::strerror(error)) + ".");
    }
    const FormatTraits& format = ChooseFormat(fd);
    info.format = format.format;
    const std::string why = CheckHeader(
        format.format,
        [fd](unsigned char* buffer, size_t size, uint64_t offset) {
            return ReadAt(fd, buffer, size, static_cast<off_t>(offset));
        },
        file_size);
    if (!why.empty()) Fail(why);

    // Straight alpha is kept as the file stores it. Files whose colour the
    // library takes as premultiplied (OpenEXR, associated-alpha TIFF, and
    // the formats whose readers leave it unmarked: BMP, DPX, SGI, ...) are
    // divided, as the library itself would convert them.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    input = OIIO::ImageInput::create(format.library_name, false, &config);
    if (!input) {
        Fail(std::string("no ") + format.name + " reader is available (" +
             LibraryMessage(OIIO::geterror(), "not built in") + ").");
    }
    // The reader reads through the descriptor checked above where it can;
    // the others open the path again themselves.
    if (input->supports("ioproxy")) {
        proxy = std::make_unique<OIIO::Filesystem::IOFile>(
            file, OIIO::Filesystem::IOProxy::Read);
        input->set_ioproxy(proxy.get());
    }
    OIIO::ImageSpec opened;
    if (!input->open(path, opened, config)) {
        Fail(std::string("not a readable ") + format.name + " image (" +
             LibraryMessage(input->geterror(), "unknown error") + ").");
    }
    ChoosePart();
    if (header.deep) Fail("deep images are not supported.");
    if (header.depth != 1) Fail("volume images are not supported.");
    if (header.width <= 0 || header.height <= 0 || header.nchannels <= 0) {
        Fail("the image is empty.");
    }
    // The library reads every channel of a row in its stored type before
    // it picks those asked for, so a header claiming thousands of channels
    // across a wide row would have it allocate gigabytes for one call.
    const OIIO::imagesize_t row_bytes = header.scanline_bytes(true);
    if (row_bytes > kMaxStoredRowBytes) {
        Fail("a row of its pixels takes " + std::to_string(row_bytes) +
             " bytes as stored (" + std::to_string(header.nchannels) +
             " channels), more than the " +
             std::to_string(kMaxStoredRowBytes >> 20) + " MiB this reader "
             "reads at once.");
    }
    Describe();
}

// A multi-part OpenEXR file's parts are the library's subimages, at most
// as many as its header check lets through; the other formats' subimages
// (TIFF pages, GIF frames) are not parts, and only the first is read.
void ImageReader::Impl::ChoosePart() {
    std::vector<PartDesc> parts;
    const int32_t count =
        info.format == Format::OpenExr
            ? std::max(1, input->spec().get_int_attribute("oiio:subimages", 1))
            : 1;
    for (int32_t n = 0; n < count && input->seek_subimage(n, 0); ++n) {
        const OIIO::ImageSpec& spec = input->spec();
        PartDesc desc;
        desc.name = spec.get_string_attribute("oiio:subimagename");
        for (int c = 0; c < spec.nchannels; ++c) {
            desc.channels.push_back(
                {c < static_cast<int>(spec.channelnames.size())
                     ? spec.channelnames[static_cast<size_t>(c)]
                     : "channel" + std::to_string(c),
                 FileTypeOf(spec.channelformat(c))});
        }
        parts.push_back(std::move(desc));
    }
    if (part < 0 || part >= static_cast<int32_t>(parts.size()) ||
        !input->seek_subimage(part, 0)) {
        Fail("it has no part " + std::to_string(part) + " (it has " +
             std::to_string(parts.size()) + ").");
    }
    // Its MIP levels beyond the first, read only to be counted.
    mip_levels = 1;
    while (mip_levels < 64 && input->seek_subimage(part, mip_levels))
        ++mip_levels;
    if (!input->seek_subimage(part, 0))
        Fail("its part " + std::to_string(part) + " cannot be read again.");
    header = input->spec();
    info.parts = std::move(parts);
    info.part = part;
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
    info.depth = DepthOf(info.file_type);

    const int32_t n = header.nchannels;
    for (int32_t c = 0; c < n; ++c) {
        const std::string name = c < static_cast<int32_t>(
                                          header.channelnames.size())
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
    info.premultiplied =
        info.has_alpha && !TraitsOf(info.format).reads_straight &&
        header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    info.pixel_aspect = header.get_float_attribute("PixelAspectRatio", 0.0f);
    if (!(info.pixel_aspect > 0.0) || !std::isfinite(info.pixel_aspect))
        info.pixel_aspect = 0;
    const int bits = header.get_int_attribute("oiio:BitsPerSample", 0);
    info.bits_per_sample =
        info.file_type == FileType::UInt16 && bits > 0 && bits < 16 ? bits : 0;
    auto metadata = std::make_shared<Metadata>();
    metadata->format = info.format;
    metadata->file_type = info.file_type;
    metadata->attributes = header.extra_attribs;
    metadata->tile_width = header.tile_width;
    metadata->tile_height = header.tile_height;
    metadata->mip_levels = mip_levels;
    info.metadata = std::move(metadata);
}

template <class Pixel, class Sample>
void ImageReader::Impl::ReadRows(const std::vector<ReadTarget>& targets) {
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
        ChunkRows(std::max<size_t>(row_samples * sizeof(Sample),
                                   header.scanline_bytes(true)),
                  header.tile_height);
    std::vector<Sample> rows(row_samples * static_cast<size_t>(chunk));
    for (int32_t y0 = 0, y1 = 0; y0 < height; y0 = y1) {
        y1 = y0 + std::min(chunk, height - y0);
        // Tiled files are read a row of tiles at a time: chunk is a
        // multiple of the tile height, so every strip starts on a tile.
        const bool read =
            header.tile_width > 0
                ? input->read_tiles(part, 0, header.x, header.x + width,
                                    header.y + y0, header.y + y1, header.z,
                                    header.z + 1, 0, channel_end,
                                    SampleTypeDesc<Sample>(), rows.data())
                : input->read_scanlines(part, 0, header.y + y0, header.y + y1,
                                        header.z, 0, channel_end,
                                        SampleTypeDesc<Sample>(), rows.data());
        // Some readers report a damaged strip as an error yet return
        // success for a multi-row read, so the error state is asked too.
        if (!read || input->has_error()) {
            Fail("the file is damaged or truncated (" +
                 LibraryMessage(input->geterror(), "read failed") + ").");
        }
        for (const ReadTarget& t : targets) {
            const ChannelLayout layout{channel_end, t.red, t.green, t.blue,
                                       t.alpha};
            for (int32_t y = y0; y < y1; ++y) {
                Pixel* out = PixelAddress<Pixel>(t.world, 0, y);
                ConvertRowToWorld(
                    rows.data() + static_cast<size_t>(y - y0) * row_samples,
                    layout, t.unpremultiply, width, out);
            }
        }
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

ImageReader::~ImageReader() = default;

const ImageInfo& ImageReader::info() const {
    return impl_->info;
}

const std::string& ImageReader::path() const {
    return impl_->path;
}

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
    switch (depth) {
        case Depth::k8: impl_->ReadAs<Pixel8>(targets); break;
        case Depth::k16: impl_->ReadAs<Pixel16>(targets); break;
        case Depth::kFloat: impl_->ReadAs<PixelFloat>(targets); break;
    }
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
