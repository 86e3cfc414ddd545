// SPDX-License-Identifier: Apache-2.0
// The library's effect list, built afresh for every registration request.
#include "entry/registration.h"

#include <vector>

namespace dmap {

// Builds the list of effect records and passes each to the host's callback, returning the first
// error or Err_None. The host receives pointers into the local list's strings, which are freed
// when the function returns.
ErrorCode RegisterEffects(void* host_ref, RegisterEffectFunction register_fn) {
    std::vector<EffectRecord> effects;
    effects.push_back(EffectRecord{
        "$$$/KZ/Effect/Name/DisplacementMap=Displacement Map",
        "QLMN Displacement Map",
        "$$$/Luminaxis/FiltersAndEffects/Category/Distort=Distort",
        EFFECT_MAIN_SYMBOL,
        1,
    });

    ErrorCode result = Err_None;
    for (const EffectRecord& effect : effects) {
        // Stops at the first refusal, so a later record's success cannot overwrite the error.
        if (result != Err_None) break;
        result = register_fn(
            host_ref, effect.effect_name.c_str(), effect.match_name.c_str(),
            effect.category.c_str(), effect.entry_point_name.c_str(),
            PLUGIN_KIND_EFFECT, kRegistrationApiMajor, kRegistrationApiMinor,
            static_cast<int32_t>(effect.reserved));
    }
    return result;
}

}  // namespace dmap
