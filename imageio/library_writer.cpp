// SPDX-License-Identifier: Apache-2.0
// The library's writer on a temporary, and the check of what it wrote.
#include "imageio/library_writer.h"

#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"

#include <OpenImageIO/filesystem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace dmap::imageio {

namespace OIIO = OIIO_NAMESPACE;

// The library's file proxy, remembering the first failed write (the
// format writers do not all pass such a failure on) and where the writes
// landed, so that a file with a range its writer never wrote (a hole) is
// found without reading the file again.
class CheckedFile : public OIIO::Filesystem::IOFile {
public:
    explicit CheckedFile(FILE* file)
        : IOFile(file, OIIO::Filesystem::IOProxy::Write), file_(file) {}
    ~CheckedFile() override { std::fclose(file_); }
    // Not "file": a writer that takes a file proxy for a FILE* of its own
    // to write to (JPEG's) would write out of this proxy's sight.
    const char* proxytype() const override { return "checked"; }

    size_t write(const void* buf, size_t size) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int64_t at = tell();
        const size_t written = Checked(IOFile::write(buf, size), size);
        Wrote(at, written);
        return written;
    }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        const size_t written = Checked(IOFile::pwrite(buf, size, offset), size);
        Wrote(offset, written);
        return written;
    }
    // The first failure, and one that flushing the stream meets.
    int error() {
        if (error_ == 0 && std::fflush(file_) != 0) error_ = errno;
        if (error_ == 0 && std::ferror(file_) != 0) error_ = EIO;
        return error_;
    }
    // Where the writes end when they cover every byte from the file's
    // first, else -1.
    int64_t covered() const { return ranges_.CoveredEnd(); }
    int descriptor() const { return ::fileno(file_); }

private:
    size_t Checked(size_t written, size_t size) {
        if (written != size && error_ == 0) error_ = errno != 0 ? errno : EIO;
        return written;
    }
    void Wrote(int64_t at, size_t size) {
        ranges_.Add(at, static_cast<int64_t>(size));
    }

    FILE* file_;
    int error_ = 0;
    std::mutex mutex_;
    WrittenRanges ranges_;
};

void WrittenRanges::Add(int64_t at, int64_t size) {
    if (size <= 0 || at < 0) return;
    int64_t start = at;
    int64_t end = at + size;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
}

int64_t WrittenRanges::CoveredEnd() const {
    if (ranges_.size() != 1 || ranges_.begin()->first != 0) return -1;
    return ranges_.begin()->second;
}

namespace {

// A running sum of one channel's sample bits, in raster order.
inline uint64_t Mix(uint64_t sum, uint64_t sample) {
    return (sum ^ sample) * 0x100000001b3ull;
}

template <class Sample>
void MixRows(const void* data, size_t pixels, std::vector<uint64_t>& sums,
             const std::vector<int>& order) {
    const auto* s = static_cast<const Sample*>(data);
    const size_t n = order.size();
    for (size_t p = 0; p < pixels; ++p, s += n) {
        for (size_t c = 0; c < n; ++c) {
            uint64_t bits = 0;
            std::memcpy(&bits, s + c, sizeof(Sample));
            uint64_t& sum = sums[static_cast<size_t>(order[c])];
            sum = Mix(sum, bits);
        }
    }
}

}  // namespace

void LibraryWriter::Fail(const std::string& why) const {
    throw ImageError("Cannot write " + Quoted(target_.shown_path) + ": " + why);
}

LibraryWriter::LibraryWriter(Target target, const OIIO::ImageSpec& header)
    : target_(std::move(target)), header_(header) {
    FILE* file = ::fdopen(target_.temp_fd, "w+b");
    if (file == nullptr) {
        const int error = errno;
        ::close(target_.temp_fd);
        Fail(std::string(std::strerror(error)) + ".");
    }
    proxy_ = std::make_unique<CheckedFile>(file);
    out_ = OIIO::ImageOutput::create(target_.library_name);
    if (!out_) {
        Fail(LibraryMessage(OIIO::geterror(), "no writer for this format") +
             ".");
    }
    // A writer that takes the proxy writes only through it and uses the
    // name it is given for its messages alone: the output's, which the
    // user knows. Any other writer opens the temporary by its name.
    if ((target_.proxied && !out_->set_ioproxy(proxy_.get())) ||
        !out_->open(target_.proxied ? target_.shown_path : target_.temp_path,
                    header_)) {
        Fail(LibraryMessage(out_->geterror(), "cannot open") + ".");
    }
    written_.assign(static_cast<size_t>(header_.nchannels), 0);
}

LibraryWriter::~LibraryWriter() = default;

