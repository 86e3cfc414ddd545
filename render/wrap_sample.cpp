// SPDX-License-Identifier: Apache-2.0
// The wrap-around samplers: an alpha-weighted bilinear sample of the source
// image as if it repeated endlessly in both directions.
//
// Coordinates: a Fixed position's integer part (the arithmetic shift right
// by 16, toward minus infinity) is a column or row of the buffer, counted
// from its first pixel (the world's origin is not used); the low 16 bits are
// the fraction toward the next column or row, never negative, so -0.25 is
// column -1 with fraction 0.75. An integer position is that pixel itself,
// bit for bit. Wrap: the column is taken modulo the width into 0..width-1,
// the row modulo the height, and the right neighbour of the last column is
// column 0, the one below the last row is row 0. A world without pixels
// gives a pixel of zeros. NaN or infinite float channels are not corrected:
// they flow into the sums of the neighbours that take part.
#include "render/wrap_sample.h"

#include "host/depth.h"
#include "render/depth_traits.h"
#include "render/fixed_math.h"

#include <cstddef>
#include <cstring>

namespace dmap {
namespace {

bool HasPixels(const SampleSpec* spec) {
    const PixelWorld* world = spec != nullptr ? spec->src_world : nullptr;
    return world != nullptr && world->data != nullptr && world->width > 0 &&
           world->height > 0;
}

// The address of a column's pixel in a row. Pixels are read through
// memcpy, never referenced, so a row_bytes that is not a multiple of the
// pixel's alignment still reads soundly.
template <class Pixel>
const unsigned char* PixelIn(const unsigned char* row, int32_t column) {
    return row + static_cast<std::ptrdiff_t>(column) *
                     static_cast<std::ptrdiff_t>(sizeof(Pixel));
}

template <class Pixel>
Pixel Load(const unsigned char* pixel) {
    Pixel loaded;
    std::memcpy(&loaded, pixel, sizeof loaded);
    return loaded;
}

// v modulo m into 0..m-1, for m > 0. Most samples fall inside the world,
// where v is its own remainder: only the others pay for the division. A
// negative v, taken as unsigned, is at least 2^31 and so never below m.
int32_t Wrap(int32_t v, int32_t m) {
    return static_cast<uint32_t>(v) < static_cast<uint32_t>(m)
               ? v
               : FlooredRemainder(v, m);
}

// The copy shortcuts compare and copy the pixels where they lie: a copy
// through a local would be stored and reloaded in pieces. The copy is a
// memmove, so an output pixel that is itself the source pixel stays sound.
template <class Pixel>
bool SameBits(const unsigned char* a, const unsigned char* b) {
    return std::memcmp(a, b, sizeof(Pixel)) == 0;
}

// The weighted mean of the four neighbours: alpha weighted by the bilinear
// weights, colour weighted by weight x alpha, so that a transparent
// neighbour adds nothing to the colour. A neighbour whose weight is not
// above 0 takes no part; for the integer depths such a weight is 0 and its
// part would be 0 anyway.
template <class D>
void Blend(const typename D::Pixel* const (&n)[4],
           const NeighbourWeights<typename D::Weight>& w,
           typename D::Pixel& out) {
    using Pixel = typename D::Pixel;
    using Channel = typename D::Channel;
    using Sum = typename D::Sum;
    Sum aw[4] = {};
    Sum alpha_sum = 0;
    for (int i = 0; i < 4; ++i) {
        if (w[i] > 0) {
            aw[i] = D::AlphaWeight(n[i]->alpha, w[i]);
            alpha_sum += aw[i];
        }
    }

    const Channel alpha = D::MeanAlpha(alpha_sum);
    if (alpha == 0) {
        out = Pixel{};
        return;
    }
    out.alpha = alpha;

    const Sum divisor = D::ColourWeight(alpha_sum);
    for (Channel Pixel::*channel : {&Pixel::red, &Pixel::green, &Pixel::blue}) {
        Sum sum = 0;
        for (int i = 0; i < 4; ++i) {
            if (aw[i] > 0) {
                sum +=
                    static_cast<Sum>(n[i]->*channel) * D::ColourWeight(aw[i]);
            }
        }
        out.*channel = D::Colour(sum, divisor);
    }
}

template <class D>
ErrorCode WrapSample(Fixed x, Fixed y, const SampleSpec* spec,
                     void* out_pixel) {
    using Pixel = typename D::Pixel;
    Pixel& out = *static_cast<Pixel*>(out_pixel);
    if (!HasPixels(spec)) {
        out = Pixel{};
        return Err_None;
    }
    const PixelWorld& world = *spec->src_world;

    const int32_t column = Wrap(ShiftRightArithmetic(x, 16), world.width);
    const int32_t row = Wrap(ShiftRightArithmetic(y, 16), world.height);
    const typename D::Fraction fx =
        D::ToFraction(static_cast<uint32_t>(x) & 0xFFFFu);
    const typename D::Fraction fy =
        D::ToFraction(static_cast<uint32_t>(y) & 0xFFFFu);

    const unsigned char* const top = RowAddress(world, row);
    const unsigned char* const p = PixelIn<Pixel>(top, column);
    if (fx == 0 && fy == 0) {
        std::memmove(&out, p, sizeof out);
        return Err_None;
    }

    const int32_t right = column + 1 == world.width ? 0 : column + 1;
    const int32_t below = row + 1 == world.height ? 0 : row + 1;
    const unsigned char* const bottom = RowAddress(world, below);
    const unsigned char* const r = PixelIn<Pixel>(top, right);
    const unsigned char* const b = PixelIn<Pixel>(bottom, column);
    const unsigned char* const br = PixelIn<Pixel>(bottom, right);
    if (SameBits<Pixel>(p, r) && SameBits<Pixel>(p, b) &&
        SameBits<Pixel>(p, br)) {
        std::memmove(&out, p, sizeof out);
        return Err_None;
    }

    const Pixel pixels[4] = {Load<Pixel>(p), Load<Pixel>(r), Load<Pixel>(b),
                             Load<Pixel>(br)};
    const Pixel* const neighbours[4] = {&pixels[0], &pixels[1], &pixels[2],
                                        &pixels[3]};
    Blend<D>(neighbours, D::Weights(fx, fy), out);
    return Err_None;
}

}  // namespace

ErrorCode WrapSample8(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                      void* out_pixel) {
    return WrapSample<Depth8>(x, y, spec, out_pixel);
}

ErrorCode WrapSample16(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                       void* out_pixel) {
    return WrapSample<Depth16>(x, y, spec, out_pixel);
}

ErrorCode WrapSampleFloat(EffectRef, Fixed x, Fixed y, const SampleSpec* spec,
                          void* out_pixel) {
    return WrapSample<DepthFloat>(x, y, spec, out_pixel);
}

}  // namespace dmap
