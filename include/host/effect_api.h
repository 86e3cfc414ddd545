/* SPDX-License-Identifier: Apache-2.0 */
/* The C interface between a host and the effect module: the records, codes,
 * flags and callbacks that cross it, and the two entry points the module
 * exports.
 *
 * Plain C declarations, so that a host written in C or C++ and the module
 * agree on one layout. Every function returns a host error code (signed
 * 32-bit, Err_None for success) unless stated otherwise.
 *
 * Conventions that hold throughout:
 *   - Fixed is signed 16.16 fixed point: 0x10000 is 1.0.
 *   - Rect right and bottom are exclusive.
 *   - Pixels hold straight (not premultiplied) colour, channels in the order
 *     alpha, red, green, blue. Full intensity is 255 (8-bit), 32768 (16-bit)
 *     and 1.0 (float).
 *   - Images are addressed through PixelWorld.row_bytes, never width * size.
 */
#ifndef DMAP_HOST_EFFECT_API_H
#define DMAP_HOST_EFFECT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- basics */

typedef int32_t Fixed;
typedef int32_t ErrorCode;

#define FIXED_ONE ((Fixed)0x10000)

typedef struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;  /* exclusive */
    int32_t bottom; /* exclusive */
} Rect;

typedef struct Ratio {
    int32_t num;
    uint32_t den;
} Ratio;

typedef struct Pixel8 {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} Pixel8;

typedef struct Pixel16 {
    uint16_t alpha;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
} Pixel16;

typedef struct PixelFloat {
    float alpha;
    float red;
    float green;
    float blue;
} PixelFloat;

#define PIXEL8_WHITE 255
#define PIXEL16_WHITE 32768
#define PIXEL8_MIDDLE_GREY 128
#define PIXEL16_MIDDLE_GREY 16384

/* Opaque reference to one effect instance; handed back to most callbacks. */
typedef struct EffectInstanceOpaque* EffectRef;

/* A relocatable host block: a pointer to the pointer to the block. */
typedef void** Handle;

/* ----------------------------------------------------------- error codes */

enum {
    Err_None = 0,
    Err_OutOfMemory = 4,
    Err_MissingSuite = 13,
    Err_BadCallbackParam = 516
};

/* -------------------------------------------------------------- commands */

enum {
    Cmd_About = 0,
    Cmd_GlobalSetup = 1,
    Cmd_GlobalSetdown = 3,
    Cmd_ParamsSetup = 4,
    Cmd_SmartPreRender = 23,
    Cmd_SmartRender = 24
};

/* ----------------------------------------------------------------- flags */

#define OutFlag_ShowMessage 0x100u  /* CommandOut.message holds an error */
#define OutFlag_Render16 0x2000000u /* renders 16-bit worlds */

#define OutFlag2_SmartRender 0x400u    /* renders through the smart commands */
#define OutFlag2_RenderFloat 0x1000u   /* renders 32-bit float worlds */
#define OutFlag2_ThreadSafe 0x8000000u /* frames may render concurrently */

/* Bytes in CommandOut.message, terminating NUL included. copy_text and
 * format_text never write more than this. */
#define COMMAND_MESSAGE_SIZE 256

/* ------------------------------------------------------------ parameters */

enum {
    ParamType_Layer = 0,
    ParamType_FixedSlider = 2,
    ParamType_CheckBox = 4,
    ParamType_Popup = 7
};

/* Bytes in ParamRecord.name, terminating NUL included. */
#define PARAM_NAME_SIZE 32

typedef struct LayerParamDef {
    int32_t default_layer; /* -1: the host's choice */
} LayerParamDef;

typedef struct SliderParamDef {
    Fixed value;
    Fixed hard_min;
    Fixed hard_max;
    Fixed soft_min;
    Fixed soft_max;
    Fixed default_value;
    int16_t decimals;
    int16_t display_options;
} SliderParamDef;

typedef struct PopupParamDef {
    int32_t value; /* low 16 bits: the choice, counted from 1 */
    int16_t choice_count;
    int16_t default_value;
    const char* choice_labels; /* labels separated by '|' */
} PopupParamDef;

typedef struct CheckBoxParamDef {
    int32_t value; /* on when not 0 */
    int32_t default_value;
    const char* label;
} CheckBoxParamDef;

/* A parameter's definition when declared, its value when fetched. The
 * per-type parts share storage; every one begins with its 32-bit value
 * (the layer's default_layer in that place), so a fetched value can be read
 * from u.slider.value, u.popup.value or u.checkbox.value alike. */
typedef struct ParamRecord {
    int32_t param_type;
    char name[PARAM_NAME_SIZE];
    uint32_t flags;
    union {
        LayerParamDef layer;
        SliderParamDef slider;
        PopupParamDef popup;
        CheckBoxParamDef checkbox;
    } u;
} ParamRecord;

/* ---------------------------------------------------------------- images */

/* An image owned by the host. data is the first pixel of row 0; the pixel in
 * column i of row j lies at data + j * row_bytes + i * pixel size. The pixel
 * depth is not a field: ask "PF World Suite" (query_pixel_format). */
