// SPDX-License-Identifier: Apache-2.0
// Exact 32-bit integer helpers for Fixed arithmetic. Every wrap, shift and
// conversion of a value that may be negative or out of range goes through
// one of these, so none of them is left to undefined behaviour.
#pragma once

#include <cstdint>
#include <limits>

namespace dmap {

// 2 to the power -16: scales a product of two Fixed values back to Fixed.
inline constexpr double kFixedProductScale = 1.52587890625e-05;

// Two's-complement sum and difference, wrapping modulo 2^32. Unsigned
// arithmetic wraps by definition and the conversion back is modular.
constexpr int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) +
                                static_cast<uint32_t>(b));
}

constexpr int32_t WrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) -
                                static_cast<uint32_t>(b));
}

// v times 2^bits modulo 2^32, for bits 0..31; the bits shifted out are lost.
constexpr int32_t WrapShiftLeft(int32_t v, int bits) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) << bits);
}

// v divided by 2^bits rounded toward minus infinity, for bits 0..31: the
// arithmetic shift, which C++20 defines for negative values.
constexpr int32_t ShiftRightArithmetic(int32_t v, int bits) {
    return v >> bits;
}

// Truncation toward zero to a signed 32-bit integer. A value beyond the
// range saturates to INT32_MIN or INT32_MAX and NaN gives 0, where a plain
// conversion would be undefined.
constexpr int32_t TruncateToInt32(double v) {
    if (v != v) return 0;
    // Both bounds are exact doubles; everything strictly between them
    // truncates into the range.
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Rounds to the nearest integer, halves away from zero: adds 0.5 with the
// sign of v, then truncates as TruncateToInt32 does (NaN gives 0).
constexpr int32_t RoundHalfAwayToInt32(double v) {
    return TruncateToInt32(v + (v < 0.0 ? -0.5 : 0.5));
}

// a times b times 2^-16, both converted to double, multiplied, then scaled,
// in that order, and truncated: the product of two Fixed values as Fixed.
constexpr int32_t ScaledProduct(int32_t a, int32_t b) {
    return TruncateToInt32(static_cast<double>(a) * static_cast<double>(b) *
                           kFixedProductScale);
}

// ScaledProduct in integer arithmetic wherever that is provably the same.
// While |a x b| <= 2^53 the double product is exact, scaling it by 2^-16 is
// exact, and truncating the result is the 64-bit quotient by 65536 toward
// zero (C++ division truncates), saturated as TruncateToInt32 saturates.
// A larger product rounds in double, so it takes the double path. |a x b|
// is at most 2^62, inside int64_t.
constexpr int32_t ScaledProductExact(int32_t a, int32_t b) {
    constexpr int64_t kExactLimit = int64_t{1} << 53;
    const int64_t p = static_cast<int64_t>(a) * static_cast<int64_t>(b);
    if (p > kExactLimit || p < -kExactLimit) [[unlikely]]
        return ScaledProduct(a, b);
    // p / 65536 truncated toward zero, as a shift: a negative p is first
    // raised by 65535 so that the arithmetic shift (defined in C++20)
    // rounds toward zero instead of down. Written out, so that no
    // compiler leaves a 64-bit division on this path.
    const int64_t q = (p + ((p >> 63) & 0xFFFF)) >> 16;
    if (q > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (q < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(q);
}

// The remainder of v by m in 0..m-1, for m > 0: v minus the largest multiple
// of m not above v. The truncating remainder lies in -(m-1)..m-1, so adding
// m to a negative one cannot overflow, and m > 0 excludes INT32_MIN % -1.
constexpr int32_t FlooredRemainder(int32_t v, int32_t m) {
    const int32_t r = v % m;
    return r < 0 ? r + m : r;
}

}  // namespace dmap
