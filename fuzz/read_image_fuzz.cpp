// SPDX-License-Identifier: Apache-2.0
// Every image reader on arbitrary bytes: the first byte chooses the file's
// extension, the second the depth it is read at, the rest is the file.
// A file is either refused with ImageError or read whole, to the same
// pixels on one thread of the image library and on several; nothing else
// may happen (no crash, no other exception, no sanitizer report). The
// library reads in its worker process, so its own faults end as errors.
#include "fuzz/fuzz_files.h"
#include "imageio/image_io.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// The file's pixels at a depth with the library on threads threads, or
// nothing when the file is refused; what became of it is noted as an
// outcome.
std::optional<std::vector<unsigned char>> ReadAt(const std::string& path,
                                                 dmap::Depth depth,
                                                 int32_t threads) {
    using namespace dmap;
    imageio::SetLibraryThreads(threads);
    try {
        imageio::ImageReader reader(path);
        const imageio::ImageInfo& info = reader.info();
        fuzz::NoteHeader("read", info);
        if (info.width <= 0 || info.height <= 0 ||
            int64_t{info.width} * info.height > fuzz::kMaxPixels ||
            !fuzz::Addressable(info)) {
            return std::nullopt;
        }
        const size_t row_bytes = static_cast<size_t>(info.width) *
                                 static_cast<size_t>(PixelSize(depth));
        std::vector<unsigned char> pixels(row_bytes *
                                          static_cast<size_t>(info.height));
        const PixelWorld world{pixels.data(),
                               static_cast<int32_t>(row_bytes),
                               info.width,
                               info.height,
                               0,
                               0,
                               nullptr};
        reader.Read(world, depth);
        return pixels;
    } catch (const imageio::ImageError& e) {
        fuzz::NoteFailure("read", path, e.what());
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dmap;
    if (size < 2) return 0;
    const char* extension = fuzz::kExtensions[data[0] % fuzz::kExtensionCount];
    const Depth depth = kDepths[data[1] % 3];
    const fuzz::ScratchFile file("read", extension);
    if (!file.Write(data + 2, size - 2)) return 0;
    const auto one = ReadAt(file.path(), depth, 1);
    const auto many = ReadAt(file.path(), depth, 3);
    // A file read once must read so every time: pixels the library did
    // not fill would differ between the reads, and a damaged block whose
    // error one thread reports and several lose reads only sometimes.
    if (one.has_value() != many.has_value() || (one && *one != *many))
        std::abort();
    return 0;
}