typedef struct PixelWorld {
    void* data;
    int32_t row_bytes;
    int32_t width;
    int32_t height;
    int32_t origin_x; /* where the first pixel lies in layer coordinates */
    int32_t origin_y;
    void* host_private; /* the host's own; plug-ins never read it */
} PixelWorld;

/* Parameters of one sub-pixel sample. The plug-in sets only src_world and
 * leaves every other field 0. */
typedef struct SampleSpec {
    const PixelWorld* src_world;
    Fixed x_radius;
    Fixed y_radius;
    Fixed area;
    int32_t edge_mode;
    int32_t reserved[4];
} SampleSpec;

/* Samplers, the host's and the plug-in's: out_pixel is a Pixel8, Pixel16 or
 * PixelFloat as the world's depth says. An integer position addresses a
 * pixel itself; the low 16 bits are the fraction toward the next column or
 * row. */
typedef ErrorCode (*SampleFunction)(EffectRef ref, Fixed x, Fixed y,
                                    const SampleSpec* spec, void* out_pixel);

/* Called once per target pixel; x and y count from the target's first pixel.
 * The pixels are of the iterated worlds' depth. */
typedef ErrorCode (*PixelFunction)(void* refcon, int32_t x, int32_t y,
                                   void* in_pixel, void* out_pixel);

/* Colour measures of one pixel of the function's depth. The result's form is
 * the function's: see the colour functions of HostUtils and the suites. */
typedef ErrorCode (*ColorFunction)(EffectRef ref, const void* pixel,
                                   void* result);

/* --------------------------------------------------------- string tables */

/* One entry of a localized string table. key is "KEY=default text". */
typedef struct StringTableEntry {
    const char* key;
    int64_t reserved[3]; /* 0 in entries; -1, -1, 0 in the terminator */
} StringTableEntry;

/* A static table handed to load_strings. count includes the terminator,
 * whose key is null. */
typedef struct StringTable {
    const char* table_name;
    uint64_t count;
    const StringTableEntry* entries;
} StringTable;

/* The mode passed to load_strings with a StringTable. */
#define STRINGS_LOAD_STATIC_TABLE 4034

/* ---------------------------------------------------------- host utility */

struct CommandIn;

typedef ErrorCode (*IterateFunction)(struct CommandIn* in,
                                     int32_t progress_from, int32_t progress_to,
                                     PixelWorld* src, const Rect* area,
                                     void* refcon, PixelFunction fn,
                                     PixelWorld* dst);

/* Utility functions reached through CommandIn.utils, in this order.
 *
 * Colour functions of 8 bits: luminance8 writes an int32_t in hundredths of
 * a level (0..25500); hue8, lightness8 and saturation8 write the level
 * (0..255) into the first byte of the result. */
typedef struct HostUtils {
    SampleFunction sample_at8;
    ErrorCode (*copy_world)(EffectRef ref, const PixelWorld* src,
                            PixelWorld* dst, const Rect* src_rect,
                            const Rect* dst_rect);
    /* color null: transparent black; rect null: the whole world */
    ErrorCode (*fill_world)(EffectRef ref, const Pixel8* color,
                            const Rect* rect, PixelWorld* world);
    IterateFunction for_each_pixel8;
    Handle (*new_handle)(uint64_t size); /* null when out of memory */
    void (*dispose_handle)(Handle handle);
    /* Fills "%ld" fields with int32_t arguments and "%s" fields with text
     * inserted verbatim; "%%" is a percent sign; anything else is copied as
     * it stands. Writes at most COMMAND_MESSAGE_SIZE bytes. */
    ErrorCode (*format_text)(char* buffer, const char* format, ...);
    /* Copies at most COMMAND_MESSAGE_SIZE - 1 characters and a NUL. */
    void (*copy_text)(char* buffer, const char* text);
    ColorFunction luminance8;
    ColorFunction hue8;
    ColorFunction lightness8;
    ColorFunction saturation8;
    SampleFunction sample_at16;
    IterateFunction for_each_pixel16;
} HostUtils;

/* ----------------------------------------------------------- suite table */

typedef struct SuiteTable {
    /* On success *suite points to the suite's function table. */
    ErrorCode (*acquire_suite)(const char* name, int32_t version,
                               const void** suite);
    ErrorCode (*release_suite)(const char* name, int32_t version);
} SuiteTable;

/* --------------------------------------------------------- command input */

typedef struct CommandIn {
    ErrorCode (*fetch_param)(EffectRef ref, int32_t index, int32_t time,
                             int32_t time_step, uint32_t time_units,
                             ParamRecord* param);
    ErrorCode (*release_param)(EffectRef ref, ParamRecord* param);
    /* index -1 appends a copy of the record as the next parameter */
    ErrorCode (*declare_param)(EffectRef ref, int32_t index,
                               const ParamRecord* param);
    /* *table holds a StringTable address; on success, the table reference */
    ErrorCode (*load_strings)(const void** table, int32_t mode);
    /* host-owned text of one entry, the key and '=' removed */
    const char* (*get_string)(const void* table, int32_t index, int32_t a,
                              int32_t b);
    void (*dispose_strings)(const void** table);
    const HostUtils* utils;
    EffectRef effect_handle;
    int32_t frame_time;
    int32_t frame_step;
    uint32_t time_units; /* per second */
    int32_t width;       /* the layer at full resolution */
    int32_t height;
    Ratio render_scale_x; /* downsampling: 1/2 is half resolution */
    Ratio render_scale_y;
    Ratio pixel_aspect; /* pixel width over height */
    Handle global_handle;
    const SuiteTable* suites;
} CommandIn;

