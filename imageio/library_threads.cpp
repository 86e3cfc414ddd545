// SPDX-License-Identifier: Apache-2.0
// OpenEXR's own pool is sized apart; -1 keeps it on the calling thread.
#include "imageio/library_threads.h"

#include <OpenImageIO/imageio.h>

namespace dmap::imageio {

void SizeLibraryPools(int32_t threads) {
    OIIO_NAMESPACE::attribute("threads", threads);
    OIIO_NAMESPACE::attribute("exr_threads", threads == 1 ? -1 : threads);
}

}  // namespace dmap::imageio
