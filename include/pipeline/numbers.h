// SPDX-License-Identifier: Apache-2.0
// Whole numbers as every front end takes them from text: the command
// line's options, the preview's requests, the farm's job file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dmap::pipeline {

// A decimal number that fits int32_t and is the whole text: digits with an
// optional leading '-'; no '+', no spaces. Empty otherwise.
std::optional<int32_t> WholeNumber(std::string_view text);

// A WholeNumber from min to max. Throws UsageError "USAGE, not "TEXT"."
// for anything else, usage saying what is taken ("--depth takes 8, 16 or
// 32").
int32_t ParseWhole(std::string_view text, int32_t min, int32_t max,
                   const std::string& usage);

}  // namespace dmap::pipeline
