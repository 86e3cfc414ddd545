// SPDX-License-Identifier: Apache-2.0
// The header checks. Each reads what it needs through read() and looks at
// the fields the library trusts; every offset is a byte position in the
// file.
#include "imageio/header_checks.h"

#include "imageio/exr_header.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace dmap::imageio {

namespace {

uint32_t Big16(const unsigned char* b) {
    return (uint32_t{b[0]} << 8) | uint32_t{b[1]};
}

int32_t BigSigned16(const unsigned char* b) {
    return static_cast<int16_t>(static_cast<uint16_t>(Big16(b)));
}

uint32_t Read32(const unsigned char* b, bool big) {
    return big ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                     (uint32_t{b[2]} << 8) | uint32_t{b[3]}
               : (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) |
                     (uint32_t{b[1]} << 8) | uint32_t{b[0]};
}

uint32_t Read16(const unsigned char* b, bool big) {
    return big ? (uint32_t{b[0]} << 8) | uint32_t{b[1]}
               : (uint32_t{b[1]} << 8) | uint32_t{b[0]};
}

// The samples a pixel of a DPX element holds, by its descriptor; 0 for
// descriptors the reader does not size this way.
uint64_t DpxComponents(unsigned descriptor) {
    switch (descriptor) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 6: return 1;
        case 50:
        case 101:
        case 102: return 3;
        case 51:
        case 52:
        case 103: return 4;
        case 100: return 2;
        default: return 0;
    }
}

// DPX: "SDPX" (big-endian) or "XPDS" (little), the user data's size at
// byte 32; 0xFFFFFFFF means none. The library allocates that size. The
// first image element (at 780: descriptor at 800, bits at 803, packing at
// 804, encoding at 806, data offset at 808) over the pixels and lines of
// 772 and 776 must lie within the file: the library reads a file cut
// short without a word, its missing pixels whatever memory held.
std::string CheckDpx(const ReadAtFunction& read, uint64_t file_size) {
    unsigned char h[812];
    if (read(h, sizeof h, 0) != sizeof h) return {};
    const bool big = h[0] == 'S';
    const uint32_t user = Read32(h + 32, big);
    if (user != 0xFFFFFFFFu && user > file_size) {
        return "its header gives " + std::to_string(user) +
               " bytes of user data in a file of " + std::to_string(file_size) +
               "; the file is damaged.";
    }
    const uint64_t width = Read32(h + 772, big);
    const uint64_t lines = Read32(h + 776, big);
    const uint64_t components = DpxComponents(h[800]);
    const unsigned bits = h[803];
    const uint32_t packing = Read16(h + 804, big);
    const uint32_t encoding = Read16(h + 806, big);
    uint64_t offset = Read32(h + 808, big);
    if (offset == 0 || offset == 0xFFFFFFFFu) offset = Read32(h + 4, big);
    // Run-length elements have no size to check; absurd sizes are the
    // library's to refuse.
    if (encoding != 0 || components == 0 || width == 0 || lines == 0 ||
        width > 0xFFFFFF || lines > 0xFFFFFF) {
        return {};
    }
    const uint64_t samples = width * components;
    uint64_t row = 0;
    switch (bits) {
        case 8: row = samples; break;
        case 16: row = samples * 2; break;
        case 32: row = samples * 4; break;
        case 64: row = samples * 8; break;
        case 10:
            row = packing == 0 ? (samples * 10 + 31) / 32 * 4
                               : (samples + 2) / 3 * 4;
            break;
        case 12:
            row = packing == 0 ? (samples * 12 + 31) / 32 * 4 : samples * 2;
            break;
        default: return {};
    }
    const uint64_t end = offset + row * lines;
    if (end > file_size) {
        return "its pixels end at byte " + std::to_string(end) +
               " of a file of " + std::to_string(file_size) +
               " bytes; the file is truncated.";
    }
    return {};
}

// Photoshop: "8BPS", the bits of a channel at 22 and the colour mode at 24
// (0 bitmap). The library reads 1-bit images of the other modes into
// pixels it never fills.
std::string CheckPsd(const ReadAtFunction& read) {
    unsigned char h[26];
    if (read(h, sizeof h, 0) != sizeof h) return {};
    const uint32_t depth = Big16(h + 22);
    const uint32_t mode = Big16(h + 24);
    if (depth != 1 && depth != 8 && depth != 16 && depth != 32) {
        return "its channels have " + std::to_string(depth) +
               " bits, which the Photoshop format does not define.";
    }
    if (depth == 1 && mode != 0) {
        return "it stores 1 bit a channel in colour mode " +
               std::to_string(mode) +
               ", which only the bitmap mode has; the file is damaged.";
    }
    return {};
}

