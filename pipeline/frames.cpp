// SPDX-License-Identifier: Apache-2.0
// Frame ranges and frame-numbered paths.
#include "pipeline/frames.h"

#include "pipeline/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace dmap::pipeline {

namespace {

// A signed decimal integer at the start of text; advances past it.
bool TakeInteger(std::string_view& text, int32_t& value) {
    // from_chars skips no blanks and takes no plus sign, but it does take a minus, so a frame may
    // be negative. A number that does not fit int32_t fails like a missing one, and text then
    // stays where it was.
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

// Widths beyond this are surely typing errors, and keep every frame's text
// short.
constexpr int kMaxFieldWidth = 12;

}  // namespace

// Reads the first number, then an optional '-' and a second. A minus directly before a digit
// belongs to the number, so "-5--2" is the range from -5 to -2. A single "7" gives first and last
// both 7.
FrameRange ParseFrameRange(std::string_view text) {
    const std::string usage =
        "--frames takes FIRST-LAST or one FRAME, for "
        "example 1-48, not \"" +
        std::string(text) + "\".";
    std::string_view rest = text;
    FrameRange range;
    if (!TakeInteger(rest, range.first)) throw UsageError(usage);
    range.last = range.first;
    if (!rest.empty()) {
        if (rest.front() != '-') throw UsageError(usage);
        rest.remove_prefix(1);
        // Text left over after the second number, as in "1-48x2", is refused here; steps belong to
        // ParseFrameList.
        if (!TakeInteger(rest, range.last) || !rest.empty()) {
            throw UsageError(usage);
        }
    }
    if (range.last < range.first) {
        throw UsageError("--frames " + std::string(text) +
                         ": the last frame comes before the first.");
    }
    return range;
}

// Works in two passes: the text is first parsed into runs and counted, and only then expanded, so
// an oversized request is refused before memory is taken for its frames. Frames keep the order of
// the text and duplicates stay: "5,4-5" gives 5, 4, 5.
std::vector<int32_t> ParseFrameList(std::string_view text) {
    const std::string usage =
        "--frames takes frames, ranges FIRST-LAST and stepped ranges "
        "FIRST-LASTxSTEP separated by commas, for example 1-48 or "
        "1-10x2,20, not \"" +
        std::string(text) + "\".";
    struct Run {
        int32_t first, last, step;
    };
    std::vector<Run> runs;
    int64_t count = 0;
    std::string_view rest = text;
    while (true) {
        Run run{0, 0, 1};
        if (!TakeInteger(rest, run.first)) throw UsageError(usage);
        run.last = run.first;
        if (!rest.empty() && rest.front() == '-') {
            rest.remove_prefix(1);
            if (!TakeInteger(rest, run.last)) throw UsageError(usage);
            // A step is read only after a range, so "5x2" ends at the comma test below with the
            // usage error.
            if (!rest.empty() && rest.front() == 'x') {
                rest.remove_prefix(1);
                if (!TakeInteger(rest, run.step) || run.step < 1) {
                    throw UsageError(usage);
                }
            }
        }
        // Must precede the count, since a backward range could otherwise lower the total.
        if (run.last < run.first) {
            throw UsageError("--frames \"" + std::string(text) +
                             "\": in a range the last frame comes before "
                             "the first.");
        }
        // Below 2^32 / 1 per run and a bounded number of runs: no overflow.
        count += (int64_t{run.last} - run.first) / run.step + 1;
        if (count > kMaxFramesPerRun) {
            throw UsageError("--frames \"" + std::string(text) +
                             "\" asks for more than " +
                             std::to_string(kMaxFramesPerRun) +
                             " frames; render a long sequence in parts.");
        }
        runs.push_back(run);
        if (rest.empty()) break;
        if (rest.front() != ',') throw UsageError(usage);
        // After a comma the loop needs another number, so a trailing comma is a usage error.
        rest.remove_prefix(1);
    }
    std::vector<int32_t> frames;
    frames.reserve(static_cast<size_t>(count));
    for (const Run& run : runs) {
        // The counter is 64 bits wide because the step past the last frame may exceed int32_t, as
        // when a range ends at 2147483647.
        for (int64_t f = run.first; f <= run.last; f += run.step) {
            frames.push_back(static_cast<int32_t>(f));
        }
    }
    return frames;
}

// Splits the text into pieces, each a literal followed by a frame field; the last piece is literal
// only. "out/f_%04d.png" becomes "out/f_" with width 4, then ".png".
PathPattern::PathPattern(std::string text) : text_(std::move(text)) {
    Piece piece;
    // The parameter has been moved from, so parsing reads the member.
    const std::string& t = text_;
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '#') {
            size_t j = i;
            while (j < t.size() && t[j] == '#') ++j;
            const size_t width = j - i;
            if (width > kMaxFieldWidth) {
                throw UsageError("\"" + t + "\": a frame field is at most " +
                                 std::to_string(kMaxFieldWidth) +
                                 " digits wide.");
            }
            piece.width = static_cast<int>(width);
            pieces_.push_back(piece);
            piece = Piece{};
            has_field_ = true;
            i = j;
            continue;
        }
        if (t[i] == '%' && i + 1 < t.size()) {
            if (t[i + 1] == '%') {
                piece.literal += '%';
                i += 2;
                continue;
            }
            // %d or %0Nd
            size_t j = i + 1;
            int width = 0;
            bool zero = false;
            if (j < t.size() && t[j] == '0') {
                zero = true;
                ++j;
            }
            size_t digits = 0;
            // Three digits at most keep width from overflowing. With a fourth, the 'd' test below
            // fails and the text stays literal.
            while (j < t.size() && t[j] >= '0' && t[j] <= '9' && digits < 3) {
                width = width * 10 + (t[j] - '0');
                ++j;
                ++digits;
            }
            // Accepts %d and %04d. In %4d and %0d the zero flag and the digits disagree, so the
            // '%' is kept as ordinary text.
            if (j < t.size() && t[j] == 'd' && (zero == (digits > 0))) {
                if (width > kMaxFieldWidth) {
                    throw UsageError(
                        "\"" + t + "\": a frame field is at most " +
                        std::to_string(kMaxFieldWidth) + " digits wide.");
                }
                // Width 0 marks a field without padding: frame 7 gives "7", where width 3 gives
                // "007".
                piece.width = zero ? width : 0;
                pieces_.push_back(piece);
                piece = Piece{};
                has_field_ = true;
                i = j + 1;
                continue;
            }
        }
        piece.literal += t[i];
        ++i;
    }
    // Pushed even when empty, so pieces_ has a front element for FramesOnDisk to read.
    pieces_.push_back(piece);
}

