// SPDX-License-Identifier: Apache-2.0
// The displacement pixel functions, one per depth, iterated over the output.
#pragma once

#include "host/effect_api.h"

#include <cstdint>

namespace dmap {

// refcon is a DisplaceContext*. The output pixel at (x, y) becomes a sample
// of the input at (x, y) moved by the map's deflection under it. in_pixel is
// never read. Returns the map sampler's error if that fails, otherwise the
// input sampler's result.
ErrorCode DisplacePixel8(void* refcon, int32_t x, int32_t y, void* in_pixel,
                         void* out_pixel);
ErrorCode DisplacePixel16(void* refcon, int32_t x, int32_t y, void* in_pixel,
                          void* out_pixel);
ErrorCode DisplacePixelFloat(void* refcon, int32_t x, int32_t y,
                             void* in_pixel, void* out_pixel);

// The same for a context whose two axes both read a map channel directly
// (IsDirectChannel): the channels are taken by their place in the pixel
// instead of being chosen per pixel. Same bits as the functions above.
ErrorCode DisplacePixelDirect8(void* refcon, int32_t x, int32_t y,
                               void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelDirect16(void* refcon, int32_t x, int32_t y,
                                void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelDirectFloat(void* refcon, int32_t x, int32_t y,
                                   void* in_pixel, void* out_pixel);

}  // namespace dmap
