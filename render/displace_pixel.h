// SPDX-License-Identifier: Apache-2.0
// The displacement pixel functions, one per depth, iterated over the output.
#pragma once

#include "host/effect_api.h"

#include <cstdint>

namespace dmap {

// refcon is a DisplaceContext*. The output pixel at (x, y) becomes a sample
// of the input at (x, y) moved by the map's deflection under it. in_pixel is
// never read. Returns the map sampler's error if that fails, otherwise the
// input sampler's result. Each takes one of the two forms below, by the
// context's channel choices: the direct one when both axes read a map
// channel (IsDirectChannel), the general one otherwise.
ErrorCode DisplacePixel8(void* refcon, int32_t x, int32_t y, void* in_pixel,
                         void* out_pixel);
ErrorCode DisplacePixel16(void* refcon, int32_t x, int32_t y, void* in_pixel,
                          void* out_pixel);
ErrorCode DisplacePixelFloat(void* refcon, int32_t x, int32_t y, void* in_pixel,
                             void* out_pixel);

// The two forms, declared for the checks that they agree. General: the map
// values chosen per pixel among every channel choice. Direct, for a context
// whose two axes both read a map channel: the channels taken by their place
// in the pixel. Same bits wherever both apply.
ErrorCode DisplacePixelGeneral8(void* refcon, int32_t x, int32_t y,
                                void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelGeneral16(void* refcon, int32_t x, int32_t y,
                                 void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelGeneralFloat(void* refcon, int32_t x, int32_t y,
                                    void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelDirect8(void* refcon, int32_t x, int32_t y,
                               void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelDirect16(void* refcon, int32_t x, int32_t y,
                                void* in_pixel, void* out_pixel);
ErrorCode DisplacePixelDirectFloat(void* refcon, int32_t x, int32_t y,
                                   void* in_pixel, void* out_pixel);

}  // namespace dmap
