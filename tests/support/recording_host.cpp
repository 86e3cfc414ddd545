// SPDX-License-Identifier: Apache-2.0
// Fakes of the host callbacks, logging into the live RecordingHost.
#include "tests/support/recording_host.h"

#include "entry/global_setup.h"
#include "host/effect_suites.h"
#include "tests/support/host_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

namespace dmap::test {
namespace {

// Stands in for the effect host: each callback finds the one live RecordingHost through this
// pointer, logs its arguments there and asks Record whether the call should fail. The constructor
// sets the pointer and wires the fakes into the callback tables, and the destructor clears it, so
// callbacks may run only in between. Tests script the host beforehand with FailCall, SetValue,
// OfferSuite or SetAcquireMode, and afterwards read the logs and counters. Worlds come from
// NewWorld, which hides a link to their owner in host_private so that depth and format can be
// looked up later.
RecordingHost* g_current = nullptr;

RecordingHost& H() { return RecordingHost::Current(); }

// Searching resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would keep finding a match.
void ReplaceAll(std::string& text, const std::string& from,
                const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A stand-in for the host's table reference: distinct from the descriptor
// so a test sees which of the two reaches dispose_strings.
struct LoadedStrings {
    const StringTable* table;
};
LoadedStrings g_loaded;

// table is both input and output: it arrives pointing to the descriptor and on success leaves
// pointing to g_loaded. The descriptor and mode are noted before Record, so a scripted failure
// still shows them, and on failure *table stays as it was.
ErrorCode FakeLoadStrings(const void** table, int32_t mode) {
    RecordingHost& h = H();
    h.loaded_table = static_cast<const StringTable*>(*table);
    h.load_mode = mode;
    const ErrorCode err = h.Record("load_strings");
    if (err != Err_None) return err;
    g_loaded.table = h.loaded_table;
    *table = &g_loaded;
    return Err_None;
}

const char* FakeGetString(const void* ref, int32_t index, int32_t, int32_t) {
    RecordingHost& h = H();
    // A failing host gives no text at all.
    if (h.Record("get_string") != Err_None) return nullptr;
    // Catches a caller that passes its own descriptor instead of the reference that load_strings
    // handed back.
    EXPECT_EQ(ref, &g_loaded) << "get_string without the loaded reference";
    const StringTable* table = g_loaded.table;
    // The last entry does not resolve: with a count of 5, indexes 0 to 3 give text and 4 gives an
    // empty string. The sign is tested before the cast, and the addition is done in 64 bits so
    // that the largest index cannot overflow.
    if (table == nullptr || index < 0 ||
        static_cast<uint64_t>(index) + 1 >= table->count)
        return "";
    // The resolved text is kept in the host because the caller receives a bare pointer to it after
    // this function has returned.
    h.string_store.push_back(
        RecordingHost::ResolveDefault(table->entries[index].key));
    return h.string_store.back().c_str();
}

void FakeDisposeStrings(const void** ref) {
    RecordingHost& h = H();
    h.Record("dispose_strings");
    // The callback returns nothing, so a failure scripted for dispose_strings has no effect beyond
    // the log entry.
    h.last_disposed = *ref;
}

Handle FakeNewHandle(uint64_t size) {
    RecordingHost& h = H();
    if (h.Record("new_handle") != Err_None) return nullptr;
    // Nothing kept when an allocation fails half way (the failure sweep
    // makes them fail).
    void* block = ::operator new(size);
    // The nothrow form lets this code free the block before it throws; a throwing new here would
    // leak it.
    void** handle = new (std::nothrow) void*;
    if (handle == nullptr) {
        ::operator delete(block);
        throw std::bad_alloc();
    }
    *handle = block;
    // Counted only once both allocations have succeeded, so a failure half way leaves the balance
    // unchanged.
    ++h.handles_alive;
    // Filled with a non-zero pattern so that code which relies on the host to clear its memory
    // gets caught.
    std::memset(*handle, 0xA5, size);
    return handle;
}

void FakeDisposeHandle(Handle handle) {
    RecordingHost& h = H();
    h.Record("dispose_handle");
    // The count drops and the memory is freed whatever Record says. The handle must not be null,
    // and the block goes first because its address is stored in the handle.
    --h.handles_alive;
    ::operator delete(*handle);
    delete handle;
}

// "%ld" takes an int32_t, "%s" inserts text verbatim, "%%" is a percent.
ErrorCode FakeFormatText(char* buffer, const char* format, ...) {
    // A failing host writes nothing and says so.
    const ErrorCode failure = H().Record("format_text");
    if (failure != Err_None) return failure;
    va_list args;
    va_start(args, format);
    // Writes at most COMMAND_MESSAGE_SIZE bytes including the terminator, so the buffer must be at
    // least that large.
    dmap::test::FormatHostText(buffer, format, args);
    va_end(args);
    return Err_None;
}

void FakeCopyText(char* buffer, const char* text) {
    H().Record("copy_text");
    // A null text, as a failing get_string hands on, copies as empty.
    if (text == nullptr) text = "";
    // One byte is held back for the terminator written below, so longer text is cut.
    const size_t n =
        std::min<size_t>(std::strlen(text), COMMAND_MESSAGE_SIZE - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

ErrorCode FakeFetchParam(EffectRef ref, int32_t index, int32_t time,
                         int32_t step, uint32_t units, ParamRecord* param) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    // Logged ahead of the failure check, so a test can see which time and units were asked for
    // even when the fetch fails.
    h.fetches.push_back({index, time, step, units});
    const ErrorCode err = h.Record("fetch_param");
    if (err != Err_None) return err;
    auto it = h.values.find(index);
    // An index without a scripted value leaves *param untouched and still succeeds, so the caller
    // sees whatever it had put there.
    if (it != h.values.end()) *param = it->second;
    return Err_None;
}

ErrorCode FakeReleaseParam(EffectRef ref, ParamRecord*) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    // Counts the attempt, including one that is told to fail.
    ++h.params_released;
    return h.Record("release_param");
}

ErrorCode FakeDeclareParam(EffectRef ref, int32_t index,
                           const ParamRecord* param) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    const ErrorCode err = h.Record("declare_param");
    // Keeps a copy of the record, and only for accepted declarations; a refused one appears in the
    // call log alone.
    if (err == Err_None) h.declared.push_back({index, *param});
    return err;
}

ErrorCode FakeAcquireSuite(const char* name, int32_t version,
                           const void** suite) {
    RecordingHost& h = H();
    const std::string key = std::string(name) + "#" + std::to_string(version);
    h.suite_log.push_back("acquire " + key);
    // The failure name carries no version, whereas the suite log and the offer key do. A failure
    // scripted for a suite therefore hits each version of it.
    const ErrorCode err = h.Record(std::string("acquire_suite:") + name);
    if (err != Err_None) return err;
    // Offered suites are delivered; any other name or version gets null.
    const auto [mode, mode_error] = h.ModeOf(name);
    // Checked after the scripted failure, so a FailCall on the same suite wins over its acquire
    // mode.
    if (mode == RecordingHost::AcquireMode::SuccessWithoutSuite) {
        *suite = nullptr;
        return Err_None;
    }
    *suite = h.OfferedSuite(key);
    // Counted when a table is actually handed out, even if an error code goes with it.
    // SuitesBalanced then expects a release for that case too, but none for a null suite.
    if (*suite != nullptr) ++h.acquired[name];
    return mode == RecordingHost::AcquireMode::ErrorWithSuite ? mode_error
                                                              : Err_None;
}

ErrorCode FakeReleaseSuite(const char* name, int32_t version) {
    RecordingHost& h = H();
    h.suite_log.push_back("release " + std::string(name) + "#" +
                          std::to_string(version));
    // Counted before the outcome is known, so a release that reports an error still balances its
    // acquire.
    ++h.released[name];
    return h.Record(std::string("release_suite:") + name);
}

// ---- images

const RecordingHost::OwnedWorld* Owned(const PixelWorld* world) {
    // Trusts host_private to be either null or set by NewWorld; any other value would be read as
    // an OwnedWorld.
    return world == nullptr ? nullptr
                            : static_cast<const RecordingHost::OwnedWorld*>(
                                  world->host_private);
}

bool Inside(const PixelWorld* world, int64_t x, int64_t y) {
    // Half-open ranges: in a world 10 wide, column 9 is inside and column 10 is not.
    return x >= 0 && y >= 0 && x < world->width && y < world->height;
}

// ---- smart pre-render and render callbacks

ErrorCode FakeRequestLayer(EffectRef ref, int32_t param_index,
                           int32_t checkout_id, const RegionRequest* request,
                           int32_t time, int32_t step, uint32_t units,
                           LayerGrant* grant) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    // The request is copied by value, so the log stays valid after the caller's structure is gone.
    h.layer_requests.push_back(
        {param_index, checkout_id, *request, time, step, units});
    const ErrorCode err =
        h.Record("request_layer:" + std::to_string(checkout_id));
    if (err != Err_None) return err;
    auto it = h.grants.find(checkout_id);
    if (it != h.grants.end()) {
        *grant = it->second;
    } else {
        // Without a scripted grant the host gives exactly the rectangle asked for, unclipped, and
        // reports the full size from the command input.
        grant->out_rect = request->rect;
        grant->max_out_rect = request->rect;
        grant->full_width = h.in.width;
        grant->full_height = h.in.height;
    }
    return Err_None;
}

ErrorCode FakeFetchLayerPixels(EffectRef ref, int32_t checkout_id,
                               PixelWorld** world) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    const ErrorCode err =
        h.Record("fetch_layer_pixels:" + std::to_string(checkout_id));
    if (err != Err_None) return err;
    // An id with no layer set yields a null world and success, the case of a layer that is granted
    // but has no pixels.
    auto it = h.layers.find(checkout_id);
    *world = it == h.layers.end() ? nullptr : it->second;
    return Err_None;
}

