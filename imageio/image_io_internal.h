// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the reader and the writer.
#pragma once

#include "imageio/image_io.h"

#include <OpenImageIO/paramlist.h>
#include <OpenImageIO/typedesc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace dmap::imageio {

struct Metadata {
    Format format;       // of the file the attributes were read from
    FileType file_type;  // its sample type
    OIIO_NAMESPACE::ParamValueList attributes;
    // How the file stored its pixels beside the attributes: tiles (0: in
    // scanlines) and MIP levels (1: the image alone).
    int32_t tile_width = 0, tile_height = 0;
    int32_t mip_levels = 1;
};

// Whether component 0 (alpha) of every pixel of a world is full.
bool AllOpaque(const PixelWorld& world, Depth depth);

// The sample type rows are handed to the library in for these channels.
OIIO_NAMESPACE::TypeDesc HandedType(const std::vector<OutputChannel>& channels);

// The channels a format keeps of those asked for, each in the type it is
// written in: every one in OpenEXR, colour and alpha by name in one type
// in the others (options.file_type, else the first's); an alpha that asks
// for it left out where every value is full. Warns through options.warn of
// what is left out. Empty when the format keeps none of them.
std::vector<OutputChannel> KeptChannels(
    Format format, const std::vector<PixelWorld>& sources, Depth depth,
    const std::vector<OutputChannel>& requested, const WriteOptions& options);

// The image library's type for a file type.
OIIO_NAMESPACE::TypeDesc LibraryType(FileType type);

// A path in double quotes, as every message names its file.
std::string Quoted(const std::string& path);

// Rows converted per call into the library: enough that the library has
// many compressed chunks to decode or encode at once on its own threads
// (OpenEXR packs 16 or 32 rows to a chunk, TIFF 32-row strips), few
// enough that the temporary stays near 32 MiB, a fraction of a 4K frame.
int32_t ChunkRows(size_t row_bytes, int32_t tile_height);

// The last error text of the image library, one line, or fallback.
std::string LibraryMessage(std::string text, const char* fallback);

// The image library's type for the samples of a row temporary.
template <class Sample>
OIIO_NAMESPACE::TypeDesc SampleTypeDesc() {
    static_assert(std::is_same_v<Sample, uint8_t> ||
                  std::is_same_v<Sample, uint16_t> ||
                  std::is_same_v<Sample, float>);
    if constexpr (std::is_same_v<Sample, uint8_t>)
        return OIIO_NAMESPACE::TypeDesc::UINT8;
    else if constexpr (std::is_same_v<Sample, uint16_t>)
        return OIIO_NAMESPACE::TypeDesc::UINT16;
    else
        return OIIO_NAMESPACE::TypeDesc::FLOAT;
}

}  // namespace dmap::imageio
