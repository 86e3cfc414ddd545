// SPDX-License-Identifier: Apache-2.0
// Declaration of the effect's parameters to the host.
#pragma once

#include "host/effect_api.h"

namespace dmap {

// Declares parameters 1 to 8 in index order and reports DISP_NUM_PARAMS.
// The first failing declare_param ends it with that code; param_count is
// then left as it was.
ErrorCode ParamsSetup(CommandIn* in, CommandOut* out, ParamRecord** params,
                      PixelWorld* output);

}  // namespace dmap
