// SPDX-License-Identifier: Apache-2.0
// Frame ranges and the file-name patterns of frame sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dmap::pipeline {

// Frames first to last, both included.
struct FrameRange {
    int32_t first = 0;
    int32_t last = 0;
    int64_t count() const { return int64_t{last} - first + 1; }
};

// "A-B" (A <= B) or a single frame "N"; frames may be negative ("-5--1").
// Throws UsageError.
FrameRange ParseFrameRange(std::string_view text);

// The most frames one run plans: every file of every frame is checked
// before the first renders, which must stay quick. Longer sequences are
// handed out in parts, as a render farm does.
inline constexpr int64_t kMaxFramesPerRun = 50000;

// Frames as the field's tools write them: items separated by commas, each
// one frame "N", a range "A-B" or every S-th frame of one, "A-BxS"
// ("1-10x2" is 1, 3, 5, 7, 9); in the order given. Counted before any is
// listed, so that a huge range is refused at once: more than
// kMaxFramesPerRun frames is a UsageError, as is any malformed item.
std::vector<int32_t> ParseFrameList(std::string_view text);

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
    // The frames whose files exist, in increasing order: the names in the
    // pattern's folder that it gives for some frame. Throws UsageError when
    // a field lies in the folder's name, or when more than
    // kMaxFramesPerRun frames exist.
    std::vector<int32_t> FramesOnDisk() const;

private:
    struct Piece {
        std::string literal;  // text before the field
        int width = -1;       // -1: no field follows the literal
    };
    std::string text_;
    std::vector<Piece> pieces_;
    bool has_field_ = false;
};

}  // namespace dmap::pipeline
