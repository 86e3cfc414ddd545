// SPDX-License-Identifier: Apache-2.0
// Progress bar and summary line.
#include "pipeline/progress.h"

#include <algorithm>
#include <cstdio>

namespace dmap::pipeline {

namespace {
// Shows frames done as a bar redrawn in place on a stream, and keeps the counts and the elapsed
// time a summary needs. FrameDone and RowsDone add to the counts and redraw, and Finish wipes the
// bar. One mutex covers counts and drawing; Filled and Draw do not take it, so their callers must
// hold it.
constexpr int kBarWidth = 30;
}

Progress::Progress(std::ostream& out, int64_t total, bool draw,
                   int64_t rows_per_frame)
    : out_(out),
      total_(total),
      draw_(draw),
      rows_per_frame_(rows_per_frame),
      start_(std::chrono::steady_clock::now()) {
    if (draw_) {
        std::lock_guard<std::mutex> lock(mutex_);
        Draw();
    }
}

// Wipes the bar even when an exception skips the explicit Finish; a second call draws nothing.
Progress::~Progress() { Finish(); }

void Progress::FrameDone(int64_t pixels) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    pixels_ += pixels;
    if (draw_ && !finished_) Draw();
}

void Progress::RowsDone(int64_t rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_ += rows;
    // Row reports redraw only when the number of filled cells changes.
    if (draw_ && !finished_ && Filled() != drawn_filled_) Draw();
}

void Progress::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (draw_ && !finished_) {
        out_ << '\r' << std::string(kBarWidth + 40, ' ') << '\r' << std::flush;
    }
    finished_ = true;
}

int64_t Progress::frames_done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

int64_t Progress::pixels_done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pixels_;
}

double Progress::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start_)
        .count();
}

// Cells of the bar: by frames done, or by rows done where that is further.
// Rows stay below 2^40 and kBarWidth is small: no product overflows.
int64_t Progress::Filled() const {
    if (total_ <= 0) return 0;
    int64_t filled = done_ * kBarWidth / total_;
    if (rows_per_frame_ > 0) {
        // With 10 frames of 100 rows, 250 rows fill 250 * 30 / 1000 = 7 cells, where 2 finished
        // frames alone fill 6.
        const int64_t by_rows = rows_ * kBarWidth / (rows_per_frame_ * total_);
        // Rows may exceed the estimate; without the cap, Draw would compute a negative count of
        // spaces.
        filled = std::max(filled, std::min<int64_t>(by_rows, kBarWidth));
    }
    return filled;
}

void Progress::Draw() {
    const int64_t filled = Filled();
    drawn_filled_ = filled;
    out_ << "\r[" << std::string(static_cast<size_t>(filled), '#')
         << std::string(static_cast<size_t>(kBarWidth - filled), ' ') << "] "
         << done_ << '/' << total_ << (total_ == 1 ? " frame" : " frames")
         << std::flush;
}

std::string Summary(int64_t frames, int64_t pixels, double seconds) {
    const double rate =
        seconds > 0 ? static_cast<double>(pixels) / 1e6 / seconds : 0.0;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "Rendered %lld %s in %.2f s, %.1f megapixels/s.",
                  static_cast<long long>(frames),
                  frames == 1 ? "frame" : "frames", seconds, rate);
    return buffer;
}

}  // namespace dmap::pipeline
