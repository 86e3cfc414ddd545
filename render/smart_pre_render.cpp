// Region negotiation of one frame; the real negotiation is being written.
#include "render/smart_pre_render.h"

namespace dmap {

ErrorCode SmartPreRender(CommandIn*, CommandOut*, PreRenderArgs*) {
    return Err_None;
}

void DeleteMapRect(void* map_rect) { delete static_cast<Rect*>(map_rect); }

}  // namespace dmap
