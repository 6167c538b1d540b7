/*
 * Multiplies, adds and converts 128-bit and 256-bit integers with 64-bit unsigned steps. Products
 * are formed from magnitudes, limb by limb, and the sign is put back afterwards. A conversion to
 * floating point has two stages: the magnitude is rounded once to 53 or 24 bits, then sign,
 * exponent and significand are packed into a bit pattern. The additions work on two's complement
 * or plain limbs and report through their return value whether the sum fits.
 */
#include "kernels/wide_int.h"

#include <bit>
#include <limits>

namespace xop {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "the conversions build IEEE binary64 / binary32 bit patterns");

namespace {

uint64_t mul32(uint32_t a, uint32_t b) { return static_cast<uint64_t>(a) * b; }

// hi * 2^64 + lo = a * b, from four 32 x 32 -> 64 bit products (a single
// instruction each on a 32-bit target).
void mul_64x64(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
    const auto a0 = static_cast<uint32_t>(a), a1 = static_cast<uint32_t>(a >> 32);
    const auto b0 = static_cast<uint32_t>(b), b1 = static_cast<uint32_t>(b >> 32);
    const uint64_t p00 = mul32(a0, b0), p01 = mul32(a0, b1), p10 = mul32(a1, b0), p11 = mul32(a1, b1);
    // Bits 32..95 collected in one sum: at most 3 * (2^32 - 1), no overflow.
    const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    lo = (mid << 32) | (p00 & 0xffffffffu);
    // This sum cannot overflow, because the whole product is at most (2^64 - 1)^2, below 2^128.
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// |v| as two limbs, least significant first; |-2^127| = 2^127 fits.
void magnitude(Int128 v, uint64_t m[2]) {
    uint64_t lo = v.lo, hi = static_cast<uint64_t>(v.hi);
    if (v.hi < 0) {
        // Negation is complement plus one, and the one reaches the high limb only when the low
        // limb negates to 0: -2^64 is lo 0, hi -1 and becomes lo 0, hi 0 + 1 = 1, while -1 becomes
        // lo 1, hi 0.
        lo = 0 - lo;
        hi = ~hi + (lo == 0 ? 1u : 0u);
    }
    m[0] = lo;
    m[1] = hi;
}

// The magnitude limb[0..n) rounded to `precision` (<= 53) significant bits,
// to nearest, ties to even: value = significand * 2^exponent, with
// 2^(precision-1) <= significand < 2^precision, or significand 0 for zero.
struct Rounded {
    uint64_t significand;
    int exponent;
};

bool bit_at(const uint64_t* limb, int k) { return (limb[k / 64] >> (k % 64)) & 1u; }

// Whether any of the bits 0..k-1 is set.
bool any_below(const uint64_t* limb, int k) {
    for (int i = 0; i < k / 64; ++i) {
        if (limb[i] != 0) return true;
    }
    return k % 64 != 0 && (limb[k / 64] & ((uint64_t{1} << (k % 64)) - 1)) != 0;
}

Rounded round_magnitude(const uint64_t* limb, int n, int precision) {
    int top = n - 1;
    while (top >= 0 && limb[top] == 0) --top;
    if (top < 0) return {0, 0};
    const int length = top * 64 + std::bit_width(limb[top]);
    // With at most 53 bits the value lies in limb[0] and stays exact; it is shifted up until its
    // leading bit is bit precision - 1. At precision 53, the value 5 has length 3 and becomes 5 *
    // 2^50 with exponent -50.
    if (length <= precision) return {limb[0] << (precision - length), length - precision};

    int shift = length - precision;  // the number of bits rounded away, >= 1
    const int i = shift / 64, r = shift % 64;
    uint64_t sig = limb[i] >> r;
    // Skipped for r = 0, where a shift by 64 bits would be undefined, and for the top limb, which
    // has no neighbour above.
    if (r != 0 && i + 1 < n) sig |= limb[i + 1] << (64 - r);
    sig &= (uint64_t{1} << precision) - 1;
    // The highest dropped bit is worth half a unit: round up if it is set and sig is odd or any
    // lower bit is set. At precision 24, 2^24 + 1 is a tie with even sig 2^23 and falls to 2^24;
    // 2^24 + 3 is a tie with odd sig 2^23 + 1 and rises to 2^24 + 4.
    if (bit_at(limb, shift - 1) && ((sig & 1u) != 0 || any_below(limb, shift - 1))) {
        ++sig;
        if (sig >> precision) {  // carried into a new leading bit: 2^precision
            sig >>= 1;
            ++shift;
        }
    }
    return {sig, shift};
}

double make_double(bool negative, Rounded m) {
    if (m.significand == 0) return 0.0;
    const int e = m.exponent + 52;  // the exponent of the leading bit; at most 255
    // The leading significand bit is implicit, so it is masked off: 5 arrives as 5 * 2^50 with
    // exponent -50, has e = 2 and is stored as 1.25 * 2^2. A nonzero integer has e >= 0 and even
    // 2^256 is in range, so neither subnormals nor infinity need a branch.
    const uint64_t bits = (negative ? uint64_t{1} << 63 : 0) | (static_cast<uint64_t>(e + 1023) << 52) |
                          (m.significand & ((uint64_t{1} << 52) - 1));
    return std::bit_cast<double>(bits);
}

float make_float(bool negative, Rounded m) {
    if (m.significand == 0) return 0.0f;
    const int e = m.exponent + 23;
    const uint32_t sign = negative ? uint32_t{1} << 31 : 0;
    // Tested after rounding, so that a value below 2^128 which rounds up to it also gives
    // infinity. An Int128 cannot get here, its magnitude being at most 2^127.
    if (e > 127) return std::bit_cast<float>(sign | 0x7f800000u);
    const uint32_t bits =
        sign | (static_cast<uint32_t>(e + 127) << 23) | (static_cast<uint32_t>(m.significand) & 0x7fffffu);
    return std::bit_cast<float>(bits);
}

}  // namespace

Int128 mul_wide(int64_t a, int64_t b) {
    // Negated as unsigned, because -INT64_MIN overflows int64_t; here it gives 2^63.
    const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    uint64_t hi = 0, lo = 0;
    mul_64x64(ua, ub, hi, lo);
    if ((a < 0) != (b < 0)) {
        lo = 0 - lo;
        hi = ~hi + (lo == 0 ? 1u : 0u);
    }
    return Int128{lo, static_cast<int64_t>(hi)};
}

UInt256 mul_magnitudes(Int128 a, Int128 b) {
    uint64_t ma[2], mb[2];
    magnitude(a, ma);
    magnitude(b, mb);
    UInt256 out;
    for (int i = 0; i < 2; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 2; ++j) {
            uint64_t hi = 0, lo = 0;
            mul_64x64(ma[i], mb[j], hi, lo);
            uint64_t s = out.limb[i + j] + lo;
            uint64_t c = s < lo ? 1 : 0;
            s += carry;
            c += s < carry ? 1 : 0;
            out.limb[i + j] = s;
            carry = hi + c;  // limb + product + carry < 2^128: no overflow
        }
        // Assigned rather than added: row i is the first to reach limb i + 2, which is still 0.
        out.limb[i + 2] = carry;
    }
    return out;
}

