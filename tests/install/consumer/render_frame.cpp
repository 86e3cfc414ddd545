// SPDX-License-Identifier: Apache-2.0
// Loads the installed module through the installed host library, renders
// one 8-bit frame displaced by a ramp and checks that the picture moved.
// With image I/O (the CMake build) it also writes the frame as a PNG.
// Usage: render_frame [MODULE [OUTPUT.png]]; an empty MODULE is the one
// the build found.
#include "host/depth.h"
#include "host/version.h"
#include "minihost/host.h"
#ifdef CONSUMER_WITH_IMAGEIO
#include "imageio/image_io.h"
#endif

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
#ifdef CONSUMER_MODULE
    std::string module_path = CONSUMER_MODULE;
#else
    std::string module_path;
#endif
    if (argc > 1 && *argv[1] != '\0') module_path = argv[1];
    try {
        minihost::EffectInstance effect(minihost::Module::Load(module_path));
        minihost::Image input(dmap::Depth::k8, 64, 32);
        minihost::Image map(dmap::Depth::k8, 64, 32);
        for (int32_t y = 0; y < 32; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                const auto level =
                    static_cast<uint8_t>((x / 4 + y / 4) % 2 * 255);
                input.at<Pixel8>(x, y) = {255, level, level, level};
                const auto ramp = static_cast<uint8_t>(x * 4);
                map.at<Pixel8>(x, y) = {255, ramp, ramp, 128};
            }
        }
        minihost::FrameInputs inputs;
        inputs.input = &input;
        inputs.layers[effect.LayerParams().front()] = &map;
        const minihost::Image out = effect.Render(inputs, {});
        if (out.empty() || out.SamePixels(input)) {
            std::cerr << "render_frame: the frame did not change\n";
            return 1;
        }
#ifdef CONSUMER_WITH_IMAGEIO
        if (argc > 2) {
            dmap::imageio::WriteImage(argv[2], *out.world(), out.depth());
        }
#endif
        std::cout << "Rendered " << out.width() << "x" << out.height() << " "
                  << dmap::DepthName(out.depth()) << " through "
                  << effect.registration().name << " " << DMAP_VERSION_STRING
                  << "\n";
    } catch (const std::exception& e) {
        std::cerr << "render_frame: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
