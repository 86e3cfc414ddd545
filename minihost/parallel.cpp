// SPDX-License-Identifier: Apache-2.0
// The concurrency that the ThreadSanitizer build's loops keep to (see
// parallel.h), known without asking oneTBB; other builds use its arenas.
#include "minihost/parallel.h"

#if defined(__SANITIZE_THREAD__)

#include <algorithm>
#include <thread>

namespace minihost::detail {
namespace {

thread_local int t_concurrency = 0;  // 0: not started by a loop

}  // namespace

int Concurrency() {
    return t_concurrency > 0 ? t_concurrency
                             : static_cast<int>(std::max(
                                   1u, std::thread::hardware_concurrency()));
}

ConcurrencyScope::ConcurrencyScope(int concurrency) : previous_(t_concurrency) {
    t_concurrency = concurrency;
}

ConcurrencyScope::~ConcurrencyScope() { t_concurrency = previous_; }

}  // namespace minihost::detail

#endif
