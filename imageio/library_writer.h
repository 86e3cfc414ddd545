// SPDX-License-Identifier: Apache-2.0
// The image library's side of writing a file, as the worker process runs
// it: the library's writer on a temporary that the caller made, rows
// handed over in the sample type the caller converted them to, and the
// written file checked before the caller may rename it into place.
#pragma once

#include <OpenImageIO/imagebuf.h>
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
        // temp_path by its name, where it takes a proxy; LibraryWriter
        // clears it for one that does not.
        bool proxied = false;
    };

    // One part of the file (the only one of a format without parts).
    struct Part {
        OIIO_NAMESPACE::ImageSpec header;  // tiled where tile_width is set
        // The part reads back exactly as written (lossless, in the very
        // sample types handed over); else, where the file is read back
        // (one not written through the proxy), it need only read back
        // whole.
        bool exact = false;
        // MIP levels are built below the part's image (tiled) by the
        // library's resampling, each from the one above it.
        bool mip = false;
    };

    // Opens the library's writer on every part; throws ImageError naming
    // shown_path.
    LibraryWriter(Target target, std::vector<Part> parts);
    ~LibraryWriter();
    LibraryWriter(const LibraryWriter&) = delete;
    LibraryWriter& operator=(const LibraryWriter&) = delete;

    // Rows y0 to y1 of every channel of a part, samples of type; the
    // parts come in their order, each whole, tiled ones in rows of tiles.
    void WriteRows(int32_t part, int32_t y0, int32_t y1,
                   OIIO_NAMESPACE::TypeDesc type, const void* rows);

    // Closes the file and checks it: any failure on the way, a write the
    // library met and did not report, a file with a range the writer never
    // wrote or of another size than written (where the writer writes
    // through the proxy), or one that does not read back whole (or, where
    // exact, as written) throws ImageError.
    void Finish();

private:
    [[noreturn]] void Fail(const std::string& why) const;
    const std::string& Name() const;
    void EndPart();
    void WriteLevels();
    void ReadBack();
    void MendHeader() const;
    void CheckCovered() const;
    std::vector<uint64_t> ReadLevel(OIIO_NAMESPACE::ImageInput& in,
                                    int subimage, int level,
                                    const OIIO_NAMESPACE::ImageSpec& header,
                                    OIIO_NAMESPACE::TypeDesc handed, bool exact,
                                    const std::string& damaged) const;

    Target target_;
    std::vector<Part> parts_;
    std::unique_ptr<CheckedFile> proxy_;
    std::unique_ptr<OIIO_NAMESPACE::ImageOutput> out_;
    std::string name_;  // the writer opens
    // The sample type each part's rows come in.
    std::vector<OIIO_NAMESPACE::TypeDesc> handed_;
    // Rows converted to the type stored before they are handed over
    // (WriteRows).
    std::vector<unsigned char> stored_;
    int32_t part_ = 0;       // the part being written
    int32_t rows_done_ = 0;  // of its image
    // A sum of each channel's samples of every level of every part, as
    // handed over, for the parts read back exactly.
    std::vector<std::vector<std::vector<uint64_t>>> written_;
    // The image of the part being written where it gets MIP levels.
    std::unique_ptr<OIIO_NAMESPACE::ImageBuf> top_;
};

}  // namespace dmap::imageio
