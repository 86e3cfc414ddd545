// SPDX-License-Identifier: Apache-2.0
// The placement of written pixels, per format, as OpenImageIO 2.4's
// writers record it and its readers give it back.
#include "imageio/windows.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace dmap::imageio {

namespace {

// Widened before subtracting, since the edges of a rectangle can lie further apart than int32_t
// holds: from -2147483648 to 2147483647 is 4294967295. The right edge is exclusive.
int64_t Width(const Rect& r) { return static_cast<int64_t>(r.right) - r.left; }

int64_t Height(const Rect& r) { return static_cast<int64_t>(r.bottom) - r.top; }

bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() &&
           v <= std::numeric_limits<int32_t>::max();
}

// Sets out to a rectangle of the given size at x, y; false, leaving it,
// where that leaves the range of 32-bit coordinates.
bool Placed(int64_t x, int64_t y, int64_t width, int64_t height, Rect& out) {
    // The far edges are tested as well as the corner: x = 2147483600 with width 100 ends at
    // 2147483700, past the largest int32_t, 2147483647.
    if (!FitsInt32(x) || !FitsInt32(y) || !FitsInt32(x + width) ||
        !FitsInt32(y + height)) {
        return false;
    }
    out = {static_cast<int32_t>(x), static_cast<int32_t>(y),
           static_cast<int32_t>(x + width), static_cast<int32_t>(y + height)};
    return true;
}

std::string Count(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "9 columns left of and 5 rows above the layer's corner".
std::string OffsetText(int64_t dx, int64_t dy) {
    // Holds one part per nonzero offset, so dx = -9 with dy = 0 gives "9 columns left of the
    // layer's corner". Callers pass at least one nonzero offset, or nothing would precede the
    // corner.
    std::vector<std::string> parts;
    if (dx != 0) {
        parts.push_back(Count(dx < 0 ? -dx : dx, "column", "columns") +
                        (dx < 0 ? " left of" : " right of"));
    }
    if (dy != 0) {
        parts.push_back(Count(dy < 0 ? -dy : dy, "row", "rows") +
                        (dy < 0 ? " above" : " below"));
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += " and ";
        text += parts[i];
    }
    return text + " the layer's corner";
}

}  // namespace

FileWindows WindowsFor(WindowKeeping keeping, const Rect& data,
                       const Rect& display) {
    const int64_t dx = static_cast<int64_t>(data.left) - display.left;
    const int64_t dy = static_cast<int64_t>(data.top) - display.top;
    const Rect alone{0, 0, static_cast<int32_t>(Width(data)),
                     static_cast<int32_t>(Height(data))};
    // The fallback is a layer of just the pixels, at 0, 0. It stands for None and wherever Placed
    // returns false, which is why its result can be ignored below.
    FileWindows file{alone, alone};
    switch (keeping) {
        case WindowKeeping::None: break;
        case WindowKeeping::Offset:
            // The reader gives a layer of the pixels' own size at 0, 0.
            Placed(dx, dy, Width(data), Height(data), file.data);
            break;
        case WindowKeeping::PlacedInLayer:
            // A negative offset keeps the fallback for both windows, losing the layer's size too.
            // Otherwise data at 10, 20 to 110, 70 in a 200 by 100 layer at 0, 0 keeps both, where
            // Offset would give a layer of 100 by 50.
            if (dx >= 0 && dy >= 0 &&
                Placed(dx, dy, Width(data), Height(data), file.data)) {
                Placed(0, 0, Width(display), Height(display), file.display);
            }
            break;
        case WindowKeeping::Both: file = {data, display}; break;
    }
    return file;
}

std::string WindowsLost(const FormatTraits& format, const Rect& data,
                        const Rect& display) {
    // Asking WindowsFor what the file will say keeps this message in step with the windows it
    // chooses. Offsets are compared relative to each layer's corner, so a moved corner is reported
    // once, on its own.
    const FileWindows file = WindowsFor(format.windows, data, display);
    const int64_t dx = static_cast<int64_t>(data.left) - display.left;
    const int64_t dy = static_cast<int64_t>(data.top) - display.top;
    const int64_t file_dx =
        static_cast<int64_t>(file.data.left) - file.display.left;
    const int64_t file_dy =
        static_cast<int64_t>(file.data.top) - file.display.top;
    std::vector<std::string> unsaid;
    // WindowsFor yields either the true offset or 0, 0, so a difference means dx or dy is nonzero,
    // as OffsetText needs.
    if (dx != file_dx || dy != file_dy) {
        unsaid.push_back("the pixels start " + OffsetText(dx, dy));
    }
    if (Width(display) != Width(file.display) ||
        Height(display) != Height(file.display)) {
        unsaid.push_back("the layer is " + std::to_string(Width(display)) +
                         " by " + std::to_string(Height(display)) + " pixels");
    }
    if (display.left != file.display.left || display.top != file.display.top) {
        unsaid.push_back("the layer's corner is at " +
                         std::to_string(display.left) + ", " +
                         std::to_string(display.top));
    }
    if (unsaid.empty()) return {};
    std::string text = std::string(format.name) +
                       " cannot record where these pixels lie: the file "
                       "does not say that ";
    for (size_t i = 0; i < unsaid.size(); ++i) {
        // Three losses read "A, that B and that C", two read "A and that B"; the first "that" is
        // already in the text.
        if (i > 0) text += i + 1 == unsaid.size() ? " and that " : ", that ";
        text += unsaid[i];
    }
    return text + " (OpenEXR keeps it).";
}

}  // namespace dmap::imageio
