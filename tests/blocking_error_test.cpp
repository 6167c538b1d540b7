#include "kernels/blocking_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/multi_tau.h"

using namespace xop;

namespace {

double standard_error(const std::vector<double>& v) {
    double mean = 0.0, squares = 0.0;
    for (double s : v) mean += s;
    mean /= static_cast<double>(v.size());
    for (double s : v) squares += (s - mean) * (s - mean);
    return std::sqrt(squares / static_cast<double>(v.size()) / static_cast<double>(v.size() - 1));
}

// A series whose samples come in equal pairs: the first level's estimate
// is too small by their correlation and does not reach the second's, whose
// 32 blocks (the pairs) are the plateau.
TEST(BlockingSem, TakesTheFirstLevelThatReachesTheLaterOnes) {
    std::vector<double> values(32), paired(64);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i * 37 % 64) < 32 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < paired.size(); ++i) paired[i] = values[i / 2];
    const double first_level = standard_error(paired);
    const double got = blocking_sem(paired);
    EXPECT_DOUBLE_EQ(got, standard_error(values));
    EXPECT_GT(got, first_level * 1.3);
}

TEST(BlockingSem, TooShortOrNotFiniteIsNaN) {
    std::vector<double> short_series(15, 1.0);
    EXPECT_TRUE(std::isnan(blocking_sem(short_series)));
    std::vector<double> with_nan(32, 2.0);
    with_nan[5] = std::nan("");
    EXPECT_TRUE(std::isnan(blocking_sem(with_nan)));
    std::vector<double> constant(32, 3.0);
    EXPECT_EQ(blocking_sem(constant), 0.0);
}

// Every slot of the layout is written: NaN for a dark box and for lags past
// the trace's levels, finite where the slot has enough products.
TEST(BlockingError, FillsEverySlotOfTheLayout) {
    const int32_t m = 8, levels = 6;
    const auto slots = static_cast<std::size_t>(multi_tau_slots(m, levels));
    std::vector<int64_t> x(200), y(200), dark(200, 0);
    for (std::size_t t = 0; t < x.size(); ++t) {
        x[t] = 10 + static_cast<int64_t>((t * 7919) % 13);
        y[t] = 12 + static_cast<int64_t>((t * 104729) % 11);
    }
    BlockingWork work(x.size());
    std::vector<float> sd(slots, -1.0f);
    blocking_error(x, y, m, levels, work, sd);
    // Level k holds 200 / 2^k samples; a slot is blocked when lag products
    // number 16 or more: levels 0 to 3 (25 samples a trace at level 3).
    for (std::size_t s = 0; s < slots; ++s) {
        const std::size_t level = s < static_cast<std::size_t>(m) ? 0 : 1 + (s - m) / (m / 2);
        EXPECT_EQ(std::isfinite(sd[s]), level <= 3) << "slot " << s;
    }
    blocking_error(dark, y, m, levels, work, sd);
    for (float v : sd) EXPECT_TRUE(std::isnan(v));
}

// The double version on traces that hold integers gives the integer
// version's values before they are rounded to float.
TEST(BlockingError, DoubleTracesOfIntegersGiveTheIntegerTracesValues) {
    const int32_t m = 8, levels = 5;
    const auto slots = static_cast<std::size_t>(multi_tau_slots(m, levels));
    std::vector<int64_t> x(300), y(300);
    for (std::size_t t = 0; t < x.size(); ++t) {
        x[t] = 1000 + static_cast<int64_t>((t * 7919) % 37);
        y[t] = 990 + static_cast<int64_t>((t * 104729) % 41);
    }
    const std::vector<double> dx(x.begin(), x.end()), dy(y.begin(), y.end());
    BlockingWork work(0);  // grows to the traces
    std::vector<float> sd(slots);
    std::vector<double> sd_double(slots);
    blocking_error(x, y, m, levels, work, sd);
    blocking_error(std::span<const double>(dx), std::span<const double>(dy), m, levels, work,
                   std::span<double>(sd_double));
    for (std::size_t s = 0; s < slots; ++s) {
        const float rounded = static_cast<float>(sd_double[s]);
        EXPECT_TRUE(std::memcmp(&rounded, &sd[s], sizeof(float)) == 0) << "slot " << s;
    }
}

}  // namespace
