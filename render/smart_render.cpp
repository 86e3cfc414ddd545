// Rendering of one frame; the real render is being written.
#include "render/smart_render.h"

namespace dmap {

ErrorCode SmartRender(CommandIn*, CommandOut*, RenderArgs*) { return Err_None; }

}  // namespace dmap
