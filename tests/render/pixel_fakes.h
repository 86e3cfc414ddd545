// SPDX-License-Identifier: Apache-2.0
// Recording fakes of the host's samplers and colour functions, and a
// hand-built displacement context wired to them, for the per-pixel tests.
#pragma once

#include "host/effect_api.h"
#include "params/param_ids.h"
#include "render/displace_context.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

namespace dmap::test {

struct SamplerCall {
    EffectRef ref;
    Fixed x;
    Fixed y;
    const SampleSpec* spec;
    void* out;
};

// A sampler that records every position it is asked for and writes a fixed
// pixel. It finds itself through the sampled world's host_private, so a
// context can point at two of them at once.
struct FakeSampler {
    FakeSampler() { world.host_private = this; }
    FakeSampler(const FakeSampler&) = delete;
    FakeSampler& operator=(const FakeSampler&) = delete;

    template <class Pixel>
    void Returns(const Pixel& pixel) {
        static_assert(sizeof pixel <= sizeof bytes);
        std::memcpy(bytes.data(), &pixel, sizeof pixel);
        size = sizeof pixel;
    }

    static ErrorCode Sample(EffectRef ref, Fixed x, Fixed y,
                            const SampleSpec* spec, void* out) {
        auto* self = static_cast<FakeSampler*>(spec->src_world->host_private);
        self->calls.push_back({ref, x, y, spec, out});
        if (self->result == Err_None) {
            std::memcpy(out, self->bytes.data(), self->size);
        }
        return self->result;
    }

    PixelWorld world{};
    std::vector<SamplerCall> calls;
    ErrorCode result = Err_None;
    std::array<unsigned char, 16> bytes{};
    size_t size = 0;
};

enum ColourKind { kLuminance, kHue, kLightness, kSaturation };

struct ColourCall {
    ColourKind kind;
    std::array<unsigned char, 16> pixel;
};

// Colour functions that record each call with the pixel they were given and
// write a preset result of a preset width. They find the recorder through
// the effect handle they receive.
struct FakeColours {
    EffectRef Handle() { return reinterpret_cast<EffectRef>(this); }

    template <class T>
    void Set(ColourKind kind, T value) {
        static_assert(sizeof value <= 8);
        std::memcpy(results[kind].data(), &value, sizeof value);
        result_size[kind] = sizeof value;
    }

    template <ColourKind Kind>
    static ErrorCode Measure(EffectRef ref, const void* pixel, void* result) {
        auto* self = reinterpret_cast<FakeColours*>(ref);
        ColourCall call{Kind, {}};
        std::memcpy(call.pixel.data(), pixel, self->pixel_size);
        self->calls.push_back(call);
        if (self->write) {
            std::memcpy(result, self->results[Kind].data(),
                        self->result_size[Kind]);
        }
        return self->error;
    }

    template <class Pixel>
    Pixel CalledWith(size_t i) const {
        Pixel pixel;
        std::memcpy(&pixel, calls.at(i).pixel.data(), sizeof pixel);
        return pixel;
    }

    std::vector<ColourCall> calls;
    size_t pixel_size = 0;
    std::array<std::array<unsigned char, 8>, 4> results{};
    std::array<size_t, 4> result_size{4, 4, 4, 4};
    ErrorCode error = Err_None;
    bool write = true;
};

// A context as the smart render fills it for a centred, unscaled map and
// no offsets: Red drives the horizontal axis and Green the vertical, both
// samplers and the four colour functions are the fakes above.
template <class Pixel>
struct PixelRig {
    PixelRig() {
        in.effect_handle = colours.Handle();
        colours.pixel_size = sizeof(Pixel);
        ctx.map_scale_x = 0x10000;
        ctx.map_scale_y = 0x10000;
        ctx.map_samp.src_world = &map.world;
        ctx.src_samp.src_world = &src.world;
        ctx.horiz_channel = MapChannel::Red;
        ctx.vert_channel = MapChannel::Green;
        ctx.command_in = &in;
        ctx.map_sample_fn = &FakeSampler::Sample;
        ctx.src_sample_fn = &FakeSampler::Sample;
        ctx.luminance_fn = &FakeColours::Measure<kLuminance>;
        ctx.hue_fn = &FakeColours::Measure<kHue>;
        ctx.lightness_fn = &FakeColours::Measure<kLightness>;
        ctx.saturation_fn = &FakeColours::Measure<kSaturation>;
    }
    PixelRig(const PixelRig&) = delete;
    PixelRig& operator=(const PixelRig&) = delete;

    CommandIn in{};
    FakeColours colours;
    FakeSampler map;
    FakeSampler src;
    DisplaceContext ctx{};
};

}  // namespace dmap::test
