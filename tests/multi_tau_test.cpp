#include "kernels/multi_tau.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/multi_tau_reference.h"

using namespace xop;

namespace {

// One correlator run with working arrays of exactly the sizes the caller
// allocates (N and N / 2), records cleared to 0.0 as the caller clears them.
struct Correlated {
    std::vector<float> correlation, error;
    Correlated(const std::vector<int64_t>& x, const std::vector<int64_t>& y, int32_t m, int32_t L, MultiTauMode mode) {
        const std::size_t N = x.size();
        std::vector<int64_t> twave3(N, -1), tpwave3(N, -1), twave2(N / 2, -1), tpwave2(N / 2, -1);
        const auto R = static_cast<std::size_t>(multi_tau_slots(m, L));
        correlation.assign(R, 0.0f);
        if (mode == MultiTauMode::error_estimate) error.assign(R, 0.0f);
        multi_tau_correlate(x, y, box_scale(m, L), mode, {twave3, tpwave3, twave2, tpwave2}, correlation, error);
    }
};

// Bit equality, except that any NaN matches any NaN (the sign of a NaN from a
// square root of a negative number is the platform's).
::testing::AssertionResult same_bits(float got, uint32_t want) {
    const float w = std::bit_cast<float>(want);
    if (std::isnan(w) && std::isnan(got)) return ::testing::AssertionSuccess();
    if (std::bit_cast<uint32_t>(got) == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " (0x" << std::hex << std::bit_cast<uint32_t>(got) << ") instead of "
                                         << w << " (0x" << want << ")";
}

using Reference = testing_support::MultiTauReference;
using testing_support::multi_tau_reference;

}  // namespace

TEST(MultiTau, SlotCounts) {
    struct Case {
        int32_t m, L;
        int64_t R;
    };
    for (const Case& c : {Case{8, 3, 16}, Case{5, 3, 10}, Case{8, 1, 8}, Case{1, 1, 1}, Case{1, 9, 5}, Case{3, 4, 7},
                          Case{65536, 65536, int64_t{65535} * 65536 / 2 + 65536}}) {
        EXPECT_EQ(multi_tau_slots(c.m, c.L), c.R) << c.m << " " << c.L;
    }
}

// Every slot of both modes against an independent computation
// (tests/data/multi_tau_reference.py): the slot layouts of L 3 with m 8 and
// m 5 (slot 9 never computed, 0.0 in both records) and of L 1, N odd (37),
// float sums that pass 2^24, squared products past 2^63 at level 6 of a
// 1000-count pixel, bright boxes whose level-0 Sx x Sy passes 2^63, products
// past 2^63 themselves, and traces too short for m and L (NaN).
TEST(MultiTau, MatchesTheIndependentReferenceBitForBit) {
    for (const Reference& r : testing_support::multi_tau_references()) {
        SCOPED_TRACE(r.name);
        const Correlated e(r.x, r.y, r.m, r.L, MultiTauMode::error_estimate);
        const Correlated x(r.x, r.y, r.m, r.L, MultiTauMode::exact);
        ASSERT_EQ(e.correlation.size(), r.g_error_mode.size());
        ASSERT_EQ(x.correlation.size(), r.g_exact.size());
        EXPECT_TRUE(x.error.empty());
        for (std::size_t i = 0; i < r.g_error_mode.size(); ++i) {
            EXPECT_TRUE(same_bits(e.correlation[i], r.g_error_mode[i])) << "G, slot " << i;
            EXPECT_TRUE(same_bits(e.error[i], r.err[i])) << "err, slot " << i;
            EXPECT_TRUE(same_bits(x.correlation[i], r.g_exact[i])) << "exact G, slot " << i;
        }
    }
}

TEST(MultiTau, OddLagCountsLeaveTheTrailingSlotsOfBothRecordsAtZero) {
    const Reference& r = multi_tau_reference("layout_L3_m5");
    const Correlated e(r.x, r.y, 5, 3, MultiTauMode::error_estimate);
    const Correlated x(r.x, r.y, 5, 3, MultiTauMode::exact);
    ASSERT_EQ(e.correlation.size(), 10u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_GT(e.correlation[i], 0.5f) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(e.correlation[9]), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(e.error[9]), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(x.correlation[9]), 0u);
}

TEST(MultiTau, TheFloatSumsOfTheErrorModeRoundWhereTheExactSumsDoNot) {
    const Reference& r = multi_tau_reference("float_rounding");
    const Correlated e(r.x, r.y, r.m, r.L, MultiTauMode::error_estimate);
    const Correlated x(r.x, r.y, r.m, r.L, MultiTauMode::exact);
    EXPECT_NE(e.correlation, x.correlation);
}

TEST(MultiTau, ConstantTracesGiveOneWithZeroErrorAndZeroTracesNaN) {
    for (int64_t N : {1, 16, 37}) {
        for (auto [m, L] : {std::pair{8, 3}, std::pair{5, 3}, std::pair{1, 1}, std::pair{2, 4}}) {
            SCOPED_TRACE(testing::Message() << "N " << N << " m " << m << " L " << L);
            const std::vector<int64_t> ones(static_cast<std::size_t>(N), 1), zeros(static_cast<std::size_t>(N), 0);
            const Correlated e(ones, ones, m, L, MultiTauMode::error_estimate);
            const Correlated x(ones, ones, m, L, MultiTauMode::exact);
            const Correlated z(zeros, zeros, m, L, MultiTauMode::error_estimate);
            const Correlated zx(zeros, zeros, m, L, MultiTauMode::exact);
            const int64_t computed = m + (L - 1) * (m / 2);
            for (std::size_t i = 0; i < e.correlation.size(); ++i) {
                if (static_cast<int64_t>(i) >= computed) {
                    EXPECT_EQ(e.correlation[i], 0.0f) << i;
                    continue;
                }
                // A lag without products (the traces are too short) is NaN in
                // every record; every other lag of the constant traces is 1
                // with error 0, and the zero traces give 0 / 0.
                const int level = i < static_cast<std::size_t>(m) ? 0 : 1 + static_cast<int>((i - m) / (m / 2));
                const int64_t tau = level == 0 ? static_cast<int64_t>(i) : m / 2 + static_cast<int64_t>((i - m) % (m / 2));
                const bool has_products = (N >> level) - tau > 0;
                if (has_products) {
                    EXPECT_EQ(e.correlation[i], 1.0f) << i;
                    EXPECT_EQ(e.error[i], 0.0f) << i;
                    EXPECT_EQ(x.correlation[i], 1.0f) << i;
                } else {
                    EXPECT_TRUE(std::isnan(e.correlation[i]) && std::isnan(e.error[i]) && std::isnan(x.correlation[i])) << i;
                }
                EXPECT_TRUE(std::isnan(z.correlation[i]) && std::isnan(zx.correlation[i])) << i;
            }
        }
    }
}
