// Helpers shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dmap::imageio {

// A path in double quotes, as every message names its file.
std::string Quoted(const std::string& path);

// Rows converted per call into the library: enough to amortize its call
// overhead and whole compressed chunks of the common formats (OpenEXR packs
// 16 or 32 rows), few enough that the temporary stays near 4 MiB at most.
int32_t ChunkRows(size_t row_bytes, int32_t tile_height);

// The last error text of the image library, one line, or fallback.
std::string LibraryMessage(std::string text, const char* fallback);

}  // namespace dmap::imageio
