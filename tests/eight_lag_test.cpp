#include "kernels/eight_lag.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

using xop::eight_lag_correlate;
using xop::eight_lag_values;

namespace {

// Runs the correlator with work arrays of exactly the sizes it may use, so
// that the sanitizer build sees any access beyond them.
std::vector<float> correlate(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int32_t m, int32_t levels) {
    const std::size_t n = a.size();
    std::vector<int64_t> twave3(n), tpwave3(n), twave2(n / 2), tpwave2(n / 2);
    std::vector<float> g(static_cast<std::size_t>(eight_lag_values(m, levels)), -1.0f);
    eight_lag_correlate(a, b, m, levels, twave3, tpwave3, twave2, tpwave2, g);
    return g;
}

std::vector<uint32_t> bits(const std::vector<float>& g) {
    std::vector<uint32_t> out;
    for (float v : g) out.push_back(std::bit_cast<uint32_t>(v));
    return out;
}

constexpr uint32_t kNaN = 0x7fc00000;

}  // namespace

TEST(EightLag, ConstantTracesGiveOneEverywhere) {
    // a = 3, b = 5, N 40: K = 0 has S_ab 600, S_a 120, S_b 200, 600 / 24000 x 40 = 1;
    // the binned traces are 6 and 10 over 20 bins.
    const std::vector<float> g = correlate(std::vector<int64_t>(40, 3), std::vector<int64_t>(40, 5), 16, 2);
    ASSERT_EQ(g.size(), 24u);
    for (float v : g) EXPECT_EQ(v, 1.0f);
}

TEST(EightLag, MatchesTheIndependentReference) {
    // Values from tests/support/eight_lag_reference.py (exact integers,
    // numpy float32): bit for bit. m 16, L 4 is the 40-entry layout: entry 16
    // is the lag of 8 bins of 2 frames, entry 39 the lag of 15 bins of 8
    // frames (n = 1). N = 130 leaves level 2 with an odd count (65), whose
    // last bin is dropped. S_ab passes 2^24 on every level.
    std::vector<int64_t> a, b;
    for (int64_t i = 0; i < 130; ++i) {
        a.push_back((i * 37) % 101 + 1000);
        b.push_back((i * 53) % 97 + 2000 + (i / 10) * 13);
    }
    const std::vector<uint32_t> m16_l4 = {
        0x3f80014a, 0x3f7ffdf1, 0x3f8000f8, 0x3f7fff37, 0x3f80014a, 0x3f800060, 0x3f7fff4b, 0x3f8000aa,
        0x3f800198, 0x3f7ffb92, 0x3f7fff52, 0x3f800116, 0x3f7ffea4, 0x3f8000c7, 0x3f7fff31, 0x3f80018a,
        0x3f800030, 0x3f800013, 0x3f7ffe85, 0x3f8000ac, 0x3f800016, 0x3f800173, 0x3f7ffe7b, 0x3f800011,
        0x3f80008a, 0x3f80014a, 0x3f7fff3e, 0x3f8000e4, 0x3f800095, 0x3f7fff97, 0x3f80019c, 0x3f7fff79,
        0x3f8000d1, 0x3f800023, 0x3f800001, 0x3f8000f3, 0x3f800168, 0x3f800097, 0x3f800041, 0x3f800000};
    EXPECT_EQ(bits(correlate(a, b, 16, 4)), m16_l4);
    // m odd: later levels start at floor(5 / 2) = 2 bins.
    const std::vector<uint32_t> m5_l3 = {
        0x3f80014a, 0x3f7ffdf1, 0x3f8000f8, 0x3f7fff37, 0x3f80014a, 0x3f8000db, 0x3f7fffcc,
        0x3f800078, 0x3f7fff05, 0x3f800048, 0x3f800078, 0x3f800030, 0x3f800013, 0x3f7fffc3,
        0x3f7fffd2, 0x3f8000b5, 0x3f7ffe6f, 0x3f8000f6, 0x3f80002a, 0x3f80008a, 0x3f80014a};
    EXPECT_EQ(bits(correlate(a, b, 5, 3)), m5_l3);
}

