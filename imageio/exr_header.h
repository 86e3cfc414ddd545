// SPDX-License-Identifier: Apache-2.0
// A check of an OpenEXR file's headers made on its bytes alone, before the
// image library opens it: the library asserts (and so aborts the process)
// on some deep files and unknown sample types while it opens them.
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
// sample types (unsigned int, half, float), else why it does not ("deep
// images are not supported.", "channel \"Z\" has an unknown sample type
// (7).", a damaged header). Reads at most 16 MiB.
std::string CheckExrHeaders(
    const std::function<size_t(unsigned char*, size_t)>& read);

// The same, over bytes already in memory.
std::string CheckExrHeaderBytes(const unsigned char* bytes, size_t size);

}  // namespace dmap::imageio
