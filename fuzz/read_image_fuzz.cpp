// SPDX-License-Identifier: Apache-2.0
// Every image reader on arbitrary bytes: the first byte chooses the file's
// extension, the second the depth it is read at, the rest is the file.
// A file is either refused with ImageError or read whole; nothing else may
// happen (no crash, no other exception, no sanitizer report).
#include "fuzz/fuzz_files.h"
#include "imageio/image_io.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dmap;
    if (size < 2) return 0;
    const char* extension = fuzz::kExtensions[data[0] % fuzz::kExtensionCount];
    const Depth depth = kDepths[data[1] % 3];
    const fuzz::ScratchFile file("read", extension);
    if (!file.Write(data + 2, size - 2)) return 0;
    try {
        imageio::ImageReader reader(file.path());
        const imageio::ImageInfo& info = reader.info();
        if (info.width <= 0 || info.height <= 0 ||
            int64_t{info.width} * info.height > fuzz::kMaxPixels ||
            !fuzz::Addressable(info)) {
            return 0;
        }
        const size_t row_bytes = static_cast<size_t>(info.width) *
                                 static_cast<size_t>(PixelSize(depth));
        std::vector<unsigned char> pixels(row_bytes *
                                          static_cast<size_t>(info.height));
        const PixelWorld world{pixels.data(), static_cast<int32_t>(row_bytes),
                               info.width,    info.height,
                               0,             0,
                               nullptr};
        reader.Read(world, depth);
    } catch (const imageio::ImageError&) {
    }
    return 0;
}
