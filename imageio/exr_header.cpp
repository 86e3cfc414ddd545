// SPDX-License-Identifier: Apache-2.0
// The OpenEXR header walk. Layout: magic 76 2f 31 01, a 4-byte version
// field (low byte 2; flag 0x800 "non-image", that is deep, data; 0x1000
// multi-part), then per part a list of attributes, each a name and a type
// name (NUL-terminated, at most 255 bytes), a little-endian int32 size and
// that many bytes of value, the list ended by an empty name; a multi-part
// file ends its list of headers with one more empty name.
#include "imageio/exr_header.h"

#include "imageio/header_checks.h"

#include <cstring>
#include <vector>

namespace dmap::imageio {

namespace {

constexpr uint32_t kDeepFlag = 0x800;
constexpr uint32_t kMultiPartFlag = 0x1000;
constexpr size_t kMaxHeaderBytes = size_t{16} << 20;
constexpr size_t kMaxParts = 1024;

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A cursor over the header bytes; every read is bounds-checked.
class Cursor {
public:
    Cursor(const unsigned char* bytes, size_t size)
        : bytes_(bytes), size_(size) {}

    // A NUL-terminated name of at most 255 bytes; false past the end.
    bool Name(std::string& out) {
        out.clear();
        while (pos_ < size_) {
            const char c = static_cast<char>(bytes_[pos_++]);
            if (c == '\0') return true;
            if (out.size() >= 255) return false;
            out.push_back(c);
        }
        return false;
    }
    bool U32(uint32_t& out) {
        if (size_ - pos_ < 4) return false;
        out = Le32(bytes_ + pos_);
        pos_ += 4;
        return true;
    }
    bool Bytes(size_t n, const unsigned char*& out) {
        if (size_ - pos_ < n) return false;
        out = bytes_ + pos_;
        pos_ += n;
        return true;
    }
    bool AtEnd() const { return pos_ >= size_; }

private:
    const unsigned char* bytes_;
    size_t size_;
    size_t pos_ = 0;
};

const char* kDamaged = "the OpenEXR header is damaged or truncated.";

// A channel list: per channel a name, int32 sample type, a byte of
// linearity, 3 reserved bytes and two int32 subsamplings; an empty name
// ends it.
std::string CheckChannels(const unsigned char* value, size_t size) {
    Cursor c(value, size);
    std::string name;
    while (true) {
        if (!c.Name(name)) return kDamaged;
        if (name.empty()) return {};
        const unsigned char* rest = nullptr;
        if (!c.Bytes(16, rest)) return kDamaged;
        const uint32_t type = Le32(rest);
        if (type > 2) {
            return "channel \"" + name + "\" has an unknown sample type (" +
                   std::to_string(type) + ").";
        }
        if (Le32(rest + 8) != 1 || Le32(rest + 12) != 1) {
            return "channel \"" + name +
                   "\" is subsampled, which is not supported.";
        }
    }
}

// The rows a chunk of a scanline part holds, by its compression (0 none,
// 1 RLE, 2 ZIPS, 3 ZIP, 4 PIZ, 5 PXR24, 6 B44, 7 B44A, 8 DWAA, 9 DWAB).
uint64_t RowsPerChunk(int compression) {
    switch (compression) {
        case 3:
        case 5: return 16;
        case 4:
        case 6:
        case 7:
        case 8: return 32;
        case 9: return 256;
        default: return 1;
    }
}

// The bytes a pixel of a channel list takes decoded (4 for unsigned int
// and float, 2 for half), its records checked by CheckChannels.
uint64_t PixelBytes(const unsigned char* value, size_t size) {
    Cursor c(value, size);
    std::string name;
    uint64_t bytes = 0;
    const unsigned char* rest = nullptr;
    while (c.Name(name) && !name.empty() && c.Bytes(16, rest))
        bytes += Le32(rest) == 1 ? 2 : 4;
    return bytes;
}

// The library decodes a scanline part a chunk of rows at a time, into
// buffers of the data window's width set up before a row is read (twice
// the threads of them in its older reader): a header claiming millions
// of pixels across would have it take gigabytes, and seconds, first.
std::string CheckChunk(int64_t width, uint64_t pixel_bytes, int compression) {
    if (width <= 0 || pixel_bytes == 0) return {};
    const uint64_t rows = RowsPerChunk(compression);
    const uint64_t bytes = static_cast<uint64_t>(width) * pixel_bytes * rows;
    if (bytes <= kMaxStoredRowBytes) return {};
    return "its rows, " + std::to_string(width) + " pixels wide, are decoded " +
           std::to_string(rows) + " at a time, " + std::to_string(bytes) +
           " bytes, more than the " + std::to_string(kMaxStoredRowBytes >> 20) +
           " MiB this reader reads at once.";
}

std::string CheckPart(Cursor& c, bool& empty) {
    std::string name, type;
    bool channels = false;
    bool tiled = false;
    int64_t width = 0;
    uint64_t pixel_bytes = 0;
    int compression = 0;
    empty = true;
    while (true) {
        if (!c.Name(name)) return kDamaged;
        if (name.empty()) break;
        empty = false;
        uint32_t size = 0;
        const unsigned char* value = nullptr;
        if (!c.Name(type) || !c.U32(size) || !c.Bytes(size, value))
            return kDamaged;
        if (name == "channels") {
            if (type != "chlist") return kDamaged;
            std::string why = CheckChannels(value, size);
            if (!why.empty()) return why;
            channels = true;
            pixel_bytes = PixelBytes(value, size);
        } else if (name == "dataWindow" && type == "box2i" && size == 16) {
            width = int64_t{static_cast<int32_t>(Le32(value + 8))} -
                    static_cast<int32_t>(Le32(value)) + 1;
        } else if (name == "compression" && size == 1) {
            compression = value[0];
        } else if (name == "tiles") {
            tiled = true;
        } else if (name == "type") {
            const std::string part(
                reinterpret_cast<const char*>(value),
                strnlen(reinterpret_cast<const char*>(value), size));
            if (part == "deepscanline" || part == "deeptile")
                return "deep images are not supported.";
            if (part != "scanlineimage" && part != "tiledimage")
                return "its part type \"" + part + "\" is not supported.";
        }
    }
    if (!empty && !channels) return kDamaged;
    // Tiled parts are decoded a tile at a time.
    if (!tiled) return CheckChunk(width, pixel_bytes, compression);
    return {};
}

}  // namespace

std::string CheckExrHeaderBytes(const unsigned char* bytes, size_t size) {
    Cursor c(bytes, size);
    const unsigned char* head = nullptr;
    if (!c.Bytes(8, head) || Le32(head) != 0x01312f76u) return kDamaged;
    const uint32_t version = Le32(head + 4);
    if ((version & 0xff) != 2)
        return "its OpenEXR version (" + std::to_string(version & 0xff) +
               ") is not supported.";
    if (version & kDeepFlag) return "deep images are not supported.";
    const bool multipart = (version & kMultiPartFlag) != 0;
    for (size_t part = 0; part < kMaxParts; ++part) {
        bool empty = true;
        std::string why = CheckPart(c, empty);
        if (!why.empty()) return why;
        if (empty) return part == 0 ? kDamaged : std::string();
        if (!multipart) return {};
    }
    return "it has more parts than are supported.";
}

int ExrCompression(const unsigned char* bytes, size_t size) {
    Cursor c(bytes, size);
    const unsigned char* head = nullptr;
    if (!c.Bytes(8, head) || Le32(head) != 0x01312f76u) return -1;
    std::string name, type;
    while (c.Name(name) && !name.empty()) {
        uint32_t length = 0;
        const unsigned char* value = nullptr;
        if (!c.Name(type) || !c.U32(length) || !c.Bytes(length, value))
            return -1;
        if (name == "compression" && type == "compression" && length == 1)
            return value[0];
    }
    return -1;
}

std::string CheckExrHeaders(
    const std::function<size_t(unsigned char*, size_t)>& read) {
    // The headers come first and are usually a few kilobytes: read in
    // growing steps until the walk no longer runs past the end.
    std::vector<unsigned char> bytes;
    for (size_t want = size_t{64} << 10;; want *= 4) {
        want = want > kMaxHeaderBytes ? kMaxHeaderBytes : want;
        bytes.resize(want);
        const size_t got = read(bytes.data(), want);
        bytes.resize(got);
        std::string why = CheckExrHeaderBytes(bytes.data(), bytes.size());
        if (why != kDamaged || got < want || want == kMaxHeaderBytes)
            return why;
    }
}

}  // namespace dmap::imageio
