// SPDX-License-Identifier: Apache-2.0
// Equality and printing of Rect for test expectations. Rect is a C record
// of the global namespace, so these live there for gtest to find them.
#pragma once

#include "host/effect_api.h"

#include <ostream>

inline bool operator==(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right &&
           a.bottom == b.bottom;
}

inline void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom
        << "}";
}
