// SPDX-License-Identifier: Apache-2.0
// The image library's side of reading a file, as the worker process runs
// it: the checks before the library sees the file, the library's reader,
// and rows read in a sample type of the caller's choice.
#pragma once

#include "imageio/formats.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dmap::imageio {

class LibraryReader {
public:
    // One part of a file: its name ("" where it has none), its channels'
    // names and types.
    struct Part {
        std::string name;
        std::vector<std::pair<std::string, OIIO_NAMESPACE::TypeDesc>> channels;
    };

    // Opens the file and reads the header of its part at that position;
    // throws ImageError naming path.
    LibraryReader(const std::string& path, int32_t part);
    ~LibraryReader() = default;
    LibraryReader(const LibraryReader&) = delete;
    LibraryReader& operator=(const LibraryReader&) = delete;

    Format format() const { return format_; }
    const OIIO_NAMESPACE::ImageSpec& header() const { return header_; }
    // Every part of the file, in its order.
    const std::vector<Part>& parts() const { return parts_; }
    // The MIP levels of the part read.
    int32_t mip_levels() const { return mip_levels_; }

    // Reads rows y0 to y1 (from the data window's top) of channels 0 to
    // channel_end as samples of type into rows, which holds them all;
    // throws ImageError where the library reports any failure. Tiled files
    // are read a row of tiles at a time, so y0 is a multiple of the tile
    // height.
    void ReadRows(int32_t y0, int32_t y1, int32_t channel_end,
                  OIIO_NAMESPACE::TypeDesc type, void* rows);

private:
    [[noreturn]] void Fail(const std::string& why) const;
    int OpenRegularFile();
    const FormatTraits& ChooseFormat(int fd);
    void ChoosePart();
    bool CoreReads(int fd) const;
    void ReopenWithCore(const OIIO_NAMESPACE::ImageSpec& config);

    // Another reader of the same open file for one range of TIFF strips,
    // so that strips decode on several threads, each reader on one thread
    // that reports every damaged strip; null where none can be opened.
    struct StripReader {
        FILE* file = nullptr;
        std::unique_ptr<OIIO_NAMESPACE::Filesystem::IOFile> proxy;
        std::unique_ptr<OIIO_NAMESPACE::ImageInput> input;
        ~StripReader();
    };
    std::unique_ptr<StripReader> OpenStripReader() const;
    bool ReadStripsAside(int32_t y0, int32_t y1, int32_t channel_end,
                         OIIO_NAMESPACE::TypeDesc type, void* rows);

    // Closes the file; declared before the library's reader and its proxy
    // so that it outlives them, and closed by its own destructor when the
    // constructor refuses the file, where ~LibraryReader does not run.
    struct FileCloser {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    std::string path_;
    std::unique_ptr<FILE, FileCloser> file_;
    std::vector<std::unique_ptr<StripReader>> strip_readers_;
    std::unique_ptr<OIIO_NAMESPACE::Filesystem::IOFile> proxy_;
    std::unique_ptr<OIIO_NAMESPACE::ImageInput> input_;
    OIIO_NAMESPACE::ImageSpec header_;
    std::vector<Part> parts_;
    int32_t part_ = 0;
    int32_t mip_levels_ = 1;
    Format format_ = Format::Png;
    uint64_t file_size_ = 0;  // as the open file's fstat gave it
    // Rows as stored, read before they are converted (ReadRows).
    std::vector<unsigned char> stored_;
};

}  // namespace dmap::imageio
