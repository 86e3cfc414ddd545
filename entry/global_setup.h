// SPDX-License-Identifier: Apache-2.0
// The commands the entry point answers itself: About, global set-up and
// global set-down.
#pragma once

#include "host/effect_api.h"
#include "host/version.h"

namespace dmap {

// The version word announced at global set-up: 2.6, revision 0, stage 3
// (release), build 0.
constexpr int32_t kMajorVersion = 2;
constexpr int32_t kMinorVersion = 6;
constexpr uint32_t kVersionWord =
    EFFECT_VERSION(kMajorVersion, kMinorVersion, 0, 3, 0);
static_assert(kVersionWord == 0x130600);
// The project's version (the CMake project version) is the module's.
static_assert(kVersionWord == EFFECT_VERSION(DMAP_VERSION_MAJOR,
                                             DMAP_VERSION_MINOR,
                                             DMAP_VERSION_PATCH, 3, 0),
              "the module's version word and the project's version differ");

// Shown when global set-up fails; fixed, since the string table may be the
// very thing that could not be loaded.
inline constexpr char kInitFailedMessage[] =
    "Displacement Map could not be initialized.";

ErrorCode About(CommandIn* in, CommandOut* out);
ErrorCode GlobalSetup(CommandIn* in, CommandOut* out);
ErrorCode GlobalSetdown(CommandIn* in, CommandOut* out);

}  // namespace dmap
