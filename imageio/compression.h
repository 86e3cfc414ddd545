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

// The compression a file of format gets when none is asked for: the one
// the attributes of the file read say it had (a DWA level with it), where
// format takes it; else an empty string, the format's default.
std::string CarriedCompression(Format format, const Metadata& from);

}  // namespace dmap::imageio
