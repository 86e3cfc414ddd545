// SPDX-License-Identifier: Apache-2.0
// The library's writer on a temporary, and the check of what it wrote.
#include "imageio/library_writer.h"

#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/library_convert.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebufalgo.h>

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
    // Puts size bytes at offset over what the writer wrote there, past
    // the stream's buffer; false (errno set) where that fails.
    bool Overwrite(const void* buf, size_t size, int64_t offset) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (std::fflush(file_) != 0) return false;
        return ::pwrite(descriptor(), buf, size, offset) ==
               static_cast<ssize_t>(size);
    }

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

std::vector<int> Identity(int n) {
    std::vector<int> order(static_cast<size_t>(n));
    for (size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
    return order;
}

void Mix(OIIO::TypeDesc type, const void* data, size_t pixels,
         const std::vector<int>& order, std::vector<uint64_t>& sums) {
    if (type == OIIO::TypeDesc::UINT8)
        MixRows<uint8_t>(data, pixels, sums, order);
    else if (type == OIIO::TypeDesc::UINT16)
        MixRows<uint16_t>(data, pixels, sums, order);
    else
        MixRows<uint32_t>(data, pixels, sums, order);
}

// Rounds the channels a file stores as half in an image of floats, as the
// library's writer rounds them, so that the level made from it is made
// from the samples the file holds.
void RoundAsStored(OIIO::ImageBuf& image, const OIIO::ImageSpec& header) {
    if (image.spec().format != OIIO::TypeFloat) return;
    std::vector<int> halves;
    for (int c = 0; c < header.nchannels; ++c) {
        if (header.channelformat(c) == OIIO::TypeHalf) halves.push_back(c);
    }
    if (halves.empty()) return;
    // A row at a time, which an int counts.
    auto* v = static_cast<float*>(image.localpixels());
    const auto width = static_cast<size_t>(image.spec().width);
    const auto stride = static_cast<size_t>(header.nchannels);
    std::vector<float> channel(width);
    std::vector<uint16_t> halved(width);
    for (int y = 0; y < image.spec().height; ++y) {
        float* row = v + static_cast<size_t>(y) * width * stride;
        for (int c : halves) {
            for (size_t i = 0; i < width; ++i)
                channel[i] = row[i * stride + static_cast<size_t>(c)];
            OIIO::convert_pixel_values(OIIO::TypeFloat, channel.data(),
                                       OIIO::TypeHalf, halved.data(),
                                       static_cast<int>(width));
            OIIO::convert_pixel_values(OIIO::TypeHalf, halved.data(),
                                       OIIO::TypeFloat, channel.data(),
                                       static_cast<int>(width));
            for (size_t i = 0; i < width; ++i)
                row[i * stride + static_cast<size_t>(c)] = channel[i];
        }
    }
}

// The library's TIFF and OpenEXR writers stamp the time they write at
// (DateTime) into a header that gives none, so that two renders of the
// same input would differ. A header that has none is given one they
// leave out, so that the file says nothing of when it was written: the
// OpenEXR writer writes no empty string, the TIFF writer nothing but a
// string (an empty one it keeps as an empty field). One the input had is
// kept, as pipelines keep metadata.
void LeaveOutWriteTime(OIIO::ImageSpec& header, const std::string& library) {
    if (header.find_attribute("DateTime") != nullptr) return;
    if (library == "openexr") header.attribute("DateTime", "");
    if (library == "tiff") header.attribute("DateTime", 0);
}

// The name the library's writer is given where it writes through the
// proxy, for its messages and for the formats that record it: DPX keeps
// the file's name in its header, where the file's own name, not the path
// it was written by, reads the same whichever way the output was named.
std::string ProxiedName(const std::string& path, const std::string& library) {
    if (library != "dpx") return path;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// RLA's date, as the format keeps it ("Feb 03 04:05 2001", to the
// minute), from a DateTime ("2001:02:03 04:05:06"); empty where that is
// not one.
std::string RlaDate(const std::string& date_time) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                          "May", "Jun", "Jul", "Aug",
                                          "Sep", "Oct", "Nov", "Dec"};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (std::sscanf(date_time.c_str(), "%4d:%2d:%2d %2d:%2d", &year, &month,
                    &day, &hour, &minute) != 5 ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || year < 0 || year > 9999) {
        return {};
    }
    char date[32] = {};
    std::snprintf(date, sizeof date, "%s %02d %02d:%02d %04d",
                  kMonths[month - 1], day, hour, minute, year);
    return std::string(date).substr(0, 19);
}

}  // namespace

void LibraryWriter::Fail(const std::string& why) const {
    throw ImageError("Cannot write " + Quoted(target_.shown_path) + ": " + why);
}

