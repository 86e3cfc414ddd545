// SPDX-License-Identifier: Apache-2.0
// A check of an OpenEXR file's headers made on its bytes alone, before the
// image library opens it: the library asserts (and so aborts the process)
// on some deep files and unknown sample types while it opens them, and
// sets up buffers as wide as the data window claims before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dmap::imageio {

// Reads the headers (every part of a multi-part file) through
// read(buffer, size), which fills buffer from the file's start and returns
// the bytes it read. Returns an empty string when the file holds flat
// scanline or tiled images whose channels are all of the three known
// sample types (unsigned int, half, float) and whose scanline parts'
// chunks of rows, decoded, fit what is read at once, else why it does not
// ("deep images are not supported.", "channel \"Z\" has an unknown sample
// type (7).", rows millions of pixels wide, a damaged header). Reads at
// most 16 MiB.
std::string CheckExrHeaders(
    const std::function<size_t(unsigned char*, size_t)>& read);

// The same, over bytes already in memory.
std::string CheckExrHeaderBytes(const unsigned char* bytes, size_t size);

// The compression of the first part of the file whose first bytes these
// are, as OpenEXR numbers them (0 none, ..., 8 DWAA, 9 DWAB); -1 where
// the bytes do not hold it.
int ExrCompression(const unsigned char* bytes, size_t size);

}  // namespace dmap::imageio
