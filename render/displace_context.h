// SPDX-License-Identifier: Apache-2.0
// The per-render settings that every displacement pixel function reads.
#pragma once

#include "host/effect_api.h"

#include <cstdint>

namespace dmap {

// Filled once by the smart render on its own stack and handed to the host's
// iteration as the reference value; only read while the host iterates, so
// pixel functions on many threads share it without a lock.
//
// Coordinates are positions in each image's own buffer (column 0, row 0 is
// its first pixel). Invariant while iterating: when tile_map is 1,
// tile_width and tile_height are greater than 0.
struct DisplaceContext {
    Fixed map_offset_y;  // output row, as Fixed, that falls on map row 0
    Fixed map_offset_x;  // output column, as Fixed, on map column 0
    Fixed map_scale_x;   // map columns per output column
    Fixed map_scale_y;   // map rows per output row
    Fixed tile_width;    // one tile in map columns; 0 unless tiling
    Fixed tile_height;   // one tile in map rows; 0 unless tiling
    Fixed src_offset_x;  // output column + this = the same input column
    Fixed src_offset_y;
    EffectRef sampler_ref;  // first argument of both samplers: always null
    SampleSpec map_samp;    // only src_world set: the map image
    SampleSpec src_samp;    // only src_world set: the input image
    uint8_t tile_map;       // 1: the map repeats in both directions
    int16_t horiz_channel;  // MapChannel of the horizontal axis, 1..11
    int16_t vert_channel;   // MapChannel of the vertical axis, 1..11
    // Displacement per unit of map deviation from the depth's centre: for
    // 8 and 16 bits the maximum in Fixed pixels divided by 128 (one unit is
    // one 8-bit level), for float the maximum itself (one unit is the whole
    // swing from the centre to an extreme).
    Fixed max_horiz;
    Fixed max_vert;
    CommandIn* command_in;  // its effect_handle goes to the colour functions
    SampleFunction map_sample_fn;  // always the host's sampler
    SampleFunction src_sample_fn;  // the host's or the wrap-around sampler
    ColorFunction luminance_fn;
    ColorFunction hue_fn;
    ColorFunction lightness_fn;
    ColorFunction saturation_fn;
};

}  // namespace dmap