LibraryWriter::LibraryWriter(Target target, std::vector<Part> parts)
    : target_(std::move(target)), parts_(std::move(parts)) {
    FILE* file = ::fdopen(target_.temp_fd, "w+b");
    if (file == nullptr) {
        const int error = errno;
        ::close(target_.temp_fd);
        Fail(std::string(std::strerror(error)) + ".");
    }
    proxy_ = std::make_unique<CheckedFile>(file);
    if (parts_.empty()) Fail("there is nothing to write.");
    out_ = OIIO::ImageOutput::create(target_.library_name);
    if (!out_) {
        Fail(LibraryMessage(OIIO::geterror(), "no writer for this format") +
             ".");
    }
    if (parts_.size() > 1 && !out_->supports("multiimage"))
        Fail("the format holds one part alone.");
    target_.proxied = target_.proxied && out_->supports("ioproxy");
    // A writer that takes the proxy writes only through it and uses the
    // name it is given for its messages alone: the output's, which the
    // user knows. Any other writer opens the temporary by its name.
    for (Part& p : parts_) LeaveOutWriteTime(p.header, target_.library_name);
    name_ = target_.proxied
                ? ProxiedName(target_.shown_path, target_.library_name)
                : target_.temp_path;
    std::vector<OIIO::ImageSpec> headers;
    for (const Part& p : parts_) headers.push_back(p.header);
    const bool opened =
        !(target_.proxied && !out_->set_ioproxy(proxy_.get())) &&
        (headers.size() == 1
             ? out_->open(Name(), headers.front())
             : out_->open(Name(), static_cast<int>(headers.size()),
                          headers.data()));
    if (!opened) {
        Fail(LibraryMessage(out_->geterror(), "cannot open") + ".");
    }
    written_.resize(parts_.size());
    handed_.assign(parts_.size(), OIIO::TypeDesc::UNKNOWN);
}

LibraryWriter::~LibraryWriter() = default;

const std::string& LibraryWriter::Name() const { return name_; }

void LibraryWriter::WriteRows(int32_t part, int32_t y0, int32_t y1,
                              OIIO::TypeDesc type, const void* rows) {
    if (!out_ || part < part_ || part >= static_cast<int32_t>(parts_.size())) {
        Fail("the rows handed over are not in the image.");
    }
    if (part != part_) {
        if (part != part_ + 1) Fail("a part was left out.");
        EndPart();
        ++part_;
        rows_done_ = 0;
        if (!out_->open(Name(), parts_[static_cast<size_t>(part_)].header,
                        OIIO::ImageOutput::AppendSubimage)) {
            Fail(LibraryMessage(out_->geterror(), "cannot add a part") + ".");
        }
    }
    const Part& p = parts_[static_cast<size_t>(part_)];
    const OIIO::ImageSpec& h = p.header;
    OIIO::TypeDesc& handed = handed_[static_cast<size_t>(part_)];
    if (y0 != rows_done_ || y1 <= y0 || y1 > h.height ||
        (handed != OIIO::TypeDesc::UNKNOWN && type != handed)) {
        Fail("the rows handed over are not in the image.");
    }
    if (handed == OIIO::TypeDesc::UNKNOWN) {
        handed = type;
        if (p.exact && !target_.proxied) {
            written_[static_cast<size_t>(part_)].assign(
                1, std::vector<uint64_t>(static_cast<size_t>(h.nchannels)));
        }
        if (p.mip) {
            top_ = std::make_unique<OIIO::ImageBuf>(
                OIIO::ImageSpec(h.width, h.height, h.nchannels, type));
        }
    }
    // Float rows of a half OpenEXR part are converted on every thread into
    // a buffer kept from chunk to chunk: the library would convert them on
    // one, into a buffer of its own, while the threads that compress wait.
    const bool convert_here = target_.library_name == "openexr" &&
                              h.tile_width == 0 && h.channelformats.empty() &&
                              type == OIIO::TypeDesc::FLOAT &&
                              h.format == OIIO::TypeDesc::HALF &&
                              RowsConvertInParallel(h.width, h.nchannels);
    const void* handed_rows = rows;
    OIIO::TypeDesc handed_type = type;
    if (convert_here) {
        stored_.resize(static_cast<size_t>(h.width) *
                       static_cast<size_t>(y1 - y0) *
                       static_cast<size_t>(h.nchannels) * h.format.size());
        if (!ConvertRowsInParallel(h.width, h.nchannels, y1 - y0, rows, type,
                                   stored_.data(), h.format)) {
            Fail("its samples cannot be converted to those it stores.");
        }
        handed_rows = stored_.data();
        handed_type = h.format;
    }
    const bool wrote =
        h.tile_width > 0 ? out_->write_tiles(h.x, h.x + h.width, h.y + y0,
                                             h.y + y1, h.z, h.z + 1, type, rows)
                         : out_->write_scanlines(h.y + y0, h.y + y1, 0,
                                                 handed_type, handed_rows);
    if (!wrote) Fail(LibraryMessage(out_->geterror(), "write failed") + ".");
    const size_t pixels =
        static_cast<size_t>(h.width) * static_cast<size_t>(y1 - y0);
    if (p.exact && !target_.proxied) {
        Mix(type, rows, pixels, Identity(h.nchannels),
            written_[static_cast<size_t>(part_)].front());
    }
    if (top_) {
        std::memcpy(static_cast<unsigned char*>(top_->localpixels()) +
                        static_cast<size_t>(y0) * static_cast<size_t>(h.width) *
                            static_cast<size_t>(h.nchannels) * type.size(),
                    rows,
                    pixels * static_cast<size_t>(h.nchannels) * type.size());
    }
    rows_done_ = y1;
}

