// SPDX-License-Identifier: Apache-2.0
// Where a written file places its pixels within its layer, and what of
// that placement each format cannot record: one place for every format,
// so that nothing of an image's windows is dropped without a word.
#pragma once

#include "imageio/formats.h"

#include <string>

namespace dmap::imageio {

// The windows a file is given, as its format's reader gives them back:
// the pixels (data) and the layer they belong to (display).
struct FileWindows {
    Rect data;
    Rect display;
};

// The windows a file of a format records for pixels over data in a layer
// over display (display not empty).
FileWindows WindowsFor(WindowKeeping keeping, const Rect& data,
                       const Rect& display);

// A sentence naming what of data and display a file of the format does
// not say (where the pixels start in the layer, the layer's extent, its
// corner), or an empty string where it records them all.
std::string WindowsLost(const FormatTraits& format, const Rect& data,
                        const Rect& display);

}  // namespace dmap::imageio
