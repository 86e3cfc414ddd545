// SPDX-License-Identifier: Apache-2.0
// The C boundary: the module's two exported functions. Nothing else has C
// linkage or default visibility, and no exception crosses this file.
#include "entry/dispatch.h"
#include "entry/registration.h"
#include "host/effect_api.h"

#include <new>

#if defined(_WIN32)
// Marking the two exported is what keeps every other symbol out of the
// DLL's export table.
#define DMAP_EXPORT extern "C" __declspec(dllexport)
#else
#define DMAP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

DMAP_EXPORT ErrorCode EffectMainExtra(int32_t command, CommandIn* in,
                                      CommandOut* out, ParamRecord** params,
                                      PixelWorld* output, void* extra) {
    try {
        return dmap::DispatchCommand(command, in, out, params, output, extra);
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    } catch (...) {
        return Err_BadCallbackParam;
    }
}

DMAP_EXPORT ErrorCode
PluginDataEntryFunction(void* host_ref, RegisterEffectFunction register_fn) {
    try {
        return dmap::RegisterEffects(host_ref, register_fn);
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    } catch (...) {
        return Err_BadCallbackParam;
    }
}

#if defined(_WIN32)
#include <windows.h>

// Per-thread attach and detach notifications serve nothing here.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
