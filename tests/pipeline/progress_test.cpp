// SPDX-License-Identifier: Apache-2.0
// The progress bar: by frames, and within a frame by its rows.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace dmap::pipeline {
namespace {

// The bar as last drawn: the text after the last carriage return.
std::string LastBar(const std::ostringstream& out) {
    const std::string all = out.str();
    return all.substr(all.rfind('\r') + 1);
}

// A bar of 30 cells with filled of them drawn, then its count. Appended
// piece by piece: GCC 12's restrict warning trips on chains of + at -O3.
std::string Bar(size_t filled, const char* count) {
    std::string bar = "[";
    bar.append(filled, '#');
    bar.append(30 - filled, ' ');
    bar += "] ";
    bar += count;
    return bar;
}

TEST(ProgressTest, ALongSingleFrameMovesTheBarByItsRows) {
    std::ostringstream out;
    Progress progress(out, 1, /*draw=*/true, /*rows_per_frame=*/300);
    EXPECT_EQ(LastBar(out), Bar(0, "0/1 frame"));
    progress.RowsDone(100);
    EXPECT_EQ(LastBar(out), Bar(10, "0/1 frame"));
    const std::string before = out.str();
    progress.RowsDone(1);  // the bar does not change: nothing drawn
    EXPECT_EQ(out.str(), before);
    progress.RowsDone(500);  // more rows than expected: full, not beyond
    EXPECT_EQ(LastBar(out), Bar(30, "0/1 frame"));
    progress.FrameDone(10);
    EXPECT_EQ(LastBar(out), Bar(30, "1/1 frame"));
}

TEST(ProgressTest, FramesAloneWithoutRowsPerFrame) {
    std::ostringstream out;
    Progress progress(out, 3, /*draw=*/true);
    progress.RowsDone(1000);
    EXPECT_EQ(LastBar(out), Bar(0, "0/3 frames"));
    progress.FrameDone(1);
    EXPECT_EQ(LastBar(out), Bar(10, "1/3 frames"));
    std::ostringstream quiet;
    Progress hidden(quiet, 3, /*draw=*/false, 10);
    hidden.RowsDone(5);
    hidden.FrameDone(1);
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace dmap::pipeline