ErrorCode FakeReleaseLayerPixels(EffectRef ref, int32_t checkout_id) {
    EXPECT_EQ(ref, RecordingHost::Effect());
    return H().Record("release_layer_pixels:" + std::to_string(checkout_id));
}

ErrorCode FakeFetchOutput(EffectRef ref, PixelWorld** world) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    const ErrorCode err = h.Record("fetch_output");
    if (err != Err_None) return err;
    *world = h.output_world;
    return Err_None;
}

// Transparent black (or an 8-bit colour) over rect, or the whole world.
ErrorCode FakeFillWorld(EffectRef ref, const Pixel8* color, const Rect* rect,
                        PixelWorld* world) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    // Keeps the colour as a pointer but the rectangle as a copy; nullopt records that the caller
    // asked for the whole world.
    h.fills.push_back(
        {color, rect != nullptr ? std::optional<Rect>(*rect) : std::nullopt,
         world});
    const ErrorCode err = h.Record("fill_world");
    if (err != Err_None) return err;
    const Rect r =
        rect != nullptr ? *rect : Rect{0, 0, world->width, world->height};
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= world->width &&
                r.bottom <= world->height)
        << "fill_world outside the world";
    // The limits are clamped although the check above has already failed the test, because that
    // check does not stop the function. A rectangle reaching column 12 of a 10-wide world is
    // reported and then filled up to column 9.
    for (int32_t y = std::max(r.top, 0); y < std::min(r.bottom, world->height);
         ++y)
        for (int32_t x = std::max(r.left, 0);
             x < std::min(r.right, world->width); ++x) {
            void* p = RecordingHost::PixelAt(world, x, y);
            // The colour is an 8-bit pixel, so it is applied to 8-bit worlds only; in deeper
            // worlds the area is zeroed even when a colour is given.
            if (color != nullptr && RecordingHost::DepthOf(world) == 8)
                std::memcpy(p, color, sizeof *color);
            else
                std::memset(p, 0, RecordingHost::PixelSize(world));
        }
    return Err_None;
}

