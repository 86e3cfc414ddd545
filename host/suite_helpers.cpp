// SPDX-License-Identifier: Apache-2.0
// Suite acquisition and release with user messages, the depth query and the
// iteration helpers.
#include "host/suite_helpers.h"

#include "host/effect_suites.h"

#include <new>

namespace dmap {
namespace {

constexpr const char* kAcquireFailedText = "Not able to acquire KZUT Suite.";
constexpr const char* kReleaseFailedText = "Not able to release KZUT Suite.";
constexpr const char* kUnexpectedFormatText =
    "Unexpected pixel format in KZUT_GetEffectWorldRGBDepth()";

// The text goes in as a "%s" argument so that it is printed verbatim: a
// translated message holding '%' must not be read as a format.
void ShowMessage(const CommandIn* in, CommandOut* out, const char* message,
                 const char* own_text) {
    out->flags |= OutFlag_ShowMessage;
    in->utils->format_text(out->message, "%s",
                           message != nullptr ? message : own_text);
}

// Bits per channel of a pixel format code, 0 for a code not in the table.
int32_t DepthOfFormat(uint32_t format) {
    switch (format) {
        case PixelFormat_ARGB32: return 8;
        case PixelFormat_ARGB64:
        case PixelFormat_ARGB64_Alt: return 16;
        case PixelFormat_ARGB128:
        case PixelFormat_ARGB128_Alt: return 32;
        default: return 0;
    }
}

}  // namespace

ErrorCode KZUT_AcquireSuite(CommandIn* in, CommandOut* out, const char* name,
                            int32_t version, const char* message,
                            const void** suite) {
    *suite = nullptr;
    if (in->suites == nullptr) {
        ShowMessage(in, out, message, kAcquireFailedText);
        return Err_BadCallbackParam;
    }
    // Some hosts report an error yet deliver the suite, others the reverse:
    // only the pointer says whether there is something to use and release.
    in->suites->acquire_suite(name, version, suite);
    if (*suite != nullptr) return Err_None;
    ShowMessage(in, out, message, kAcquireFailedText);
    return Err_BadCallbackParam;
}

ErrorCode KZUT_ReleaseSuite(CommandIn* in, CommandOut* out, const char* name,
                            int32_t version, const char* message) {
    if (in->suites == nullptr) {
        ShowMessage(in, out, message, kReleaseFailedText);
        return Err_BadCallbackParam;
    }
    in->suites->release_suite(name, version);
    return Err_None;
}

ErrorCode KZUT_GetEffectWorldRGBDepth(CommandIn* in, CommandOut* out,
                                      PixelWorld* world, int32_t* depth) {
    const void* suite = nullptr;
    ErrorCode err = KZUT_AcquireSuite(in, out, WORLD_SUITE_NAME,
                                      WORLD_SUITE_VERSION, nullptr, &suite);
    if (err != Err_None) return err;
    uint32_t format = 0;
    err = static_cast<const WorldSuite2*>(suite)->query_pixel_format(world,
                                                                     &format);
    const ErrorCode release_err = KZUT_ReleaseSuite(
        in, out, WORLD_SUITE_NAME, WORLD_SUITE_VERSION, nullptr);
    if (err == Err_None) err = release_err;
    if (err != Err_None) return err;
    const int32_t bits = DepthOfFormat(format);
    if (bits == 0) {
        ShowMessage(in, out, nullptr, kUnexpectedFormatText);
        return Err_BadCallbackParam;
    }
    *depth = bits;
    return Err_None;
}

ErrorCode KZUT_Iterate8(CommandIn* in, int32_t progress_from,
                        int32_t progress_to, PixelWorld* src, const Rect* area,
                        void* refcon, PixelFunction fn, PixelWorld* dst) {
    return in->utils->for_each_pixel8(in, progress_from, progress_to, src, area,
                                      refcon, fn, dst);
}

ErrorCode KZUT_Iterate16(CommandIn* in, int32_t progress_from,
                         int32_t progress_to, PixelWorld* src, const Rect* area,
                         void* refcon, PixelFunction fn, PixelWorld* dst) {
    return in->utils->for_each_pixel16(in, progress_from, progress_to, src,
                                       area, refcon, fn, dst);
}

// The one place where an error code travels as an exception: every failing
// step raises its code, the guard releases the suite on the way out, and
// the single handler below turns what it catches into the result. Nothing
// raised here leaves the function.
ErrorCode KZUT_IterateFloat(CommandIn* in, int32_t progress_from,
                            int32_t progress_to, PixelWorld* src,
                            const Rect* area, void* refcon, PixelFunction fn,
                            PixelWorld* dst) {
    try {
        const SuiteTable* table = in->suites;
        const void* suite = nullptr;
        if (table == nullptr ||
            table->acquire_suite(ITERATE_FLOAT_SUITE_NAME,
                                 ITERATE_FLOAT_SUITE_VERSION,
                                 &suite) != Err_None)
            throw ErrorCode{Err_MissingSuite};
        SuiteReleaseGuard guard(suite, table, ITERATE_FLOAT_SUITE_NAME,
                                ITERATE_FLOAT_SUITE_VERSION);
        // Success without a usable suite is a missing suite too; the guard
        // still releases whatever was delivered.
        const auto* iterate = static_cast<const IterateFloatSuite2*>(suite);
        if (iterate == nullptr || iterate->for_each_pixel_float == nullptr)
            throw ErrorCode{Err_MissingSuite};
        const ErrorCode err = iterate->for_each_pixel_float(
            in, progress_from, progress_to, src, area, refcon, fn, dst);
        if (err != Err_None) throw err;
        guard.Release();
        return Err_None;
    } catch (const ErrorCode code) {
        return code;
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    }
}

}  // namespace dmap