std::string PathPattern::ForFrame(int32_t frame) const {
    std::string out;
    for (const Piece& piece : pieces_) {
        out += piece.literal;
        if (piece.width >= 0) {
            char buffer[32];
            // The width is a minimum that counts the minus sign: at width 4, frame 12345 stays
            // whole and -5 becomes "-005".
            std::snprintf(buffer, sizeof buffer, "%0*d", piece.width, frame);
            out += buffer;
        }
    }
    return out;
}

// Lists the folder and keeps the names that ForFrame would itself produce. For "out/f_####.png",
// "f_0012.png" reads as 12 and matches, while "f_12.png" also reads as 12 but is skipped, as
// ForFrame gives "out/f_0012.png".
std::vector<int32_t> PathPattern::FramesOnDisk() const {
    namespace fs = std::filesystem;
    // Starts at 1 because a slash before the first field is part of the fixed folder; a later one
    // means the folder's name varies by frame.
    for (size_t i = 1; i < pieces_.size(); ++i) {
        if (pieces_[i].literal.find('/') != std::string::npos) {
            throw UsageError("\"" + text_ +
                             "\" numbers frames in a folder's name; give "
                             "the frames to render with --frames.");
        }
    }
    // The folder's name as it is on disk, before the first field.
    const std::string& head = pieces_.front().literal;
    const size_t slash = head.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "" : head.substr(0, slash + 1);
    std::vector<int32_t> frames;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = folder + it->path().filename().string();
        std::error_code kind;
        if (name.compare(0, head.size(), head) != 0 || it->is_directory(kind)) {
            continue;
        }
        std::string_view digits(name);
        digits.remove_prefix(head.size());
        int32_t frame = 0;
        // The number's own text decides; ForFrame then says whether the
        // whole name, padding included, is this pattern's.
        if (!TakeInteger(digits, frame) || ForFrame(frame) != name) continue;
        frames.push_back(frame);
        if (static_cast<int64_t>(frames.size()) > kMaxFramesPerRun) {
            throw UsageError("More than " + std::to_string(kMaxFramesPerRun) +
                             " files match \"" + text_ +
                             "\"; render them in parts with --frames.");
        }
    }
    // Directory order is unspecified. No frame occurs twice, since each accepted name equals
    // ForFrame of its number.
    std::sort(frames.begin(), frames.end());
    return frames;
}

}  // namespace dmap::pipeline