// Same-sized rectangles inside both worlds, of the same depth.
ErrorCode FakeCopyWorld(EffectRef ref, const PixelWorld* src, PixelWorld* dst,
                        const Rect* src_rect, const Rect* dst_rect) {
    RecordingHost& h = H();
    EXPECT_EQ(ref, RecordingHost::Effect());
    // Both rectangles are dereferenced here, before any check, so neither may be null.
    h.copies.push_back({src, dst, *src_rect, *dst_rect});
    const ErrorCode err = h.Record("copy_world");
    if (err != Err_None) return err;
    const Rect& s = *src_rect;
    const Rect& d = *dst_rect;
    const bool sound =
        RecordingHost::DepthOf(src) == RecordingHost::DepthOf(dst) &&
        s.right - s.left == d.right - d.left &&
        s.bottom - s.top == d.bottom - d.top && s.left >= 0 && s.top >= 0 &&
        s.right <= src->width && s.bottom <= src->height && d.left >= 0 &&
        d.top >= 0 && d.right <= dst->width && d.bottom <= dst->height;
    EXPECT_TRUE(sound) << "copy_world with unusable rectangles";
    // Nothing is copied when the check fails, which keeps the loop below inside both buffers.
    if (!sound) return Err_BadCallbackParam;
    const size_t row =
        static_cast<size_t>(s.right - s.left) * RecordingHost::PixelSize(src);
    // Goes row by row because the worlds can differ in row_bytes. memmove allows source and
    // destination to overlap within a row.
    for (int32_t y = 0; y < s.bottom - s.top; ++y)
        if (row > 0)
            std::memmove(RecordingHost::PixelAt(dst, d.left, d.top + y),
                         RecordingHost::PixelAt(src, s.left, s.top + y), row);
    return Err_None;
}

