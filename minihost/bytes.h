// SPDX-License-Identifier: Apache-2.0
// The host's bulk writes of pixel memory: runs of bytes cleared or copied,
// past the caches when an operation writes more than they hold.
//
// An ordinary store first reads the line it writes into the cache, and the
// line then pushes something else out. Clearing a new frame and copying a
// frame onto it write every line of a buffer far larger than the caches,
// so those reads only double the traffic to memory and the lines stay in
// the cache only to be evicted unread. Streaming stores write whole lines
// to memory without reading them. They are weakly ordered: a thread that
// streamed calls EndStreaming before it hands the bytes to another thread.
#pragma once

#include <cstddef>

namespace minihost::detail {

// Whether an operation that writes this many bytes in all streams them:
// beyond what the caches of a machine hold alongside the source, and only
// where the processor has such stores.
bool Streams(std::size_t written_bytes);

// n bytes at dst set to 0, or a copy of n bytes at src (the two apart),
// streamed when stream is set and Streams allows it at all.
void ZeroBytes(void* dst, std::size_t n, bool stream);
void CopyBytes(void* dst, const void* src, std::size_t n, bool stream);

// Makes this thread's streamed bytes visible to what it does next, the
// hand-over to another thread included; a no-op without streaming.
void EndStreaming();

}  // namespace minihost::detail
