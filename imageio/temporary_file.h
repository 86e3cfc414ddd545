// SPDX-License-Identifier: Apache-2.0
// The temporary file an output is written to before it is renamed over the
// destination, and the process-wide list of such files, so that a signal
// or a later run can remove what an interrupted write left behind.
#pragma once

#include <cstdio>
#include <string>

namespace dmap::imageio {

// A new file beside the destination, named ".NAME.HOST.PID.N.tmp.EXT"
// (host name, process id, a per-process counter and the destination's
// extension, created exclusively; NAME cut short where the whole would
// pass the folder's limit on names), listed for AbandonTemporaries while
// it exists.
// Creating the first one in a folder removes the temporaries there that
// name this host and a process that is gone. Removed again unless Commit
// renames it over the destination.
class TemporaryFile {
public:
    // Throws ImageError naming the destination when the file cannot be
    // made.
    explicit TemporaryFile(const std::string& destination);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    FILE* file() const { return file_; }
    const std::string& path() const { return path_; }

    // Flushes, syncs and closes the file, gives it the mode (and, for
    // root, the owner) of the file it replaces, then renames it over the
    // destination. write_error is the first failure the writes met
    // (errno); any error on the way (a full disk shows here at the latest)
    // fails the write and leaves the destination as it was.
    void Commit(int write_error);

private:
    std::string destination_;
    std::string path_;
    FILE* file_ = nullptr;
    bool committed_ = false;
};

}  // namespace dmap::imageio
