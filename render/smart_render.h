// SPDX-License-Identifier: Apache-2.0
// Rendering of one frame at the output's depth.
#pragma once

#include "host/effect_api.h"

namespace dmap {

ErrorCode SmartRender(CommandIn* in, CommandOut* out, RenderArgs* extra);

}  // namespace dmap
