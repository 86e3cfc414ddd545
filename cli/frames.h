// Frame ranges and the file-name patterns of frame sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dmap::cli {

// Frames first to last, both included.
struct FrameRange {
    int32_t first = 0;
    int32_t last = 0;
    int64_t count() const { return int64_t{last} - first + 1; }
};

// "A-B" (A <= B) or a single frame "N"; frames may be negative ("-5--1").
// Throws UsageError.
FrameRange ParseFrameRange(std::string_view text);

// A path that may number its frames: "%d", "%0Nd" or a run of N '#' stand
// for the frame number, zero-padded to N digits as printf pads it; "%%" is
// a percent sign. Any other text, other '%' included, stands for itself.
class PathPattern {
public:
    explicit PathPattern(std::string text);

    const std::string& text() const { return text_; }
    // Whether any field numbers frames; a path without one is a still.
    bool is_sequence() const { return has_field_; }
    // The path of one frame: every field holds frame.
    std::string ForFrame(int32_t frame) const;

private:
    struct Piece {
        std::string literal;  // text before the field
        int width = -1;       // -1: no field follows the literal
    };
    std::string text_;
    std::vector<Piece> pieces_;
    bool has_field_ = false;
};

}  // namespace dmap::cli
