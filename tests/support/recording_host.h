// SPDX-License-Identifier: Apache-2.0
// A recording test host: fills CommandIn, CommandOut, HostUtils and the suite
// table with fakes that log every call and can be told to fail.
#pragma once

#include "host/effect_api.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dmap::test {

// The host callbacks carry no pointer back to their host, so the fakes reach
// the one live RecordingHost through a process-wide pointer: one host at a
// time, on the test's thread.
class RecordingHost {
public:
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    static RecordingHost& Current();

    // The records handed to the plug-in. The effect reference is a fixed,
    // recognisable non-null value.
    CommandIn in{};
    CommandOut out{};
    HostUtils utils{};
    SuiteTable suite_table{};
    static EffectRef Effect();

    // ---- call log and failures
    // Names of the callbacks in call order ("load_strings", "fetch_param",
    // "acquire_suite:PF World Suite", ...).
    std::vector<std::string> calls;
    int Count(const std::string& name) const;
    // Makes the occurrence-th call (counted from 1) of name return code;
    // occurrence 0 makes every call of it fail. A failing new_handle returns
    // null, a failing acquire_suite delivers no suite, a failing get_string
    // returns null, a failing format_text writes nothing.
    void FailCall(const std::string& name, ErrorCode code, int occurrence = 1);
    // The code the current call of name should return (Err_None normally).
    // Counts the call in the log.
    ErrorCode Record(const std::string& name);

    // ---- strings
    // Texts are the default after the key's '=', "#{cr}" turned into "\n"
    // and "#{rsquo}" into U+2019 in UTF-8.
    static std::string ResolveDefault(const char* key);
    const StringTable* loaded_table = nullptr;  // what load_strings received
    int32_t load_mode = 0;
    const void* last_disposed = nullptr;   // what dispose_strings received
    std::deque<std::string> string_store;  // keeps get_string texts alive

    // ---- handles
    int handles_alive = 0;
    // Makes GlobalSetup's global block through the plug-in itself.
    void RunGlobalSetup();

    // ---- parameters
    struct Declared {
        int32_t index;
        ParamRecord record;
    };
    std::vector<Declared> declared;
    struct Fetch {
        int32_t index, time, step;
        uint32_t units;
    };
    std::vector<Fetch> fetches;
    // The values fetch_param hands back, by parameter index.
    std::map<int32_t, ParamRecord> values;
    void SetValue(int32_t index, int32_t value);
    int params_released = 0;

    // ---- suites
    // Tables that acquire_suite hands out, by name and version. The five
    // render suites ("PF World Suite" 2, "PF Color16 Suite" 1, "PF
    // ColorFloat Suite" 1, "PF SamplingFloat Suite" 1, "PF iterateFloat
    // Suite" 2) are offered from the start, backed by the fakes below.
    void OfferSuite(const std::string& name, int32_t version,
                    const void* table);
    // The table offered under "name#version", or null.
    const void* OfferedSuite(const std::string& key) const;
    // How acquire_suite answers for one suite name, after FailCall (which
    // returns its code and delivers nothing) has had its say.
    enum class AcquireMode {
        Normal,
        ErrorWithSuite,      // returns acquire_error yet delivers the suite
        SuccessWithoutSuite  // returns 0 and delivers null
    };
    void SetAcquireMode(const std::string& name, AcquireMode mode,
                        ErrorCode acquire_error = 1);
    std::pair<AcquireMode, ErrorCode> ModeOf(const std::string& name) const;
    std::map<std::string, int> acquired;  // suites delivered, by name
    std::map<std::string, int> released;  // releases by name
    // Every acquire_suite and release_suite call as "acquire NAME#VERSION"
    // or "release NAME#VERSION", in call order.
    std::vector<std::string> suite_log;
    // Every suite name delivered as often as released, and none released
    // that was not delivered.
    bool SuitesBalanced() const;

