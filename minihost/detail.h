// SPDX-License-Identifier: Apache-2.0
// Internals shared by the host library's sources: what the host keeps
// behind PixelWorld.host_private and the record of one call into the
// module. Depths, their traits and pixel addresses are host/depth.h's.
#pragma once

#include "host/effect_api.h"
#include "host/effect_suites.h"
#include "minihost/host.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace minihost::detail {

// ------------------------------------------------------------- worlds

inline constexpr uint32_t kWorldMagic = 0x6d68576cu;

// What PixelWorld.host_private points to in every world the host makes,
// views into an image included.
struct WorldInfo {
    uint32_t magic = kWorldMagic;
    Depth depth = Depth::k8;
    uint32_t format = PixelFormat_ARGB32;
};

// The host's record of a world, or null for a world the host did not make.
inline const WorldInfo* InfoOf(const PixelWorld* world) {
    if (world == nullptr || world->host_private == nullptr) return nullptr;
    const auto* info = static_cast<const WorldInfo*>(world->host_private);
    return info->magic == kWorldMagic ? info : nullptr;
}

uint32_t FormatCode(Depth depth, bool alternate);

inline bool Inside(const PixelWorld& world, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < world.width && y < world.height;
}

// Rect helpers; right and bottom are exclusive.
inline Rect Intersect(const Rect& a, const Rect& b) {
    Rect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
           a.right < b.right ? a.right : b.right,
           a.bottom < b.bottom ? a.bottom : b.bottom};
    return r;
}
inline bool IsEmpty(const Rect& r) {
    return r.right <= r.left || r.bottom <= r.top;
}
inline Rect WorldRect(const PixelWorld& world) {
    return Rect{0, 0, world.width, world.height};
}

// An image's size and origin reduced by a downsampling num/den (0 < num
// <= den): the size rounded up, the origin down, so that the reduced image
// covers every pixel the full one touches.
inline int32_t ReducedSize(int32_t size, const Ratio& scale) {
    const int64_t num = scale.num;
    const int64_t den = scale.den;
    return static_cast<int32_t>((size * num + den - 1) / den);
}
inline int32_t ReducedOrigin(int32_t origin, const Ratio& scale) {
    const int64_t p = static_cast<int64_t>(origin) * scale.num;
    const int64_t den = scale.den;
    int64_t q = p / den;
    if (p % den != 0 && p < 0) --q;
    return static_cast<int32_t>(q);
}

// ------------------------------------------------------------- pixels

template <class P>
inline bool SameBits(const P& a, const P& b) {
    return std::memcmp(&a, &b, sizeof(P)) == 0;
}

// ---------------------------------------------------------- one call

// The five named suites, in the order of the host's suite list.
enum SuiteIndex {
    kWorldSuite,
    kColor16Suite,
    kColorFloatSuite,
    kSamplingFloatSuite,
    kIterateFloatSuite,
    kSuiteCount
};
const char* SuiteName(int index);
int32_t SuiteVersion(int index);

// One command sent to the module: its records and what it holds. The
// CommandIn comes first, so a CommandIn* the host handed out leads back to
// its call; effect_handle is the call's own address.
struct CallContext {
    CommandIn in{};
    CommandOut out{};
    void* owner = nullptr;  // the instance's state
    void* frame = nullptr;  // the frame's state during a render
    // Suite references taken minus given back during this call.
    std::array<int64_t, kSuiteCount> suites_held{};
    int64_t bad_suite_releases = 0;
    int64_t params_held = 0;  // fetch_param minus release_param
    // The render's RenderRequest::on_rows and cancelled, or null.
    const std::function<void(int64_t)>* on_rows = nullptr;
    const std::function<bool()>* cancelled = nullptr;
    // Set by a pixel iteration that stopped because cancelled said so.
    std::atomic<bool> stopped{false};
    // A world whose clear (fill_world of all of it, no colour) the module
    // asked for during this call and the host has not yet made: it is
    // made with the next operation on pixels the module asks of the host,
    // merged into it when that is a copy onto the same world, and at the
    // latest when the call returns. Only the call's own thread sets it.
    PixelWorld* pending_clear = nullptr;
};

inline EffectRef RefOf(CallContext* context) {
    return reinterpret_cast<EffectRef>(context);
}
inline CallContext* ContextOf(EffectRef ref) {
    return reinterpret_cast<CallContext*>(ref);
}

// The call that runs on this thread, for the services that get no effect
// reference (acquire_suite, release_suite). Calls nest only in stack order:
// the pixel iteration is isolated, so a waiting thread never picks up
// another frame's command.
CallContext* CurrentContext();

// Counts behind CountLiveResources().
int64_t LiveStringTables();
int64_t LiveHandles();
int64_t LiveSuiteWorlds();

// Makes the clear that the call deferred, if there is one.
void FinishPendingClear(CallContext* call);

class ContextScope {
public:
    explicit ContextScope(CallContext* context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    CallContext* previous_;
};

}  // namespace minihost::detail
