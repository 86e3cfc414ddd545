// SPDX-License-Identifier: Apache-2.0
// Windows in written files: for every written format and every placement
// of the pixels in their layer, the file read back places them as written,
// or a warning says what it does not record.
#include "imageio/windows.h"
#include "imageio/formats.h"
#include "imageio/image_io.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dmap::imageio::test {
namespace {

// Rect is the host interface's plain C struct: compared as text.
std::string Text(const Rect& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ")-(" +
           std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

// The pixels are 70 by 66, JPEG 2000's smallest and then some.
struct Placement {
    const char* name;
    int32_t x, y;  // the first pixel's position
    Rect display;
};

const std::vector<Placement> kPlacements = {
    {"the layer itself", 0, 0, {0, 0, 70, 66}},
    {"expanded beyond the layer", -9, -5, {0, 0, 52, 56}},
    {"cropped inside the layer", 4, 3, {0, 0, 90, 80}},
    {"past the layer's far edges", 4, 3, {0, 0, 60, 60}},
    {"left of the layer only", -2, 3, {0, 0, 90, 80}},
    {"a layer away from the origin", 7, 6, {5, 5, 80, 80}},
};

TEST(WindowsTest, EveryFormatKeepsThePlacementOrSaysWhatItDoesNot) {
    ScratchDir scratch;
    for (const FormatTraits& format : AllFormats()) {
        if (!format.writable) continue;
        for (const Placement& p : kPlacements) {
            SCOPED_TRACE(std::string(format.name) + ", " + p.name);
            OwnedWorld src(70, 66, Depth::k8, p.x, p.y);
            FillPattern(src);
            std::vector<std::string> warnings;
            WriteOptions options;
            options.display_window = p.display;
            options.warn = [&](const std::string& w) {
                if (w.find("cannot record where") != std::string::npos)
                    warnings.push_back(w);
            };
            const std::string path =
                scratch.Path(std::string("placed") + format.extensions[0]);
            WriteImage(path, src.world(), Depth::k8, options);
            const ImageInfo back = ProbeImage(path);
            const Rect data{p.x, p.y, p.x + 70, p.y + 66};
            const bool kept = Text(back.data_window) == Text(data) &&
                              Text(back.display_window) == Text(p.display);
            EXPECT_EQ(warnings.size(), kept ? 0u : 1u)
                << "read back as " << Text(back.data_window) << " in "
                << Text(back.display_window);
            // What is not kept, the file holds as its reader is told.
            const FileWindows file =
                WindowsFor(format.windows, data, p.display);
            EXPECT_EQ(Text(back.data_window), Text(file.data));
            EXPECT_EQ(Text(back.display_window), Text(file.display));
        }
    }
}

TEST(WindowsTest, TheWarningNamesWhatTheFileDoesNotSay) {
    struct Case {
        Format format;
        Rect data, display;
        std::string lost;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {Format::Jpeg, {-9, -5, 265, 149}, {0, 0, 256, 144},
         "JPEG cannot record where these pixels lie: the file does not say "
         "that the pixels start 9 columns left of and 5 rows above the "
         "layer's corner and that the layer is 256 by 144 pixels (OpenEXR "
         "keeps it)."},
        {Format::Tiff, {-2, -1, 4, 3}, {0, 0, 2, 2},
         "TIFF cannot record where these pixels lie: the file does not say "
         "that the pixels start 2 columns left of and 1 row above the "
         "layer's corner and that the layer is 2 by 2 pixels (OpenEXR keeps "
         "it)."},
        {Format::Png, {1, 0, 3, 2}, {0, 0, 4, 4},
         "PNG cannot record where these pixels lie: the file does not say "
         "that the layer is 4 by 4 pixels (OpenEXR keeps it)."},
        {Format::Dpx, {6, 6, 8, 8}, {5, 5, 10, 10},
         "DPX cannot record where these pixels lie: the file does not say "
         "that the layer's corner is at 5, 5 (OpenEXR keeps it)."},
        {Format::Dpx, {6, 6, 8, 8}, {0, 0, 10, 10}, ""},
        {Format::Rla, {-6, 6, 8, 8}, {5, 5, 10, 10}, ""},
        {Format::Bmp, {0, 0, 8, 8}, {0, 0, 8, 8}, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(WindowsLost(TraitsOf(c.format), c.data, c.display), c.lost);
    }
}

}  // namespace
}  // namespace dmap::imageio::test
