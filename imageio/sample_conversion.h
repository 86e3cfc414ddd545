// SPDX-License-Identifier: Apache-2.0
// Samples converted between the file types' sample types as the image
// library converts those it reads and writes, for images in memory, which
// never pass through the library: the same conversion templates
// (OpenImageIO's fmath.h, and Imath's for half), taken the way the
// library takes them, without the library itself.
#pragma once

#include <OpenImageIO/typedesc.h>

#include <cstddef>

namespace dmap::imageio {

// Converts count samples of type from, one after another, into count of
// type to, as the library converts a row whose samples lie in one piece
// at both ends. The library's conversion of floats to integers rounds four
// samples at a time to nearest with halves away from zero and the last
// count % 4 by adding a half, and the two differ where a product lies a
// bit below a half: a row must be converted whole, not in pieces. The
// types are those of FileType and of the samples rows are handed over in
// (uint8, uint16, half, float); two that are not float convert through
// float, as in the library.
void ConvertSamples(const void* src, OIIO_NAMESPACE::TypeDesc from, void* dst,
                    OIIO_NAMESPACE::TypeDesc to, size_t count);

// The same into every dst_step'th sample of dst, as the library converts
// samples one at a time where they lie apart.
void ConvertSamplesApart(const void* src, OIIO_NAMESPACE::TypeDesc from,
                         void* dst, OIIO_NAMESPACE::TypeDesc to, size_t count,
                         size_t dst_step);

}  // namespace dmap::imageio
