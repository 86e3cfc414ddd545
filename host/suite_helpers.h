// SPDX-License-Identifier: Apache-2.0
// Named host suites acquired and released with messages, the pixel depth of
// an image, and iteration at every depth through one calling form.
#pragma once

#include "host/effect_api.h"

#include <cstdint>

namespace dmap {

// Acquires suite name at version into *suite (set to null first). Success is
// judged by the delivered pointer alone, not by the host's return code. On
// failure shows message (or the helper's own text when null) and returns
// Err_BadCallbackParam.
ErrorCode KZUT_AcquireSuite(CommandIn* in, CommandOut* out, const char* name,
                            int32_t version, const char* message,
                            const void** suite);

// Releases suite name at version; the host's result is ignored. Fails, with
// message (or the helper's own text) shown, only without a suite table.
ErrorCode KZUT_ReleaseSuite(CommandIn* in, CommandOut* out, const char* name,
                            int32_t version, const char* message);

// Writes 8, 16 or 32 (bits per channel) into *depth. On any failure *depth
// keeps its value.
ErrorCode KZUT_GetEffectWorldRGBDepth(CommandIn* in, CommandOut* out,
                                      PixelWorld* world, int32_t* depth);

// Run fn over dst at the depth named, passing the eight arguments on
// unchanged; area null means the whole image. The float one holds "PF
// iterateFloat Suite" for the call and returns Err_MissingSuite when the
// host cannot give it.
ErrorCode KZUT_Iterate8(CommandIn* in, int32_t progress_from,
                        int32_t progress_to, PixelWorld* src, const Rect* area,
                        void* refcon, PixelFunction fn, PixelWorld* dst);
ErrorCode KZUT_Iterate16(CommandIn* in, int32_t progress_from,
                         int32_t progress_to, PixelWorld* src, const Rect* area,
                         void* refcon, PixelFunction fn, PixelWorld* dst);
ErrorCode KZUT_IterateFloat(CommandIn* in, int32_t progress_from,
                            int32_t progress_to, PixelWorld* src,
                            const Rect* area, void* refcon, PixelFunction fn,
                            PixelWorld* dst);

// Holds an acquired suite for one scope: leaving the scope with suite not
// null releases it under the name and version it was acquired with, the
// host's result ignored.
struct SuiteReleaseGuard {
    const void* suite;
    const SuiteTable* suite_table;
    const char* suite_name;
    int32_t suite_version;

    SuiteReleaseGuard(const void* held, const SuiteTable* table,
                      const char* name, int32_t version)
        : suite(held),
          suite_table(table),
          suite_name(name),
          suite_version(version) {}
    ~SuiteReleaseGuard() { Release(); }

    // Releases now, at most once.
    void Release() {
        if (suite == nullptr) return;
        suite = nullptr;
        suite_table->release_suite(suite_name, suite_version);
    }

    SuiteReleaseGuard(const SuiteReleaseGuard&) = delete;
    SuiteReleaseGuard& operator=(const SuiteReleaseGuard&) = delete;
};

}  // namespace dmap
