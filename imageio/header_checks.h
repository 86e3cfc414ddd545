// SPDX-License-Identifier: Apache-2.0
// Checks of a file's header made on its bytes alone, before the image
// library opens it, for the headers on which the library's readers abort,
// crash, hang or allocate without bound (deep or unknown OpenEXR samples,
// a DPX user-data size beyond the file, RLA channel types it asserts on
// and matte channels of 0 bits it never finishes, SGI storage and sample
// sizes it has no decoder for and verbatim pixels beyond the file, Maya IFF
// tiles whose runs or rectangles it would write beyond its memory) and for
// Softimage PIC channels it reads as black without a word, and for the files it
// reads without filling all their pixels (a DPX cut short, Photoshop's 1-bit
// colour images).
#pragma once

#include "imageio/formats.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dmap::imageio {

// Fills buffer with up to size bytes from offset; returns the bytes read.
using ReadAtFunction =
    std::function<size_t(unsigned char* buffer, size_t size, uint64_t offset)>;

// The most bytes one row of a file may take as stored: 32767 pixels of
// 1,024 float channels fit. The library reads every channel of a row in
// its stored type before it picks those asked for, so a header claiming
// thousands of channels across a wide row would have it allocate
// gigabytes for one call.
constexpr uint64_t kMaxStoredRowBytes = uint64_t{256} << 20;

// Why a row of row_bytes as stored, of that many channels, is refused, as
// a sentence; empty when it is not.
std::string RowTooLong(uint64_t row_bytes, uint64_t channels);

// An empty string when the image library may open the file, else why it
// is refused, as a sentence.
std::string CheckHeader(Format format, const ReadAtFunction& read,
                        uint64_t file_size);

}  // namespace dmap::imageio
