// Writing worlds as PNG, TIFF and OpenEXR files through a temporary file in
// the destination's directory that replaces the destination only when whole.
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/pixel_convert.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

[[noreturn]] void FailWrite(const std::string& path, const std::string& why) {
    throw ImageError("Cannot write " + Quoted(path) + ": " + why);
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// A new file beside the destination, under a name no other writer uses
// (process id and a per-process counter, created exclusively). Removed
// again unless Commit renames it over the destination.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& destination)
        : destination_(destination) {
        static std::atomic<uint64_t> counter{0};
        const std::filesystem::path dest(destination);
        const std::filesystem::path dir = dest.parent_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = ".";
            name += dest.filename().string();
            name += '.';
            name += std::to_string(::getpid());
            name += '.';
            name += std::to_string(counter.fetch_add(1));
            name += ".tmp";
            path_ = (dir / name).string();
            // 0666 lets the process's umask decide, as for any new file.
            const int fd = ::open(path_.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file_ = ::fdopen(fd, "w+b");
                if (file_ == nullptr) {
                    const int error = errno;
                    ::close(fd);
                    ::unlink(path_.c_str());
                    FailWrite(destination_, ErrnoText(error) + ".");
                }
                return;
            }
            if (errno != EEXIST) {
                FailWrite(destination_,
                          "cannot create a file in its "
                          "directory (" +
                              ErrnoText(errno) + ").");
            }
        }
        FailWrite(destination_, "cannot find a free temporary name.");
    }

    ~TemporaryFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!committed_) ::unlink(path_.c_str());
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    FILE* file() const { return file_; }
    const std::string& path() const { return path_; }

    // Flushes, syncs and closes the file, then renames it over the
    // destination. write_error is the first failure the writes met (errno);
    // any error on the way (a full disk shows here at the latest) fails the
    // write and leaves the destination as it was.
    void Commit(int write_error) {
        FILE* f = file_;
        file_ = nullptr;
        int error = write_error;
        if (error == 0 && std::ferror(f) != 0) error = EIO;
        if (error == 0 &&
            (std::fflush(f) != 0 || ::fdatasync(::fileno(f)) != 0)) {
            error = errno;
        }
        if (std::fclose(f) != 0 && error == 0) error = errno;
        if (error != 0) {
            FailWrite(destination_, "the data could not be written (" +
                                        ErrnoText(error) + ").");
        }
        if (std::rename(path_.c_str(), destination_.c_str()) != 0) {
            FailWrite(destination_, ErrnoText(errno) + ".");
        }
        committed_ = true;
    }

private:
    std::string destination_;
    std::string path_;
    FILE* file_ = nullptr;
    bool committed_ = false;
};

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
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        FailWrite(path, LibraryMessage(OIIO::geterror(),
                                       "no writer for this format") +
                            ".");
    }
    if (!out->set_ioproxy(&proxy) || !out->open(temp.path(), header)) {
        FailWrite(path, LibraryMessage(out->geterror(), "cannot open") + ".");
    }
    switch (depth) {
        case Depth::k8:
            WriteAs<Pixel8>(path, *out, header, src, type, premultiply);
            break;
        case Depth::k16:
            WriteAs<Pixel16>(path, *out, header, src, type, premultiply);
            break;
        case Depth::kFloat:
            WriteAs<PixelFloat>(path, *out, header, src, type, premultiply);
            break;
    }
    if (!out->close()) {
        FailWrite(path, LibraryMessage(out->geterror(), "close failed") + ".");
    }
    out.reset();
    temp.Commit(proxy.error());
}

}  // namespace dmap::imageio
