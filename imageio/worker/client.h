// SPDX-License-Identifier: Apache-2.0
// The caller's side of the image worker: a pool of worker processes
// (dmap-imageio-worker), each serving one reader or writer at a time and
// many in turn, replaced when one dies. Whatever the image library does in
// a worker (crash, abort, loop, exhaust its memory, end the process), the
// caller gets an ImageError naming the file.
#pragma once

#include "imageio/worker/protocol.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dmap::imageio::worker {

// What a request is about, for the message when the worker dies on it:
// "Cannot read \"x\": " and "reading it".
struct Subject {
    std::string prefix;
    const char* doing;
};

// One worker process, its socket and the shared block the pixels of
// every row chunk pass through.
class Connection {
public:
    // Starts a worker; throws ImageError (with subject's prefix) when none
    // can be started.
    explicit Connection(const Subject& subject);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The shared block, grown to hold at least bytes.
    unsigned char* Block(size_t bytes, const Subject& subject);
    size_t block_size() const { return block_size_; }
    // Gives the block's pages back to the system, for this process and
    // the worker alike, keeping it mapped in both: an idle worker's block
    // would otherwise hold a chunk of rows while the caller renders. The
    // next request that uses it finds it zeroed.
    void EmptyBlock();

    // Sends a request and returns its reply's payload; the block's
    // descriptor goes with it when uses_block and the worker has not got
    // it yet; fd (unless -1) goes with it otherwise. Throws ImageError:
    // the worker's own message when it reports a failure, else one built
    // from the subject saying how the worker ended.
    std::string Call(Kind kind, const std::string& payload,
                     const Subject& subject, bool uses_block = false,
                     int fd = -1);

    // Whether the worker is alive and in step, so another caller may use
    // it; false once it died or was stopped, and in a child process of
    // the one that started it.
    bool usable() const;

    // The library threads the worker was started for, Threads() then. The
    // pool lends it only to callers asking for as many: OpenImageIO 2.4
    // leaves a thread's stack mapped each time its pool is resized, 8 MiB
    // of address space a time, so a worker resized back and forth would
    // reach its memory limit after a few hundred files.
    int32_t threads() const { return threads_; }

private:
    [[noreturn]] void Died(const Subject& subject, bool timed_out);

    pid_t pid_ = -1;
    pid_t owner_ = -1;  // the process that started it
    int socket_ = -1;
    int block_fd_ = -1;
    unsigned char* block_ = nullptr;
    size_t block_size_ = 0;
    bool block_sent_ = false;
    bool broken_ = false;
    int32_t threads_ = 0;
};

// A connection lent by the pool, given back when the lease ends.
class Lease {
public:
    explicit Lease(const Subject& subject);
    ~Lease();
    Lease(Lease&&) = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }

private:
    std::unique_ptr<Connection> connection_;
};

// Starts workers, without waiting for them, until the pool holds count
// idle ones (at most as many as it keeps): each takes a few tenths of a
// second to load the image library, which workers started together pay
// side by side. A worker that cannot be started is left to the first
// request that needs one to report.
void Prestart(size_t count);

// The threads each worker's image library may use (0: every core), as
// SetLibraryThreads sets them.
void SetThreads(int32_t threads);
int32_t Threads();

// The caller's working directory, sent with each path: a worker resolves
// relative names as its caller does, wherever that caller moved since.
std::string WorkingDirectory();

// The fields every open or create request starts with: the file's path,
// the working directory it is relative to, and the limits and threads the
// worker is to serve it with.
FieldWriter FileRequest(const std::string& path);

}  // namespace dmap::imageio::worker
