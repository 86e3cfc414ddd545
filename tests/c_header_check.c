/* SPDX-License-Identifier: Apache-2.0 */
/* Compiled as C11: the host interface headers must serve a host in C. */
#include "host/effect_api.h"
#include "host/effect_suites.h"

ErrorCode c_host_calls_entry(EffectMainFunction main_fn, CommandIn* in,
                             CommandOut* out);

ErrorCode c_host_calls_entry(EffectMainFunction main_fn, CommandIn* in,
                             CommandOut* out) {
    ParamRecord record = {0};
    PixelWorld world = {0};
    record.param_type = ParamType_FixedSlider;
    record.u.slider.value = FIXED_ONE;
    (void)record;
    return main_fn(Cmd_About, in, out, 0, &world, 0);
}
