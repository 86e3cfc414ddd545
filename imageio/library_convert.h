// SPDX-License-Identifier: Apache-2.0
// Rows converted between sample types on every thread of the image
// library's pool, for the worker's reads and writes of files stored in
// another type than the rows handed over.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>

namespace dmap::imageio {

// Whether rows of width pixels of channels samples each convert on several
// threads to the very samples the library gives converting them itself.
// The library converts the samples of a read or write in one run, eight or
// four at a time and the last few one by one, and those may differ in the
// last bits (half's vector and table conversions); rows split where the
// sample count is a multiple of eight are each converted as the one run
// converts them.
inline bool RowsConvertInParallel(int32_t width, int32_t channels) {
    return (static_cast<int64_t>(width) * channels) % 8 == 0;
}

// Converts rows (RowsConvertInParallel) from src, of type from, into dst,
// of type to, both in one piece; false where the library cannot.
inline bool ConvertRowsInParallel(int32_t width, int32_t channels, int32_t rows,
                                  const void* src,
                                  OIIO_NAMESPACE::TypeDesc from, void* dst,
                                  OIIO_NAMESPACE::TypeDesc to) {
    return OIIO_NAMESPACE::parallel_convert_image(
        channels, width, rows, 1, src, from, OIIO_NAMESPACE::AutoStride,
        OIIO_NAMESPACE::AutoStride, OIIO_NAMESPACE::AutoStride, dst, to,
        OIIO_NAMESPACE::AutoStride, OIIO_NAMESPACE::AutoStride,
        OIIO_NAMESPACE::AutoStride);
}

}  // namespace dmap::imageio
