// The progress bar of a render on standard error, and the closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace dmap::cli {

// Counts finished frames from any thread. When drawn (standard error is a
// terminal) it redraws one line in place, "[#####     ] 12/48 frames",
// and clears it when done, so that the summary stands alone.
class Progress {
public:
    Progress(std::ostream& out, int64_t total, bool draw);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void FrameDone(int64_t pixels);
    // Clears the bar. Called before anything else is printed.
    void Finish();

    int64_t frames_done() const;
    int64_t pixels_done() const;
    double seconds() const;

private:
    void Draw();

    std::ostream& out_;
    const int64_t total_;
    const bool draw_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    int64_t done_ = 0;
    int64_t pixels_ = 0;
    bool finished_ = false;
};

// "Rendered 48 frames in 3.20 s, 12.5 megapixels/s."
std::string Summary(int64_t frames, int64_t pixels, double seconds);

}  // namespace dmap::cli
