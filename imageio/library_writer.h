// SPDX-License-Identifier: Apache-2.0
// The image library's side of writing a file, as the worker process runs
// it: the library's writer on a temporary that the caller made, rows
// handed over in the sample type the caller converted them to, and the
// written file checked before the caller may rename it into place.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dmap::imageio {

class CheckedFile;

// The byte ranges of a file that writes reached, merged as they touch.
class WrittenRanges {
public:
    void Add(int64_t at, int64_t size);
    // Where the writes end when they cover every byte from the first,
    // none skipped; else -1 (nothing written, or a range never written).
    int64_t CoveredEnd() const;

private:
    std::map<int64_t, int64_t> ranges_;  // start to end, apart
};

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
        // sample types handed over); else a file read back (one not
        // written through the proxy) need only read back whole.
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

    // Closes the file and checks it: any failure on the way, a write the
    // library met and did not report, a file with a range the writer never
    // wrote or of another size than written (where the writer writes
    // through the proxy), or one that does not read back whole (or, where
    // exact, as written) throws ImageError.
    void Finish();

private:
    [[noreturn]] void Fail(const std::string& why) const;
    void Remember(int32_t rows, OIIO_NAMESPACE::TypeDesc type, const void* data,
                  std::vector<uint64_t>& sums) const;
    void ReadBack();
    void CheckCovered() const;

    Target target_;
    OIIO_NAMESPACE::ImageSpec header_;
    std::unique_ptr<CheckedFile> proxy_;
    std::unique_ptr<OIIO_NAMESPACE::ImageOutput> out_;
    OIIO_NAMESPACE::TypeDesc handed_ = OIIO_NAMESPACE::TypeDesc::UNKNOWN;
    std::vector<uint64_t> written_;  // a sum of each channel's samples
};

}  // namespace dmap::imageio
