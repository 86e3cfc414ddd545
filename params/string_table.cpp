// SPDX-License-Identifier: Apache-2.0
// The plug-in's localized strings: each key carries its default text after
// the '='. "#{cr}" and "#{rsquo}" are resolved by the host, never here.
#include "params/string_table.h"

#include "params/param_ids.h"

namespace dmap {
namespace {

#define DMAP_KEY(n) "$$$/KZ/Displacement_Map/LStr/" n "="

// Constant-initialized: no static object is constructed at load time.
constexpr StringTableEntry kEntries[] = {
    {DMAP_KEY("0000") "Displacement Map, v%ld.%ld#{cr}#{cr}"
                      "Copyright 2026 the Displacement Map authors."
                      "#{cr}#{cr}Offset pixels based on another layer"
                      "#{rsquo}s pixel values.",
     {0, 0, 0}},
    {DMAP_KEY("0001") "Displacement Map Layer", {0, 0, 0}},
    {DMAP_KEY("0002") "Use For Horizontal Displacement", {0, 0, 0}},
    {DMAP_KEY("0003") "Max Horizontal Displacement", {0, 0, 0}},
    {DMAP_KEY("0004") "Use For Vertical Displacement", {0, 0, 0}},
    {DMAP_KEY("0005") "Max Vertical Displacement", {0, 0, 0}},
    {DMAP_KEY("0006") "Displacement Map Behavior", {0, 0, 0}},
    {DMAP_KEY("0007") "Edge Behavior", {0, 0, 0}},
    {DMAP_KEY("0008") "Red|Green|Blue|Alpha|Luminance|Hue|Lightness|"
                      "Saturation|Full|Half|Off",
     {0, 0, 0}},
    {DMAP_KEY("0009") "Center Map|Stretch Map to Fit|Tile Map", {0, 0, 0}},
    {DMAP_KEY("0010") "Wrap Pixels Around", {0, 0, 0}},
    {DMAP_KEY("0011") "Couldn#{rsquo}t acquire color16 suite.", {0, 0, 0}},
    {DMAP_KEY("0012") "Couldn#{rsquo}t release color16 suite.", {0, 0, 0}},
    {DMAP_KEY("0013") "Expand Output", {0, 0, 0}},
    {DMAP_KEY("0014") "Couldn#{rsquo}t acquire colorfloat suite.", {0, 0, 0}},
    {DMAP_KEY("0015") "Couldn#{rsquo}t release colorfloat suite.", {0, 0, 0}},
    {DMAP_KEY("0016") "Couldn#{rsquo}t acquire samplingfloat suite.",
     {0, 0, 0}},
    {DMAP_KEY("0017") "Couldn#{rsquo}t release samplingfloat suite.",
     {0, 0, 0}},
    {nullptr, {-1, -1, 0}},
};

#undef DMAP_KEY

static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == StrId_NUMTYPES + 1,
              "one entry per string identifier, then the terminator");
static_assert(sizeof(StringTableEntry) == 32, "four 64-bit words an entry");

constexpr StringTable kTable = {
    "QLMN_Displacement_Map",
    sizeof(kEntries) / sizeof(kEntries[0]),
    kEntries,
};

}  // namespace

const StringTable& EffectStringTable() { return kTable; }

const char* GetString(const CommandIn* in, int32_t id) {
    // A host that sends a command before global set-up has succeeded (or
    // after set-down) has no table to give; an empty text keeps the command
    // from reading through a null block.
    if (in->global_handle == nullptr || *in->global_handle == nullptr)
        return "";
    const void* table = *static_cast<const void* const*>(*in->global_handle);
    return in->get_string(table, id, 0, 0);
}

}  // namespace dmap
