// SPDX-License-Identifier: Apache-2.0
// The image library's sanitizer suppressions (imageio/sanitizer_hooks.cpp)
// as text, for the suppression files of the processes tests run.
#include "sanitizer_hooks.h"

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions();

namespace dmap::test {

const char* LeakSuppressions() { return __lsan_default_suppressions(); }

const char* RaceSuppressions() { return __tsan_default_suppressions(); }

}  // namespace dmap::test