// Shared by the three depths, with name used as both log entry and failure key. from and to are
// only logged; the rows visited come from area, or from the size of dst when area is null. The
// area must lie inside dst, since output pixels are addressed without a check.
ErrorCode FakeIterate(const char* name, CommandIn* in, int32_t from, int32_t to,
                      PixelWorld* src, const Rect* area, void* refcon,
                      PixelFunction fn, PixelWorld* dst) {
    RecordingHost& h = H();
    h.iterations.push_back({name, in, from, to, src, area, refcon, fn, dst});
    const ErrorCode err = h.Record(name);
    if (err != Err_None) return err;
    // Runs once, after the failure check and before the first pixel, so a test can inspect or
    // change the refcon at that point.
    if (h.on_iterate) h.on_iterate(refcon);
    const Rect r =
        area != nullptr ? *area : Rect{0, 0, dst->width, dst->height};
    for (int32_t y = r.top; y < r.bottom; ++y)
        for (int32_t x = r.left; x < r.right; ++x) {
            // The pixel function gets null when there is no source or the position lies outside
            // it, so the source may be smaller than the output.
            void* in_pixel = src != nullptr && Inside(src, x, y)
                                 ? RecordingHost::PixelAt(src, x, y)
                                 : nullptr;
            const ErrorCode pixel_err =
                fn(refcon, x, y, in_pixel, RecordingHost::PixelAt(dst, x, y));
            // The first error ends the pass and becomes its result. pixels_done leaves out the
            // failing pixel, so it tells how far the pass got.
            if (pixel_err != Err_None) return pixel_err;
            ++h.pixels_done;
        }
    return Err_None;
}

ErrorCode FakeForEachPixel8(CommandIn* in, int32_t from, int32_t to,
                            PixelWorld* src, const Rect* area, void* refcon,
                            PixelFunction fn, PixelWorld* dst) {
    return FakeIterate("for_each_pixel8", in, from, to, src, area, refcon, fn,
                       dst);
}

ErrorCode FakeForEachPixel16(CommandIn* in, int32_t from, int32_t to,
                             PixelWorld* src, const Rect* area, void* refcon,
                             PixelFunction fn, PixelWorld* dst) {
    return FakeIterate("for_each_pixel16", in, from, to, src, area, refcon, fn,
                       dst);
}

ErrorCode FakeForEachPixelFloat(CommandIn* in, int32_t from, int32_t to,
                                PixelWorld* src, const Rect* area, void* refcon,
                                PixelFunction fn, PixelWorld* dst) {
    return FakeIterate("for_each_pixel_float", in, from, to, src, area, refcon,
                       fn, dst);
}

// The pixel at the position rounded down; zeros outside the world.
template <class Pixel>
ErrorCode FakeSample(const char* name, EffectRef ref, Fixed x, Fixed y,
                     const SampleSpec* spec, void* out) {
    RecordingHost& h = H();
    const PixelWorld* world = spec->src_world;
    // The effect reference is logged here rather than compared with Effect(), so the test decides
    // what to expect of it.
    h.samples.push_back({name, ref, x, y, world});
    const ErrorCode err = h.Record(name);
    if (err != Err_None) return err;
    EXPECT_EQ(RecordingHost::PixelSize(world), sizeof(Pixel))
        << name << " on a world of another depth";
    // The shift rounds towards minus infinity: a position of -0.25 is -16384 and gives column -1,
    // which is outside, while a division would give column 0.
    const int32_t xi = x >> 16;
    const int32_t yi = y >> 16;
    if (Inside(world, xi, yi))
        std::memcpy(out, RecordingHost::PixelAt(world, xi, yi), sizeof(Pixel));
    else
        std::memset(out, 0, sizeof(Pixel));
    return Err_None;
}

ErrorCode FakeSampleAt8(EffectRef ref, Fixed x, Fixed y, const SampleSpec* spec,
                        void* out) {
    return FakeSample<Pixel8>("sample_at8", ref, x, y, spec, out);
}

ErrorCode FakeSampleAt16(EffectRef ref, Fixed x, Fixed y,
                         const SampleSpec* spec, void* out) {
    return FakeSample<Pixel16>("sample_at16", ref, x, y, spec, out);
}

ErrorCode FakeSampleAtFloat(EffectRef ref, Fixed x, Fixed y,
                            const SampleSpec* spec, void* out) {
    return FakeSample<PixelFloat>("sample_at_float", ref, x, y, spec, out);
}

// Fills suite slots that must not be called. The test is marked as failed, and the caller also
// gets an error so that it does not go on with an unset result.
ErrorCode UnexpectedSampler(EffectRef, Fixed, Fixed, const SampleSpec*, void*) {
    ADD_FAILURE() << "a float sampler the plug-in never uses was called";
    return Err_BadCallbackParam;
}

