// SPDX-License-Identifier: Apache-2.0
// The command dispatch behind the exported entry point.
#pragma once

#include "host/effect_api.h"

namespace dmap {

// Answers one host command. May throw std::bad_alloc; the exported entry
// point turns that into an error code.
ErrorCode DispatchCommand(int32_t command, CommandIn* in, CommandOut* out,
                          ParamRecord** params, PixelWorld* output,
                          void* extra);

}  // namespace dmap
