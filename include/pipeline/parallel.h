// SPDX-License-Identifier: Apache-2.0
// Work on many files at once, as the disks and a network filesystem serve
// many reads together.
#pragma once

#include <cstddef>
#include <functional>

namespace dmap::pipeline {

// fn(i) for every i below count, on a thread a core, each taking the next
// index. Plain threads, whose joins ThreadSanitizer sees, where the task
// library's hand-offs inside it are hidden from it. The first exception
// stops the indices not yet taken and is rethrown once every thread has
// ended.
void ForEachIndexOnAllCores(size_t count,
                            const std::function<void(size_t)>& fn);

}  // namespace dmap::pipeline
