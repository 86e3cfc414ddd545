// SPDX-License-Identifier: Apache-2.0
// The wrap-around samplers: bilinear samples of an image repeated endlessly.
#pragma once

#include "host/effect_api.h"

namespace dmap {

// Same form as the host's samplers. ref is ignored; only spec->src_world is
// read. Always returns Err_None and writes all four channels of out_pixel.
ErrorCode WrapSample8(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                      void* out_pixel);
ErrorCode WrapSample16(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                       void* out_pixel);
ErrorCode WrapSampleFloat(EffectRef ref, Fixed x, Fixed y,
                          const SampleSpec* spec, void* out_pixel);

}  // namespace dmap