UInt256 square_wide(Int128 p) { return mul_magnitudes(p, p); }

double product_to_double(Int128 a, Int128 b) {
    const double d = to_double(mul_magnitudes(a, b));
    // Rounding to nearest even is symmetric about zero, so negating after it does not change the
    // rounding.
    return is_negative(a) != is_negative(b) ? -d : d;
}

bool add_exact(Int128& acc, Int128 v) {
    const uint64_t lo = acc.lo + v.lo;
    // lo < v.lo exactly when the low limbs wrapped, which is the carry into hi. The high limbs are
    // added as unsigned so that an overflow wraps instead of being undefined.
    const uint64_t hi = static_cast<uint64_t>(acc.hi) + static_cast<uint64_t>(v.hi) + (lo < v.lo ? 1u : 0u);
    const auto new_hi = static_cast<int64_t>(hi);
    // Only operands of equal sign can overflow, and then the sign flips.
    const bool fits = (acc.hi < 0) != (v.hi < 0) || (new_hi < 0) == (acc.hi < 0);
    acc = Int128{lo, new_hi};
    return fits;
}

bool add_exact(UInt256& acc, const UInt256& v) {
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t s = acc.limb[i] + v.limb[i];
        const uint64_t c = s < v.limb[i] ? 1 : 0;
        acc.limb[i] = s + carry;
        // At most one of the two carries is 1: an s that wrapped is at most 2^64 - 2, so adding 1
        // to it cannot wrap again.
        carry = c + (acc.limb[i] < carry ? 1 : 0);
    }
    return carry == 0;
}

double to_double(Int128 v) {
    uint64_t m[2];
    magnitude(v, m);
    return make_double(is_negative(v), round_magnitude(m, 2, 53));
}

float to_float(Int128 v) {
    uint64_t m[2];
    magnitude(v, m);
    return make_float(is_negative(v), round_magnitude(m, 2, 24));
}

double to_double(const UInt256& v) { return make_double(false, round_magnitude(v.limb, 4, 53)); }

float to_float(const UInt256& v) { return make_float(false, round_magnitude(v.limb, 4, 24)); }

}  // namespace xop
