// SPDX-License-Identifier: Apache-2.0
// The one parser of whole numbers in text.
#include "pipeline/numbers.h"

#include "pipeline/errors.h"

#include <charconv>
#include <system_error>

namespace dmap::pipeline {

// Reads text as an int32_t only when from_chars consumes all of it: a minus sign passes, while a
// plus sign, spaces, trailing characters or overflow give nullopt, which ParseWhole reports as a
// UsageError.
std::optional<int32_t> WholeNumber(std::string_view text) {
    int32_t value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int32_t ParseWhole(std::string_view text, int32_t min, int32_t max,
                   const std::string& usage) {
    const std::optional<int32_t> value = WholeNumber(text);
    // Both bounds are inclusive.
    if (!value || *value < min || *value > max) {
        throw UsageError(usage + ", not \"" + std::string(text) + "\".");
    }
    return *value;
}

}  // namespace dmap::pipeline
