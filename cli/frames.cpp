// Frame ranges and frame-numbered paths.
#include "cli/frames.h"

#include "cli/errors.h"

#include <charconv>
#include <cstdio>

namespace dmap::cli {

namespace {

// A signed decimal integer at the start of text; advances past it.
bool TakeInteger(std::string_view& text, int32_t& value) {
    // The parse takes a leading '-' but no '+' and no leading space, so "+5" and " 5" are both
    // refused.
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond int32_t, such as 3000000000, sets ec and is refused rather than clipped.
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

// Widths beyond this are surely typing errors, and keep every frame's text
// short.
constexpr int kMaxFieldWidth = 12;

}  // namespace

FrameRange ParseFrameRange(std::string_view text) {
    const std::string usage =
        "--frames takes FIRST-LAST or one FRAME, for "
        "example 1-48, not \"" +
        std::string(text) + "\".";
    std::string_view rest = text;
    FrameRange range;
    if (!TakeInteger(rest, range.first)) throw UsageError(usage);
    // A lone frame is a range of one: "7" leaves nothing in rest and returns 7 to 7, a count of 1.
    range.last = range.first;
    if (!rest.empty()) {
        if (rest.front() != '-') throw UsageError(usage);
        // Exactly one '-' is the separator, and a second belongs to the number. "-5--1" gives
        // first -5 and leaves "--1"; dropping one '-' leaves "-1" for last.
        rest.remove_prefix(1);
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

// Cuts the text into pieces, each a literal and the field that ends it, which ForFrame joins
// again. "a_####.exr" becomes "a_" with width 4, then ".exr" with width -1.
PathPattern::PathPattern(std::string text) : text_(std::move(text)) {
    Piece piece;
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
            // Stopping at three digits keeps width below 1000, so it cannot overflow before the
            // check against kMaxFieldWidth.
            while (j < t.size() && t[j] >= '0' && t[j] <= '9' && digits < 3) {
                width = width * 10 + (t[j] - '0');
                ++j;
                ++digits;
            }
            // Both sides must agree: "%d" has neither zero nor digits, "%04d" has both. "%4d" and
            // "%0d" fail here and stay literal text.
            if (j < t.size() && t[j] == 'd' && (zero == (digits > 0))) {
                if (width > kMaxFieldWidth) {
                    throw UsageError(
                        "\"" + t + "\": a frame field is at most " +
                        std::to_string(kMaxFieldWidth) + " digits wide.");
                }
                // Width 0 means an unpadded number. It must not be -1, which ForFrame takes as no
                // field at all.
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
    // The tail goes in even when empty, and its width of -1 keeps a frame number from being added
    // after it.
    pieces_.push_back(piece);
}

std::string PathPattern::ForFrame(int32_t frame) const {
    std::string out;
    for (const Piece& piece : pieces_) {
        out += piece.literal;
        if (piece.width >= 0) {
            char buffer[32];
            // The width counts the minus sign and is a minimum: at width 4, frame -5 gives "-005"
            // and frame 12345 keeps all five digits. The buffer is ample, since a field is at most
            // 12 characters.
            std::snprintf(buffer, sizeof buffer, "%0*d", piece.width, frame);
            out += buffer;
        }
    }
    return out;
}

}  // namespace dmap::cli