/* -------------------------------------------------------- command output */

typedef struct CommandOut {
    uint32_t version;
    Handle global_handle;
    int32_t param_count;
    uint32_t flags;
    char message[COMMAND_MESSAGE_SIZE];
    uint32_t flags2;
} CommandOut;

/* Version word packing: major from bit 19, minor bits 15..18, revision bits
 * 11..14, stage bits 9..10, build bits 0..8. */
#define EFFECT_VERSION(major, minor, revision, stage, build)   \
    (((uint32_t)(major) << 19) | ((uint32_t)(minor) << 15) |   \
     ((uint32_t)(revision) << 11) | ((uint32_t)(stage) << 9) | \
     (uint32_t)(build))

/* ---------------------------------------------------------- smart render */

enum {
    ChannelMask_Alpha = 1,
    ChannelMask_Red = 2,
    ChannelMask_Green = 4,
    ChannelMask_Blue = 8
};

/* What the host asks to be rendered. */
typedef struct RegionRequest {
    Rect rect;
    int32_t field_select;    /* interlace field; 0 is the whole frame */
    int32_t channels_needed; /* ChannelMask_ bits */
    uint8_t preserve_flag;
    uint8_t reserved_bytes[3];
    int32_t host_reserved[4]; /* the host's; copied, never read */
} RegionRequest;

/* Filled by request_layer. */
typedef struct LayerGrant {
    Rect out_rect;      /* what the host will deliver */
    Rect max_out_rect;  /* the most it could ever deliver */
    int32_t full_width; /* the layer at full resolution */
    int32_t full_height;
} LayerGrant;

typedef struct PreRenderInput {
    RegionRequest output_request;
    int32_t bit_depth; /* the render's depth, for information */
} PreRenderInput;

typedef void (*HandoffFreeFunction)(void* handoff_data);

typedef struct PreRenderReply {
    Rect out_rect;
    Rect max_out_rect;
    void* handoff_data;               /* handed to the render of this frame */
    HandoffFreeFunction handoff_free; /* the host frees handoff_data with it */
} PreRenderReply;

typedef struct PreRenderCallbacks {
    ErrorCode (*request_layer)(EffectRef ref, int32_t param_index,
                               int32_t checkout_id,
                               const RegionRequest* request, int32_t time,
                               int32_t time_step, uint32_t time_units,
                               LayerGrant* grant);
} PreRenderCallbacks;

typedef struct PreRenderArgs {
    PreRenderInput* input;
    PreRenderReply* output;
    const PreRenderCallbacks* callbacks;
} PreRenderArgs;

typedef struct RenderInput {
    RegionRequest output_request;
    void* handoff_data; /* what the pre-render of this frame left */
} RenderInput;

typedef struct RenderCallbacks {
    /* *world is null when the layer has no image */
    ErrorCode (*fetch_layer_pixels)(EffectRef ref, int32_t checkout_id,
                                    PixelWorld** world);
    ErrorCode (*release_layer_pixels)(EffectRef ref, int32_t checkout_id);
    ErrorCode (*fetch_output)(EffectRef ref, PixelWorld** world);
} RenderCallbacks;

typedef struct RenderArgs {
    RenderInput* input;
    const RenderCallbacks* callbacks;
} RenderArgs;

/* --------------------------------------------------------- entry points */

/* The command entry point, exported under the name that registration gives.
 * extra is a PreRenderArgs* for Cmd_SmartPreRender and a RenderArgs* for
 * Cmd_SmartRender. */
typedef ErrorCode (*EffectMainFunction)(int32_t command, CommandIn* in,
                                        CommandOut* out, ParamRecord** params,
                                        PixelWorld* output, void* extra);

/* The four-character code of an effect plug-in: 'eFKT'. */
#define PLUGIN_KIND_EFFECT 0x65464b54u

/* The host's registration callback. The strings are valid only during the
 * call. */
typedef ErrorCode (*RegisterEffectFunction)(
    void* host_ref, const char* effect_name, const char* match_name,
    const char* category, const char* entry_point_name, uint32_t kind,
    int32_t api_major, int32_t api_minor, int32_t reserved);

typedef ErrorCode (*PluginDataEntryFunctionType)(void* host_ref,
                                                 RegisterEffectFunction reg);

#define EFFECT_MAIN_SYMBOL "EffectMainExtra"
#define PLUGIN_DATA_ENTRY_SYMBOL "PluginDataEntryFunction"

#ifdef __cplusplus
}
#endif

#endif /* DMAP_HOST_EFFECT_API_H */
