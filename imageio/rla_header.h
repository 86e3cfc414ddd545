// SPDX-License-Identifier: Apache-2.0
// A check of an RLA file's header made on its bytes alone, before the
// image library opens it: the library's decoder never finishes a row of
// matte or auxiliary channels that the header gives 0 bits (colour of 0
// bits it reads as 8, as old files have it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace dmap::imageio {

// Reads the 740-byte header through read(buffer, size), which fills
// buffer from the file's start and returns the bytes it read. Returns an
// empty string unless the file has matte or auxiliary channels of 0 bits,
// else why it can't be read.
std::string CheckRlaHeader(
    const std::function<size_t(unsigned char*, size_t)>& read);

}  // namespace dmap::imageio
