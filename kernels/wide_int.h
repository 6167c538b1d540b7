// Exact integer arithmetic wider than 64 bits, for the correlators: products
// of two 64-bit sums (Int128), squares of such products (UInt256), sums of
// either, and their conversion to double and float with one IEEE rounding
// (to nearest, ties to even) from the exact integer.
//
// Portable C++: no __int128, every wide product is built from 32 x 32 -> 64
// bit multiplications, so the results are the same on 32-bit targets. The
// conversions build the IEEE bit pattern from integers and never go through
// a wider floating-point type, so x87 excess precision cannot enter either.
#pragma once

#include <cstdint>

namespace xop {

// A signed 128-bit integer in two's complement: value = hi * 2^64 + lo.
// Range -2^127 .. 2^127 - 1. {0, 0} is zero.
struct Int128 {
    uint64_t lo = 0;
    int64_t hi = 0;
    friend bool operator==(const Int128&, const Int128&) = default;
};

// An unsigned 256-bit integer: value = sum of limb[i] * 2^(64 i), limb[0]
// the least significant. Range 0 .. 2^256 - 1. All limbs zero is zero.
struct UInt256 {
    uint64_t limb[4] = {0, 0, 0, 0};
    friend bool operator==(const UInt256&, const UInt256&) = default;
};

// v itself, widened.
constexpr Int128 to_int128(int64_t v) {
    return Int128{static_cast<uint64_t>(v), v < 0 ? -1 : 0};
}

// True when v lies in the int64 range; then static_cast<int64_t>(v.lo) is v.
constexpr bool fits_int64(Int128 v) {
    return v.hi == (static_cast<int64_t>(v.lo) < 0 ? -1 : 0);
}

constexpr bool is_negative(Int128 v) { return v.hi < 0; }

// The exact product a * b, for every pair of int64 values (the largest,
// INT64_MIN * INT64_MIN = 2^126, fits).
Int128 mul_wide(int64_t a, int64_t b);

// The exact product |a| * |b| of the magnitudes, for every pair of Int128
// values (at most 2^127 * 2^127 = 2^254).
UInt256 mul_magnitudes(Int128 a, Int128 b);

// The exact signed product a * b rounded once to double.
double product_to_double(Int128 a, Int128 b);

// The exact square p * p, for every Int128 p (at most (-2^127)^2 = 2^254).
UInt256 square_wide(Int128 p);

// acc = acc + v. Returns true when the exact sum fits (it is then in acc).
// Returns false when it does not: acc then holds the exact sum modulo 2^128
// (Int128) or 2^256 (UInt256), which callers must treat as lost.
[[nodiscard]] bool add_exact(Int128& acc, Int128 v);
[[nodiscard]] bool add_exact(UInt256& acc, const UInt256& v);

// The double / float nearest to the exact integer v, ties to the value with
// an even significand: the result of one IEEE round-to-nearest-even
// conversion. Zero gives +0.0. For v in the int64 range the result equals
// static_cast<double>(int64) / static_cast<float>(int64) of v. to_float
// rounds the integer directly, never via double (rounding twice can differ
// by one unit in the last place); a UInt256 at or above 2^128 - 2^103 (half
// a unit above FLT_MAX) gives +infinity, as the IEEE conversion does. Every
// Int128 and UInt256 is finite as a double.
double to_double(Int128 v);
float to_float(Int128 v);
double to_double(const UInt256& v);
float to_float(const UInt256& v);

}  // namespace xop
