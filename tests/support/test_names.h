// SPDX-License-Identifier: Apache-2.0
// Readable names for parameterised tests: the same in every build and made
// of letters, digits and underscores only, so that `ctest -R` and
// --gtest_filter select them.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dmap::test {

// A number as a name part: "2", "Minus0", "0p25", "Minus1e_300", "Inf",
// "MinusNaN". Shortest text that reads back as the same double.
inline std::string NumberName(double value) {
    std::string name = std::signbit(value) ? "Minus" : "";
    if (std::isnan(value)) return name + "NaN";
    if (std::isinf(value)) return name + "Inf";
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, std::fabs(value));
        if (std::strtod(text, nullptr) == std::fabs(value)) break;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '.') {
            name += 'p';
        } else if (*c == '-') {
            name += '_';
        } else if (*c != '+') {
            name += *c;
        }
    }
    return name;
}

}  // namespace dmap::test
