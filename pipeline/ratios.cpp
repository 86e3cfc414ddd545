// SPDX-License-Identifier: Apache-2.0
// Parsing of ratios and scales.
#include "pipeline/ratios.h"

#include "pipeline/errors.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace dmap::pipeline {

namespace {

// Reads ratios of whole numbers from 1 to INT32_MAX and applies them to sizes. ParseRatio runs
// each side of the slash through this check, and ParseScale builds on it for one ratio shared by
// both axes or one for each. ScaledExtent then multiplies in 64 bits.
bool TakePositive(std::string_view text, int64_t& value) {
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() &&
           !text.empty() && value > 0 && value <= INT32_MAX;
}

}  // namespace

Ratio ParseRatio(std::string_view text, std::string_view what) {
    // Only the first slash splits: "1/2/3" leaves "2/3" as the denominator, which is refused.
    const size_t slash = text.find('/');
    int64_t num = 0;
    // Text without a slash keeps this denominator, so "3" means 3/1.
    int64_t den = 1;
    const bool ok = slash == std::string_view::npos
                        ? TakePositive(text, num)
                        : TakePositive(text.substr(0, slash), num) &&
                              TakePositive(text.substr(slash + 1), den);
    if (!ok) {
        throw UsageError(std::string(what) + " takes N/D with whole numbers " +
                         "N and D above 0, not \"" + std::string(text) + "\".");
    }
    return Ratio{static_cast<int32_t>(num), static_cast<uint32_t>(den)};
}

Scale ParseScale(std::string_view text) {
    const size_t comma = text.find(',');
    Scale scale;
    try {
        if (comma == std::string_view::npos) {
            scale.x = scale.y = ParseRatio(text, "--scale");
        } else {
            scale.x = ParseRatio(text.substr(0, comma), "--scale");
            scale.y = ParseRatio(text.substr(comma + 1), "--scale");
        }
    } catch (const UsageError&) {
        // Replaces ParseRatio's message, which would quote only one axis of a pair.
        throw UsageError(
            "--scale takes N/D, or NX/DX,NY/DY for the two "
            "axes, with whole numbers N and D above 0, not \"" +
            std::string(text) + "\".");
    }
    for (const Ratio& r : {scale.x, scale.y}) {
        // num is at least 1 here, so the cast keeps its value.
        if (static_cast<uint32_t>(r.num) > r.den) {
            throw UsageError("--scale \"" + std::string(text) +
                             "\": a scale downsamples, N/D with N at most D "
                             "(1/2 is half resolution).");
        }
    }
    return scale;
}

int32_t ScaledExtent(int32_t extent, Ratio scale) {
    const int64_t num = static_cast<int64_t>(extent) * scale.num;
    // Rounds up: 1001 at 1/2 gives (1001 + 1) / 2 = 501, and a positive extent never becomes 0.
    return static_cast<int32_t>((num + scale.den - 1) / scale.den);
}

}  // namespace dmap::pipeline