void LibraryWriter::Remember(int32_t rows, OIIO::TypeDesc type,
                             const void* data,
                             std::vector<uint64_t>& sums) const {
    std::vector<int> order(static_cast<size_t>(header_.nchannels));
    for (size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
    const size_t pixels =
        static_cast<size_t>(header_.width) * static_cast<size_t>(rows);
    if (type == OIIO::TypeDesc::UINT8)
        MixRows<uint8_t>(data, pixels, sums, order);
    else if (type == OIIO::TypeDesc::UINT16)
        MixRows<uint16_t>(data, pixels, sums, order);
    else
        MixRows<uint32_t>(data, pixels, sums, order);
}

void LibraryWriter::WriteRows(int32_t y0, int32_t y1, OIIO::TypeDesc type,
                              const void* rows) {
    if (!out_ || y0 < 0 || y1 <= y0 || y1 > header_.height ||
        (handed_ != OIIO::TypeDesc::UNKNOWN && type != handed_)) {
        Fail("the rows handed over are not in the image.");
    }
    handed_ = type;
    if (!out_->write_scanlines(header_.y + y0, header_.y + y1, 0, type, rows)) {
        Fail(LibraryMessage(out_->geterror(), "write failed") + ".");
    }
    if (target_.exact && !target_.proxied)
        Remember(y1 - y0, type, rows, written_);
}

void LibraryWriter::Finish() {
    if (!out_) Fail("nothing was written.");
    const bool closed = out_->close();
    const std::string message = out_->geterror();
    out_.reset();
    if (!closed) Fail(LibraryMessage(message, "close failed") + ".");
    if (!target_.proxied) {
        ReadBack();
        return;
    }
    const int error = proxy_->error();
    if (error != 0) {
        Fail("the data could not be written (" +
             std::string(std::strerror(error)) + ").");
    }
    CheckCovered();
}

// A writer that writes through the proxy is seen writing every byte, and
// each write was checked; what remains is a file whose writer skipped a
// range (a hole) or whose size is not what was written. Decoding the file
// again would cost as much as reading the input did.
void LibraryWriter::CheckCovered() const {
    const int64_t end = proxy_->covered();
    struct stat st {};
    if (::fstat(proxy_->descriptor(), &st) != 0) {
        Fail("the file written cannot be checked (" +
             std::string(std::strerror(errno)) + ").");
    }
    if (end <= 0 || st.st_size != end) {
        Fail("the file written is not whole: " +
             std::string(end <= 0 ? "its writer left a range of it unwritten"
                                  : "its size is not what was written") +
             " (the disk may be full or failing).");
    }
}

// The file as the library reads it again, for a writer that writes by the
// file's name, out of sight: of the size and channels written, every row
// delivered, and where exact, every channel's samples as they were handed
// over. A writer that ignores its own failed writes (a full disk) leaves a
// short file or one with holes, which fails here.
void LibraryWriter::ReadBack() {
    const std::string damaged =
        "the file written does not read back as "
        "written (the disk may be full or failing)";
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::create(target_.library_name, false, &config);
    OIIO::ImageSpec back;
    if (!in || !in->open(target_.temp_path, back, config)) {
        Fail(damaged + ": " +
             LibraryMessage(in ? in->geterror() : OIIO::geterror(),
                            "it does not open") +
             ".");
    }
    back = in->spec();
    // Lossy formats may give back other channels (a palette's alpha, a
    // colour dropped where the image is grey); their size must hold.
    if (back.width != header_.width || back.height != header_.height ||
        (target_.exact && back.nchannels != header_.nchannels)) {
        Fail(damaged + ": its size or channels differ.");
    }
    // Where each channel read back was written: the library may store
    // them in an order of its own (OpenEXR sorts them by name). Formats
    // that keep no names give them back in the order written.
    std::vector<int> order(static_cast<size_t>(back.nchannels));
    bool named = true;
    for (int c = 0; c < back.nchannels; ++c) {
        const auto at =
            std::find(header_.channelnames.begin(), header_.channelnames.end(),
                      back.channel_name(c));
        named = named && at != header_.channelnames.end();
        order[static_cast<size_t>(c)] =
            named ? static_cast<int>(at - header_.channelnames.begin()) : 0;
    }
    for (int c = 0; c < back.nchannels && !named; ++c)
        order[static_cast<size_t>(c)] = c;
    const OIIO::TypeDesc type =
        handed_ == OIIO::TypeDesc::UNKNOWN ? OIIO::TypeDesc::FLOAT : handed_;
    const size_t row_bytes = static_cast<size_t>(back.width) *
                             static_cast<size_t>(back.nchannels) * type.size();
    const int32_t chunk = ChunkRows(row_bytes, back.tile_height);
    std::vector<unsigned char> rows(row_bytes * static_cast<size_t>(chunk));
    std::vector<uint64_t> sums(static_cast<size_t>(back.nchannels), 0);
    for (int32_t y0 = 0, y1 = 0; y0 < back.height; y0 = y1) {
        y1 = y0 + std::min(chunk, back.height - y0);
        const bool read =
            back.tile_width > 0
                ? in->read_tiles(0, 0, back.x, back.x + back.width, back.y + y0,
                                 back.y + y1, back.z, back.z + 1, 0,
                                 back.nchannels, type, rows.data())
                : in->read_scanlines(0, 0, back.y + y0, back.y + y1, back.z, 0,
                                     back.nchannels, type, rows.data());
        if (!read || in->has_error()) {
            Fail(damaged + ": " +
                 LibraryMessage(in->geterror(), "a read failed") + ".");
        }
        if (!target_.exact) continue;
        const size_t pixels =
            static_cast<size_t>(back.width) * static_cast<size_t>(y1 - y0);
        if (type == OIIO::TypeDesc::UINT8)
            MixRows<uint8_t>(rows.data(), pixels, sums, order);
        else if (type == OIIO::TypeDesc::UINT16)
            MixRows<uint16_t>(rows.data(), pixels, sums, order);
        else
            MixRows<uint32_t>(rows.data(), pixels, sums, order);
    }
    in->close();
    if (target_.exact && sums != written_) {
        Fail(damaged + ": its pixels differ from those written.");
    }
}

}  // namespace dmap::imageio
