// SPDX-License-Identifier: Apache-2.0
// Makes the demo's pictures: the bundled input and displacement map, and a
// before/after picture of two images side by side.
//
//   dmap_demo_images inputs DIR        writes DIR/input.png and DIR/map.png
//   dmap_demo_images side-by-side LEFT RIGHT OUT
//
// The input is a checkerboard with a grid and a few flat shapes, whose
// straight edges show any displacement; the map is a ripple spreading from
// the centre, red driving the horizontal and green the vertical shift, as
// the effect's parameters do by default. Everything is drawn here, with 4 by
// 4 supersampling for smooth edges; no third-party image is used.
#include "host/effect_api.h"
#include "imageio/image_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using dmap::Depth;

constexpr int32_t kWidth = 480;
constexpr int32_t kHeight = 320;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

// An 8-bit world that owns its pixels, rows packed.
struct Canvas {
    Canvas(int32_t w, int32_t h, Pixel8 fill)
        : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
    Pixel8& At(int32_t x, int32_t y) {
        return pixels[static_cast<size_t>(y) * width + x];
    }
    PixelWorld World() {
        return PixelWorld{pixels.data(),
                          width * static_cast<int32_t>(sizeof(Pixel8)),
                          width,
                          height,
                          0,
                          0,
                          nullptr};
    }
    int32_t width;
    int32_t height;
    std::vector<Pixel8> pixels;
};

uint8_t Level(double v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5);
}

// ------------------------------------------------------------- the input

bool InCircle(double x, double y, double cx, double cy, double r) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// Whether p lies left of or on the edge a -> b.
double EdgeSide(double ax, double ay, double bx, double by, double px,
                double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

Rgb Scene(double x, double y) {
    const Rgb cream{0.94, 0.91, 0.83};
    const Rgb blue{0.22, 0.44, 0.64};
    const Rgb ink{0.10, 0.11, 0.16};
    const Rgb coral{0.95, 0.45, 0.35};
    const Rgb gold{0.98, 0.78, 0.26};
    const Rgb green{0.30, 0.70, 0.46};

    if (InCircle(x, y, 120, 165, 62)) return coral;
    if (InCircle(x, y, 360, 105, 56) && !InCircle(x, y, 360, 105, 34))
        return gold;
    if (EdgeSide(300, 285, 370, 172, x, y) >= 0 &&
        EdgeSide(370, 172, 440, 285, x, y) >= 0 &&
        EdgeSide(440, 285, 300, 285, x, y) >= 0) {
        return green;
    }
    // Grid lines through the middle of every square, 1.5 pixels wide.
    const double gx = std::fmod(x, 40.0);
    const double gy = std::fmod(y, 40.0);
    if (std::fabs(gx - 20.0) < 0.75 || std::fabs(gy - 20.0) < 0.75) return ink;
    const bool odd =
        (static_cast<int>(x / 40.0) + static_cast<int>(y / 40.0)) % 2 != 0;
    return odd ? blue : cream;
}

// ---------------------------------------------------------------- the map

// A ripple from the centre: the shift points away from the centre and
// swings with the distance, fading toward the corners. Red and green hold
// the horizontal and vertical shift around middle grey, blue is middle grey.
Rgb Ripple(double x, double y) {
    const double dx = x - kWidth / 2.0;
    const double dy = y - kHeight / 2.0;
    const double r = std::sqrt(dx * dx + dy * dy);
    const double swing =
        std::sin(2.0 * kPi * r / 72.0) * std::exp(-(r * r) / (240.0 * 240.0));
    const double ux = r > 0 ? dx / r : 0.0;
    const double uy = r > 0 ? dy / r : 0.0;
    return Rgb{0.5 + 0.49 * swing * ux, 0.5 + 0.49 * swing * uy, 0.5};
}

template <class Fn>
Canvas Draw(Fn fn) {
    constexpr int kSub = 4;
    Canvas canvas(kWidth, kHeight, Pixel8{255, 0, 0, 0});
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            Rgb sum{0, 0, 0};
            for (int j = 0; j < kSub; ++j) {
                for (int i = 0; i < kSub; ++i) {
                    const Rgb c =
                        fn(x + (i + 0.5) / kSub, y + (j + 0.5) / kSub);
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                }
            }
            constexpr double n = kSub * kSub;
            canvas.At(x, y) = Pixel8{255, Level(sum.r / n), Level(sum.g / n),
                                     Level(sum.b / n)};
        }
    }
    return canvas;
}

// ------------------------------------------------------- side by side

// Reads an image at 8 bits over white.
Canvas ReadOverWhite(const std::string& path) {
    dmap::imageio::ImageReader reader(path);
    const auto& info = reader.info();
    Canvas c(info.width, info.height, Pixel8{});
    reader.Read(c.World(), Depth::k8);
    for (Pixel8& p : c.pixels) {
        const auto over = [&](uint8_t v) {
            return static_cast<uint8_t>(
                (v * p.alpha + 255 * (255 - p.alpha) + 127) / 255);
        };
        p = Pixel8{255, over(p.red), over(p.green), over(p.blue)};
    }
    return c;
}

void SideBySide(const std::string& left_path, const std::string& right_path,
                const std::string& out_path) {
    constexpr int32_t kGap = 16;
    const Canvas left = ReadOverWhite(left_path);
    const Canvas right = ReadOverWhite(right_path);
    Canvas out(left.width + kGap + right.width,
               std::max(left.height, right.height), Pixel8{255, 255, 255, 255});
    const auto place = [&](const Canvas& c, int32_t x0) {
        const int32_t y0 = (out.height - c.height) / 2;
        for (int32_t y = 0; y < c.height; ++y) {
            std::copy_n(
                c.pixels.begin() + static_cast<std::ptrdiff_t>(y) * c.width,
                c.width,
                out.pixels.begin() +
                    static_cast<std::ptrdiff_t>(y + y0) * out.width + x0);
        }
    };
    place(left, 0);
    place(right, left.width + kGap);
    dmap::imageio::WriteImage(out_path, out.World(), Depth::k8);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: dmap_demo_images inputs DIR\n"
                 "       dmap_demo_images side-by-side LEFT RIGHT OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "inputs") {
            Canvas input = Draw(Scene);
            dmap::imageio::WriteImage(args[1] + "/input.png", input.World(),
                                      Depth::k8);
            Canvas map = Draw(Ripple);
            dmap::imageio::WriteImage(args[1] + "/map.png", map.World(),
                                      Depth::k8);
            return 0;
        }
        if (args.size() == 4 && args[0] == "side-by-side") {
            SideBySide(args[1], args[2], args[3]);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dmap_demo_images: %s\n", e.what());
        return 1;
    }
    return Usage();
}