// RLA, a 740-byte header of big-endian fields: the counts of colour,
// matte and auxiliary channels at 20, 22 and 24; their types (0, 1, 2:
// integers of 1, 2, 4 bytes; 4: float) at 18, 660 and 664 and their bits
// at 658, 662 and 666. The library asserts on other colour types (even
// with no colour channel) and never finishes a row of matte or auxiliary
// channels of 0 bits (colour of 0 bits it reads as 8, as old files have
// it).
std::string CheckRla(const ReadAtFunction& read) {
    unsigned char h[740];
    if (read(h, sizeof h, 0) != sizeof h) return {};
    struct Kind {
        const char* name;
        size_t count_at, type_at, bits_at;
    };
    const Kind kinds[] = {{"colour", 20, 18, 658},
                          {"matte", 22, 660, 662},
                          {"auxiliary", 24, 664, 666}};
    for (const Kind& k : kinds) {
        // The colour type is read even where there is no colour channel.
        const bool colour = k.bits_at == 658;
        if (!colour && BigSigned16(h + k.count_at) <= 0) continue;
        const uint32_t type = Big16(h + k.type_at);
        if (type != 0 && type != 1 && type != 2 && type != 4) {
            return std::string("its ") + k.name + " channels are of type " +
                   std::to_string(type) +
                   ", which the RLA format does not define.";
        }
        if (!colour && BigSigned16(h + k.bits_at) == 0) {
            return std::string("its ") + k.name +
                   " channels have 0 bits, which the image library cannot "
                   "read (it never finishes a row of them).";
        }
    }
    return {};
}

// SGI: magic 474, storage at byte 2 (0 verbatim, 1 run-length), bytes a
// sample at 3 (1 or 2), the dimensions at 4 (1: one row of one channel,
// 2: rows of one channel, 3: rows of channels), then the pixels of a row,
// rows and channels at 6, 8 and 10. Run-length files hold two tables of
// rows x channels 32-bit offsets after the 512-byte header; verbatim ones
// every channel's rows one after the other. The library reads other
// storages and sizes through tables it never made, and a verbatim header
// that claims more pixels than the file holds it sizes its buffers for
// (gigabytes for a header of a hundred bytes) before it finds them missing.
std::string CheckSgi(const ReadAtFunction& read, uint64_t file_size) {
    unsigned char h[12];
    if (read(h, sizeof h, 0) != sizeof h) return {};
    if (h[2] > 1 || h[3] < 1 || h[3] > 2) {
        return "its storage (" + std::to_string(h[2]) + ") or sample size (" +
               std::to_string(h[3]) +
               " bytes) is not one the SGI format defines.";
    }
    const uint64_t bytes = h[3];
    if (h[2] == 1) {
        const uint64_t rows = Big16(h + 8);
        const uint64_t channels = std::max<uint32_t>(1, Big16(h + 10));
        const uint64_t tables = 512 + 8 * rows * channels;
        if (tables > file_size) {
            return "its run-length tables reach beyond the end of the "
                   "file; the file is damaged or truncated.";
        }
        return {};
    }
    // Other dimensions are the library's to refuse.
    const uint32_t dimensions = Big16(h + 4);
    if (dimensions < 1 || dimensions > 3) return {};
    const uint64_t width = Big16(h + 6);
    const uint64_t rows = dimensions >= 2 ? Big16(h + 8) : 1;
    const uint64_t channels = dimensions == 3 ? Big16(h + 10) : 1;
    // A row beyond what is read at once is refused as such.
    const std::string row = RowTooLong(width * channels * bytes, channels);
    if (!row.empty()) return row;
    const uint64_t end = 512 + width * rows * channels * bytes;
    if (end > file_size) {
        return "its pixels end at byte " + std::to_string(end) +
               " of a file of " + std::to_string(file_size) +
               " bytes; the file is truncated.";
    }
    return {};
}

// Whether count bytes of run-length data (a byte n below 128 and n + 1
// bytes as they are, or a byte n from 128 and one byte n - 127 times) at
// data decode to planes planes of exactly plane bytes each, one after
// the other, without reading past the data.
bool RunsFitPlanes(const std::vector<unsigned char>& data, uint64_t planes,
                   uint64_t plane) {
    size_t in = 0;
    for (uint64_t p = 0; p < planes; ++p) {
        uint64_t out = 0;
        while (out < plane) {
            if (in >= data.size()) return false;
            const unsigned char code = data[in++];
            const uint64_t count = (code & 0x7Fu) + 1u;
            const uint64_t read = code & 0x80u ? 1 : count;
            if (out + count > plane || in + read > data.size()) return false;
            out += count;
            in += read;
        }
    }
    return true;
}

