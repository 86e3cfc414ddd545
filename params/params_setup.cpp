// SPDX-License-Identifier: Apache-2.0
// The eight parameters the effect adds to the host's layer parameter.
#include "params/params_setup.h"

#include "params/param_ids.h"
#include "params/string_table.h"

#include <cstring>

namespace dmap {
namespace {

constexpr Fixed ToFixed(int32_t whole) {
    return static_cast<Fixed>(static_cast<uint32_t>(whole) << 16);
}

constexpr Fixed kSliderValue = ToFixed(5);
constexpr Fixed kSliderHardMin = ToFixed(-32000);
constexpr Fixed kSliderHardMax = ToFixed(32000);
constexpr Fixed kSliderSoftMin = ToFixed(-100);
constexpr Fixed kSliderSoftMax = ToFixed(100);
constexpr uint32_t kExpandOutputFlags = 128;

// The name goes through the host's copy_text, which writes up to a message
// buffer's length; a translated name may be longer than the record's name
// field, so it is copied into a buffer of that size and cut to fit.
void SetName(const CommandIn* in, ParamRecord& record, int32_t id) {
    char text[COMMAND_MESSAGE_SIZE] = {};
    in->utils->copy_text(text, GetString(in, id));
    text[PARAM_NAME_SIZE - 1] = '\0';
    std::memcpy(record.name, text, PARAM_NAME_SIZE);
}

void SetPopup(const CommandIn* in, ParamRecord& record, int32_t name_id,
              int16_t value, int16_t count, int32_t labels_id) {
    record.param_type = ParamType_Popup;
    SetName(in, record, name_id);
    record.u.popup.value = value;
    record.u.popup.choice_count = count;
    record.u.popup.default_value = value;
    record.u.popup.choice_labels = GetString(in, labels_id);
}

void SetSlider(const CommandIn* in, ParamRecord& record, int32_t name_id) {
    record.param_type = ParamType_FixedSlider;
    SetName(in, record, name_id);
    record.u.slider.value = kSliderValue;
    record.u.slider.hard_min = kSliderHardMin;
    record.u.slider.hard_max = kSliderHardMax;
    record.u.slider.soft_min = kSliderSoftMin;
    record.u.slider.soft_max = kSliderSoftMax;
    record.u.slider.default_value = kSliderValue;
    record.u.slider.decimals = 1;
    record.u.slider.display_options = 0;
}

void FillMapLayer(const CommandIn* in, ParamRecord& record) {
    SetName(in, record, StrId_MapLayer);
    record.u.layer.default_layer = -1;
}

void FillHorizChannel(const CommandIn* in, ParamRecord& record) {
    SetPopup(in, record, StrId_HorizChannel, Red, kMapChannelCount,
             StrId_ChannelChoices);
}

void FillMaxHoriz(const CommandIn* in, ParamRecord& record) {
    SetSlider(in, record, StrId_MaxHoriz);
}

void FillVertChannel(const CommandIn* in, ParamRecord& record) {
    SetPopup(in, record, StrId_VertChannel, Green, kMapChannelCount,
             StrId_ChannelChoices);
}

void FillMaxVert(const CommandIn* in, ParamRecord& record) {
    SetSlider(in, record, StrId_MaxVert);
}

void FillMapBehavior(const CommandIn* in, ParamRecord& record) {
    SetPopup(in, record, StrId_MapBehavior, CenterMap, kMapBehaviorCount,
             StrId_BehaviorChoices);
}

void FillEdgeWrap(const CommandIn* in, ParamRecord& record) {
    record.param_type = ParamType_CheckBox;
    SetName(in, record, StrId_EdgeBehavior);
    record.u.checkbox.value = 0;
    record.u.checkbox.default_value = 0;
    record.u.checkbox.label = GetString(in, StrId_WrapPixels);
}

// The one parameter with an empty name (the host shows its label) and the
// one whose value differs from its default.
void FillExpandOutput(const CommandIn* in, ParamRecord& record) {
    record.param_type = ParamType_CheckBox;
    record.name[0] = '\0';
    record.flags = kExpandOutputFlags;
    record.u.checkbox.value = 0;
    record.u.checkbox.default_value = 1;
    record.u.checkbox.label = GetString(in, StrId_ExpandOutput);
}

// In index order: declaring with index -1 appends, so the order of this
// table is what gives the parameters their indices 1 to 8.
constexpr void (*kDeclarations[])(const CommandIn*, ParamRecord&) = {
    FillMapLayer, FillHorizChannel, FillMaxHoriz, FillVertChannel,
    FillMaxVert,  FillMapBehavior,  FillEdgeWrap, FillExpandOutput,
};
static_assert(sizeof(kDeclarations) / sizeof(kDeclarations[0]) ==
                  DISP_NUM_PARAMS - 1,
              "every parameter but the host's input layer");

}  // namespace

ErrorCode ParamsSetup(CommandIn* in, CommandOut* out, ParamRecord**,
                      PixelWorld*) {
    // One record serves every declaration and is cleared only once, so a
    // field that a parameter does not set keeps an earlier one's value: the
    // host copies what it needs during each declare_param call.
    ParamRecord record;
    std::memset(&record, 0, sizeof record);
    for (auto fill : kDeclarations) {
        fill(in, record);
        const ErrorCode err = in->declare_param(in->effect_handle, -1, &record);
        if (err != Err_None) return err;
    }
    out->param_count = DISP_NUM_PARAMS;
    return Err_None;
}

}  // namespace dmap
