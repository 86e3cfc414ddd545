// SPDX-License-Identifier: Apache-2.0
// What a caller and its image worker (dmap-imageio-worker) say to each
// other over a stream socket: frames of a kind, a length and fields, a
// file descriptor beside some of them. Pixels never travel in frames; they
// lie in a shared memory block both map, whose descriptor goes with the
// first frame that uses it.
#pragma once

#include "imageio/file_header.h"

#include <cstdint>
#include <string>

namespace dmap::imageio::worker {

enum class Kind : uint32_t {
    // Caller to worker; each is answered by one reply.
    Open = 1,    // path, cwd, limits, threads, part -> Header
    Read,        // y0, y1, channel_end, type, block bytes [+ block] -> Done
    CloseInput,  // -> Done
    Create,      // cwd, shown path, temporary path, library name, whether
                 // it may write through the file (where the writer
                 // takes a proxy),
                 // file size limit, threads, and each part's header,
                 // exact and MIP flags [+ file] -> Done
    Write,       // part, y0, y1, type, block bytes [+ block] -> Done
    Finish,      // -> Done, once the file is closed and checked
    // Worker to caller.
    Header = 100,  // format, every part's channels, the part's MIP
                   // levels, what its header says of alpha, pixel aspect,
                   // bits and row size, and the header
    Done,
    Failed,  // the whole message, naming the file
};

// Fields appended to a frame's payload.
class FieldWriter {
public:
    void U64(uint64_t v);
    void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
    void F64(double v);
    void Str(const std::string& s);
    void Header(const FileHeader& header);
    const std::string& bytes() const { return bytes_; }

private:
    void Raw(const void* data, size_t size);
    std::string bytes_;
};

// Fields taken from a payload in the order written; throws
// std::runtime_error when the payload ends early.
class FieldReader {
public:
    explicit FieldReader(const std::string& bytes) : bytes_(bytes) {}
    uint64_t U64();
    int64_t I64() { return static_cast<int64_t>(U64()); }
    double F64();
    std::string Str();
    FileHeader Header();

private:
    void Raw(void* data, size_t size);
    const std::string& bytes_;
    size_t at_ = 0;
};

// Sends a whole frame, with fd beside it unless it is -1. False when the
// peer is gone. Never raises SIGPIPE.
bool SendFrame(int socket, Kind kind, const std::string& payload, int fd = -1);

// Receives a whole frame; false at the end of the stream or on an error.
// A descriptor sent beside it lands in *fd (else -1), closed on exec.
bool ReceiveFrame(int socket, Kind& kind, std::string& payload, int* fd);

}  // namespace dmap::imageio::worker