// Maya IFF: "FOR4" groups and chunks of a 4-byte tag and a big-endian size,
// padded to 4 bytes. The "TBHD" chunk gives the width and height (0, 4),
// the channels (flags at 12: 1 colour, 2 alpha), the bytes a sample (16:
// 0 or 1 for 8 bits, else 16 bits) and the compression (20: 1 run-length);
// the "TBMP" group holds an "RGBA" chunk a tile: the tile's first and last
// columns and rows (4 16-bit fields), then its pixels, each channel's
// bytes a plane of their own, run-length encoded where they take less
// room than raw. The library decodes a plane without bounds: runs past
// its end write beyond the memory it holds, and the tile's own rectangle
// is taken as it is.
std::string CheckIff(const ReadAtFunction& read, uint64_t file_size) {
    constexpr uint64_t kMostTileBytes = uint64_t{64} << 20;
    uint64_t width = 0, height = 0, planes = 0;
    bool runs = false, have_header = false;
    const std::string damaged =
        "a tile's pixels do not fit its place in the image; the file is "
        "damaged.";
    // The chunks between begin and end, descending into groups.
    std::vector<std::pair<uint64_t, uint64_t>> spans = {{12, file_size}};
    while (!spans.empty()) {
        auto [at, end] = spans.back();
        spans.pop_back();
        while (at + 8 <= end) {
            unsigned char c[16];
            if (read(c, 8, at) != 8) return {};
            const std::string tag(reinterpret_cast<const char*>(c), 4);
            const uint64_t size = Read32(c + 4, true);
            const uint64_t data = at + 8;
            const uint64_t next = data + (size + 3) / 4 * 4;
            if (data + size > file_size) return {};
            if (tag == "FOR4") {
                spans.push_back({next, end});
                end = data + size;
                at = data + 4;  // after the group's type
                continue;
            }
            if (tag == "TBHD" && size >= 24) {
                unsigned char h[24];
                if (read(h, sizeof h, data) != sizeof h) return {};
                width = Read32(h, true);
                height = Read32(h + 4, true);
                const uint32_t flags = Read32(h + 12, true);
                const uint64_t channels =
                    (flags & 1u ? 3u : 0u) + (flags & 2u ? 1u : 0u);
                planes = channels * (Big16(h + 16) == 0 ? 1 : 2);
                runs = Read32(h + 20, true) == 1;
                have_header = true;
            } else if (tag == "RGBA" && have_header && size >= 8) {
                unsigned char t[8];
                if (read(t, sizeof t, data) != sizeof t) return {};
                const uint64_t x1 = Big16(t), y1 = Big16(t + 2);
                const uint64_t x2 = Big16(t + 4), y2 = Big16(t + 6);
                if (x2 < x1 || y2 < y1 || x2 >= width || y2 >= height)
                    return damaged;
                const uint64_t plane = (x2 - x1 + 1) * (y2 - y1 + 1);
                const uint64_t stored = size - 8;
                if (runs && stored < plane * planes) {
                    if (stored > kMostTileBytes) return {};
                    std::vector<unsigned char> bytes(stored);
                    if (read(bytes.data(), stored, data + 8) != stored)
                        return {};
                    if (!RunsFitPlanes(bytes, planes, plane)) return damaged;
                }
            }
            at = next;
        }
    }
    return {};
}

// Softimage PIC: 4-byte channel packets after the 104-byte header: another
// follows (0 or 1), bits, encoding (0 uncompressed, 1 and 2 run-length),
// channels. The library reads uncompressed packets as zeros.
std::string CheckPic(const ReadAtFunction& read) {
    constexpr size_t kMostPackets = 8;
    unsigned char packets[4 * kMostPackets];
    const size_t got = read(packets, sizeof packets, 104);
    for (size_t at = 0; at + 4 <= got; at += 4) {
        if (packets[at + 2] == 0) {
            return "its channels are stored uncompressed, which the image "
                   "library reads as black; save it run-length encoded.";
        }
        if (packets[at] == 0) break;
    }
    return {};
}

}  // namespace

std::string RowTooLong(uint64_t row_bytes, uint64_t channels) {
    if (row_bytes <= kMaxStoredRowBytes) return {};
    return "a row of its pixels takes " + std::to_string(row_bytes) +
           " bytes as stored (" + std::to_string(channels) +
           " channels), more than the " +
           std::to_string(kMaxStoredRowBytes >> 20) +
           " MiB this reader reads at once.";
}

std::string CheckHeader(Format format, const ReadAtFunction& read,
                        uint64_t file_size) {
    switch (format) {
        case Format::OpenExr:
            return CheckExrHeaders([&](unsigned char* buffer, size_t size) {
                return read(buffer, size, 0);
            });
        case Format::Dpx: return CheckDpx(read, file_size);
        case Format::Rla: return CheckRla(read);
        case Format::Sgi: return CheckSgi(read, file_size);
        case Format::Softimage: return CheckPic(read);
        case Format::Psd: return CheckPsd(read);
        case Format::Iff: return CheckIff(read, file_size);
        default: return {};
    }
}

}  // namespace dmap::imageio
