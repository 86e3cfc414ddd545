// SPDX-License-Identifier: Apache-2.0
// Region negotiation of one frame, before it is rendered.
#pragma once

#include "host/effect_api.h"

namespace dmap {

ErrorCode SmartPreRender(CommandIn* in, CommandOut* out, PreRenderArgs* extra);

// The deleter handed to the host with the map rectangle.
void DeleteMapRect(void* map_rect);

}  // namespace dmap
