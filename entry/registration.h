// SPDX-License-Identifier: Apache-2.0
// Registration of the library's one effect with the host.
#pragma once

#include "host/effect_api.h"

#include <cstdint>
#include <string>

namespace dmap {

// One effect's registration. effect_name and category are localization keys
// with their default text after the '='; match_name is never localized.
struct EffectRecord {
    std::string effect_name;
    std::string match_name;
    std::string category;
    std::string entry_point_name;
    uint32_t reserved;
};

// Host API version announced with each effect.
constexpr int32_t kRegistrationApiMajor = 13;
constexpr int32_t kRegistrationApiMinor = 27;

// Offers each effect to the host in turn until a call fails, and returns
// the first non-zero code. Builds and frees its list on every call; may
// throw std::bad_alloc while building it.
ErrorCode RegisterEffects(void* host_ref, RegisterEffectFunction register_fn);

}  // namespace dmap
