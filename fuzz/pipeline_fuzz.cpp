// SPDX-License-Identifier: Apache-2.0
// Read, render and write in one process, as `dmap render` does: fuzzed
// bytes as the input file (its reader chosen by the first byte), the same
// picture as its own map, rendered through the built module with fuzzed
// maxima, and written in a format the second byte chooses. Every step
// either succeeds or fails with its library's error.
#include "fuzz/fuzz_files.h"
#include "imageio/image_io.h"
#include "minihost/host.h"

#include <cstdint>
#include <memory>
#include <string>

#ifndef DMAP_MODULE_PATH
#error "DMAP_MODULE_PATH names the built module"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dmap;
    static const std::shared_ptr<const minihost::Module> module =
        minihost::Module::Load(DMAP_MODULE_PATH);
    static minihost::EffectInstance* instance = [] {
        minihost::HostOptions options;
        options.threads = 2;
        return new minihost::EffectInstance(module, 0, options);
    }();
    if (size < 4) return 0;
    const char* in_ext = fuzz::kExtensions[data[0] % fuzz::kExtensionCount];
    static const char* const kOut[] = {".png", ".tif", ".exr"};
    const char* out_ext = kOut[data[1] % 3];
    const Fixed max = static_cast<Fixed>((data[2] % 41) - 20) << 16;
    const Depth depth = kDepths[data[3] % 3];
    const fuzz::ScratchFile input("pipe-in", in_ext);
    const fuzz::ScratchFile output("pipe-out", out_ext);
    if (!input.Write(data + 4, size - 4)) return 0;
    try {
        imageio::ImageReader reader(input.path());
        const imageio::ImageInfo& info = reader.info();
        fuzz::NoteHeader("read", info);
        if (info.width <= 0 || info.height <= 0 ||
            int64_t{info.width} * info.height > fuzz::kMaxPixels / 4 ||
            !fuzz::Addressable(info)) {
            return 0;
        }
        minihost::Image image(depth, info.width, info.height);
        reader.Read(*image.world(), depth);
        int32_t map_index = 0;
        for (const minihost::ParamInfo& p : instance->params()) {
            if (p.kind == minihost::ParamKind::Layer && p.index > 0 &&
                map_index == 0) {
                map_index = p.index;
            }
            if (p.kind == minihost::ParamKind::Slider) {
                instance->SetValue(p.index, max);
            }
        }
        minihost::FrameInputs inputs{&image, {}};
        inputs.layers[map_index] = &image;
        minihost::Image out = instance->Render(inputs, {});
        imageio::WriteImage(output.path(), *out.world(), depth);
        fuzz::NoteOutcome(std::string("written ") + out_ext);
    } catch (const imageio::ImageError& e) {
        // The message names the file it is about.
        const std::string what = e.what();
        const bool reading = what.find(input.path()) != std::string::npos;
        fuzz::NoteFailure(reading ? "read" : "write",
                          reading ? input.path() : output.path(), what);
    } catch (const minihost::Error& e) {
        fuzz::NoteFailure("render", input.path(), e.what());
    }
    return 0;
}