    // ---- images
    // Worlds of depth 8, 16 or 32 owned by the host, every pixel 0, rows
    // padded beyond width * pixel size so that row_bytes matters. The
    // padding holds kPaddingByte, which nothing may overwrite.
    static constexpr uint8_t kPaddingByte = 0xEE;
    PixelWorld* NewWorld(int32_t depth, int32_t width, int32_t height,
                         int32_t origin_x = 0, int32_t origin_y = 0);
    // query_pixel_format answers this code for world (by default the code
    // of its depth; 0 for a world the host does not know).
    void SetFormat(const PixelWorld* world, uint32_t format);
    static int32_t DepthOf(const PixelWorld* world);
    static int32_t PixelSize(const PixelWorld* world);
    // The address of pixel (x, y) of world.
    static void* PixelAt(const PixelWorld* world, int32_t x, int32_t y);
    template <class Pixel>
    static Pixel& At(const PixelWorld* world, int32_t x, int32_t y) {
        return *static_cast<Pixel*>(PixelAt(world, x, y));
    }
    // Sets every byte of every pixel of world to byte.
    static void FillBytes(PixelWorld* world, uint8_t byte);
    // The pixels of world, row after row, without the padding.
    static std::vector<uint8_t> Bytes(const PixelWorld* world);
    // True when no padding byte of world has changed.
    static bool PaddingIntact(const PixelWorld* world);

    // ---- smart pre-render
    PreRenderInput pre_input{};
    PreRenderReply pre_reply{};
    PreRenderCallbacks pre_callbacks{};
    PreRenderArgs pre_args{};
    struct LayerRequest {
        int32_t param_index;
        int32_t checkout_id;
        RegionRequest request;
        int32_t time, step;
        uint32_t units;
    };
    std::vector<LayerRequest> layer_requests;
    // What request_layer grants, by checkout id. Without an entry the grant
    // is the requested rectangle (out_rect and max_out_rect) and the layer
    // at in.width x in.height.
    std::map<int32_t, LayerGrant> grants;
    // Frees what the pre-render handed over, as the host does after the
    // render; the destructor calls it too.
    void FreeHandoff();

    // ---- smart render
    RenderInput render_input{};
    RenderCallbacks render_callbacks{};
    RenderArgs render_args{};
    // What fetch_layer_pixels delivers by checkout id; none means no world.
    std::map<int32_t, PixelWorld*> layers;
    PixelWorld* output_world = nullptr;  // what fetch_output delivers

    struct FillCall {
        const Pixel8* color;
        std::optional<Rect> rect;  // a copy of the rectangle; none: null
        PixelWorld* world;
    };
    std::vector<FillCall> fills;
    struct CopyCall {
        const PixelWorld* src;
        PixelWorld* dst;
        Rect src_rect, dst_rect;
    };
    std::vector<CopyCall> copies;

    struct IterateCall {
        std::string name;  // for_each_pixel8, for_each_pixel16, ..._float
        CommandIn* in;
        int32_t progress_from, progress_to;
        PixelWorld* src;
        const Rect* area;
        void* refcon;
        PixelFunction fn;
        PixelWorld* dst;
    };
    std::vector<IterateCall> iterations;
    // Called with the reference value before the first pixel of each
    // iteration, so a test can look at the context the plug-in built.
    std::function<void(void* refcon)> on_iterate;
    // Pixel function calls that returned 0, over all iterations. The fake
    // iterations walk rows top to bottom, each left to right, on the test's
    // thread, and stop at the first error.
    int pixels_done = 0;

    // The samplers read the pixel at the position rounded down, zeros
    // outside the world.
    struct SampleCall {
        std::string name;  // sample_at8, sample_at16, sample_at_float
        EffectRef ref;
        Fixed x, y;
        const PixelWorld* world;
    };
    std::vector<SampleCall> samples;

    // The colour fakes, at every depth, for a pixel (r, g, b): luminance
    // 0.30 r + 0.59 g + 0.11 b (in hundredths of a level for 8 and 16
    // bits: 30 r + 59 g + 11 b), hue full - r, lightness full - g,
    // saturation full - b, in the result forms the plug-in reads.

    // A world made by NewWorld; its PixelWorld.host_private points here.
    struct OwnedWorld {
        PixelWorld world;
        std::vector<uint8_t> storage;
        int32_t depth;
        uint32_t format;
    };

private:
    std::map<std::string, std::pair<int, ErrorCode>> failures_;
    std::map<std::string, int> call_counts_;
    std::map<std::string, const void*> offered_;
    std::map<std::string, std::pair<AcquireMode, ErrorCode>> acquire_modes_;
    std::deque<OwnedWorld> worlds_;
};

}  // namespace dmap::test
