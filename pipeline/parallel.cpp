// SPDX-License-Identifier: Apache-2.0
#include "pipeline/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace dmap::pipeline {

// Calls fn for the indices below count, which the calling thread and its helpers take from a
// shared atomic counter; the first exception stops the handout and is rethrown after the joins.
void ForEachIndexOnAllCores(size_t count,
                            const std::function<void(size_t)>& fn) {
    const size_t threads = std::min<size_t>(
        count, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::exception_ptr error;
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                fn(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                // Later fetches then see count or more, so the other threads end after their
                // current call.
                next = count;
            }
        }
    };
    std::vector<std::thread> team;
    for (size_t t = 1; t < threads; ++t) team.emplace_back(work);
    work();
    for (std::thread& t : team) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace dmap::pipeline
