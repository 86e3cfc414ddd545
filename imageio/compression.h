// SPDX-License-Identifier: Apache-2.0
// The compressions each written format takes, checked before a write:
// the image library's writers fall back to their default without a word
// on a name they do not know, and some fail or crash on a level beyond
// their codec's range (TIFF's deflate at zip:12).
#pragma once

#include "imageio/image_io.h"

#include <string>

namespace dmap::imageio {

// An empty string when format takes the compression ("NAME" or
// "NAME:LEVEL"; empty: its default), else a sentence saying why not that
// lists what it does take.
std::string CompressionProblem(Format format, const std::string& compression);

}  // namespace dmap::imageio
