// SPDX-License-Identifier: Apache-2.0
// Opening a file for the image library. A file is opened only when it is a
// regular file, and only by the reader of the one format that its name and
// first bytes agree on; no other reader ever sees it.
#include "imageio/library_reader.h"

#include "imageio/exr_header.h"
#include "imageio/header_checks.h"
#include "imageio/image_io_internal.h"
#include "imageio/library_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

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

void LibraryReader::Fail(const std::string& why) const {
    throw ImageError("Cannot read " + Quoted(path_) + ": " + why);
}

// Opens without blocking (a FIFO would wait for a writer) and refuses
// anything but a regular file with content: devices, pipes and sockets
// never end, and the kernel's files under /proc and /sys report no size.
int LibraryReader::OpenRegularFile() {
    const int fd =
        ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    file_size_ = static_cast<uint64_t>(st.st_size);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The format that the name and the first bytes agree on. A signature
// decides; a name whose format has no signature (Targa, RLA) stands alone
// only when the bytes carry no other format's signature.
const FormatTraits& LibraryReader::ChooseFormat(int fd) {
    unsigned char head[kSignatureBytes] = {};
    const size_t got = ReadAt(fd, head, sizeof head, 0);
    const FormatTraits* by_bytes = FormatForSignature(head, got);
    const FormatTraits* by_name = FormatForExtension(path_);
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
    if (by_name != nullptr && by_name->signature == nullptr) return *by_name;
    if (by_name != nullptr) {
        Fail(std::string("not a readable ") + by_name->name +
             " image (its first bytes are not a " + by_name->name +
             " signature).");
    }
    Fail(
        "not an image of a known format (neither its name nor its first "
        "bytes name one).");
}

LibraryReader::LibraryReader(const std::string& path, int32_t part)
    : path_(path), part_(part) {
    const int fd = OpenRegularFile();
    file_.reset(::fdopen(fd, "rb"));
    if (file_ == nullptr) {
        const int error = errno;
        ::close(fd);
        Fail(std::string(std::strerror(error)) + ".");
    }
    const FormatTraits& format = ChooseFormat(fd);
    format_ = format.format;
    const std::string why = CheckHeader(
        format.format,
        [fd](unsigned char* buffer, size_t size, uint64_t offset) {
            return ReadAt(fd, buffer, size, static_cast<off_t>(offset));
        },
        file_size_);
    if (!why.empty()) Fail(why);

    // Straight alpha is kept as the file stores it. Files whose colour the
    // library takes as premultiplied (OpenEXR, associated-alpha TIFF, and
    // the formats whose readers leave it unmarked: BMP, DPX, SGI, ...) are
    // divided by the caller, as the library itself would convert them.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    const bool core = format_ == Format::OpenExr && CoreReads(fd);
    if (core) OIIO::attribute("openexr:core", 1);
    input_ = OIIO::ImageInput::create(format.library_name, false, &config);
    if (core) OIIO::attribute("openexr:core", 0);
    if (!input_) {
        Fail(std::string("no ") + format.name + " reader is available (" +
             LibraryMessage(OIIO::geterror(), "not built in") + ").");
    }
    // The reader reads through the descriptor checked above where it can;
    // the others open the path again themselves.
    if (input_->supports("ioproxy")) {
        proxy_ = std::make_unique<OIIO::Filesystem::IOFile>(
            file_.get(), OIIO::Filesystem::IOProxy::Read);
        input_->set_ioproxy(proxy_.get());
    }
    OIIO::ImageSpec opened;
    if (!input_->open(path_, opened, config)) {
        Fail(std::string("not a readable ") + format.name + " image (" +
             LibraryMessage(input_->geterror(), "unknown error") + ").");
    }
    header_ = input_->spec();
    if (format_ == Format::OpenExr && !core) ReopenWithCore(config);
    ChoosePart();
    // The library's TIFF reader decodes the strips and tiles of one call
    // on several threads and loses a damaged one's error there, leaving
    // its pixels unset: one thread reports every error.
    if (format_ == Format::Tiff) input_->threads(1);
    if (header_.deep) Fail("deep images are not supported.");
    if (header_.depth != 1) Fail("volume images are not supported.");
    if (header_.width <= 0 || header_.height <= 0 || header_.nchannels <= 0) {
        Fail("the image is empty.");
    }
    const std::string row = RowTooLong(
        header_.scanline_bytes(true), static_cast<uint64_t>(header_.nchannels));
    if (!row.empty()) Fail(row);
}

// A multi-part OpenEXR file's parts are the library's subimages, at most
// as many as its header check lets through; the other formats' subimages
// (TIFF pages, GIF frames) are not parts, and only the first is read.
void LibraryReader::ChoosePart() {
    parts_.clear();
    const int32_t count =
        format_ == Format::OpenExr
            ? std::max(1, input_->spec().get_int_attribute("oiio:subimages", 1))
            : 1;
    for (int32_t n = 0; n < count && input_->seek_subimage(n, 0); ++n) {
        const OIIO::ImageSpec& spec = input_->spec();
        Part desc;
        desc.name = spec.get_string_attribute("oiio:subimagename");
        for (int c = 0; c < spec.nchannels; ++c) {
            desc.channels.emplace_back(
                c < static_cast<int>(spec.channelnames.size())
                    ? spec.channelnames[static_cast<size_t>(c)]
                    : "channel" + std::to_string(c),
                spec.channelformat(c));
        }
        parts_.push_back(std::move(desc));
    }
    if (part_ < 0 || part_ >= static_cast<int32_t>(parts_.size()) ||
        !input_->seek_subimage(part_, 0)) {
        Fail("it has no part " + std::to_string(part_) + " (it has " +
             std::to_string(parts_.size()) + ").");
    }
    // Its MIP levels beyond the first, read only to be counted.
    mip_levels_ = 1;
    while (mip_levels_ < 64 && input_->seek_subimage(part_, mip_levels_))
        ++mip_levels_;
    if (!input_->seek_subimage(part_, 0))
        Fail("its part " + std::to_string(part_) + " cannot be read again.");
    // The library's TIFF reader records an error for the level past the
    // last that it was asked for, which a read of the pixels would take
    // for its own: the count's error is dropped.
    (void)input_->geterror();
    header_ = input_->spec();
}

// Whether an OpenEXR file is opened by the C core directly: where its
// header says a compression other than DWA within its first 64 KiB.
// Opened by the older reader, it would be opened twice, and that reader
// sets up a buffer and a decompressor of a chunk of rows, as wide as the
// data window, for each of twice the library's threads before it reads a
// row: a header claiming millions of pixels across takes gigabytes and
// seconds to be refused.
bool LibraryReader::CoreReads(int fd) const {
    std::vector<unsigned char> head(size_t{64} << 10);
    head.resize(ReadAt(fd, head.data(), head.size(), 0));
    const int compression = ExrCompression(head.data(), head.size());
    return compression >= 0 && compression != 8 && compression != 9;
}

// OpenEXR's C core checks each chunk it decodes against the data window,
// where the library's older reader hands back rows it never filled (a
// window wider than the pixels stored) as whatever memory held. The core
// of OpenEXR 3.1 fails on DWA files, which the older reader keeps.
void LibraryReader::ReopenWithCore(const OIIO::ImageSpec& config) {
    const std::string compression = header_.get_string_attribute("compression");
    if (compression == "dwaa" || compression == "dwab") return;
    input_.reset();
    std::rewind(file_.get());
    OIIO::attribute("openexr:core", 1);
    input_ = OIIO::ImageInput::create("openexr", false, &config);
    OIIO::attribute("openexr:core", 0);
    if (!input_) {
        Fail("no OpenEXR reader is available (" +
             LibraryMessage(OIIO::geterror(), "not built in") + ").");
    }
    if (input_->supports("ioproxy")) {
        proxy_ = std::make_unique<OIIO::Filesystem::IOFile>(
            file_.get(), OIIO::Filesystem::IOProxy::Read);
        input_->set_ioproxy(proxy_.get());
    }
    OIIO::ImageSpec opened;
    if (!input_->open(path_, opened, config)) {
        Fail("not a readable OpenEXR image (" +
             LibraryMessage(input_->geterror(), "unknown error") + ").");
    }
    header_ = input_->spec();
}

LibraryReader::StripReader::~StripReader() {
    input.reset();
    proxy.reset();
    if (file != nullptr) std::fclose(file);
}

// The file opened again through its descriptor, as a description of its
// own (a position of its own), so that the same file is read whatever
// became of its name.
std::unique_ptr<LibraryReader::StripReader> LibraryReader::OpenStripReader()
    const {
    const std::string self =
        "/proc/self/fd/" + std::to_string(::fileno(file_.get()));
    const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto reader = std::make_unique<StripReader>();
    reader->file = ::fdopen(fd, "rb");
    if (reader->file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    reader->input = OIIO::ImageInput::create("tiff", false, &config);
    if (!reader->input || !reader->input->supports("ioproxy")) return nullptr;
    reader->proxy = std::make_unique<OIIO::Filesystem::IOFile>(
        reader->file, OIIO::Filesystem::IOProxy::Read);
    reader->input->set_ioproxy(reader->proxy.get());
    OIIO::ImageSpec opened;
    if (!reader->input->open(path_, opened, config) ||
        !reader->input->seek_subimage(part_, 0)) {
        return nullptr;
    }
    const OIIO::ImageSpec& again = reader->input->spec();
    if (again.width != header_.width || again.height != header_.height ||
        again.nchannels != header_.nchannels) {
        return nullptr;
    }
    reader->input->threads(1);
    return reader;
}

// A TIFF file's strips of rows y0 to y1 split between readers of their
// own, each on a thread of its own; false (nothing read) where they cannot
// be had, so that the rows are read on one thread. Each range starts on a
// strip, so that no strip is decoded twice; the first range in the file
// with a failure names it, as one reader going down the file would.
bool LibraryReader::ReadStripsAside(int32_t y0, int32_t y1, int32_t channel_end,
                                    OIIO::TypeDesc type, void* rows) {
    const OIIO::ImageSpec& h = header_;
    const int32_t strip = h.get_int_attribute("tiff:RowsPerStrip", 0);
    int threads = 0;
    OIIO::getattribute("threads", threads);
    if (threads <= 0)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    constexpr int kMostReaders = 16;
    const int32_t strips = strip > 0 ? (y1 - y0 + strip - 1) / strip : 0;
    const int32_t readers = std::min({threads, kMostReaders, strips});
    if (strip <= 0 || readers < 2) return false;
    while (static_cast<int32_t>(strip_readers_.size()) < readers) {
        std::unique_ptr<StripReader> reader = OpenStripReader();
        if (!reader) break;
        strip_readers_.push_back(std::move(reader));
    }
    const auto count =
        std::min<int32_t>(readers, static_cast<int32_t>(strip_readers_.size()));
    if (count < 2) return false;
    const size_t row_bytes = static_cast<size_t>(h.width) *
                             static_cast<size_t>(channel_end) * type.size();
    std::vector<std::string> failures(static_cast<size_t>(count));
    std::vector<std::thread> threads_used;
    const int32_t per = (strips + count - 1) / count * strip;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t a = y0 + i * per;
        const int32_t b = std::min(y1, a + per);
        if (a >= b) break;
        threads_used.emplace_back([&, i, a, b] {
            OIIO::ImageInput& in =
                *strip_readers_[static_cast<size_t>(i)]->input;
            auto* at = static_cast<unsigned char*>(rows) +
                       static_cast<size_t>(a - y0) * row_bytes;
            if (!in.read_scanlines(part_, 0, h.y + a, h.y + b, h.z, 0,
                                   channel_end, type, at) ||
                in.has_error()) {
                failures[static_cast<size_t>(i)] =
                    LibraryMessage(in.geterror(), "read failed");
            }
        });
    }
    for (std::thread& t : threads_used) t.join();
    for (const std::string& failure : failures) {
        if (!failure.empty())
            Fail("the file is damaged or truncated (" + failure + ").");
    }
    return true;
}

void LibraryReader::ReadRows(int32_t y0, int32_t y1, int32_t channel_end,
                             OIIO::TypeDesc type, void* rows) {
    const OIIO::ImageSpec& h = header_;
    if (y0 < 0 || y1 <= y0 || y1 > h.height || channel_end <= 0 ||
        channel_end > h.nchannels ||
        (h.tile_width > 0 && y0 % h.tile_height != 0)) {
        Fail("the rows asked for are not in the image.");
    }
    const size_t samples = static_cast<size_t>(h.width) *
                           static_cast<size_t>(y1 - y0) *
                           static_cast<size_t>(channel_end);
    // An OpenEXR file of one sample type read as another is read as
    // stored, into a buffer kept from chunk to chunk, and converted on
    // every thread: the library would convert on one, into a buffer it
    // maps afresh for every chunk.
    const bool as_stored = format_ == Format::OpenExr && h.tile_width == 0 &&
                           h.channelformats.empty() && type != h.format &&
                           RowsConvertInParallel(h.width, channel_end);
    if (as_stored) stored_.resize(samples * h.format.size());
    void* into = as_stored ? static_cast<void*>(stored_.data()) : rows;
    const OIIO::TypeDesc into_type = as_stored ? h.format : type;
    // Defined before the library writes into them, whatever it leaves out.
    std::memset(into, 0, samples * into_type.size());
    if (format_ == Format::Tiff && h.tile_width == 0 &&
        ReadStripsAside(y0, y1, channel_end, type, rows)) {
        return;
    }
    const bool read =
        h.tile_width > 0
            ? input_->read_tiles(part_, 0, h.x, h.x + h.width, h.y + y0,
                                 h.y + y1, h.z, h.z + 1, 0, channel_end, type,
                                 rows)
            : input_->read_scanlines(part_, 0, h.y + y0, h.y + y1, h.z, 0,
                                     channel_end, into_type, into);
    // Some readers report a damaged strip as an error yet return success
    // for a multi-row read, so the error state is asked too.
    if (!read || input_->has_error()) {
        Fail("the file is damaged or truncated (" +
             LibraryMessage(input_->geterror(), "read failed") + ").");
    }
    if (as_stored && !ConvertRowsInParallel(h.width, channel_end, y1 - y0, into,
                                            h.format, rows, type)) {
        Fail("its samples cannot be converted to those asked for.");
    }
}

}  // namespace dmap::imageio