TEST(EightLag, OddLastFrameTakesPartInTheFirstLevelOnly) {
    std::vector<int64_t> a, b;
    for (int64_t i = 0; i < 41; ++i) {
        a.push_back(100 + i % 7);
        b.push_back(200 + i % 5);
    }
    const std::vector<float> g = correlate(a, b, 4, 3);
    a[40] = 9999;
    b[40] = 1;
    const std::vector<float> changed = correlate(a, b, 4, 3);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NE(g[k], changed[k]) << "level 0, lag " << k;
    for (std::size_t k = 4; k < g.size(); ++k) EXPECT_EQ(bits({g[k]}), bits({changed[k]})) << "entry " << k;
}

TEST(EightLag, IsNotSymmetric) {
    // By hand, N 3, m 2: a leading, K 1: (1x5 + 2x6) / (3 x 11) x 2 = 34/33;
    // b leading, K 1: (4x2 + 5x3) / (9 x 5) x 2 = 46/45.
    const std::vector<int64_t> a = {1, 2, 3}, b = {4, 5, 6};
    const std::vector<float> ab = correlate(a, b, 2, 1);
    const std::vector<float> ba = correlate(b, a, 2, 1);
    EXPECT_EQ(ab[0], static_cast<float>(32.0f / 90.0 * 3.0));
    EXPECT_EQ(ab[0], ba[0]);  // lag 0 is symmetric
    EXPECT_EQ(ab[1], static_cast<float>(17.0f / 33.0 * 2.0));
    EXPECT_EQ(ba[1], static_cast<float>(23.0f / 45.0 * 2.0));
    EXPECT_NE(ab[1], ba[1]);
}

TEST(EightLag, FirstLevelRoundsTheProductSumToFloat) {
    // a = b = {4097, 0}: S_ab = 4097^2 = 2^24 + 8193 rounds to 16785408 as a
    // float, so level 0 gives 16785408 / 16785409 x 2, just below 2. Level 1
    // (one bin of 4097, lag 0) divides the unrounded sum and gives exactly 1;
    // its lags 1..7 have no terms.
    const std::vector<float> g = correlate({4097, 0}, {4097, 0}, 1, 2);
    ASSERT_EQ(g.size(), 9u);
    EXPECT_EQ(g[0], static_cast<float>(16785408.0 / 16785409.0 * 2.0));
    EXPECT_LT(g[0], 2.0f);
    EXPECT_EQ(g[1], 1.0f);
    for (std::size_t k = 2; k < 9; ++k) EXPECT_EQ(bits({g[k]}), std::vector<uint32_t>{kNaN});
}

TEST(EightLag, ProductsPast2To63AreExact) {
    // S_a x S_b = 3037000500^2, above 2^63: formed exactly in 128 bits, so
    // the values are the reference's (a wrapped product would give garbage).
    // The second case has S_ab past 2^63 as well, and NaN for lags without terms.
    EXPECT_EQ(bits(correlate({3037000500}, {3037000500}, 1, 1)), std::vector<uint32_t>{0x3f800000});
    EXPECT_EQ(bits(correlate({3037000500, 7}, {3037000501, 5}, 2, 2)),
              (std::vector<uint32_t>{0x40000000, 0x3f800000, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}));
    // 2^32 x 2^32 = 2^64: both S_ab and the product leave 64 bits.
    EXPECT_EQ(correlate({int64_t{1} << 32}, {int64_t{1} << 32}, 1, 1), std::vector<float>{1.0f});
}

TEST(EightLag, LagsWithoutProductsAreNaN) {
    // N 3 with m 5 and L 3: lags 3 and 4 of level 0 and every later lag
    // (h(1) = 1 bin, lags from 2 bins; h(2) = 0) have no terms.
    const std::vector<float> g = correlate({1, 2, 3}, {3, 2, 1}, 5, 3);
    ASSERT_EQ(g.size(), 21u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(std::isnan(g[k]));
    for (std::size_t k = 3; k < 21; ++k) EXPECT_EQ(bits({g[k]}), std::vector<uint32_t>{kNaN}) << "entry " << k;
    // N 1 with m 1, L 1 and equal values: 1.
    EXPECT_EQ(correlate({1000}, {1000}, 1, 1), std::vector<float>{1.0f});
    // Zero traces: 0 / 0.
    EXPECT_TRUE(std::isnan(correlate({0, 0}, {0, 0}, 1, 1)[0]));
}