// ---- colour functions: see the header for their formulas.

enum class Measure { Luminance, Hue, Lightness, Saturation };

template <Measure m>
ErrorCode FakeColour8(EffectRef ref, const void* pixel, void* result) {
    // Indexed by the value of Measure, so the names must stay in the order of its enumerators.
    static constexpr const char* kNames[] = {"luminance8", "hue8", "lightness8",
                                             "saturation8"};
    EXPECT_EQ(ref, RecordingHost::Effect());
    // The error is kept and returned at the end, so a failing call still writes its result.
    const ErrorCode err = H().Record(kNames[static_cast<int>(m)]);
    const auto& p = *static_cast<const Pixel8*>(pixel);
    if (m == Measure::Luminance) {
        // Luminance is an int32_t in hundredths, unlike the byte written for the other measures:
        // white gives 255 x 100 = 25500.
        const int32_t hundredths = 30 * p.red + 59 * p.green + 11 * p.blue;
        std::memcpy(result, &hundredths, sizeof hundredths);
    } else {
        const uint8_t c = m == Measure::Hue         ? p.red
                          : m == Measure::Lightness ? p.green
                                                    : p.blue;
        *static_cast<uint8_t*>(result) = static_cast<uint8_t>(255 - c);
    }
    return err;
}

template <Measure m>
ErrorCode FakeColour16(EffectRef ref, const void* pixel, void* result) {
    static constexpr const char* kNames[] = {"color16:luminance", "color16:hue",
                                             "color16:lightness",
                                             "color16:saturation"};
    EXPECT_EQ(ref, RecordingHost::Effect());
    const ErrorCode err = H().Record(kNames[static_cast<int>(m)]);
    const auto& p = *static_cast<const Pixel16*>(pixel);
    if (m == Measure::Luminance) {
        const int32_t hundredths = 30 * p.red + 59 * p.green + 11 * p.blue;
        std::memcpy(result, &hundredths, sizeof hundredths);
    } else {
        const uint16_t c = m == Measure::Hue         ? p.red
                           : m == Measure::Lightness ? p.green
                                                     : p.blue;
        // Full scale is 32768 here, so a channel of 0 gives 32768 and a full channel gives 0.
        const auto level = static_cast<uint16_t>(32768 - c);
        // Copied bytewise, so result needs no particular alignment.
        std::memcpy(result, &level, sizeof level);
    }
    return err;
}

template <Measure m>
ErrorCode FakeColourFloat(EffectRef ref, const void* pixel, void* result) {
    static constexpr const char* kNames[] = {
        "colorfloat:luminance", "colorfloat:hue", "colorfloat:lightness",
        "colorfloat:saturation"};
    EXPECT_EQ(ref, RecordingHost::Effect());
    const ErrorCode err = H().Record(kNames[static_cast<int>(m)]);
    const auto& p = *static_cast<const PixelFloat*>(pixel);
    // Works on the 0 to 1 scale and always writes a float, luminance included, where the integer
    // depths write hundredths.
    const float v = m == Measure::Luminance
                        ? 0.30f * p.red + 0.59f * p.green + 0.11f * p.blue
                    : m == Measure::Hue       ? 1.0f - p.red
                    : m == Measure::Lightness ? 1.0f - p.green
                                              : 1.0f - p.blue;
    std::memcpy(result, &v, sizeof v);
    return err;
}

ErrorCode UnexpectedColour(EffectRef, const void*, void*) {
    ADD_FAILURE() << "a colour conversion the plug-in never uses was called";
    return Err_BadCallbackParam;
}

// ---- the five suites

ErrorCode UnexpectedNewWorld(EffectRef, int32_t, int32_t, int32_t,
                             PixelWorld**) {
    ADD_FAILURE() << "new_world is never used by the plug-in";
    return Err_BadCallbackParam;
}

ErrorCode UnexpectedDisposeWorld(EffectRef, PixelWorld*) {
    ADD_FAILURE() << "dispose_world is never used by the plug-in";
    return Err_BadCallbackParam;
}

ErrorCode FakeQueryPixelFormat(const PixelWorld* world, uint32_t* format) {
    const ErrorCode err = H().Record("query_pixel_format");
    if (err != Err_None) return err;
    // Reports the stored format, not one derived from the depth, so SetFormat can make the two
    // disagree. A world without an owner reports 0.
    const RecordingHost::OwnedWorld* owned = Owned(world);
    *format = owned != nullptr ? owned->format : 0;
    return Err_None;
}