void LibraryWriter::EndPart() {
    const Part& p = parts_[static_cast<size_t>(part_)];
    if (rows_done_ != p.header.height) Fail("a part was not written whole.");
    if (p.mip) WriteLevels();
}

// Each level half the size of the one above it, rounded down (as OpenEXR
// rounds by default), to one pixel: resampled with the library's box
// filter from the level above as it is stored, as the library's
// make_texture builds them, in the type the top level was handed over in.
void LibraryWriter::WriteLevels() {
    const Part& p = parts_[static_cast<size_t>(part_)];
    const OIIO::ImageSpec& h = p.header;
    const OIIO::TypeDesc type = handed_[static_cast<size_t>(part_)];
    std::unique_ptr<OIIO::ImageBuf> above = std::move(top_);
    RoundAsStored(*above, h);
    // TIFF keeps its levels as reduced images after the first.
    const OIIO::ImageOutput::OpenMode mode =
        out_->supports("mipmap") ? OIIO::ImageOutput::AppendMIPLevel
                                 : OIIO::ImageOutput::AppendSubimage;
    int32_t width = h.width, height = h.height;
    while (width > 1 || height > 1) {
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
        OIIO::ImageBuf resampled(
            OIIO::ImageSpec(width, height, h.nchannels, OIIO::TypeFloat));
        auto level = std::make_unique<OIIO::ImageBuf>(
            OIIO::ImageSpec(width, height, h.nchannels, type));
        if (!OIIO::ImageBufAlgo::resize(resampled, *above, "box") ||
            !level->copy_pixels(resampled)) {
            Fail("a MIP level cannot be made (" +
                 LibraryMessage(resampled.geterror(), "resampling failed") +
                 ").");
        }
        RoundAsStored(*level, h);
        OIIO::ImageSpec spec = h;
        spec.x = spec.y = spec.full_x = spec.full_y = 0;
        spec.width = spec.full_width = width;
        spec.height = spec.full_height = height;
        if (!out_->open(Name(), spec, mode) ||
            !out_->write_image(type, level->localpixels())) {
            Fail(LibraryMessage(out_->geterror(), "a MIP level failed") + ".");
        }
        if (p.exact && !target_.proxied) {
            std::vector<uint64_t> sums(static_cast<size_t>(h.nchannels));
            Mix(type, level->localpixels(),
                static_cast<size_t>(width) * static_cast<size_t>(height),
                Identity(h.nchannels), sums);
            written_[static_cast<size_t>(part_)].push_back(std::move(sums));
        }
        above = std::move(level);
    }
}

