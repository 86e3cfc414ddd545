// SPDX-License-Identifier: Apache-2.0
// The library's conversions by type pair: between the integers and float
// OpenImageIO's convert_type, templates of its header compiled here for
// the instruction set the library was built for (x86-64's SSE2: it
// reports "sse2"); between half and float Imath's, which the library's
// rows give bit for bit, NaN payloads and all. Neither does arithmetic
// on a float that is only carried over: a product with 1 would quiet a
// signalling NaN where the compiler does not leave it out.
#include "imageio/sample_conversion.h"

#include <OpenImageIO/half.h>

#include <OpenImageIO/fmath.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace dmap::imageio {

namespace {

namespace OIIO = OIIO_NAMESPACE;

template <class Sample>
void ToFloat(const void* src, float* dst, size_t count) {
    if constexpr (std::is_same_v<Sample, half>) {
        const auto* in = static_cast<const half*>(src);
        for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(in[i]);
    } else {
        OIIO::convert_type(static_cast<const Sample*>(src), dst, count);
    }
}

template <class Sample>
void FromFloat(const float* src, void* dst, size_t count) {
    if constexpr (std::is_same_v<Sample, half>) {
        auto* out = static_cast<half*>(dst);
        for (size_t i = 0; i < count; ++i) out[i] = half(src[i]);
    } else {
        OIIO::convert_type(src, static_cast<Sample*>(dst), count);
    }
}

void ToFloat(const void* src, OIIO::TypeDesc from, float* dst, size_t count) {
    switch (from.basetype) {
        case OIIO::TypeDesc::UINT8: ToFloat<uint8_t>(src, dst, count); break;
        case OIIO::TypeDesc::UINT16: ToFloat<uint16_t>(src, dst, count); break;
        case OIIO::TypeDesc::HALF: ToFloat<half>(src, dst, count); break;
        default: std::memcpy(dst, src, count * sizeof(float)); break;
    }
}

void FromFloat(const float* src, OIIO::TypeDesc to, void* dst, size_t count) {
    switch (to.basetype) {
        case OIIO::TypeDesc::UINT8: FromFloat<uint8_t>(src, dst, count); break;
        case OIIO::TypeDesc::UINT16:
            FromFloat<uint16_t>(src, dst, count);
            break;
        case OIIO::TypeDesc::HALF: FromFloat<half>(src, dst, count); break;
        default: std::memcpy(dst, src, count * sizeof(float)); break;
    }
}

}  // namespace

void ConvertSamples(const void* src, OIIO::TypeDesc from, void* dst,
                    OIIO::TypeDesc to, size_t count) {
    if (from == to) {
        std::memcpy(dst, src, count * from.size());
    } else if (to == OIIO::TypeDesc::FLOAT) {
        ToFloat(src, from, static_cast<float*>(dst), count);
    } else if (from == OIIO::TypeDesc::FLOAT) {
        FromFloat(static_cast<const float*>(src), to, dst, count);
    } else {
        // As the library does, through float.
        std::vector<float> floats(count);
        ToFloat(src, from, floats.data(), count);
        FromFloat(floats.data(), to, dst, count);
    }
}

void ConvertSamplesApart(const void* src, OIIO::TypeDesc from, void* dst,
                         OIIO::TypeDesc to, size_t count, size_t dst_step) {
    // Samples next to each other are a row in one piece.
    if (dst_step == 1) {
        ConvertSamples(src, from, dst, to, count);
        return;
    }
    const size_t in = from.size();
    const size_t out = to.size() * dst_step;
    for (size_t i = 0; i < count; ++i) {
        ConvertSamples(static_cast<const unsigned char*>(src) + i * in, from,
                       static_cast<unsigned char*>(dst) + i * out, to, 1);
    }
}

}  // namespace dmap::imageio
