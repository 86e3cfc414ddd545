/* SPDX-License-Identifier: Apache-2.0 */
/* The host's named suites: function tables acquired by name and version
 * through CommandIn.suites and released again by the same name and version.
 * Plain C declarations; functions count from 0 in the order given. */
#ifndef DMAP_HOST_EFFECT_SUITES_H
#define DMAP_HOST_EFFECT_SUITES_H

#include "host/effect_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WORLD_SUITE_NAME "PF World Suite"
#define WORLD_SUITE_VERSION 2
#define COLOR16_SUITE_NAME "PF Color16 Suite"
#define COLOR16_SUITE_VERSION 1
#define COLOR_FLOAT_SUITE_NAME "PF ColorFloat Suite"
#define COLOR_FLOAT_SUITE_VERSION 1
#define SAMPLING_FLOAT_SUITE_NAME "PF SamplingFloat Suite"
#define SAMPLING_FLOAT_SUITE_VERSION 1
#define ITERATE_FLOAT_SUITE_NAME "PF iterateFloat Suite"
#define ITERATE_FLOAT_SUITE_VERSION 2

/* Pixel format codes reported by query_pixel_format. */
#define PixelFormat_ARGB32 0x62677261u      /* Pixel8 */
#define PixelFormat_ARGB64 0x36316561u      /* Pixel16 */
#define PixelFormat_ARGB64_Alt 0x61444340u  /* Pixel16 */
#define PixelFormat_ARGB128 0x32336561u     /* PixelFloat */
#define PixelFormat_ARGB128_Alt 0x41444340u /* PixelFloat */

/* "PF World Suite" version 2. */
typedef struct WorldSuite2 {
    /* depth 8, 16 or 32; the world's pixels are cleared to 0 */
    ErrorCode (*new_world)(EffectRef ref, int32_t width, int32_t height,
                           int32_t depth, PixelWorld** world);
    ErrorCode (*dispose_world)(EffectRef ref, PixelWorld* world);
    ErrorCode (*query_pixel_format)(const PixelWorld* world, uint32_t* format);
} WorldSuite2;

/* Hue, lightness and saturation of one pixel, and luma with the two chroma
 * axes, in the depth's own channel type (float for float). */
typedef struct HlsPixel16 {
    uint16_t hue, lightness, saturation;
} HlsPixel16;
typedef struct HlsPixelFloat {
    float hue, lightness, saturation;
} HlsPixelFloat;

/* "PF Color16 Suite" version 1: functions 4 to 7 measure one Pixel16.
 * luminance writes an int32_t in hundredths of a level (0..3276800); hue,
 * lightness and saturation write the level (0..32768) into the first two
 * bytes of the result, as a uint16_t.
 * rgb_to_hls reads a Pixel16 and writes an HlsPixel16; hls_to_rgb the
 * reverse (alpha opaque). rgb_to_yiq and yiq_to_rgb convert to and from
 * three floats y, i, q. */
typedef struct Color16Suite1 {
    ColorFunction rgb_to_hls;
    ColorFunction hls_to_rgb;
    ColorFunction rgb_to_yiq;
    ColorFunction yiq_to_rgb;
    ColorFunction luminance;
    ColorFunction hue;
    ColorFunction lightness;
    ColorFunction saturation;
} Color16Suite1;

/* "PF ColorFloat Suite" version 1: the same functions for PixelFloat; every
 * result is a float (HlsPixelFloat for rgb_to_hls). */
typedef struct ColorFloatSuite1 {
    ColorFunction rgb_to_hls;
    ColorFunction hls_to_rgb;
    ColorFunction rgb_to_yiq;
    ColorFunction yiq_to_rgb;
    ColorFunction luminance;
    ColorFunction hue;
    ColorFunction lightness;
    ColorFunction saturation;
} ColorFloatSuite1;

/* "PF SamplingFloat Suite" version 1: samplers of PixelFloat worlds. */
typedef struct SamplingFloatSuite1 {
    SampleFunction nearest_sample_float;
    SampleFunction sample_at_float; /* bilinear */
    SampleFunction area_sample_float;
} SamplingFloatSuite1;

/* "PF iterateFloat Suite" version 2. */
typedef struct IterateFloatSuite2 {
    IterateFunction for_each_pixel_float;
} IterateFloatSuite2;

#ifdef __cplusplus
}
#endif

#endif /* DMAP_HOST_EFFECT_SUITES_H */
