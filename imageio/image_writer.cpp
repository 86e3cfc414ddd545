// Writing worlds as PNG, TIFF and OpenEXR files through a temporary file in
// the destination's directory that replaces the destination only when whole.
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"
#include "imageio/temporary_file.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

[[noreturn]] void FailWrite(const std::string& path, const std::string& why) {
    throw ImageError("Cannot write " + Quoted(path) + ": " + why);
}

// text with every mention of the temporary's name made the
// destination's: the library names the file it was given, but the user
// knows only the output.
std::string AsDestination(std::string text, const std::string& temporary,
                          const std::string& destination) {
    for (size_t at = text.find(temporary); at != std::string::npos;
         at = text.find(temporary, at + destination.size())) {
        text.replace(at, temporary.size(), destination);
    }
    return text;
}

// The library's file proxy, remembering the first failed write: the
// format writers do not all pass such a failure on.
class CheckedFile : public OIIO::Filesystem::IOFile {
public:
    explicit CheckedFile(FILE* file)
        : IOFile(file, OIIO::Filesystem::IOProxy::Write) {}

    size_t write(const void* buf, size_t size) override {
        return Checked(IOFile::write(buf, size), size);
    }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override {
        return Checked(IOFile::pwrite(buf, size, offset), size);
    }
    int error() const { return error_; }

private:
    size_t Checked(size_t written, size_t size) {
        if (written != size && error_ == 0) error_ = errno != 0 ? errno : EIO;
        return written;
    }
    int error_ = 0;
};

OIIO::TypeDesc FileTypeDesc(FileType type) {
    switch (type) {
        case FileType::UInt8: return OIIO::TypeDesc::UINT8;
        case FileType::UInt16: return OIIO::TypeDesc::UINT16;
        case FileType::Half: return OIIO::TypeDesc::HALF;
        case FileType::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

// Converts and hands over the world a chunk of rows at a time; half is
// written from float samples by the library.
template <class Pixel, class Sample>
void WriteRows(const std::string& path, OIIO::ImageOutput& out,
               const OIIO::ImageSpec& header, const PixelWorld& src,
               bool premultiply) {
    const size_t row_samples = static_cast<size_t>(src.width) * 4;
    const int32_t chunk = ChunkRows(row_samples * sizeof(Sample), 0);
    std::vector<Sample> rows(row_samples * static_cast<size_t>(chunk));
    for (int32_t y0 = 0, y1 = 0; y0 < src.height; y0 = y1) {
        y1 = y0 + std::min(chunk, src.height - y0);
        for (int32_t y = y0; y < y1; ++y) {
            const Pixel* in = PixelAddress<Pixel>(src, 0, y);
            ConvertRowFromWorld(
                in, src.width, premultiply,
                rows.data() + static_cast<size_t>(y - y0) * row_samples);
        }
        if (!out.write_scanlines(header.y + y0, header.y + y1, 0,
                                 SampleTypeDesc<Sample>(), rows.data())) {
            FailWrite(path,
                      LibraryMessage(out.geterror(), "write failed") + ".");
        }
    }
}

template <class Pixel>
void WriteAs(const std::string& path, OIIO::ImageOutput& out,
             const OIIO::ImageSpec& header, const PixelWorld& src,
             FileType type, bool premultiply) {
    if (type == FileType::UInt8 && !premultiply) {
        WriteRows<Pixel, uint8_t>(path, out, header, src, false);
    } else if (type == FileType::UInt16 && !premultiply) {
        WriteRows<Pixel, uint16_t>(path, out, header, src, false);
    } else {
        WriteRows<Pixel, float>(path, out, header, src, premultiply);
    }
}

}  // namespace

void WriteImage(const std::string& path, const PixelWorld& src, Depth depth,
                const WriteOptions& options) {
    CheckWritable(path, options);
    const Format format = FormatForPath(path);
    const FileType type =
        options.file_type.value_or(DefaultFileType(format, depth));
    if (src.data == nullptr || src.width <= 0 || src.height <= 0 ||
        src.row_bytes < static_cast<int64_t>(src.width) *
                            static_cast<int64_t>(PixelSize(depth))) {
        FailWrite(path, "the image to write is empty or malformed.");
    }

    OIIO::ImageSpec header(src.width, src.height, 4, FileTypeDesc(type));
    header.channelnames = {"R", "G", "B", "A"};
    header.alpha_channel = 3;
    const bool premultiply = format == Format::OpenExr;
    if (format == Format::OpenExr) {
        const Rect display = options.display_window.value_or(
            Rect{src.origin_x, src.origin_y,
                 static_cast<int32_t>(static_cast<int64_t>(src.origin_x) +
                                      src.width),
                 static_cast<int32_t>(static_cast<int64_t>(src.origin_y) +
                                      src.height)});
        if (display.right <= display.left || display.bottom <= display.top) {
            FailWrite(path, "the display window is empty.");
        }
        header.x = src.origin_x;
        header.y = src.origin_y;
        header.full_x = display.left;
        header.full_y = display.top;
        header.full_width = static_cast<int32_t>(
            static_cast<int64_t>(display.right) - display.left);
        header.full_height = static_cast<int32_t>(
            static_cast<int64_t>(display.bottom) - display.top);
    } else {
        header.attribute("oiio:UnassociatedAlpha", 1);
    }

    TemporaryFile temp(path);
    CheckedFile proxy(temp.file());
    try {
        auto out = OIIO::ImageOutput::create(path);
        if (!out) {
            FailWrite(path, LibraryMessage(OIIO::geterror(),
                                           "no writer for this format") +
                                ".");
        }
        if (!out->set_ioproxy(&proxy) || !out->open(temp.path(), header)) {
            FailWrite(path,
                      LibraryMessage(out->geterror(), "cannot open") + ".");
        }
        switch (depth) {
            case Depth::k8:
                WriteAs<Pixel8>(path, *out, header, src, type, premultiply);
                break;
            case Depth::k16:
                WriteAs<Pixel16>(path, *out, header, src, type, premultiply);
                break;
            case Depth::kFloat:
                WriteAs<PixelFloat>(path, *out, header, src, type,
                                    premultiply);
                break;
        }
        if (!out->close()) {
            FailWrite(path,
                      LibraryMessage(out->geterror(), "close failed") + ".");
        }
        out.reset();
    } catch (const ImageError& e) {
        throw ImageError(AsDestination(e.what(), temp.path(), path));
    }
    temp.Commit(proxy.error());
}

}  // namespace dmap::imageio
