// SPDX-License-Identifier: Apache-2.0
// The host's one way into oneTBB: its arenas and parallel_for.
//
// In a ThreadSanitizer build no oneTBB code runs at all; the same loops run
// on plain std::threads instead, and an arena runs its work on the calling
// thread: the Debian libtbb is not built with ThreadSanitizer, so its
// hand-over of tasks and its wait for them would be invisible to the
// sanitizer and every parallel loop would be reported as a race. Threads
// that the sanitizer sees being started and joined leave it free to check
// what matters here, the module's and the host's own code running
// concurrently. The loop splits the range into grain-sized parts, keeps to
// the calling arena's concurrency and stops taking parts once a part threw.
// Such threads take no work but their own, so they need no isolation
// either, and no oneTBB call is made from them.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace minihost::detail {

#if defined(__SANITIZE_THREAD__)

// The concurrency of the loop that started this thread, else the arena's.
int Concurrency();

// Gives threads started by a loop the concurrency of its caller.
class ConcurrencyScope {
public:
    explicit ConcurrencyScope(int concurrency);
    ~ConcurrencyScope();
    ConcurrencyScope(const ConcurrencyScope&) = delete;
    ConcurrencyScope& operator=(const ConcurrencyScope&) = delete;

private:
    int previous_;
};

// The partitioner, if any, has no use here.
template <class Value, class Body, class... Rest>
void ParallelFor(const tbb::blocked_range<Value>& range, const Body& body,
                 Rest&&...) {
    if (range.empty()) return;
    const std::size_t grain = std::max<std::size_t>(1, range.grainsize());
    const std::size_t size = range.size();
    const std::size_t parts = (size + grain - 1) / grain;
    const int concurrency = Concurrency();
    const std::size_t team = std::min<std::size_t>(
        parts, static_cast<std::size_t>(std::max(1, concurrency)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::exception_ptr error;
    auto work = [&] {
        const ConcurrencyScope scope(concurrency);
        for (;;) {
            if (stop.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= parts) return;
            const Value lo = static_cast<Value>(range.begin() + i * grain);
            const Value hi = static_cast<Value>(
                range.begin() + std::min(size, (i + 1) * grain));
            try {
                body(tbb::blocked_range<Value>(lo, hi, grain));
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                stop.store(true);
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < team; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    if (error) std::rethrow_exception(error);
}

template <class F>
void Isolated(const F& f) {
    f();
}

// Work run with a concurrency: on the calling thread, whose loops start up
// to that many threads. Callers beyond the cores each run at once, as
// threads the sanitizer sees.
class Arena {
public:
    // threads: 0 for every core.
    explicit Arena(int threads)
        : concurrency_(threads > 0 ? threads : EveryCore()) {}

    template <class F>
    void Execute(const F& f) {
        const ConcurrencyScope scope(concurrency_);
        f();
    }

private:
    static int EveryCore() {
        return static_cast<int>(
            std::max(1u, std::thread::hardware_concurrency()));
    }
    int concurrency_;
};

#else

template <class Range, class Body, class... Rest>
void ParallelFor(const Range& range, const Body& body, Rest&&... rest) {
    tbb::parallel_for(range, body, std::forward<Rest>(rest)...);
}

// Runs f so that a thread waiting inside it takes no work from outside.
template <class F>
void Isolated(const F& f) {
    tbb::this_task_arena::isolate(f);
}

// A oneTBB arena: work run in it uses at most its threads.
class Arena {
public:
    // threads: 0 for every core.
    explicit Arena(int threads) : arena_(threads > 0 ? threads : EveryCore()) {}

    template <class F>
    void Execute(const F& f) {
        arena_.execute(f);
    }

private:
    // The copy keeps the arena's constant from being odr-used.
    static int EveryCore() {
        const int automatic = tbb::task_arena::automatic;
        return automatic;
    }
    tbb::task_arena arena_;
};

#endif

}  // namespace minihost::detail
