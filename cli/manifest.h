// SPDX-License-Identifier: Apache-2.0
// A manifest of the frames a render wrote: for each, its size and a
// content hash, recorded as it is written, so that whoever checks them
// later can trust a file that matches its record without decoding it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dmap::cli {

// What a file holds: its size and the SHA-256 of its bytes, in hex.
struct FileDigest {
    int64_t size = 0;
    std::string sha256;
    bool operator==(const FileDigest&) const = default;
};

// The digest of a file as it is now, or nullopt when it cannot be read.
std::optional<FileDigest> DigestOfFile(const std::string& path);

// One manifest line, "SHA256 SIZE PATH\n": the path last and whole, as
// written; it holds no line break.
std::string FormatManifestLine(const std::string& path,
                               const FileDigest& digest);

// Path -> digest from a manifest's text; a later line for a path replaces
// an earlier one (a frame rendered again). Lines that are not whole, as
// a writer killed mid-line leaves, are skipped.
void ParseManifest(const std::string& text,
                   std::map<std::string, FileDigest>& records);

// Appends a line for each output as it is written, from any thread: each
// line goes out in one write to a file opened for appending, so lines of
// one writer never interleave, and a crash loses at most the line being
// written.
class ManifestWriter {
public:
    // Throws std::runtime_error when path cannot be opened.
    explicit ManifestWriter(const std::string& path);
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;

    // Records output, whole on disk now. Throws std::runtime_error when it
    // cannot be read or the line cannot be written.
    void Record(const std::string& output);

private:
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace dmap::cli
