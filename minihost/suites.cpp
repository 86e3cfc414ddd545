// SPDX-License-Identifier: Apache-2.0
// The host's utility table, the five named suites with their reference
// counts, "PF World Suite" and the world operations fill and copy.
#include "minihost/bytes.h"
#include "minihost/cpu_level.h"
#include "minihost/detail.h"
#include "minihost/host.h"
#include "minihost/parallel.h"
#include "minihost/services.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace minihost {

namespace detail {

namespace {

thread_local CallContext* t_current = nullptr;

}  // namespace

CallContext* CurrentContext() { return t_current; }

ContextScope::ContextScope(CallContext* context) : previous_(t_current) {
    t_current = context;
}

ContextScope::~ContextScope() { t_current = previous_; }

}  // namespace detail

using detail::CallContext;
using detail::InfoOf;
using dmap::PixelAddress;

// ------------------------------------------------------------ world suite

namespace {

// Worlds made by new_world, by address, until dispose_world.
struct SuiteWorlds {
    std::mutex mutex;
    std::map<const PixelWorld*, std::unique_ptr<Image>> live;
};

SuiteWorlds& Worlds() {
    static SuiteWorlds* worlds = new SuiteWorlds();
    return *worlds;
}

ErrorCode NewWorld(EffectRef, int32_t width, int32_t height, int32_t depth,
                   PixelWorld** world) {
    if (world == nullptr) return Err_BadCallbackParam;
    *world = nullptr;
    const std::optional<Depth> d = DepthFromBits(depth);
    if (!d || width < 0 || height < 0 || width > kMaxExtent ||
        height > kMaxExtent) {
        return Err_BadCallbackParam;
    }
    try {
        auto image = std::make_unique<Image>(*d, width, height);
        PixelWorld* w = image->world();
        SuiteWorlds& worlds = Worlds();
        std::lock_guard<std::mutex> lock(worlds.mutex);
        worlds.live.emplace(w, std::move(image));
        *world = w;
        return Err_None;
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    } catch (const Error& e) {
        return e.code() != Err_None ? e.code() : Err_BadCallbackParam;
    }
}

ErrorCode DisposeWorld(EffectRef, PixelWorld* world) {
    // Another world's deferred clear is made now, as before any operation;
    // this world's is moot.
    CallContext* call = detail::CurrentContext();
    if (call != nullptr && call->pending_clear == world) {
        call->pending_clear = nullptr;
    }
    detail::FinishPendingClear(call);
    std::unique_ptr<Image> image;
    {
        SuiteWorlds& worlds = Worlds();
        std::lock_guard<std::mutex> lock(worlds.mutex);
        auto it = worlds.live.find(world);
        if (it == worlds.live.end()) return Err_BadCallbackParam;
        image = std::move(it->second);
        worlds.live.erase(it);
    }
    return Err_None;
}

ErrorCode QueryPixelFormat(const PixelWorld* world, uint32_t* format) {
    const detail::WorldInfo* info = InfoOf(world);
    if (info == nullptr || format == nullptr) return Err_BadCallbackParam;
    *format = info->format;
    return Err_None;
}

constexpr WorldSuite2 kWorldSuiteTable = {NewWorld, DisposeWorld,
                                          QueryPixelFormat};
// The module is handed the bilinear samplers of the processor level this
// process runs rather than SampleAt8, SampleAt16 and SampleAtFloat, which
// look the level up and jump to them: two samples a pixel, each without
// that jump.
const SamplingFloatSuite1& SamplingFloatTable() {
    static const SamplingFloatSuite1 table = {
        NearestSampleFloat, detail::ActiveSamplers().at_float, AreaSampleFloat};
    return table;
}
constexpr IterateFloatSuite2 kIterateFloatTable = {ForEachPixelFloat};

// --------------------------------------------------------- suite table

struct SuiteEntry {
    const char* name;
    int32_t version;
    const void* table;
};

const SuiteEntry* Entries() {
    static const SuiteEntry entries[detail::kSuiteCount] = {
        {WORLD_SUITE_NAME, WORLD_SUITE_VERSION, &kWorldSuiteTable},
        {COLOR16_SUITE_NAME, COLOR16_SUITE_VERSION, &Color16Functions()},
        {COLOR_FLOAT_SUITE_NAME, COLOR_FLOAT_SUITE_VERSION,
         &ColorFloatFunctions()},
        {SAMPLING_FLOAT_SUITE_NAME, SAMPLING_FLOAT_SUITE_VERSION,
         &SamplingFloatTable()},
        {ITERATE_FLOAT_SUITE_NAME, ITERATE_FLOAT_SUITE_VERSION,
         &kIterateFloatTable},
    };
    return entries;
}

int FindSuite(const char* name, int32_t version) {
    if (name == nullptr) return -1;
    for (int i = 0; i < detail::kSuiteCount; ++i) {
        if (Entries()[i].version == version &&
            std::strcmp(Entries()[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

std::atomic<int64_t> g_held[detail::kSuiteCount];

}  // namespace

namespace detail {

const char* SuiteName(int index) { return Entries()[index].name; }
int32_t SuiteVersion(int index) { return Entries()[index].version; }

int64_t LiveSuiteWorlds() {
    SuiteWorlds& worlds = Worlds();
    std::lock_guard<std::mutex> lock(worlds.mutex);
    return static_cast<int64_t>(worlds.live.size());
}

}  // namespace detail

ErrorCode AcquireSuite(const char* name, int32_t version, const void** suite) {
    if (suite == nullptr) return Err_BadCallbackParam;
    const int index = FindSuite(name, version);
    if (index < 0) {
        *suite = nullptr;
        return Err_MissingSuite;
    }
    g_held[index].fetch_add(1, std::memory_order_relaxed);
    if (CallContext* call = detail::CurrentContext()) {
        ++call->suites_held[index];
    }
    *suite = Entries()[index].table;
    return Err_None;
}

ErrorCode ReleaseSuite(const char* name, int32_t version) {
    const int index = FindSuite(name, version);
    CallContext* call = detail::CurrentContext();
    if (index < 0) {
        if (call) ++call->bad_suite_releases;
        return Err_MissingSuite;
    }
    // Taken back only while a reference is held, so a release without an
    // acquisition shows up instead of hiding a leak elsewhere.
    int64_t held = g_held[index].load(std::memory_order_relaxed);
    while (held > 0 && !g_held[index].compare_exchange_weak(
                           held, held - 1, std::memory_order_relaxed)) {
    }
    if (held <= 0) {
        if (call) ++call->bad_suite_releases;
        return Err_BadCallbackParam;
    }
    if (call) --call->suites_held[index];
    return Err_None;
}

int64_t HeldSuiteReferences(const char* name, int32_t version) {
    const int index = FindSuite(name, version);
    return index < 0 ? 0 : g_held[index].load();
}

const SuiteTable& Suites() {
    static constexpr SuiteTable kTable = {AcquireSuite, ReleaseSuite};
    return kTable;
}

LiveResources CountLiveResources() {
    LiveResources r;
    r.handles = detail::LiveHandles();
    r.string_tables = detail::LiveStringTables();
    for (const auto& held : g_held) r.suite_references += held.load();
    r.suite_worlds = detail::LiveSuiteWorlds();
    return r;
}

// ---------------------------------------------------------- fill and copy

namespace {

// Below this many bytes a fill or copy runs on the calling thread: handing
// rows to other threads would cost more than it saves.
constexpr std::size_t kParallelBytes = 256 * 1024;
// Rows are handed out in ranges of about this many bytes.
constexpr std::size_t kRangeBytes = 64 * 1024;

// Calls row(y) for every y in top..bottom-1, each row of row_bytes bytes,
// on the calling arena's threads when there is enough to share. Isolated,
// as the pixel iteration is, so that a waiting thread never takes up
// another frame's command. Rows that stream their stores (see bytes.h)
// say so, and each thread then ends its streaming before it hands over.
template <class Row>
void RowsInParallel(int32_t top, int32_t bottom, std::size_t row_bytes,
                    const Row& row, bool stream = false) {
    const std::size_t rows = static_cast<std::size_t>(bottom - top);
    if (rows * row_bytes < kParallelBytes || rows < 2) {
        for (int32_t y = top; y < bottom; ++y) row(y);
        if (stream) detail::EndStreaming();
        return;
    }
    const int32_t grain = static_cast<int32_t>(std::max<std::size_t>(
        1, kRangeBytes / std::max<std::size_t>(row_bytes, 1)));
    detail::Isolated([&] {
        detail::ParallelFor(tbb::blocked_range<int32_t>(top, bottom, grain),
                            [&](const tbb::blocked_range<int32_t>& range) {
                                for (int32_t y = range.begin();
                                     y != range.end(); ++y) {
                                    row(y);
                                }
                                if (stream) detail::EndStreaming();
                            });
    });
}

template <class P>
P ColorAtDepth(const Pixel8& c);

template <>
Pixel8 ColorAtDepth<Pixel8>(const Pixel8& c) {
    return c;
}

template <>
Pixel16 ColorAtDepth<Pixel16>(const Pixel8& c) {
    // Nearest 16-bit level, halves up: (v × 65536 + 255) / 510.
    auto level = [](uint8_t v) {
        return static_cast<uint16_t>((uint32_t{v} * 65536u + 255u) / 510u);
    };
    return Pixel16{level(c.alpha), level(c.red), level(c.green), level(c.blue)};
}

template <>
PixelFloat ColorAtDepth<PixelFloat>(const Pixel8& c) {
    auto level = [](uint8_t v) { return static_cast<float>(v) / 255.0f; };
    return PixelFloat{level(c.alpha), level(c.red), level(c.green),
                      level(c.blue)};
}

template <class P>
void Fill(PixelWorld& world, const Rect& r, const Pixel8* color) {
    const std::size_t bytes =
        static_cast<std::size_t>(r.right - r.left) * sizeof(P);
    const P value = color ? ColorAtDepth<P>(*color) : P{};
    const bool zero = color == nullptr || (color->alpha | color->red |
                                           color->green | color->blue) == 0;
    const bool stream =
        zero &&
        detail::Streams(bytes * static_cast<std::size_t>(r.bottom - r.top));
    RowsInParallel(
        r.top, r.bottom, bytes,
        [&](int32_t y) {
            P* row = PixelAddress<P>(world, r.left, y);
            if (zero) {
                detail::ZeroBytes(row, bytes, stream);
            } else {
                std::fill(row, row + (r.right - r.left), value);
            }
        },
        stream);
}

bool SameRect(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right &&
           a.bottom == b.bottom;
}

// Every byte of the world's pixels 0: transparent black at every depth.
void ClearWhole(PixelWorld& world) {
    if (world.width <= 0 || world.height <= 0) return;
    const detail::WorldInfo* info = InfoOf(&world);
    const std::size_t bytes = static_cast<std::size_t>(world.width) *
                              static_cast<std::size_t>(PixelSize(info->depth));
    const bool stream =
        detail::Streams(bytes * static_cast<std::size_t>(world.height));
    const auto clear_row = [&](int32_t y) {
        detail::ZeroBytes(dmap::RowAddress(world, y), bytes, stream);
    };
    try {
        RowsInParallel(0, world.height, bytes, clear_row, stream);
    } catch (const std::bad_alloc&) {
        // Without memory for the threads' tasks the rows are cleared here.
        for (int32_t y = 0; y < world.height; ++y) clear_row(y);
        if (stream) detail::EndStreaming();
    }
}

}  // namespace

namespace detail {

void FinishPendingClear(CallContext* call) {
    if (call == nullptr || call->pending_clear == nullptr) return;
    PixelWorld* world = call->pending_clear;
    call->pending_clear = nullptr;
    ClearWhole(*world);
}

}  // namespace detail

// A clear of the whole world with no colour is deferred within the
// module's call (see CallContext::pending_clear): a copy onto the world
// that follows it then writes each byte once, the copied part copied and
// the rest cleared, instead of clearing everything and writing most of it
// again.
ErrorCode FillWorld(EffectRef, const Pixel8* color, const Rect* rect,
                    PixelWorld* world) {
    const detail::WorldInfo* info = InfoOf(world);
    if (info == nullptr) return Err_BadCallbackParam;
    const Rect whole = detail::WorldRect(*world);
    const Rect r = rect ? detail::Intersect(*rect, whole) : whole;
    CallContext* call = detail::CurrentContext();
    if (call != nullptr && color == nullptr && SameRect(r, whole)) {
        if (call->pending_clear != world) detail::FinishPendingClear(call);
        call->pending_clear = world;
        return Err_None;
    }
    detail::FinishPendingClear(call);
    if (detail::IsEmpty(r)) return Err_None;
    try {
        VisitDepth(info->depth, [&]<class P>(std::type_identity<P>) {
            Fill<P>(*world, r, color);
        });
    } catch (const std::bad_alloc&) {
        return Err_OutOfMemory;
    }
    return Err_None;
}

namespace {

int64_t Width(const Rect& r) { return int64_t{r.right} - r.left; }
int64_t Height(const Rect& r) { return int64_t{r.bottom} - r.top; }

// Equal sizes: the overlap of both rectangles with their worlds, row by
// row; memmove, since source and target may be one world. Positions are
// worked in 64 bits, so no rectangle the module passes can overflow them.
// With clear_rest the target's deferred clear is made too: every target
// byte the copy does not write becomes 0, in the same pass where source
// and target are apart.
void CopySameSize(const PixelWorld& src, PixelWorld& dst, const Rect& s,
                  const Rect& d, std::size_t pixel_size, bool clear_rest) {
    // Both rectangles move in by the same amount wherever either begins
    // outside its world.
    const int64_t shift_x =
        std::max<int64_t>({0, -int64_t{s.left}, -int64_t{d.left}});
    const int64_t shift_y =
        std::max<int64_t>({0, -int64_t{s.top}, -int64_t{d.top}});
    const int64_t sx = s.left + shift_x, sy = s.top + shift_y;
    const int64_t dx = d.left + shift_x, dy = d.top + shift_y;
    const int64_t w = std::min(
        {Width(s) - shift_x, int64_t{src.width} - sx, int64_t{dst.width} - dx});
    const int64_t h = std::min({Height(s) - shift_y, int64_t{src.height} - sy,
                                int64_t{dst.height} - dy});
    if (w <= 0 || h <= 0) {
        if (clear_rest) ClearWhole(dst);
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(w) * pixel_size;
    // x and y lie inside the world, so within 32 bits.
    auto row = [pixel_size](const PixelWorld& world, int64_t x, int64_t y) {
        return dmap::RowAddress(world, static_cast<int32_t>(y)) +
               static_cast<std::ptrdiff_t>(x) *
                   static_cast<std::ptrdiff_t>(pixel_size);
    };
    // The bytes each side spans, from its first and last row (row_bytes
    // may be negative). Where they overlap (one world, or views of one
    // buffer) rows run in order on one thread, and copying downward within
    // one world from the last row up; otherwise every row is a copy of its
    // own and the rows go to the threads.
    auto span = [&](const PixelWorld& world, int64_t x, int64_t y) {
        const auto first = reinterpret_cast<std::uintptr_t>(row(world, x, y));
        const auto last =
            reinterpret_cast<std::uintptr_t>(row(world, x, y + h - 1));
        return std::pair{std::min(first, last), std::max(first, last) + bytes};
    };
    const auto [src_lo, src_hi] = span(src, sx, sy);
    const auto [dst_lo, dst_hi] = span(dst, dx, dy);
    if (src_lo < dst_hi && dst_lo < src_hi) {
        if (clear_rest) ClearWhole(dst);
        const bool backward = src.data == dst.data && dy > sy;
        for (int64_t i = 0; i < h; ++i) {
            const int64_t j = backward ? h - 1 - i : i;
            std::memmove(row(dst, dx, dy + j), row(src, sx, sy + j), bytes);
        }
        return;
    }
    // h lies inside the target world, so within 32 bits.
    if (!clear_rest) {
        const bool stream =
            detail::Streams(bytes * static_cast<std::size_t>(h));
        RowsInParallel(
            0, static_cast<int32_t>(h), bytes,
            [&](int32_t j) {
                detail::CopyBytes(row(dst, dx, dy + j), row(src, sx, sy + j),
                                  bytes, stream);
            },
            stream);
        return;
    }
    // Every target row: cleared beside the copied columns and copied
    // between them, or cleared whole above and below the copied rows.
    const std::size_t row_bytes =
        static_cast<std::size_t>(dst.width) * pixel_size;
    const std::size_t before = static_cast<std::size_t>(dx) * pixel_size;
    const std::size_t after = row_bytes - before - bytes;
    const bool stream =
        detail::Streams(row_bytes * static_cast<std::size_t>(dst.height));
    RowsInParallel(
        0, dst.height, row_bytes,
        [&](int32_t y) {
            unsigned char* target = row(dst, 0, y);
            if (y < dy || y >= dy + h) {
                detail::ZeroBytes(target, row_bytes, stream);
                return;
            }
            detail::ZeroBytes(target, before, stream);
            detail::CopyBytes(target + before, row(src, sx, sy + (y - dy)),
                              bytes, stream);
            detail::ZeroBytes(target + before + bytes, after, stream);
        },
        stream);
}

// Different sizes: each target pixel takes the source pixel nearest its
// centre; source pixels outside the source world are transparent.
template <class P>
void CopyScaled(const PixelWorld& src, PixelWorld& dst, const Rect& s,
                const Rect& d) {
    const Rect target = detail::Intersect(d, detail::WorldRect(dst));
    if (detail::IsEmpty(target)) return;
    const int64_t sw = Width(s), sh = Height(s), dw = Width(d), dh = Height(d);
    // Read everything first: source and target may be one world.
    std::vector<P> pixels;
    pixels.reserve(static_cast<std::size_t>(Width(target) * Height(target)));
    for (int32_t y = target.top; y < target.bottom; ++y) {
        const int64_t sy =
            s.top + ((2 * (y - int64_t{d.top}) + 1) * sh) / (2 * dh);
        for (int32_t x = target.left; x < target.right; ++x) {
            const int64_t sx =
                s.left + ((2 * (x - int64_t{d.left}) + 1) * sw) / (2 * dw);
            const bool inside =
                sx >= 0 && sy >= 0 && sx < src.width && sy < src.height;
            pixels.push_back(inside ? *PixelAddress<P>(src,
                                                       static_cast<int32_t>(sx),
                                                       static_cast<int32_t>(sy))
                                    : P{});
        }
    }
    std::size_t i = 0;
    for (int32_t y = target.top; y < target.bottom; ++y) {
        for (int32_t x = target.left; x < target.right; ++x) {
            *PixelAddress<P>(dst, x, y) = pixels[i++];
        }
    }
}

}  // namespace

ErrorCode CopyWorld(EffectRef, const PixelWorld* src, PixelWorld* dst,
                    const Rect* src_rect, const Rect* dst_rect) {
    // A deferred clear of the target is this copy's to make; one of any
    // other world (the source among them) is made before it is read.
    CallContext* call = detail::CurrentContext();
    bool clear_dst = false;
    if (call != nullptr && call->pending_clear != nullptr) {
        if (call->pending_clear == dst) {
            clear_dst = true;
            call->pending_clear = nullptr;
        } else {
            detail::FinishPendingClear(call);
        }
    }
    // Whatever the copy then does or fails to do, the clear is made.
    const auto finish_clear = [&] {
        if (clear_dst) ClearWhole(*dst);
        clear_dst = false;
    };
    const detail::WorldInfo* src_info = InfoOf(src);
    const detail::WorldInfo* dst_info = InfoOf(dst);
    if (src_info == nullptr || dst_info == nullptr ||
        src_info->depth != dst_info->depth) {
        finish_clear();
        return Err_BadCallbackParam;
    }
    const Rect s = src_rect ? *src_rect : detail::WorldRect(*src);
    const Rect d = dst_rect ? *dst_rect : detail::WorldRect(*dst);
    if (detail::IsEmpty(s) || detail::IsEmpty(d)) {
        finish_clear();
        return Err_None;
    }
    try {
        if (Width(s) == Width(d) && Height(s) == Height(d)) {
            CopySameSize(*src, *dst, s, d,
                         static_cast<std::size_t>(PixelSize(src_info->depth)),
                         clear_dst);
            clear_dst = false;
            return Err_None;
        }
        finish_clear();
        VisitDepth(src_info->depth, [&]<class P>(std::type_identity<P>) {
            CopyScaled<P>(*src, *dst, s, d);
        });
        return Err_None;
    } catch (const std::bad_alloc&) {
        finish_clear();
        return Err_OutOfMemory;
    }
}

const HostUtils& HostUtilities() {
    // The level's samplers, as in the float sampling suite.
    static const HostUtils kUtils = {
        detail::ActiveSamplers().at8,
        CopyWorld,
        FillWorld,
        ForEachPixel8,
        NewHandle,
        DisposeHandle,
        FormatText,
        CopyText,
        Luminance8,
        Hue8,
        Lightness8,
        Saturation8,
        detail::ActiveSamplers().at16,
        ForEachPixel16,
    };
    return kUtils;
}

}  // namespace minihost
