// SPDX-License-Identifier: Apache-2.0
// The progress bar of a render on standard error, and the closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace dmap::pipeline {

// Counts finished frames from any thread. When drawn (standard error is a
// terminal) it redraws one line in place, "[#####     ] 12/48 frames",
// and clears it when done, so that the summary stands alone. Given the
// rows a frame is expected to have, the bar also moves as rows are done
// within frames, so a long single frame shows its progress.
class Progress {
public:
    Progress(std::ostream& out, int64_t total, bool draw,
             int64_t rows_per_frame = 0);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void FrameDone(int64_t pixels);
    // Rows finished within the frames being rendered; redraws only when
    // the bar changes.
    void RowsDone(int64_t rows);
    // Clears the bar. Called before anything else is printed.
    void Finish();

    int64_t frames_done() const;
    int64_t pixels_done() const;
    double seconds() const;

private:
    void Draw();
    int64_t Filled() const;

    std::ostream& out_;
    const int64_t total_;
    const bool draw_;
    const int64_t rows_per_frame_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    int64_t done_ = 0;
    int64_t pixels_ = 0;
    int64_t rows_ = 0;
    int64_t drawn_filled_ = -1;
    bool finished_ = false;
};

// "Rendered 48 frames in 3.20 s, 12.5 megapixels/s."
std::string Summary(int64_t frames, int64_t pixels, double seconds);

}  // namespace dmap::pipeline
