// SPDX-License-Identifier: Apache-2.0
// Dispatch of host commands to the functions that answer them.
#include "entry/dispatch.h"

#include "entry/global_setup.h"
#include "params/params_setup.h"
#include "render/smart_pre_render.h"
#include "render/smart_render.h"

namespace dmap {

ErrorCode DispatchCommand(int32_t command, CommandIn* in, CommandOut* out,
                          ParamRecord** params, PixelWorld* output,
                          void* extra) {
    // Compared as unsigned: a negative code is just another code above the
    // last one handled, and like every unknown code it changes nothing.
    switch (static_cast<uint32_t>(command)) {
        case Cmd_About: return About(in, out);
        case Cmd_GlobalSetup: return GlobalSetup(in, out);
        case Cmd_GlobalSetdown: return GlobalSetdown(in, out);
        case Cmd_ParamsSetup: return ParamsSetup(in, out, params, output);
        case Cmd_SmartPreRender:
            return SmartPreRender(in, out, static_cast<PreRenderArgs*>(extra));
        case Cmd_SmartRender:
            return SmartRender(in, out, static_cast<RenderArgs*>(extra));
        default: return Err_None;
    }
}

}  // namespace dmap
