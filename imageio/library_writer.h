// SPDX-License-Identifier: Apache-2.0
// The image library's side of writing a file, as the worker process runs
// it: the library's writer on a temporary that the caller made, rows
// handed over in the sample type the caller converted them to, and the
// written file read back before the caller may rename it into place.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dmap::imageio {

class CheckedFile;

class LibraryWriter {
public:
    struct Target {
        std::string shown_path;  // the destination, as messages name it
        std::string temp_path;   // where the file is written
        int temp_fd = -1;        // the temporary, open; taken over
        std::string library_name;
        // The library's writer writes through temp_fd rather than opening
        // temp_path by its name.
        bool proxied = false;
        // The file reads back exactly as written (lossless, in the very
        // sample types handed over); else it is only read back whole.
        bool exact = false;
    };

    // Opens the library's writer; throws ImageError naming shown_path.
    LibraryWriter(Target target, const OIIO_NAMESPACE::ImageSpec& header);
    ~LibraryWriter();
    LibraryWriter(const LibraryWriter&) = delete;
    LibraryWriter& operator=(const LibraryWriter&) = delete;

    // Rows y0 to y1 of every channel, samples of type.
    void WriteRows(int32_t y0, int32_t y1, OIIO_NAMESPACE::TypeDesc type,
                   const void* rows);

    // Closes the file and reads it back: any failure on the way, a write
    // the library met and did not report, a file that does not read back
    // whole (or, where exact, as written) throws ImageError.
    void Finish();

private:
    [[noreturn]] void Fail(const std::string& why) const;
    void Remember(int32_t rows, OIIO_NAMESPACE::TypeDesc type, const void* data,
                  std::vector<uint64_t>& sums) const;
    void ReadBack();

    Target target_;
    OIIO_NAMESPACE::ImageSpec header_;
    std::unique_ptr<CheckedFile> proxy_;
    std::unique_ptr<OIIO_NAMESPACE::ImageOutput> out_;
    OIIO_NAMESPACE::TypeDesc handed_ = OIIO_NAMESPACE::TypeDesc::UNKNOWN;
    std::vector<uint64_t> written_;  // a sum of each channel's samples
};

}  // namespace dmap::imageio
