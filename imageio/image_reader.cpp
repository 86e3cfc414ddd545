// Reading PNG, TIFF and OpenEXR files into worlds, a chunk of rows at a
// time through one bounded temporary.
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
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

}  // namespace

struct ImageReader::Impl {
    std::string path;
    std::unique_ptr<OIIO::ImageInput> input;
    OIIO::ImageSpec header;
    ImageInfo info{};
    ChannelLayout layout{};
    int32_t channel_end = 0;  // channels 0 .. channel_end - 1 are read

    [[noreturn]] void Fail(const std::string& why) const {
        throw ImageError("Cannot read " + Quoted(path) + ": " + why);
    }

    void Open();
    void DescribeChannels();

    template <class Pixel, class Sample>
    void ReadRows(const PixelWorld& dst);

    template <class Pixel>
    void ReadAs(const PixelWorld& dst);
};

void ImageReader::Impl::Open() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) Fail("the file does not exist.");
    if (fs::is_directory(status)) Fail("it is a directory.");
    if (::access(path.c_str(), R_OK) != 0) Fail("permission denied.");

    // Straight alpha is kept as the file stores it; only files that store
    // premultiplied colour (OpenEXR, associated-alpha TIFF) are divided.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    input = OIIO::ImageInput::open(path, &config);
    if (!input) {
        Fail("not a readable PNG, TIFF or OpenEXR image (" +
             LibraryMessage(OIIO::geterror(), "unknown format") + ").");
    }
    const std::string format = input->format_name();
    if (format == "png") {
        info.format = Format::Png;
    } else if (format == "tiff") {
        info.format = Format::Tiff;
    } else if (format == "openexr") {
        info.format = Format::OpenExr;
    } else {
        Fail("it is a " + format +
             " file; only PNG, TIFF and OpenEXR images are read.");
    }

    header = input->spec();
    if (header.deep) Fail("deep images are not supported.");
    if (header.depth != 1) Fail("volume images are not supported.");
    if (header.width <= 0 || header.height <= 0 || header.nchannels <= 0) {
        Fail("the image is empty.");
    }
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

    if (header.format == OIIO::TypeDesc::UINT8) {
        info.file_type = FileType::UInt8;
        info.depth = Depth::k8;
    } else if (header.format == OIIO::TypeDesc::UINT16) {
        info.file_type = FileType::UInt16;
        info.depth = Depth::k16;
    } else if (header.format == OIIO::TypeDesc::HALF) {
        info.file_type = FileType::Half;
        info.depth = Depth::kFloat;
    } else {
        info.file_type = FileType::Float;
        info.depth = Depth::kFloat;
    }
    DescribeChannels();
}

// Colour channels come first in the library's order (R, G, B or Y); alpha
// is wherever the file says, and a lone channel is grey even when named A.
void ImageReader::Impl::DescribeChannels() {
    const int32_t n = header.nchannels;
    int32_t alpha = header.alpha_channel;
    if (alpha < 0 || alpha >= n) alpha = -1;
    if (n >= 3) {
        if (alpha >= 0 && alpha < 3) alpha = -1;
        layout = {0, 0, 1, 2, alpha};
        channel_end = std::max(3, alpha + 1);
    } else {
        if (n == 1) alpha = -1;
        const int32_t grey = alpha == 0 ? 1 : 0;
        layout = {0, grey, grey, grey, alpha};
        channel_end = std::max(grey, alpha) + 1;
    }
    layout.stride = channel_end;
    info.has_alpha = layout.alpha >= 0;
    info.premultiplied =
        info.has_alpha &&
        header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
}

template <class Pixel, class Sample>
void ImageReader::Impl::ReadRows(const PixelWorld& dst) {
    const int32_t width = info.width;
    const int32_t height = info.height;
    const size_t row_samples = static_cast<size_t>(width) * layout.stride;
    const int32_t chunk =
        ChunkRows(row_samples * sizeof(Sample), header.tile_height);
    std::vector<Sample> rows(row_samples * static_cast<size_t>(chunk));
    for (int32_t y0 = 0, y1 = 0; y0 < height; y0 = y1) {
        y1 = y0 + std::min(chunk, height - y0);
        // Tiled files are read a row of tiles at a time: chunk is a
        // multiple of the tile height, so every strip starts on a tile.
        const bool read =
            header.tile_width > 0
                ? input->read_tiles(0, 0, header.x, header.x + width,
                                    header.y + y0, header.y + y1, header.z,
                                    header.z + 1, 0, channel_end,
                                    SampleTypeDesc<Sample>(), rows.data())
                : input->read_scanlines(0, 0, header.y + y0, header.y + y1,
                                        header.z, 0, channel_end,
                                        SampleTypeDesc<Sample>(), rows.data());
        // Some readers report a damaged strip as an error yet return
        // success for a multi-row read, so the error state is asked too.
        if (!read || input->has_error()) {
            Fail("the file is damaged or truncated (" +
                 LibraryMessage(input->geterror(), "read failed") + ").");
        }
        for (int32_t y = y0; y < y1; ++y) {
            Pixel* out = PixelAddress<Pixel>(dst, 0, y);
            ConvertRowToWorld(
                rows.data() + static_cast<size_t>(y - y0) * row_samples, layout,
                info.premultiplied, width, out);
        }
    }
}

// Integer files are read in their own type and rescaled exactly; float,
// half and premultiplied files are read as float.
template <class Pixel>
void ImageReader::Impl::ReadAs(const PixelWorld& dst) {
    if (!info.premultiplied && info.file_type == FileType::UInt8) {
        ReadRows<Pixel, uint8_t>(dst);
    } else if (!info.premultiplied && info.file_type == FileType::UInt16) {
        ReadRows<Pixel, uint16_t>(dst);
    } else {
        ReadRows<Pixel, float>(dst);
    }
}

ImageReader::ImageReader(const std::string& path)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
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
    if (dst.data == nullptr || dst.width != info.width ||
        dst.height != info.height ||
        dst.row_bytes < static_cast<int64_t>(dst.width) *
                            static_cast<int64_t>(PixelSize(depth))) {
        impl_->Fail("the destination image is not " +
                    std::to_string(info.width) + " by " +
                    std::to_string(info.height) + " pixels of depth " +
                    std::to_string(DepthBits(depth)) + ".");
    }
    switch (depth) {
        case Depth::k8: impl_->ReadAs<Pixel8>(dst); break;
        case Depth::k16: impl_->ReadAs<Pixel16>(dst); break;
        case Depth::kFloat: impl_->ReadAs<PixelFloat>(dst); break;
    }
}

ImageInfo ProbeImage(const std::string& path) {
    return ImageReader(path).info();
}

}  // namespace dmap::imageio
