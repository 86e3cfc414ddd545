// SPDX-License-Identifier: Apache-2.0
// The localized string table handed to the host at global set-up.
#pragma once

#include "host/effect_api.h"

namespace dmap {

// The static descriptor of the plug-in's 18 strings and their terminator.
const StringTable& EffectStringTable();

// The host-owned text of entry id, read through the table reference kept in
// the global block behind in->global_handle; "" when there is no block.
const char* GetString(const CommandIn* in, int32_t id);

}  // namespace dmap
