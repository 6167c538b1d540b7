// Expected bit patterns come from tests/support/linear_lag_reference.py, an
// independent evaluation with Python's exact integers and numpy's float32.
#include "kernels/linear_lag.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace xop;

namespace {

std::vector<uint32_t> bits_of(const std::vector<float>& record) {
    std::vector<uint32_t> bits;
    for (float v : record) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

std::vector<float> correlate(const std::vector<int64_t>& t1, const std::vector<int64_t>& t2, std::size_t lags,
                             LagSums sums = LagSums::automatic) {
    std::vector<float> record(lags, -123.0f);  // every entry must be overwritten
    linear_lag_corr(t1, t2, record, sums);
    return record;
}

// Bit patterns, with every NaN as the one quiet NaN.
std::vector<uint32_t> canonical_bits(const std::vector<float>& record) {
    std::vector<uint32_t> bits = bits_of(record);
    for (std::size_t k = 0; k < bits.size(); ++k) {
        if (std::isnan(record[k])) bits[k] = 0x7fc00000u;
    }
    return bits;
}

}  // namespace

TEST(LinearLagCorr, MatchesTheReferenceBitForBit) {
    struct Case {
        std::string name;
        std::vector<int64_t> t1, t2;
        std::size_t lags;
        std::vector<uint32_t> bits;
    };
    const Case cases[] = {
        // S12 = 32, 17, 6; S1 = 6, 3, 1; S2 = 15, 11, 6: 1.0666667, 1.0303030, 1.0.
        {"small", {1, 2, 3}, {4, 5, 6}, 3, {0x3f888889u, 0x3f83e0f8u, 0x3f800000u}},
        // The pulse in t2 one frame later shows at lag 1, scaled by M = 3.
        {"pulse", {0, 1, 0, 0}, {0, 0, 1, 0}, 3, {0x00000000u, 0x40400000u, 0x00000000u}},
        // S12 = 16777217 becomes 16777216 as a float while D stays 16777217:
        // 0.99999994, the largest float below 1.
        {"rounding", {16777217}, {1}, 1, {0x3f7fffffu}},
        // S12 = 2^54 + 2^30 + 1 rounded once from the integer gives 2.0; through
        // a double it would be the tie 2^54 + 2^30 and give 0x3fffffff.
        {"one_rounding", {int64_t{1} << 27, 1}, {(int64_t{1} << 27) + 8, 1}, 1, {0x40000000u}},
        // Every S12 and S1 x S2 past 2^63; lags 7 and 8 have no overlap.
        {"bright",
         {6000000000, 1000000007, 4294967296, 2500000001, 65535, 5999999999, 3141592653},
         {2718281828, 6000000011, 17, 4000000000, 1414213562, 999999999, 5000000000},
         9,
         {0x3f51a087u, 0x3fc13220u, 0x3ecc6f74u, 0x3f893fd4u, 0x3f8df740u, 0x3f061862u, 0x3f800000u, 0x7fc00000u,
          0x7fc00000u}},
    };
    for (const Case& c : cases) {
        for (LagSums sums : {LagSums::automatic, LagSums::wide}) {
            EXPECT_EQ(canonical_bits(correlate(c.t1, c.t2, c.lags, sums)), c.bits)
                << c.name << (sums == LagSums::wide ? " (wide)" : "");
        }
    }
}

TEST(LinearLagCorr, Int64SumsGiveTheBitsOfTheWideSums) {
    // Awkward lengths, and magnitudes on both sides of the bound below which
    // the sums are taken in int64: 16-bit sums of small boxes, of big regions,
    // and entries near 2^31 whose products pass 2^62 at once.
    uint64_t x = 88172645463325252u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 64u, 65u, 257u}) {
        for (uint64_t limit : {uint64_t{65535} * 16, uint64_t{1} << 26, uint64_t{65535} * 100000, (uint64_t{1} << 31) + 12345,
                               uint64_t{1} << 40}) {
            std::vector<int64_t> t1(n), t2(n);
            for (std::size_t p = 0; p < n; ++p) {
                t1[p] = static_cast<int64_t>(next() % limit);
                t2[p] = static_cast<int64_t>(next() % limit);
            }
            const std::size_t lags = n + 2;
            EXPECT_EQ(canonical_bits(correlate(t1, t2, lags)), canonical_bits(correlate(t1, t2, lags, LagSums::wide)))
                << n << " frames below " << limit;
        }
    }
}

TEST(LinearLagCorr, ConstantTracesGiveOneAtEveryLag) {
    // A 4-pixel region of 1000 counts: every S12 (at most 1.6e9) is a float.
    const std::vector<int64_t> t(100, 4000);
    for (float g : correlate(t, t, 10)) EXPECT_EQ(g, 1.0f);
    // Different levels on the two sides still give exactly 1.
    const std::vector<int64_t> a(5, 3), b(5, 7);
    for (float g : correlate(a, b, 5)) EXPECT_EQ(g, 1.0f);
}

TEST(LinearLagCorr, ADenominatorPast64BitsIsFormedExactly) {
    // 100 pixels of 1000 counts over 100,000 frames: D = 10^20, which the low
    // 64 bits of the product would turn into 7.77e18 (and G into ~12.9).
    const std::vector<int64_t> t(100000, 100000);
    for (float g : correlate(t, t, 2)) EXPECT_EQ(g, 1.0f);
}

TEST(LinearLagCorr, ZeroTracesAndLagsPastTheTraceGiveNaN) {
    const std::vector<int64_t> zero(4, 0), ones(4, 1);
    for (float g : correlate(zero, ones, 4)) EXPECT_TRUE(std::isnan(g));
    for (float g : correlate(ones, zero, 4)) EXPECT_TRUE(std::isnan(g));
    // Zero only where lag 2 and 3 overlap: t1 frames 0..1 are zero.
    const std::vector<float> part = correlate({0, 0, 5, 5}, {1, 1, 1, 1}, 4);
    EXPECT_EQ(part[0], 1.0f);  // S12 = 10, S1 = 10, S2 = 4, M = 4
    EXPECT_EQ(part[1], 1.0f);  // S12 = 5, S1 = 5, S2 = 3, M = 3
    EXPECT_TRUE(std::isnan(part[2]));
    EXPECT_TRUE(std::isnan(part[3]));
    // L > N: lags from N on hold NaN; N = 0 gives NaN everywhere.
    const std::vector<float> longer = correlate({2, 2}, {3, 3}, 5);
    EXPECT_EQ(longer[0], 1.0f);
    EXPECT_EQ(longer[1], 1.0f);
    for (std::size_t k = 2; k < 5; ++k) EXPECT_TRUE(std::isnan(longer[k])) << k;
    for (float g : correlate({}, {}, 3)) EXPECT_TRUE(std::isnan(g));
    // No lags: nothing written.
    std::vector<float> none;
    linear_lag_corr(ones, ones, none);
}