// These tables are filled by position, so the order of the entries has to follow the members of
// each suite structure.
constexpr WorldSuite2 kWorldSuite = {UnexpectedNewWorld, UnexpectedDisposeWorld,
                                     FakeQueryPixelFormat};
constexpr Color16Suite1 kColor16Suite = {UnexpectedColour,
                                         UnexpectedColour,
                                         UnexpectedColour,
                                         UnexpectedColour,
                                         FakeColour16<Measure::Luminance>,
                                         FakeColour16<Measure::Hue>,
                                         FakeColour16<Measure::Lightness>,
                                         FakeColour16<Measure::Saturation>};
constexpr ColorFloatSuite1 kColorFloatSuite = {
    UnexpectedColour,
    UnexpectedColour,
    UnexpectedColour,
    UnexpectedColour,
    FakeColourFloat<Measure::Luminance>,
    FakeColourFloat<Measure::Hue>,
    FakeColourFloat<Measure::Lightness>,
    FakeColourFloat<Measure::Saturation>};
constexpr SamplingFloatSuite1 kSamplingFloatSuite = {
    UnexpectedSampler, FakeSampleAtFloat, UnexpectedSampler};
constexpr IterateFloatSuite2 kIterateFloatSuite = {FakeForEachPixelFloat};

uint32_t FormatOfDepth(int32_t depth) {
    switch (depth) {
        case 8: return PixelFormat_ARGB32;
        case 16: return PixelFormat_ARGB64;
        case 32: return PixelFormat_ARGB128;
        // An unknown depth fails the test but still returns, so the caller goes on with a format
        // of 0.
        default: ADD_FAILURE() << "no world of depth " << depth; return 0;
    }
}

}  // namespace

RecordingHost::RecordingHost() {
    // A second live host is reported but takes over the pointer all the same, and whichever is
    // destroyed first clears it.
    EXPECT_EQ(g_current, nullptr) << "one RecordingHost at a time";
    g_current = this;
    // g_loaded outlives the host, so a table loaded in an earlier test would otherwise still
    // answer get_string.
    g_loaded.table = nullptr;

    utils.sample_at8 = FakeSampleAt8;
    utils.copy_world = FakeCopyWorld;
    utils.fill_world = FakeFillWorld;
    utils.for_each_pixel8 = FakeForEachPixel8;
    utils.new_handle = FakeNewHandle;
    utils.dispose_handle = FakeDisposeHandle;
    utils.format_text = FakeFormatText;
    utils.copy_text = FakeCopyText;
    utils.luminance8 = FakeColour8<Measure::Luminance>;
    utils.hue8 = FakeColour8<Measure::Hue>;
    utils.lightness8 = FakeColour8<Measure::Lightness>;
    utils.saturation8 = FakeColour8<Measure::Saturation>;
    utils.sample_at16 = FakeSampleAt16;
    utils.for_each_pixel16 = FakeForEachPixel16;

    suite_table.acquire_suite = FakeAcquireSuite;
    suite_table.release_suite = FakeReleaseSuite;
    // All five suites are on offer from the start; a test withdraws one by offering null under the
    // same name and version.
    OfferSuite(WORLD_SUITE_NAME, WORLD_SUITE_VERSION, &kWorldSuite);
    OfferSuite(COLOR16_SUITE_NAME, COLOR16_SUITE_VERSION, &kColor16Suite);
    OfferSuite(COLOR_FLOAT_SUITE_NAME, COLOR_FLOAT_SUITE_VERSION,
               &kColorFloatSuite);
    OfferSuite(SAMPLING_FLOAT_SUITE_NAME, SAMPLING_FLOAT_SUITE_VERSION,
               &kSamplingFloatSuite);
    OfferSuite(ITERATE_FLOAT_SUITE_NAME, ITERATE_FLOAT_SUITE_VERSION,
               &kIterateFloatSuite);

    pre_callbacks.request_layer = FakeRequestLayer;
    // These structures hold addresses of the host's own members, as do in.utils and in.suites
    // below, so a RecordingHost must not be copied or moved once it is built.
    pre_args = {&pre_input, &pre_reply, &pre_callbacks};
    render_callbacks.fetch_layer_pixels = FakeFetchLayerPixels;
    render_callbacks.release_layer_pixels = FakeReleaseLayerPixels;
    render_callbacks.fetch_output = FakeFetchOutput;
    render_args = {&render_input, &render_callbacks};

    in.fetch_param = FakeFetchParam;
    in.release_param = FakeReleaseParam;
    in.declare_param = FakeDeclareParam;
    in.load_strings = FakeLoadStrings;
    in.get_string = FakeGetString;
    in.dispose_strings = FakeDisposeStrings;
    in.utils = &utils;
    in.effect_handle = Effect();
    in.frame_time = 100;
    in.frame_step = 4;
    in.time_units = 96;
    in.width = 100;
    in.height = 80;
    in.render_scale_x = {1, 1};
    in.render_scale_y = {1, 1};
    in.pixel_aspect = {1, 1};
    in.suites = &suite_table;
}

