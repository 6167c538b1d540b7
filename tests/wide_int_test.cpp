/*
 * Checks 128-bit signed and 256-bit unsigned arithmetic: widening products, squares, sums with
 * overflow reports, and conversion to float and double. Fixed tables cover the edges, and seeded
 * random loops cover the rest with the same inputs on each run. Conversions are judged by
 * rounds_correctly, which rebuilds the input and the neighbours of the result as exact 320-bit
 * integers and compares them without any floating-point arithmetic. Integer operations are
 * compared with hand-computed words and, where the compiler has a 128-bit integer, with native
 * results.
 */
#include "kernels/wide_int.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

using namespace xop;

namespace xop {

// Readable failure messages: the words, most significant first, in hex.
void PrintTo(const Int128& v, std::ostream* os) {
    *os << std::hex << "0x" << static_cast<uint64_t>(v.hi) << ":" << v.lo << std::dec;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types. Words are not zero-padded: a limb holding 1 prints as 1, not as sixteen
// digits.
void PrintTo(const UInt256& v, std::ostream* os) {
    *os << std::hex << "0x" << v.limb[3] << ":" << v.limb[2] << ":" << v.limb[1] << ":" << v.limb[0] << std::dec;
}

}  // namespace xop

namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kAll = ~uint64_t{0};
// The low word comes first and is unsigned; the sign lives in the high word alone. So {0, kMin64}
// is -2^127 and {kAll, kMax64} is 2^127 - 1.
constexpr Int128 kMin128{0, kMin64};
constexpr Int128 kMax128{kAll, kMax64};

// The rounding reference: a non-negative integer of 320 bits, little-endian
// 32-bit limbs, with only what the check needs. Deliberately unlike the code
// under test: bit by bit where that is simplest.
using Exact = std::array<uint32_t, 10>;
// Ten limbs of 32 bits. The largest sums formed are twice a 256-bit input and a double near 2^256
// plus its neighbour, both under 2^258, so there is room to spare.
constexpr int kExactBits = 320;

// Throws for a bit past the top instead of dropping it, so a reference that is too small cannot
// pass for a correct one. k must not be negative; exact_from_value checks its exponent for that
// reason.
void set_bit(Exact& a, int k) {
    if (k >= kExactBits) throw std::out_of_range("reference integer too small");
    a[k / 32] |= uint32_t{1} << (k % 32);
}

Exact pow2(int k) {
    Exact a{};
    set_bit(a, k);
    return a;
}

Exact exact_from(const uint64_t* limb, int n) {
    Exact a{};
    for (int i = 0; i < 64 * n; ++i) {
        if ((limb[i / 64] >> (i % 64)) & 1u) set_bit(a, i);
    }
    return a;
}

Exact exact_from(const UInt256& v) { return exact_from(v.limb, 4); }

// |v|, and whether v is negative.
Exact exact_from(Int128 v, bool& negative) {
    // Two's complement negation over two words: invert both, add one to the low word, and carry
    // into the high word just when the low word becomes zero. For -2^127 the words {0, 2^63} come
    // back unchanged, which read as unsigned is the right magnitude 2^127.
    negative = v.hi < 0;
    uint64_t m[2] = {v.lo, static_cast<uint64_t>(v.hi)};
    if (negative) {
        m[0] = ~m[0] + 1;
        m[1] = ~m[1] + (m[0] == 0 ? 1u : 0u);
    }
    return exact_from(m, 2);
}

Exact plus(const Exact& a, const Exact& b) {
    Exact s{};
    uint64_t carry = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two 32-bit limbs and a carry of one add up to at most 2^33 - 1, so the 64-bit
        // accumulator cannot overflow.
        carry += uint64_t{a[i]} + b[i];
        s[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    if (carry != 0) throw std::out_of_range("reference integer too small");
    return s;
}

int compare(const Exact& a, const Exact& b) {
    // The highest limb that differs decides, so the scan runs from the top. The index is unsigned,
    // hence the decrement inside the condition.
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// One more than the index of the highest set bit, so 2^24 gives 25; zero gives 0, which
// rounds_correctly uses to recognise a zero input.
int bit_length(const Exact& a) {
    for (int k = kExactBits - 1; k >= 0; --k) {
        if ((a[k / 32] >> (k % 32)) & 1u) return k + 1;
    }
    return 0;
}

// The significand of a finite positive r as an integer, and r's exponent:
// r = significand * 2^exponent.
template <class T>
uint64_t significand_of(T r, int& exponent) {
    constexpr int p = std::numeric_limits<T>::digits;
    int e = 0;
    // frexp yields f in [1/2, 1), so scaling by 2^p gives an integer in [2^(p-1), 2^p) with
    // nothing lost. For the float 2^24, f is 0.5 and e is 25, giving significand 2^23 and exponent
    // 1.
    const T f = std::frexp(r, &e);
    exponent = e - p;
    return static_cast<uint64_t>(std::ldexp(f, p));
}

// The finite r >= 2^(digits - 1), an integer, exactly.
template <class T>
Exact exact_from_value(T r) {
    int e = 0;
    const uint64_t s = significand_of(r, e);
    // A negative exponent means r lies below 2^(digits - 1). rounds_correctly gets here with
    // inputs of at least 2^digits, so a result that small is already far off and ends in an
    // exception.
    if (e < 0) throw std::logic_error("not an integer");
    Exact a{};
    for (int i = 0; i < 64; ++i) {
        if ((s >> i) & 1u) set_bit(a, i + e);
    }
    return a;
}

// Whether r is (-1)^negative * m rounded to nearest, ties to even: r lies
// within half a unit of m on either side, and on a tie r is the even one.
// Checked on the exact integers 2m, r + its lower and r + its upper
// neighbour; above the largest finite value the next value is 2^max_exponent,
// so that overflow to infinity follows the same rule.
template <class T>
testing::AssertionResult rounds_correctly(const Exact& m, bool negative, T r) {
    constexpr int p = std::numeric_limits<T>::digits;
    const T max = std::numeric_limits<T>::max();
    const bool zero = bit_length(m) == 0;
    // Zero has to come back as +0: signbit tells -0 apart, which the comparison by value further
    // down would not.
    if (std::signbit(r) != (negative && !zero)) return testing::AssertionFailure() << "wrong sign: " << r;
    r = std::fabs(r);
    // An integer of at most p bits is representable, so equality is required. p is at most 53
    // here, and the two lowest 32-bit limbs hold all of m. This branch also keeps small values
    // away from exact_from_value, which needs large ones.
    if (bit_length(m) <= p) {
        uint64_t v = 0;
        for (int i = 0; i < 2; ++i) v |= uint64_t{m[i]} << (32 * i);
        if (r == static_cast<T>(v)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << r << " is not the exact " << v;
    }
    // The midpoint between r and a neighbour may not be an integer, but twice it is their sum.
    // Comparing 2m with that sum avoids halves.
    const Exact twice = plus(m, m);
    // Beyond the largest finite value; only a float can get there.
    const auto beyond = [] { return pow2(std::numeric_limits<T>::max_exponent); };
    // For float the test amounts to 2m >= (2^128 - 2^104) + 2^128, that is m >= 2^128 - 2^103. An
    // infinite double would ask pow2 for bit 1024 and throw, which fails the test too.
    if (std::isinf(r)) {
        // The largest finite value is odd, so its upper tie goes to infinity.
        if (compare(twice, plus(exact_from_value(max), beyond())) >= 0) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "overflowed to infinity below the threshold";
    }
    int e = 0;
    // The parity of the significand settles ties. With m = 2^24 + 1 as a float, r = 2^24 has the
    // even significand 2^23 and the upper neighbour 2^24 + 2; both 2m and the sum are 2^25 + 2, so
    // high is 0 and r is accepted. For r = 2^24 + 2 the significand is odd, low is 0, and r is
    // rejected.
    const bool even = (significand_of(r, e) & 1u) == 0;
    const Exact exact_r = exact_from_value(r);
    // The two neighbours are taken separately because the spacing changes at a power of two: below
    // the float 2^24 the step is 1, above it 2.
    const Exact below = exact_from_value(std::nextafter(r, T{0}));
    // nextafter would return infinity for the largest finite value, and infinity has no
    // significand to take apart, so 2^max_exponent stands in for it.
    const Exact above = r == max ? beyond() : exact_from_value(std::nextafter(r, std::numeric_limits<T>::infinity()));
    const int low = compare(twice, plus(exact_r, below));
    const int high = compare(twice, plus(exact_r, above));
    if ((low > 0 || (low == 0 && even)) && (high < 0 || (high == 0 && even))) return testing::AssertionSuccess();
    return testing::AssertionFailure() << r << " is not the nearest (ties to even); low " << low << ", high " << high;
}

testing::AssertionResult converts_correctly(Int128 v) {
    bool negative = false;
    const Exact m = exact_from(v, negative);
    // Each type is converted straight from v and checked against the same exact magnitude, so an
    // error in one cannot hide behind the other.
    if (auto d = rounds_correctly(m, negative, to_double(v)); !d) return d << " (double)";
    if (auto f = rounds_correctly(m, negative, to_float(v)); !f) return f << " (float)";
    return testing::AssertionSuccess();
}

testing::AssertionResult converts_correctly(const UInt256& v) {
    const Exact m = exact_from(v);
    if (auto d = rounds_correctly(m, false, to_double(v)); !d) return d << " (double)";
    if (auto f = rounds_correctly(m, false, to_float(v)); !f) return f << " (float)";
    return testing::AssertionSuccess();
}

// Random values of every bit length, both signs.
int64_t random_int64(std::mt19937_64& rng) {
    // An unshifted draw has one of its top bits set nearly every time. Shifting by 0 to 63 makes
    // short values as common as long ones. The negation below is done unsigned, where it wraps
    // instead of overflowing.
    const uint64_t v = rng() >> (rng() % 64);
    return static_cast<int64_t>((rng() & 1u) ? v : 0 - v);
}

Int128 random_int128(std::mt19937_64& rng) {
    Int128 v{rng(), static_cast<int64_t>(rng())};
    const int k = static_cast<int>(rng() % 128);  // arithmetic shift right by k
    // Shifting a 64-bit word by 64 or more is undefined, so k >= 64 moves the high word down and
    // fills the top with its sign, 0 or -1. k = 0 is left out because the other branch would shift
    // by 64 - 0.
    if (k >= 64) {
        v = Int128{static_cast<uint64_t>(v.hi >> (k - 64)), v.hi >> 63};
    } else if (k > 0) {
        v = Int128{(v.lo >> k) | (static_cast<uint64_t>(v.hi) << (64 - k)), v.hi >> k};
    }
    return v;
}

// Valid for k from 0 to 126; bit 127 is the sign, so k = 127 would give -2^127.
Int128 int128_pow2(int k) {
    return k < 64 ? Int128{uint64_t{1} << k, 0} : Int128{0, int64_t{1} << (k - 64)};
}

// Negates modulo 2^128, with the carry reaching the high word when the low word is zero. -2^127
// has no positive counterpart and maps to itself.
Int128 negate(Int128 v) {
    const uint64_t lo = 0 - v.lo;
    return Int128{lo, static_cast<int64_t>(~static_cast<uint64_t>(v.hi) + (lo == 0 ? 1u : 0u))};
}

// For building test inputs: an overflow here is a mistake in the table, so it throws instead of
// going on with a wrapped value.
Int128 add(Int128 a, Int128 b) {
    if (!add_exact(a, b)) throw std::logic_error("unexpected Int128 overflow");
    return a;
}

// Writes a single limb and relies on a default-constructed UInt256 being zero in the others. k
// runs from 0 to 255.
UInt256 uint256_pow2(int k) {
    UInt256 v;
    v.limb[k / 64] = uint64_t{1} << (k % 64);
    return v;
}

}  // namespace

// Each product is checked in both argument orders, together with whether it fits in 64 bits and
// whether its sign is right; a zero factor never makes it negative.
TEST(MulWide, EdgeProducts) {
    struct Case {
        int64_t a, b;
        Int128 product;
        bool fits;
    };
    // The same low word means different values depending on the high word: {t63, -1} is -2^63 and
    // fits in an int64_t, {t63, 0} is +2^63 and does not. A check of the low word alone would
    // confuse them.
    const uint64_t t63 = uint64_t{1} << 63;
    for (const Case& c : {
             Case{0, kMin64, {0, 0}, true},
             Case{1, -1, {kAll, -1}, true},
             Case{-1, -1, {1, 0}, true},
             Case{kMin64, 1, {t63, -1}, true},
             Case{kMin64, -1, {t63, 0}, false},  // 2^63
             Case{kMin64, kMin64, {0, int64_t{1} << 62}, false},  // 2^126
             Case{kMax64, kMax64, {1, (int64_t{1} << 62) - 1}, false},  // 2^126 - 2^64 + 1
             Case{kMin64, kMax64, {t63, -(int64_t{1} << 62)}, false},  // -2^126 + 2^63
             Case{3037000499, 3037000499, {9223372030926249001u, 0}, true},  // just below 2^63
             Case{3037000500, 3037000500, {9223372037000250000u, 0}, false},  // just above 2^63
             Case{-3037000500, 3037000500, {0 - uint64_t{9223372037000250000u}, -1}, false},
             Case{4294967295, 4294967297, {kAll, 0}, false},  // 2^64 - 1
             Case{4294967296, 4294967296, {0, 1}, false},  // 2^64
             Case{-4294967296, 4294967296, {0, -1}, false},
             Case{4294967297, 4294967297, {8589934593u, 1}, false},  // 2^64 + 2^33 + 1
         }) {
        const Int128 p = mul_wide(c.a, c.b);
        EXPECT_EQ(p, c.product) << c.a << " * " << c.b;
        EXPECT_EQ(mul_wide(c.b, c.a), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(fits_int64(p), c.fits) << c.a << " * " << c.b;
        EXPECT_EQ(is_negative(p), (c.a < 0) != (c.b < 0) && c.a != 0 && c.b != 0);
    }
    EXPECT_EQ(to_int128(kMin64), (Int128{uint64_t{1} << 63, -1}));
    EXPECT_EQ(to_int128(kMax64), (Int128{uint64_t{kMax64}, 0}));
    EXPECT_TRUE(fits_int64(to_int128(kMin64)));
    EXPECT_FALSE(fits_int64(Int128{uint64_t{1} << 63, 0}));
}

TEST(SquareWide, EdgeSquares) {
    struct Case {
        Int128 p;
        UInt256 square;
    };
    // Bit 62 of limb 1 is bit 126 of the whole, and bit 62 of limb 3 is bit 254. The square 2^254
    // - 2^128 + 1 is 2^128 (2^126 - 1) + 1, hence limbs 1, 0, kAll, 2^62 - 1.
    const uint64_t t62 = uint64_t{1} << 62;
    for (const Case& c : {
             Case{{0, 0}, {{0, 0, 0, 0}}},
             Case{{kAll, -1}, {{1, 0, 0, 0}}},                         // (-1)^2
             Case{mul_wide(kMin64, -1), {{0, t62, 0, 0}}},              // (2^63)^2 = 2^126
             Case{{0, 1}, {{0, 0, 1, 0}}},                              // (2^64)^2
             Case{{kAll, 0}, {{1, 0 - uint64_t{2}, 0, 0}}},             // (2^64 - 1)^2
             Case{mul_wide(kMin64, kMin64), {{0, 0, 0, uint64_t{1} << 60}}},  // (2^126)^2
             Case{kMin128, {{0, 0, 0, t62}}},                           // (-2^127)^2 = 2^254
             Case{kMax128, {{1, 0, kAll, t62 - 1}}},                    // 2^254 - 2^128 + 1
             Case{{1, kMin64}, {{1, 0, kAll, t62 - 1}}},                // (-2^127 + 1)^2
         }) {
        EXPECT_EQ(square_wide(c.p), c.square) << c.p.hi << ":" << c.p.lo;
    }
}

TEST(MulMagnitudes, ProductsOfTwoWideValues) {
    struct Case {
        Int128 a, b;
        UInt256 product;
    };
    const uint64_t t63 = uint64_t{1} << 63;
    for (const Case& c : {
             Case{{0, 0}, kMax128, {{0, 0, 0, 0}}},
             Case{{1, 1}, {kAll, 0}, {{kAll, kAll, 0, 0}}},                      // (2^64 + 1)(2^64 - 1) = 2^128 - 1
             Case{kMin128, kMax128, {{0, t63, kAll, (uint64_t{1} << 62) - 1}}},  // 2^127 (2^127 - 1)
             Case{{kAll, -1}, {5, 0}, {{5, 0, 0, 0}}},                           // |-1| x 5
         }) {
        EXPECT_EQ(mul_magnitudes(c.a, c.b), c.product);
        EXPECT_EQ(mul_magnitudes(c.b, c.a), c.product);
    }
    // For 64-bit factors the product is the magnitude of mul_wide's, exactly.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) {
        const auto x = static_cast<int64_t>(rng()), y = static_cast<int64_t>(rng() >> (i % 64));
        const Int128 p = mul_wide(x, y);
        // Takes the magnitude of the signed product by hand. It is at most 2^126, so the upper two
        // limbs of the expected value are zero.
        uint64_t lo = p.lo, hi = static_cast<uint64_t>(p.hi);
        if (is_negative(p)) {
            lo = 0 - lo;
            hi = ~hi + (lo == 0 ? 1u : 0u);
        }
        EXPECT_EQ(mul_magnitudes(to_int128(x), to_int128(y)), (UInt256{{lo, hi, 0, 0}})) << x << " x " << y;
    }
}

// add_exact stores the sum modulo the width in its first argument even when it returns false, so
// both the flag and the stored value are checked. For example -2^127 + -2^127 reports overflow and
// leaves 0.
TEST(AddExact, ReportsOverflowAndWraps) {
    struct Case {
        Int128 a, b, sum;
        bool fits;
    };
    const uint64_t t63 = uint64_t{1} << 63;
    for (const Case& c : {
             Case{{kAll, 0}, {1, 0}, {0, 1}, true},  // carry into the high word
             Case{{0, 1}, {kAll, -1}, {kAll, 0}, true},  // borrow from it
             Case{kMax128, {1, 0}, kMin128, false},
             Case{kMin128, {kAll, -1}, kMax128, false},
             Case{kMin128, kMax128, {kAll, -1}, true},
             Case{kMin128, kMin128, {0, 0}, false},
             Case{mul_wide(kMin64, kMin64), mul_wide(kMin64, kMin64), {0, kMin64}, false},  // 2^127
             Case{mul_wide(kMin64, kMin64), mul_wide(kMin64, kMax64), {t63, 0}, true},  // 2^63
         }) {
        Int128 acc = c.a;
        EXPECT_EQ(add_exact(acc, c.b), c.fits) << c.a.hi << ":" << c.a.lo << " + " << c.b.hi << ":" << c.b.lo;
        EXPECT_EQ(acc, c.sum);
    }

    // A carry out of the lowest limb has to ripple through two more full limbs before it lands in
    // the top one.
    UInt256 acc{{kAll, kAll, kAll, 0}};
    EXPECT_TRUE(add_exact(acc, UInt256{{1, 0, 0, 0}}));
    EXPECT_EQ(acc, (UInt256{{0, 0, 0, 1}}));
    UInt256 max{{kAll, kAll, kAll, kAll}};
    EXPECT_FALSE(add_exact(max, UInt256{{1, 0, 0, 0}}));
    EXPECT_EQ(max, UInt256{});
    UInt256 twice = square_wide(kMin128);  // 2^254, added to itself in place
    // Both arguments are the same object, so each limb of the second operand is overwritten as the
    // sum is stored; the carry must not be worked out from a limb already replaced. Doubling once
    // more gives 2^256, which no longer fits.
    EXPECT_TRUE(add_exact(twice, twice));
    EXPECT_EQ(twice, uint256_pow2(255));
    EXPECT_FALSE(add_exact(twice, twice));
}

TEST(Conversion, MatchesTheInt64ConversionInsideItsRange) {
    // The last two round to another float via double.
    std::vector<int64_t> values = {0, 1, -1, kMin64, kMax64, kMin64 + 1, kMax64 - 1,
                                   (int64_t{1} << 60) + (int64_t{1} << 36) + 1,
                                   (int64_t{1} << 60) + 3 * (int64_t{1} << 36) - 1};
    // 24 and 53 are the significand widths of float and double, where integers stop being exact.
    // Above 2^53 doubles are 2 apart, so 2^53 + 1 is a tie that goes down to 2^53 and 2^53 + 3 one
    // that goes up to 2^53 + 4.
    for (int k : {24, 25, 53, 54, 60, 62}) {
        const int64_t b = int64_t{1} << k;
        for (int64_t d : {-3, -2, -1, 0, 1, 2, 3}) {
            values.push_back(b + d);
            values.push_back(-(b + d));
        }
    }
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) values.push_back(random_int64(rng));
    for (int64_t v : values) {
        const Int128 w = to_int128(v);
        // Compares bit patterns, since 0.0 == -0.0 would let a wrongly signed zero through.
        EXPECT_EQ(std::bit_cast<uint64_t>(to_double(w)), std::bit_cast<uint64_t>(static_cast<double>(v))) << v;
        EXPECT_EQ(std::bit_cast<uint32_t>(to_float(w)), std::bit_cast<uint32_t>(static_cast<float>(v))) << v;
    }
}

// Values where rounding to double first and then to float gives another
// float than rounding the integer once; and ties, which go to the even
// significand. Each below 2^64, in the Int128 range and as a UInt256.
TEST(Conversion, FloatRoundsOnceFromTheInteger) {
    // Floats just above 2^k are 2^(k - 23) apart, so 2^(k - 24) is half a step and float_a is
    // even. Take 2^60 + 2^36 + 1: doubles there are 256 apart, so the 1 is lost and the double is
    // exactly the tie, which then goes down to 2^60. Rounding once gives 2^60 + 2^37.
    struct Case {
        int k;  // the value is 2^k + a * 2^(k - 24) + b
        int a, b;
        int float_a;  // the float expected: 2^k + float_a * 2^(k - 24)
        bool twice_differs;
    };
    for (const Case& c : {
             Case{60, 1, 1, 2, true},   // above the tie: up; via double the tie, then down to even
             Case{60, 3, -1, 2, true},  // below the tie: down; via double the tie, then up to even
             Case{60, 1, 0, 0, false},  // a tie: down to the even significand
             Case{60, 3, 0, 4, false},  // a tie: up to the even significand
             Case{60, 1, -1, 0, false},
             Case{100, 1, 1, 2, true},
             Case{100, 3, -1, 2, true},
             Case{100, 1, 0, 0, false},
             Case{100, 3, 0, 4, false},
             Case{126, 1, 1, 2, true},
             Case{126, 3, -1, 2, true},
             Case{24, 0, 1, 0, false},  // 2^24 + 1, a tie for float
             Case{24, 0, 3, 4, false},  // 2^24 + 3
         }) {
        Int128 v = int128_pow2(c.k);
        for (int i = 0; i < c.a; ++i) v = add(v, int128_pow2(c.k - 24));
        v = add(v, to_int128(c.b));
        const float expected = std::ldexp(1.0f, c.k) + std::ldexp(static_cast<float>(c.float_a), c.k - 24);
        // v is positive in each case, so its two words are also the low limbs of the unsigned
        // value.
        const UInt256 u{{v.lo, static_cast<uint64_t>(v.hi), 0, 0}};
        EXPECT_EQ(to_float(v), expected) << c.k << " " << c.a << " " << c.b;
        EXPECT_EQ(to_float(u), expected) << c.k << " " << c.a << " " << c.b;
        EXPECT_EQ(to_float(negate(v)), -expected) << c.k << " " << c.a << " " << c.b;
        // Confirms that the table does separate the two methods: where twice_differs is set, going
        // through double must give the wrong float.
        EXPECT_EQ(static_cast<float>(to_double(v)) != expected, c.twice_differs) << c.k << " " << c.a << " " << c.b;
        EXPECT_TRUE(converts_correctly(v));
        EXPECT_TRUE(converts_correctly(u));
    }
}

TEST(Conversion, FloatOverflowsToInfinityAtHalfAUnitAboveTheLargestFloat) {
    const float max = std::numeric_limits<float>::max();  // 2^128 - 2^104
    // kAll << 39 is 2^64 - 2^39, and in limb 1 it counts 2^64 times as much: 2^128 - 2^103.
    // Subtracting one borrows through limb 0, which gives the words of below.
    const UInt256 tie{{0, kAll << 39, 0, 0}};                 // 2^128 - 2^103
    const UInt256 below{{kAll, (kAll << 39) - 1, 0, 0}};  // 2^128 - 2^103 - 1
    EXPECT_EQ(to_float(below), max);
    EXPECT_TRUE(std::isinf(to_float(tie)));
    EXPECT_EQ(to_double(tie), static_cast<double>(max) + std::ldexp(1.0, 103));
    EXPECT_EQ(to_float(UInt256{{0, 0, 0, 0}}), 0.0f);
    EXPECT_FALSE(std::signbit(to_float(UInt256{})));
    EXPECT_FALSE(std::signbit(to_double(Int128{})));

    const UInt256 all{{kAll, kAll, kAll, kAll}};
    // 2^256 - 1 needs 256 significant bits, so it rounds up to 2^256, a value the integer type
    // itself cannot hold.
    EXPECT_EQ(to_double(all), std::ldexp(1.0, 256));
    EXPECT_TRUE(std::isinf(to_float(all)));
    EXPECT_EQ(to_double(square_wide(kMin128)), std::ldexp(1.0, 254));
    EXPECT_EQ(to_float(kMin128), -std::ldexp(1.0f, 127));
    EXPECT_EQ(to_float(kMax128), std::ldexp(1.0f, 127));
    for (const UInt256& v : {tie, below, all, square_wide(kMax128), square_wide(mul_wide(kMin64, kMin64))}) {
        EXPECT_TRUE(converts_correctly(v));
    }
}

TEST(Conversion, RandomWideValuesRoundCorrectly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const Int128 product = mul_wide(random_int64(rng), random_int64(rng));
        const Int128 v = random_int128(rng);
        ASSERT_TRUE(converts_correctly(product)) << product.hi << ":" << product.lo;
        ASSERT_TRUE(converts_correctly(v)) << v.hi << ":" << v.lo;
        ASSERT_TRUE(converts_correctly(square_wide(product))) << product.hi << ":" << product.lo;
        ASSERT_TRUE(converts_correctly(square_wide(v))) << v.hi << ":" << v.lo;
    }
    // Sparse bit patterns make ties and near-ties common.
    for (int i = 0; i < 20000; ++i) {
        UInt256 v;
        for (int j = 0; j < 4; ++j) v.limb[rng() % 4] |= uint64_t{1} << (rng() % 64);
        // The lowest bit turns an exact tie into a value just above it. With bits 200 and 147 set,
        // a double has a tie, as its step there is 2^148; it goes down to 2^200, but with bit 0
        // added it must go up.
        if (rng() & 1u) v.limb[0] |= 1;
        ASSERT_TRUE(converts_correctly(v)) << v.limb[3] << ":" << v.limb[2] << ":" << v.limb[1] << ":" << v.limb[0];
        const Int128 w{v.limb[0], static_cast<int64_t>(v.limb[1])};
        ASSERT_TRUE(converts_correctly(w)) << w.hi << ":" << w.lo;
    }
}

#if defined(__SIZEOF_INT128__)
// Where the compiler has a 128-bit integer it is the reference for the
// integer operations.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

namespace {

// The words are joined unsigned, and the final cast gives the top bit its meaning as a sign.
i128 native(Int128 v) { return static_cast<i128>((static_cast<u128>(static_cast<uint64_t>(v.hi)) << 64) | v.lo); }

UInt256 native_square(Int128 p) {
    const i128 n = native(p);
    // Subtracting in the unsigned type also works for -2^127, whose magnitude no i128 can hold.
    const u128 m = n < 0 ? 0 - static_cast<u128>(n) : static_cast<u128>(n);
    const auto m0 = static_cast<uint64_t>(m), m1 = static_cast<uint64_t>(m >> 64);
    const u128 low = static_cast<u128>(m0) * m0, cross = static_cast<u128>(m0) * m1, high = static_cast<u128>(m1) * m1;
    // m^2 = low + 2 cross 2^64 + high 2^128, summed in 64-bit columns.
    u128 column = static_cast<uint64_t>(low);
    UInt256 r;
    r.limb[0] = static_cast<uint64_t>(column);
    // Each column adds a few terms below 2^65, so 128 bits hold it, and what exceeds 64 bits moves
    // on through column >> 64. For m = 2^64 + 1 the three products are all 1 and the limbs come
    // out as 1, 2, 1, 0.
    column = (column >> 64) + (low >> 64) + 2 * static_cast<u128>(static_cast<uint64_t>(cross));
    r.limb[1] = static_cast<uint64_t>(column);
    column = (column >> 64) + 2 * (cross >> 64) + static_cast<uint64_t>(high);
    r.limb[2] = static_cast<uint64_t>(column);
    column = (column >> 64) + (high >> 64);
    r.limb[3] = static_cast<uint64_t>(column);
    return r;
}

}  // namespace

TEST(NativeReference, ProductsSquaresAndSums) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 50000; ++i) {
        const int64_t a = random_int64(rng), b = random_int64(rng);
        const Int128 p = mul_wide(a, b);
        // One factor is widened before multiplying; otherwise the product would be formed in 64
        // bits and overflow.
        ASSERT_TRUE(native(p) == static_cast<i128>(a) * b) << a << " * " << b;
        ASSERT_EQ(fits_int64(p), native(p) >= kMin64 && native(p) <= kMax64);
        ASSERT_EQ(square_wide(p), native_square(p)) << a << " * " << b;

        const Int128 x = random_int128(rng), y = random_int128(rng);
        ASSERT_EQ(square_wide(x), native_square(x)) << x.hi << ":" << x.lo;
        i128 expected = 0;
        // The builtin stores the wrapped sum even when it reports overflow, so the value left by
        // add_exact can be compared in both cases.
        const bool overflow = __builtin_add_overflow(native(x), native(y), &expected);
        Int128 acc = x;
        ASSERT_EQ(add_exact(acc, y), !overflow);
        ASSERT_TRUE(native(acc) == expected);
    }
}
#endif
