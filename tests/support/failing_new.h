// SPDX-License-Identifier: Apache-2.0
// A throwing operator new for the test build: the n-th allocation on this
// thread from the moment it is armed fails as memory running out does
// (std::bad_alloc, or null from the nothrow forms).
#pragma once

#include <cstdint>

namespace dmap::test {

// Makes the n-th allocation from now on the calling thread fail (n from 1);
// 0 disarms.
void FailAllocation(int64_t n);
// Allocations made on the calling thread since FailAllocation was last
// called, the failed one included.
int64_t AllocationsSinceArmed();
// Makes every nothrow allocation on the calling thread return null while
// on; the other forms are unaffected.
void FailNothrowAllocations(bool on);

}  // namespace dmap::test