RecordingHost::~RecordingHost() {
    // Comes first, while g_current is still set, because the handoff's free function may call back
    // into the host.
    FreeHandoff();
    // A test that leaves the global block behind disposes of it here.
    if (in.global_handle != nullptr) {
        ::operator delete(*in.global_handle);
        // Frees block and handle in the same order as FakeDisposeHandle, but leaves the log and
        // handles_alive alone.
        delete in.global_handle;
    }
    g_current = nullptr;
}

// Requires a live host: the pointer is dereferenced without a check.
RecordingHost& RecordingHost::Current() { return *g_current; }

EffectRef RecordingHost::Effect() {
    // Only the address matters. It is unique and the same for each host in the process, so the
    // callbacks can recognise it by comparison.
    static int token;
    return reinterpret_cast<EffectRef>(&token);
}

int RecordingHost::Count(const std::string& name) const {
    auto it = call_counts_.find(name);
    return it == call_counts_.end() ? 0 : it->second;
}

void RecordingHost::FailCall(const std::string& name, ErrorCode code,
                             int occurrence) {
    // One rule per name: a later call replaces the earlier one. Occurrence 0 stands for each call,
    // otherwise calls are counted from 1.
    failures_[name] = {occurrence, code};
}

ErrorCode RecordingHost::Record(const std::string& name) {
    calls.push_back(name);
    // Counted before the rule is looked up. With occurrence 2, the first call passes, the second
    // returns the code and the third passes again.
    const int n = ++call_counts_[name];
    auto it = failures_.find(name);
    if (it == failures_.end()) return Err_None;
    const auto [occurrence, code] = it->second;
    return occurrence == 0 || occurrence == n ? code : Err_None;
}

std::string RecordingHost::ResolveDefault(const char* key) {
    const char* eq = std::strchr(key, '=');
    // Splits at the first equals sign, so "a=b=c" gives "b=c"; a key without one is used whole.
    std::string text = eq ? eq + 1 : key;
    ReplaceAll(text, "#{cr}", "\n");
    ReplaceAll(text, "#{rsquo}", "\xE2\x80\x99");
    return text;
}

void RecordingHost::RunGlobalSetup() {
    // ASSERT leaves just this function, so a caller that must not continue has to check for a
    // fatal failure itself.
    ASSERT_EQ(GlobalSetup(&in, &out), Err_None);
    // Clears the log and counters so that a test, and any FailCall occurrence, counts from after
    // the setup. Scripted failures and the suite log are kept.
    calls.clear();
    call_counts_.clear();
}

void RecordingHost::SetValue(int32_t index, int32_t value) {
    ParamRecord record;
    // Clears every byte, so the fields not set below read as zero.
    std::memset(&record, 0, sizeof record);
    record.u.slider.value = value;
    values[index] = record;
}

void RecordingHost::OfferSuite(const std::string& name, int32_t version,
                               const void* table) {
    offered_[name + "#" + std::to_string(version)] = table;
}

const void* RecordingHost::OfferedSuite(const std::string& key) const {
    auto it = offered_.find(key);
    return it == offered_.end() ? nullptr : it->second;
}

void RecordingHost::SetAcquireMode(const std::string& name, AcquireMode mode,
                                   ErrorCode acquire_error) {
    // Applies to the suite name in all its versions, matching the lookup in FakeAcquireSuite.
    acquire_modes_[name] = {mode, acquire_error};
}

std::pair<RecordingHost::AcquireMode, ErrorCode> RecordingHost::ModeOf(
    const std::string& name) const {
    auto it = acquire_modes_.find(name);
    return it == acquire_modes_.end()
               ? std::pair{AcquireMode::Normal, ErrorCode{Err_None}}
               : it->second;
}

bool RecordingHost::SuitesBalanced() const {
    const auto count = [](const std::map<std::string, int>& m,
                          const std::string& name) {
        auto it = m.find(name);
        return it == m.end() ? 0 : it->second;
    };
    // Both directions are needed: this loop misses a suite that was released but not acquired, as
    // its name is absent from this map. Versions are not told apart.
    for (const auto& [name, n] : acquired)
        if (n != count(released, name)) return false;
    for (const auto& [name, n] : released)
        if (n != count(acquired, name)) return false;
    return true;
}

