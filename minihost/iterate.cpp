// SPDX-License-Identifier: Apache-2.0
// The host's pixel iteration: a PixelFunction over every pixel of an area,
// rows in parallel on the worker threads of the calling arena.
#include "minihost/detail.h"
#include "minihost/parallel.h"
#include "minihost/services.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace minihost {

using dmap::PixelAddress;
using dmap::PixelTraits;

namespace {

// Rows are handed out in ranges of about this many target bytes, so that a
// range's rows stay in a core's cache and a task is worth its scheduling.
constexpr int64_t kRangeBytes = 32 * 1024;

template <class P>
bool MatchesDepth(const PixelWorld* world) {
    const detail::WorldInfo* info = detail::InfoOf(world);
    return info == nullptr || info->depth == PixelTraits<P>::kDepth;
}

template <class P>
ErrorCode Iterate(PixelWorld* src, const Rect* area, void* refcon,
                  PixelFunction fn, PixelWorld* dst) {
    if (fn == nullptr || dst == nullptr) return Err_BadCallbackParam;
    if (!MatchesDepth<P>(dst) || (src != nullptr && !MatchesDepth<P>(src))) {
        return Err_BadCallbackParam;
    }
    // The iteration runs inside the module's call, on its thread; a clear
    // the call deferred is made before any pixel is read or written.
    detail::CallContext* call = detail::CurrentContext();
    detail::FinishPendingClear(call);
    const Rect whole = detail::WorldRect(*dst);
    const Rect r = area ? detail::Intersect(*area, whole) : whole;
    if (detail::IsEmpty(r)) return Err_None;

    const int64_t row_bytes = static_cast<int64_t>(r.right - r.left) *
                              static_cast<int64_t>(sizeof(P));
    const int32_t grain =
        static_cast<int32_t>(std::max<int64_t>(1, kRangeBytes / row_bytes));

    // The first error is kept once; every range stops at its next row, so
    // the ranges still to come return at once. The flag is read once per
    // row, never per pixel.
    std::atomic<ErrorCode> first_error{Err_None};
    const std::function<void(int64_t)>* on_rows =
        call != nullptr ? call->on_rows : nullptr;
    const std::function<bool()>* cancelled =
        call != nullptr ? call->cancelled : nullptr;
    auto rows = [&](const tbb::blocked_range<int32_t>& range) {
        // Copies of what every pixel uses: the pixel function may write
        // any memory the compiler cannot see, so what the lambda holds by
        // reference would be read anew after each call.
        const PixelFunction pixel = fn;
        void* const ref = refcon;
        const int32_t left = r.left;
        const int32_t right = r.right;
        for (int32_t y = range.begin(); y != range.end(); ++y) {
            if (first_error.load(std::memory_order_relaxed) != Err_None) return;
            // A caller that no longer wants the frame stops it between
            // rows. The protocol has no code for a host that gives up, so
            // the module is told its callback failed, and the host, which
            // knows why, says the render was cancelled.
            if (cancelled != nullptr && (*cancelled)()) {
                call->stopped.store(true, std::memory_order_relaxed);
                ErrorCode expected = Err_None;
                first_error.compare_exchange_strong(expected,
                                                    Err_BadCallbackParam);
                return;
            }
            P* out = PixelAddress<P>(*dst, 0, y);
            const bool src_row = src != nullptr && y >= 0 && y < src->height;
            P* in = src_row ? PixelAddress<P>(*src, 0, y) : nullptr;
            const int32_t src_width = src_row ? src->width : 0;
            for (int32_t x = left; x < right; ++x) {
                const ErrorCode err =
                    pixel(ref, x, y, x < src_width ? in + x : nullptr, out + x);
                if (err != Err_None) {
                    ErrorCode expected = Err_None;
                    first_error.compare_exchange_strong(expected, err);
                    return;
                }
            }
        }
        if (on_rows != nullptr) (*on_rows)(range.end() - range.begin());
    };
    // Isolated, so a thread waiting here runs only these rows and never
    // starts another frame's command inside this one.
    detail::Isolated([&] {
        detail::ParallelFor(tbb::blocked_range<int32_t>(r.top, r.bottom, grain),
                            rows, tbb::auto_partitioner());
    });
    return first_error.load();
}

// Nothing may be thrown back into the module.
template <class P>
ErrorCode IterateGuarded(PixelWorld* src, const Rect* area, void* refcon,
                         PixelFunction fn, PixelWorld* dst) {
    try {
        return Iterate<P>(src, area, refcon, fn, dst);
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    } catch (...) {
        return Err_BadCallbackParam;
    }
}

}  // namespace

ErrorCode ForEachPixel8(CommandIn*, int32_t, int32_t, PixelWorld* src,
                        const Rect* area, void* refcon, PixelFunction fn,
                        PixelWorld* dst) {
    return IterateGuarded<Pixel8>(src, area, refcon, fn, dst);
}

ErrorCode ForEachPixel16(CommandIn*, int32_t, int32_t, PixelWorld* src,
                         const Rect* area, void* refcon, PixelFunction fn,
                         PixelWorld* dst) {
    return IterateGuarded<Pixel16>(src, area, refcon, fn, dst);
}

ErrorCode ForEachPixelFloat(CommandIn*, int32_t, int32_t, PixelWorld* src,
                            const Rect* area, void* refcon, PixelFunction fn,
                            PixelWorld* dst) {
    return IterateGuarded<PixelFloat>(src, area, refcon, fn, dst);
}

}  // namespace minihost
