// SPDX-License-Identifier: Apache-2.0
// The replaceable global allocation functions, over malloc, counting and
// failing allocations on the thread that armed them.
#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace dmap::test {
namespace {

// Replaces the global operator new and delete so that a test can make one chosen allocation fail.
// The state is thread-local, so arming affects just the calling thread. FailAllocation(3) restarts
// the count, lets two allocations through and fails the third; later ones succeed again.
thread_local int64_t t_fail_at = 0;  // 0: never
thread_local int64_t t_count = 0;
thread_local bool t_fail_nothrow = false;

// Whether this allocation is the one to fail.
bool Fails() {
    ++t_count;
    return t_fail_at != 0 && t_count == t_fail_at;
}

// malloc(0) may return null, which the callers would take for a failure, so one byte is requested
// instead.
void* Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

void FailAllocation(int64_t n) {
    t_fail_at = n;
    t_count = 0;
}

int64_t AllocationsSinceArmed() { return t_count; }

void FailNothrowAllocations(bool on) { t_fail_nothrow = on; }

}  // namespace dmap::test

void* operator new(std::size_t size) {
    void* p = dmap::test::Fails() ? nullptr : dmap::test::Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Tested before Fails, so allocations refused by this switch are not counted.
    if (dmap::test::t_fail_nothrow) return nullptr;
    return dmap::test::Fails() ? nullptr : dmap::test::Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    // Forwards to the scalar form, so an array counts once.
    return operator new(size, tag);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
