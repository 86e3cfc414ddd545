// SPDX-License-Identifier: Apache-2.0
// The RLA header check. Fields are big-endian 16-bit: the counts of
// matte and auxiliary channels at bytes 22 and 24, their bits at 662 and
// 666, in a header of 740 bytes.
#include "imageio/rla_header.h"

#include <cstdint>

namespace dmap::imageio {

namespace {

constexpr size_t kHeaderBytes = 740;

int32_t Short(const unsigned char* b, size_t at) {
    return static_cast<int16_t>(
        static_cast<uint16_t>((b[at] << 8) | b[at + 1]));
}

}  // namespace

std::string CheckRlaHeader(
    const std::function<size_t(unsigned char*, size_t)>& read) {
    unsigned char h[kHeaderBytes];
    if (read(h, sizeof h) != sizeof h)
        return "the RLA header is damaged or truncated.";
    struct Kind {
        const char* name;
        size_t count_at, bits_at;
    };
    for (const Kind& k :
         {Kind{"matte", 22, 662}, Kind{"auxiliary", 24, 666}}) {
        if (Short(h, k.count_at) > 0 && Short(h, k.bits_at) == 0) {
            return std::string("its ") + k.name +
                   " channels have 0 bits, which the image library cannot "
                   "read (it never finishes a row of them).";
        }
    }
    return {};
}

}  // namespace dmap::imageio
