// SPDX-License-Identifier: Apache-2.0
// The host services that a module reaches through CommandIn, HostUtils and
// the suite table, as plain functions: the render uses them through the
// tables, tests and benchmarks call them directly.
//
// Samplers (SampleAt8, SampleAt16, SampleAtFloat): a pixel sits at its
// integer position, so an integer position is that pixel itself; the low
// 16 bits of x and y are the fraction toward the next column and row. The
// result is the bilinear mean of the 2×2 neighbourhood weighted by weight ×
// alpha, so it carries straight colour; pixels outside the world count as
// transparent (all channels 0). Where all four neighbours lie inside the world
// the arithmetic is that of the module's wrap-around sampler of the same depth,
// bit for bit, NaN included.
//
// Colour functions, one formula at every depth on channels limited to the
// depth's range (float: 0..1, NaN as 0):
//   luminance  Y = 0.299 R + 0.587 G + 0.114 B
//   lightness  L = (max + min) / 2
//   saturation S = (max − min) / (max + min) when max + min <= full,
//                  else (max − min) / (2 full − max − min); 0 when max = min
//   hue        H = the HLS hue angle as a fraction of the full circle
//                  (red 0, green 1/3, blue 2/3) times full; 0 when max = min
// 8-bit: luminance8 writes an int32_t, Y in hundredths of a level rounded
// half up (0..25500); hue8, lightness8 and saturation8 write one uint8_t
// level rounded to nearest. 16-bit: the same with 0..3276800 and uint16_t
// levels 0..32768. Float: one float, 0..1.
#pragma once

#include "host/effect_api.h"
#include "host/effect_suites.h"

namespace minihost {

// ---- HostUtils, in table order
ErrorCode SampleAt8(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                    void* out_pixel);
// Copies src_rect of src onto dst_rect of dst, both in buffer coordinates
// (null: the whole world). Rectangles of different sizes scale by nearest
// pixel. Both worlds must be of one depth.
ErrorCode CopyWorld(EffectRef ref, const PixelWorld* src, PixelWorld* dst,
                    const Rect* src_rect, const Rect* dst_rect);
// An 8-bit colour is converted to the world's depth.
ErrorCode FillWorld(EffectRef ref, const Pixel8* color, const Rect* rect,
                    PixelWorld* world);
// Calls fn for every pixel of area (target buffer coordinates; null: the
// whole target) with x, y counted from the target's first pixel, the source
// pixel at the same place (null when the source lacks it) and the target
// pixel. Rows run in parallel; the first error stops the iteration and is
// returned. progress_from and progress_to are not used.
ErrorCode ForEachPixel8(CommandIn* in, int32_t progress_from,
                        int32_t progress_to, PixelWorld* src, const Rect* area,
                        void* refcon, PixelFunction fn, PixelWorld* dst);
Handle NewHandle(uint64_t size);  // the block is cleared to 0
void DisposeHandle(Handle handle);
ErrorCode FormatText(char* buffer, const char* format, ...);
void CopyText(char* buffer, const char* text);
ErrorCode Luminance8(EffectRef ref, const void* pixel, void* result);
ErrorCode Hue8(EffectRef ref, const void* pixel, void* result);
ErrorCode Lightness8(EffectRef ref, const void* pixel, void* result);
ErrorCode Saturation8(EffectRef ref, const void* pixel, void* result);
ErrorCode SampleAt16(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                     void* out_pixel);
ErrorCode ForEachPixel16(CommandIn* in, int32_t progress_from,
                         int32_t progress_to, PixelWorld* src, const Rect* area,
                         void* refcon, PixelFunction fn, PixelWorld* dst);

const HostUtils& HostUtilities();

// ---- "PF SamplingFloat Suite" 1
// The pixel nearest the position; a position half-way between two pixels
// takes the next one.
ErrorCode NearestSampleFloat(EffectRef ref, Fixed x, Fixed y,
                             const SampleSpec* spec, void* out_pixel);
ErrorCode SampleAtFloat(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                        void* out_pixel);
// The alpha-weighted mean of the pixels whose integer positions lie within
// x ± x_radius, y ± y_radius (outside ones transparent); the bilinear
// sample when both radii are 0.
ErrorCode AreaSampleFloat(EffectRef ref, Fixed x, Fixed y,
                          const SampleSpec* spec, void* out_pixel);

// ---- "PF iterateFloat Suite" 2
ErrorCode ForEachPixelFloat(CommandIn* in, int32_t progress_from,
                            int32_t progress_to, PixelWorld* src,
                            const Rect* area, void* refcon, PixelFunction fn,
                            PixelWorld* dst);

// ---- "PF Color16 Suite" 1 and "PF ColorFloat Suite" 1
const Color16Suite1& Color16Functions();
const ColorFloatSuite1& ColorFloatFunctions();

// ---- the string service
ErrorCode LoadStrings(const void** table, int32_t mode);
const char* GetString(const void* table, int32_t index, int32_t a, int32_t b);
void DisposeStrings(const void** table);

// ---- the suite table. acquire_suite hands out the five suites by exact
// name and version and counts each reference; release_suite gives one back
// and fails (Err_BadCallbackParam) when none is held.
const SuiteTable& Suites();
ErrorCode AcquireSuite(const char* name, int32_t version, const void** suite);
ErrorCode ReleaseSuite(const char* name, int32_t version);
// References to the named suite held now, process-wide.
int64_t HeldSuiteReferences(const char* name, int32_t version);

}  // namespace minihost