void LibraryWriter::Finish() {
    if (!out_) Fail("nothing was written.");
    if (part_ + 1 != static_cast<int32_t>(parts_.size()))
        Fail("a part was left out.");
    EndPart();
    const bool closed = out_->close();
    const std::string message = out_->geterror();
    out_.reset();
    if (!closed) Fail(LibraryMessage(message, "close failed") + ".");
    MendHeader();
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

// What two of the library's writers put in a header that differs from
// one run to the next, mended before the file is checked. SGI's writer
// leaves the image name (80 bytes from byte 24) as whatever its memory
// held where the header gives no description: bytes of the process that
// a reader may take for a name. RLA's stamps the time it writes at into
// the date (20 bytes from byte 528), whatever the header gives: the
// header's time goes there, or nothing.
void LibraryWriter::MendHeader() const {
    const OIIO::ImageSpec& header = parts_.front().header;
    std::string field;
    int64_t at = 0;
    if (target_.library_name == "sgi") {
        if (!header.get_string_attribute("ImageDescription").empty()) return;
        field.assign(80, '\0');
        at = 24;
    } else if (target_.library_name == "rla") {
        field = RlaDate(header.get_string_attribute("DateTime"));
        field.resize(20, '\0');
        at = 528;
    } else {
        return;
    }
    if (!proxy_->Overwrite(field.data(), field.size(), at)) {
        Fail("the data could not be written (" +
             std::string(std::strerror(errno)) + ").");
    }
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
// file's name, out of sight: every part and level of the size and
// channels written, every row delivered, and where exact, every channel's
// samples as they were handed over. A writer that ignores its own failed
// writes (a full disk) leaves a short file or one with holes, which fails
// here.
void LibraryWriter::ReadBack() {
    const std::string damaged =
        "the file written does not read back as "
        "written (the disk may be full or failing)";
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::create(target_.library_name, false, &config);
    OIIO::ImageSpec opened;
    if (!in || !in->open(target_.temp_path, opened, config)) {
        Fail(damaged + ": " +
             LibraryMessage(in ? in->geterror() : OIIO::geterror(),
                            "it does not open") +
             ".");
    }
    for (size_t part = 0; part < parts_.size(); ++part) {
        const Part& p = parts_[part];
        const OIIO::ImageSpec& header = p.header;
        const auto subimage = static_cast<int>(part);
        int32_t width = header.width, height = header.height;
        for (int level = 0;; ++level) {
            if (!in->seek_subimage(subimage, level)) {
                Fail(damaged + ": " + (level == 0 ? "a part" : "a MIP level") +
                     " is missing.");
            }
            const OIIO::ImageSpec back = in->spec();
            // Lossy formats may give back other channels (a palette's
            // alpha, a colour dropped where the image is grey); their size
            // must hold.
            if (back.width != width || back.height != height ||
                (p.exact && back.nchannels != header.nchannels)) {
                Fail(damaged + ": its size or channels differ.");
            }
            const std::vector<uint64_t> sums = ReadLevel(
                *in, subimage, level, header, handed_[part], p.exact, damaged);
            if (p.exact && sums != written_[part][static_cast<size_t>(level)])
                Fail(damaged + ": its pixels differ from those written.");
            if (!p.mip || (width == 1 && height == 1)) break;
            width = std::max(1, width / 2);
            height = std::max(1, height / 2);
        }
    }
    in->close();
}

// Every row of a level of a part, and where exact the sums of its
// channels' samples in the order they were written.
std::vector<uint64_t> LibraryWriter::ReadLevel(
    OIIO::ImageInput& in, int subimage, int level,
    const OIIO::ImageSpec& header, OIIO::TypeDesc handed, bool exact,
    const std::string& damaged) const {
    const OIIO::ImageSpec& back = in.spec();
    // Where each channel read back was written: the library may store
    // them in an order of its own (OpenEXR sorts them by name). Formats
    // that keep no names give them back in the order written.
    std::vector<int> order(static_cast<size_t>(back.nchannels));
    bool named = true;
    for (int c = 0; c < back.nchannels; ++c) {
        const auto at =
            std::find(header.channelnames.begin(), header.channelnames.end(),
                      back.channel_name(c));
        named = named && at != header.channelnames.end();
        order[static_cast<size_t>(c)] =
            named ? static_cast<int>(at - header.channelnames.begin()) : 0;
    }
    if (!named) order = Identity(back.nchannels);
    const OIIO::TypeDesc type =
        handed == OIIO::TypeDesc::UNKNOWN ? OIIO::TypeDesc::FLOAT : handed;
    const size_t row_bytes = static_cast<size_t>(back.width) *
                             static_cast<size_t>(back.nchannels) * type.size();
    const int32_t chunk = ChunkRows(row_bytes, back.tile_height);
    std::vector<unsigned char> rows(row_bytes * static_cast<size_t>(chunk));
    std::vector<uint64_t> sums(static_cast<size_t>(back.nchannels), 0);
    for (int32_t y0 = 0, y1 = 0; y0 < back.height; y0 = y1) {
        y1 = y0 + std::min(chunk, back.height - y0);
        const bool read =
            back.tile_width > 0
                ? in.read_tiles(subimage, level, back.x, back.x + back.width,
                                back.y + y0, back.y + y1, back.z, back.z + 1, 0,
                                back.nchannels, type, rows.data())
                : in.read_scanlines(subimage, level, back.y + y0, back.y + y1,
                                    back.z, 0, back.nchannels, type,
                                    rows.data());
        if (!read || in.has_error()) {
            Fail(damaged + ": " +
                 LibraryMessage(in.geterror(), "a read failed") + ".");
        }
        if (!exact) continue;
        Mix(type, rows.data(),
            static_cast<size_t>(back.width) * static_cast<size_t>(y1 - y0),
            order, sums);
    }
    return sums;
}

}  // namespace dmap::imageio
