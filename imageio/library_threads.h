// SPDX-License-Identifier: Apache-2.0
// The image library's own threads, as a worker sizes them for each request.
#pragma once

#include <cstdint>

namespace dmap::imageio {

// Sizes the library's pools in this process to threads (0: every core);
// one keeps OpenEXR's work on the calling thread.
void SizeLibraryPools(int32_t threads);

}  // namespace dmap::imageio
