// SPDX-License-Identifier: Apache-2.0
// The header checks. Each reads what it needs through read() and looks at
// the fields the library trusts; every offset is a byte position in the
// file.
#include "imageio/header_checks.h"

#include "imageio/exr_header.h"

#include <algorithm>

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
// sample at 3 (1 or 2), rows and channels at 8 and 10; run-length files
// hold two tables of rows x channels 32-bit offsets after the 512-byte
// header. The library reads other storages and sizes through tables it
// never made.
std::string CheckSgi(const ReadAtFunction& read, uint64_t file_size) {
    unsigned char h[12];
    if (read(h, sizeof h, 0) != sizeof h) return {};
    if (h[2] > 1 || h[3] < 1 || h[3] > 2) {
        return "its storage (" + std::to_string(h[2]) + ") or sample size (" +
               std::to_string(h[3]) +
               " bytes) is not one the SGI format defines.";
    }
    if (h[2] == 1) {
        const uint64_t rows = Big16(h + 8);
        const uint64_t channels = std::max<uint32_t>(1, Big16(h + 10));
        const uint64_t tables = 512 + 8 * rows * channels;
        if (tables > file_size) {
            return "its run-length tables reach beyond the end of the "
                   "file; the file is damaged or truncated.";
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
        default: return {};
    }
}

}  // namespace dmap::imageio
