// SPDX-License-Identifier: Apache-2.0
// The sanitizer suppressions that tests of image files need, as text for
// suppression files of the processes they run.
#pragma once

namespace dmap::test {

const char* LeakSuppressions();  // LeakSanitizer's format
const char* RaceSuppressions();  // ThreadSanitizer's format

}  // namespace dmap::test