PixelWorld* RecordingHost::NewWorld(int32_t depth, int32_t width,
                                    int32_t height, int32_t origin_x,
                                    int32_t origin_y) {
    // Twelve bytes of padding keep every row start 4-byte aligned, which
    // is all that any pixel type needs.
    constexpr int32_t kPadding = 12;
    // host_private below keeps the address of this element, and callers keep a pointer to its
    // world, so worlds_ must not relocate its elements as it grows.
    OwnedWorld& w = worlds_.emplace_back();
    w.depth = depth;
    w.format = FormatOfDepth(depth);
    const int32_t pixel_size = depth == 8 ? 4 : depth == 16 ? 8 : 16;
    const int32_t row_bytes = width * pixel_size + kPadding;
    // The entire buffer gets the padding byte first, then FillBytes zeroes the pixels alone, which
    // leaves the marker that PaddingIntact looks for. Room for at least one row keeps the data
    // pointer usable when the height is 0.
    w.storage.assign(static_cast<size_t>(row_bytes) * std::max(height, 1),
                     kPaddingByte);
    w.world.data = w.storage.data();
    w.world.row_bytes = row_bytes;
    w.world.width = width;
    w.world.height = height;
    w.world.origin_x = origin_x;
    w.world.origin_y = origin_y;
    w.world.host_private = &w;
    FillBytes(&w.world, 0);
    return &w.world;
}

void RecordingHost::SetFormat(const PixelWorld* world, uint32_t format) {
    // The world must come from NewWorld, since a missing owner would be dereferenced as null.
    const_cast<OwnedWorld*>(Owned(world))->format = format;
}

int32_t RecordingHost::DepthOf(const PixelWorld* world) {
    const OwnedWorld* owned = Owned(world);
    return owned != nullptr ? owned->depth : 0;
}

int32_t RecordingHost::PixelSize(const PixelWorld* world) {
    switch (DepthOf(world)) {
        case 8: return 4;
        case 16: return 8;
        case 32: return 16;
        // A world without an owner has depth 0 and so size 0, which makes PixelAt return the start
        // of the row for any x.
        default: return 0;
    }
}

void* RecordingHost::PixelAt(const PixelWorld* world, int32_t x, int32_t y) {
    // No range check, as callers test the position first. The offsets are widened before
    // multiplying so that large worlds do not overflow 32 bits.
    return static_cast<uint8_t*>(world->data) +
           static_cast<ptrdiff_t>(y) * world->row_bytes +
           static_cast<ptrdiff_t>(x) * PixelSize(world);
}

void RecordingHost::FillBytes(PixelWorld* world, uint8_t byte) {
    // Touches the pixels of each row and skips the padding, so filling does not disturb the marker
    // bytes.
    for (int32_t y = 0; y < world->height; ++y)
        std::memset(PixelAt(world, 0, y), byte,
                    static_cast<size_t>(world->width) * PixelSize(world));
}

std::vector<uint8_t> RecordingHost::Bytes(const PixelWorld* world) {
    std::vector<uint8_t> bytes;
    // Rows are packed without their padding, so two worlds of equal size and depth can be compared
    // whatever their row_bytes.
    const size_t row = static_cast<size_t>(world->width) * PixelSize(world);
    for (int32_t y = 0; y < world->height; ++y) {
        const auto* p = static_cast<const uint8_t*>(PixelAt(world, 0, y));
        bytes.insert(bytes.end(), p, p + row);
    }
    return bytes;
}

bool RecordingHost::PaddingIntact(const PixelWorld* world) {
    const size_t row = static_cast<size_t>(world->width) * PixelSize(world);
    for (int32_t y = 0; y < world->height; ++y) {
        const auto* p = static_cast<const uint8_t*>(PixelAt(world, 0, y));
        // For an 8-bit world 10 wide this checks bytes 40 to 51 of each row. It detects writes
        // past the end of a row, unless they happen to store the marker value.
        for (size_t i = row; i < static_cast<size_t>(world->row_bytes); ++i)
            if (p[i] != kPaddingByte) return false;
    }
    return true;
}

void RecordingHost::FreeHandoff() {
    if (pre_reply.handoff_free != nullptr && pre_reply.handoff_data != nullptr)
        pre_reply.handoff_free(pre_reply.handoff_data);
    // Cleared even when nothing was freed, so a second call, such as the one from the destructor,
    // cannot free the same data again.
    pre_reply.handoff_data = nullptr;
    pre_reply.handoff_free = nullptr;
}

}  // namespace dmap::test
