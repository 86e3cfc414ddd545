// SPDX-License-Identifier: Apache-2.0
// The image worker's side of a header: the library's own (ImageSpec) from
// the one a caller describes, and back.
#pragma once

#include "imageio/file_header.h"

#include <OpenImageIO/imageio.h>

namespace dmap::imageio {

OIIO_NAMESPACE::ImageSpec LibraryHeader(const FileHeader& header);
FileHeader CallerHeader(const OIIO_NAMESPACE::ImageSpec& header);

}  // namespace dmap::imageio
