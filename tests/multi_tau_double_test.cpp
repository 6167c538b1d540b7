#include "kernels/multi_tau_double.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace xop;

namespace {

// One run with working arrays of exactly N / 2 doubles and records set to
// `fill` first, as the box map leaves them.
struct Correlated {
    std::vector<double> g, err;
    Correlated(const std::vector<double>& x, const std::vector<double>& y, int32_t m, int32_t L, bool with_error,
               double fill = 0.0) {
        std::vector<double> x2(x.size() / 2, -1.0), y2(x.size() / 2, -1.0);
        const auto R = static_cast<std::size_t>(multi_tau_slots(m, L));
        g.assign(R, fill);
        if (with_error) err.assign(R, fill);
        multi_tau_double(x, y, box_scale(m, L), {x2, y2}, g, err);
    }
};

}  // namespace

TEST(MultiTauDouble, ConstantTracesGiveOneWithZeroErrorAndZeroTracesNaN) {
    for (int64_t N : {1, 16, 37}) {
        for (auto [m, L] : {std::pair{8, 3}, std::pair{5, 3}, std::pair{1, 1}, std::pair{2, 4}}) {
            SCOPED_TRACE(testing::Message() << "N " << N << " m " << m << " L " << L);
            const std::vector<double> threes(static_cast<std::size_t>(N), 3.0), zeros(static_cast<std::size_t>(N), 0.0);
            const Correlated c(threes, threes, m, L, true, -7.0), z(zeros, zeros, m, L, true);
            const int64_t computed = m + (L - 1) * (m / 2);
            for (std::size_t i = 0; i < c.g.size(); ++i) {
                if (static_cast<int64_t>(i) >= computed) {  // an odd m: slots never computed keep what was there
                    EXPECT_EQ(c.g[i], -7.0) << i;
                    EXPECT_EQ(c.err[i], -7.0) << i;
                    continue;
                }
                const int level = i < static_cast<std::size_t>(m) ? 0 : 1 + static_cast<int>((i - m) / (m / 2));
                const int64_t tau =
                    level == 0 ? static_cast<int64_t>(i) : m / 2 + static_cast<int64_t>((i - m) % (m / 2));
                if ((N >> level) - tau > 0) {
                    EXPECT_EQ(c.g[i], 1.0) << i;
                    EXPECT_EQ(c.err[i], 0.0) << i;
                } else {  // no products: the traces are too short for m and L
                    EXPECT_TRUE(std::isnan(c.g[i]) && std::isnan(c.err[i])) << i;
                }
                EXPECT_TRUE(std::isnan(z.g[i]) && std::isnan(z.err[i])) << i;
            }
        }
    }
}

// Traces of about 10^6 that vary by a few counts: the products, about 10^12,
// vary by about 10^6, and their spread is kept to about 1e-12 of itself (a
// single pass of sums of squares, about 10^24 each, would cancel it down to
// about 1e-4). The reference sums in long double.
TEST(MultiTauDouble, TheErrorKeepsTheSpreadOfLargeProducts) {
    const std::size_t N = 4096;
    std::vector<double> x(N), y(N);
    for (std::size_t t = 0; t < N; ++t) {
        x[t] = 1e6 + static_cast<double>((t * 7919) % 13) - 0.25;
        y[t] = 1e6 + static_cast<double>((t * 104729) % 11) + 0.5;
    }
    const int32_t m = 16, L = 6;
    const Correlated c(x, y, m, L, true);
    std::vector<long double> bx(x.begin(), x.end()), by(y.begin(), y.end());
    std::size_t slot = 0;
    for (int32_t k = 0; k < L; ++k) {
        if (k > 0) {
            for (std::size_t i = 0; i < bx.size() / 2; ++i) {
                bx[i] = bx[2 * i] + bx[2 * i + 1];
                by[i] = by[2 * i] + by[2 * i + 1];
            }
            bx.resize(bx.size() / 2);
            by.resize(by.size() / 2);
        }
        for (int32_t tau = k == 0 ? 0 : m / 2; tau < m; ++tau, ++slot) {
            const std::size_t n = bx.size() - static_cast<std::size_t>(tau);
            long double sx = 0, sy = 0, sxy = 0;
            for (std::size_t t = 0; t < n; ++t) {
                sx += bx[t];
                sy += by[t + static_cast<std::size_t>(tau)];
                sxy += bx[t] * by[t + static_cast<std::size_t>(tau)];
            }
            const long double ln = static_cast<long double>(n), mean = sxy / ln;
            long double v = 0;
            for (std::size_t t = 0; t < n; ++t) {
                const long double d = bx[t] * by[t + static_cast<std::size_t>(tau)] - mean;
                v += d * d;
            }
            const double g = static_cast<double>(sxy / (sx * sy) * ln);
            const double err = static_cast<double>(std::sqrt(v / ln) / ((sx / ln) * (sy / ln)) / std::sqrt(ln));
            EXPECT_NEAR(c.g[slot], g, 1e-13 * g) << "slot " << slot;
            EXPECT_NEAR(c.err[slot], err, 1e-12 * err) << "slot " << slot;
        }
    }
}
