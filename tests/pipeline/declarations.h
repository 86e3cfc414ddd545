// SPDX-License-Identifier: Apache-2.0
// Parameter declarations of each kind, shaped like an effect's, for tests
// that need declarations without a module.
#pragma once

#include "minihost/host.h"

#include <string>
#include <vector>

namespace dmap::pipeline::test {

inline constexpr Fixed kOne = 0x10000;

// A declaration set of each kind, shaped like an effect's: the host's
// input, a map layer, popups, sliders, a labelled checkbox and one
// declared with an empty name.
inline std::vector<minihost::ParamInfo> Declarations() {
    std::vector<minihost::ParamInfo> params;
    auto add = [&](minihost::ParamKind kind,
                   std::string name) -> minihost::ParamInfo& {
        minihost::ParamInfo p;
        p.index = static_cast<int32_t>(params.size());
        p.kind = kind;
        p.name = std::move(name);
        params.push_back(p);
        return params.back();
    };
    add(minihost::ParamKind::Layer, "Input");
    add(minihost::ParamKind::Layer, "Displacement Map Layer");
    {
        minihost::ParamInfo& p =
            add(minihost::ParamKind::Popup, "Use For Horizontal Displacement");
        p.choices = {"Red", "Green", "Blue", "Luminance", "Off"};
        p.choice_count = 5;
        p.default_value = 1;
    }
    {
        minihost::ParamInfo& p =
            add(minihost::ParamKind::Slider, "Max Horizontal Displacement");
        p.hard_min = -32000 * kOne;
        p.hard_max = 32000 * kOne;
        p.soft_min = -100 * kOne;
        p.soft_max = 100 * kOne;
        p.decimals = 1;
        p.default_value = 5 * kOne;
    }
    {
        minihost::ParamInfo& p =
            add(minihost::ParamKind::Popup, "Displacement Map Behavior");
        p.choices = {"Center Map", "Stretch Map to Fit", "Tile Map"};
        p.choice_count = 3;
        p.default_value = 1;
    }
    {
        minihost::ParamInfo& p =
            add(minihost::ParamKind::CheckBox, "Edge Behavior");
        p.label = "Wrap Pixels Around";
    }
    {
        minihost::ParamInfo& p = add(minihost::ParamKind::CheckBox, "");
        p.label = "Expand Output";
        p.default_value = 1;
    }
    return params;
}

}  // namespace dmap::pipeline::test
