// SPDX-License-Identifier: Apache-2.0
// Writes the fuzz targets' seed corpus into DIR/TARGET/: small pictures in
// every format the project writes, through its own writer, framed as each
// target reads its input, and byte strings for the targets that take
// plain numbers. Deterministic, so the corpus in the repository can be
// made again: make_seeds fuzz/corpus.
#include "fuzz/fuzz_files.h"
#include "imageio/image_io.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dmap::Depth;

// Replaces a file of the same name, so a second run into the same folder renews the corpus and
// adds no duplicates.
void Save(const fs::path& dir, const std::string& name,
          const std::vector<uint8_t>& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A 6 by 5 picture at a depth whose pixels all differ, alpha included.
std::vector<unsigned char> Picture(Depth depth) {
    const int32_t w = 6, h = 5;
    std::vector<unsigned char> bytes(static_cast<size_t>(w * h) *
                                     static_cast<size_t>(PixelSize(depth)));
    for (int32_t i = 0; i < w * h; ++i) {
        // All four values stay within 0..1. The second is i / 29 and differs for each of the 30
        // pixels, which keeps them distinct even at 8 bits, where one step is about 8.8 levels.
        // For i = 5 the values are 1/3, 5/29, 24/29 and 6/29.
        const double v[4] = {(i % 4) / 3.0, i / 29.0, (29 - i) / 29.0,
                             (i * 7 % 29) / 29.0};
        for (int c = 0; c < 4; ++c) {
            unsigned char* p = bytes.data() + i * PixelSize(depth);
            if (depth == Depth::k8) {
                p[c] = static_cast<unsigned char>(v[c] * 255 + 0.5);
            } else if (depth == Depth::k16) {
                // Full scale is 32768 at this depth, not 65535: 1/3 becomes 10923. The copy
                // through memcpy avoids writing a uint16_t through a pointer into a byte buffer.
                const auto s = static_cast<uint16_t>(v[c] * 32768 + 0.5);
                std::memcpy(p + 2 * c, &s, 2);
            } else {
                const auto f = static_cast<float>(v[c]);
                std::memcpy(p + 4 * c, &f, 4);
            }
        }
    }
    return bytes;
}

// A linear congruential generator modulo 2^32: the same seed gives the same bytes on every
// platform, which the standard library's distributions do not promise.
std::vector<uint8_t> Numbers(uint32_t seed, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a few steps;
        // the lowest merely alternates.
        b = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds DIR\n";
        return 2;
    }
    const fs::path root = argv[1];
    // The process number keeps two runs at the same time out of each other's files.
    const fs::path scratch = fs::temp_directory_path() /
                             ("dmap-seeds-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    int written = 0;
    for (size_t e = 0; e < dmap::fuzz::kExtensionCount; ++e) {
        for (size_t d = 0; d < 3; ++d) {
            const Depth depth = dmap::kDepths[d];
            std::vector<unsigned char> pixels = Picture(depth);
            const PixelWorld world{
                pixels.data(), 6 * PixelSize(depth), 6, 5, 0, 0, nullptr};
            const std::string ext = dmap::fuzz::kExtensions[e];
            const fs::path file = scratch / ("seed" + ext);
            try {
                dmap::imageio::WriteImage(file.string(), world, depth);
            } catch (const dmap::imageio::ImageError&) {
                // Whatever a failed write left behind goes with the scratch folder at the end.
                continue;  // a format this build does not write
            }
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> bytes(
                (std::istreambuf_iterator<char>(in)),
                std::istreambuf_iterator<char>());
            const std::string name =
                ext.substr(1) + "-" + std::to_string(DepthBits(depth));
            // The framing read_image_fuzz undoes: extension index, depth index, then the file. e
            // is below kExtensionCount and d below 3, so the target's remainders give both back
            // unchanged.
            std::vector<uint8_t> read = {static_cast<uint8_t>(e),
                                         static_cast<uint8_t>(d)};
            read.insert(read.end(), bytes.begin(), bytes.end());
            Save(root / "read_image_fuzz", name, read);
            // The four bytes pipeline_fuzz takes off: reader, output format, maximum, depth. The
            // second is used modulo 3, so the three depths of one extension go to three different
            // output formats: e = 1 gives .tif, .exr, .png. The third, 27 + d, becomes (27 + d) %
            // 41 - 20, a maximum of 7, 8 or 9.
            std::vector<uint8_t> pipe = {
                static_cast<uint8_t>(e), static_cast<uint8_t>(e + d),
                static_cast<uint8_t>(27 + d), static_cast<uint8_t>(d)};
            pipe.insert(pipe.end(), bytes.begin(), bytes.end());
            Save(root / "pipeline_fuzz", name, pipe);
            ++written;
            fs::remove(file);
        }
    }
    // The offsets 100 and 200 keep the seeds of the three targets apart, so none repeats another's
    // bytes. Sizes grow with the seed, for host_render_fuzz from 384 to 2176 bytes.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const std::string name = "numbers-" + std::to_string(seed);
        Save(root / "wrap_sample_fuzz", name, Numbers(seed, 64 + 96 * seed));
        Save(root / "pixel_fuzz", name, Numbers(seed + 100, 96 + 64 * seed));
        Save(root / "host_render_fuzz", name,
             Numbers(seed + 200, 128 + 256 * seed));
    }
    fs::remove_all(scratch);
    // The 24 is three targets times eight seeds, written out by hand; it has to change with the
    // loop above.
    std::cout << written << " pictures and 24 byte strings in " << root.string()
              << "\n";
    return 0;
}
