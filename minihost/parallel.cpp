// The concurrency that the ThreadSanitizer build's loops keep to (see
// parallel.h); other builds use oneTBB's arenas directly.
#include "minihost/parallel.h"

#if defined(__SANITIZE_THREAD__)

#include <tbb/task_arena.h>

namespace minihost::detail {
namespace {

thread_local int t_concurrency = 0;  // 0: not started by a loop

}  // namespace

int Concurrency() {
    return t_concurrency > 0 ? t_concurrency
                             : tbb::this_task_arena::max_concurrency();
}

ConcurrencyScope::ConcurrencyScope(int concurrency)
    : previous_(t_concurrency) {
    t_concurrency = concurrency;
}

ConcurrencyScope::~ConcurrencyScope() { t_concurrency = previous_; }

}  // namespace minihost::detail

#endif
