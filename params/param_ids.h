// SPDX-License-Identifier: Apache-2.0
// Indices, choices and string identifiers of the effect's parameter set.
#pragma once

#include <cstdint>

namespace dmap {

// Parameter indices. Index 0 is the layer the effect is applied to, which
// the host supplies; the plug-in declares 1 to 8 in this order.
enum ParamIndex : int32_t {
    DISP_INPUT = 0,
    DISP_MAP_LAYER = 1,
    DISP_HORIZ_CHANNEL = 2,
    DISP_MAX_HORIZ = 3,
    DISP_VERT_CHANNEL = 4,
    DISP_MAX_VERT = 5,
    DISP_MAP_BEHAVIOR = 6,
    DISP_EDGE_WRAP = 7,
    DISP_EXPAND_OUTPUT = 8,
    DISP_NUM_PARAMS = 9
};

// What drives one displacement axis; the choices of both channel popups.
enum MapChannel : int16_t {
    Red = 1,
    Green = 2,
    Blue = 3,
    Alpha = 4,
    Luminance = 5,
    Hue = 6,
    Lightness = 7,
    Saturation = 8,
    Full = 9,
    Half = 10,
    Off = 11
};
constexpr int16_t kMapChannelCount = 11;

// Where the map lies over the layer; the choices of DISP_MAP_BEHAVIOR.
enum MapBehavior : int16_t { CenterMap = 1, StretchMapToFit = 2, TileMap = 3 };
constexpr int16_t kMapBehaviorCount = 3;

// Entries of the localized string table, by index.
enum StrId : int32_t {
    StrId_About = 0,
    StrId_MapLayer = 1,
    StrId_HorizChannel = 2,
    StrId_MaxHoriz = 3,
    StrId_VertChannel = 4,
    StrId_MaxVert = 5,
    StrId_MapBehavior = 6,
    StrId_EdgeBehavior = 7,
    StrId_ChannelChoices = 8,
    StrId_BehaviorChoices = 9,
    StrId_WrapPixels = 10,
    StrId_Color16AcquireFailed = 11,
    StrId_Color16ReleaseFailed = 12,
    StrId_ExpandOutput = 13,
    StrId_ColorFloatAcquireFailed = 14,
    StrId_ColorFloatReleaseFailed = 15,
    StrId_SamplingFloatAcquireFailed = 16,
    StrId_SamplingFloatReleaseFailed = 17,
    StrId_NUMTYPES = 18
};

// Layer checkouts shared by the pre-render and the render of one frame.
enum CheckoutId : int32_t {
    CheckoutId_Input = 0,
    CheckoutId_Map = 1,
    CheckoutId_MapSize = 1000
};

}  // namespace dmap
