// SPDX-License-Identifier: Apache-2.0
// Rows of a chunk converted on several threads, between the worker's
// requests: each row converts on its own, so how the rows are shared out
// changes no bit, and the worker waits for the conversion as long as the
// slowest share takes rather than the whole chunk.
#pragma once

#include "imageio/worker/client.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace dmap::imageio {

// Calls convert(first, last) over rows begin to end in runs of about equal
// size, on as many threads as the image library is given (every core for
// 0), the caller's one of them; the first exception a run throws is
// rethrown once all have ended.
template <class Convert>
void ConvertRowsOnThreads(int32_t begin, int32_t end, const Convert& convert) {
    constexpr int64_t kLeastRows = 8;  // a run worth its thread's start
    const int64_t rows = int64_t{end} - begin;
    const int32_t asked = worker::Threads();
    const int64_t cores =
        asked > 0 ? asked
                  : std::max<int64_t>(1, std::thread::hardware_concurrency());
    const int64_t runs = std::clamp<int64_t>(rows / kLeastRows, 1, cores);
    if (runs <= 1) {
        convert(begin, end);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<size_t>(runs));
    const auto run = [&](int64_t r) {
        const auto first = static_cast<int32_t>(begin + rows * r / runs);
        const auto last = static_cast<int32_t>(begin + rows * (r + 1) / runs);
        try {
            convert(first, last);
        } catch (...) {
            failures[static_cast<size_t>(r)] = std::current_exception();
        }
    };
    std::vector<std::thread> team;
    int64_t r = 1;
    try {
        for (; r < runs; ++r) team.emplace_back(run, r);
    } catch (const std::system_error&) {
        // No thread to be had: the caller converts the runs left itself.
    }
    run(0);
    for (; r < runs; ++r) run(r);
    for (std::thread& t : team) t.join();
    for (const std::exception_ptr& f : failures) {
        if (f) std::rethrow_exception(f);
    }
}

}  // namespace dmap::imageio
