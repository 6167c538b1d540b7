/*
 * Correlates two integer series over a widening range of lags, writing one normalised float per
 * lag into g. Level 0 works on the series as given, at lags 0 to m - 1. Each later level halves
 * the resolution by summing neighbouring pairs and adds eight lags counted in the wider bins. The
 * levels must run in order, because from level 2 on the input is what the previous level left in
 * twave2 and tpwave2.
 */
#include "regioncorr/eight_lag.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/exact_lag_sums.h"

namespace regioncorr {

namespace {

constexpr float kNoProducts = std::numeric_limits<float>::quiet_NaN();

// out[i] = in[2i] + in[2i + 1] for i < h: one level of binning by two.
void bin_by_two(const int64_t* in, std::size_t h, int64_t* out) {
    // A caller with an odd input count loses the last element: 5 values give h = 2, and in[4] is
    // not read.
    for (std::size_t i = 0; i < h; ++i) out[i] = in[2 * i] + in[2 * i + 1];
}

}  // namespace

void eight_lag_correlate(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m, int32_t levels,
                         std::span<int64_t> twave3, std::span<int64_t> tpwave3, std::span<int64_t> twave2,
                         std::span<int64_t> tpwave2, std::span<float> g) {
    const std::size_t frames = a.size();
    std::size_t out = 0;

    const xop::LagSumBound bound = xop::lag_sum_bound(a, b.first(frames));

    // Level 0: G = float(S_ab) / double(S_a x S_b) x (N - K).
    for (int32_t k = 0; k < m; ++k, ++out) {
        const auto lag = static_cast<std::size_t>(k);
        // The slot is still used up, so g keeps a fixed layout: level l, lag index k sits at m + 8
        // * (l - 1) + k however short the series is.
        if (lag >= frames) {
            g[out] = kNoProducts;
            continue;
        }
        const std::size_t n = frames - lag;
        const xop::ExactLagSums s = xop::exact_lag_sums(a.data(), b.data(), n, lag, bound);
        if (!s.exact) {
            g[out] = kNoProducts;  // outside the contract: no value rather than a wrong one
            continue;
        }
        // Unlike the later levels, the numerator is rounded to float before the division, so
        // sharing one formula could change result bits.
        const double rounded_ab = static_cast<double>(xop::to_float(s.s_ab));
        const double product = xop::product_to_double(s.s_a, s.s_b);
        g[out] = static_cast<float>(rounded_ab / product * static_cast<double>(n));
    }

    // Levels 1 .. L - 1: bin the level's input by two, then eight lags from
    // floor(m / 2) bins; G = double(S_ab) / (double(S_a) x double(S_b)) x n.
    std::size_t in_count = frames;  // h(l - 1)
    // With m = 16 this is 8 bins, or 16 frames at level 1, which follows on from level 0's last
    // lag of 15.
    const auto first_lag = static_cast<std::size_t>(m / 2);
    for (int32_t level = 1; level < levels; ++level) {
        const int64_t* in_a = level == 1 ? a.data() : twave2.data();
        const int64_t* in_b = level == 1 ? b.data() : tpwave2.data();
        // From level 2 the input is twave2 itself, which the binning below overwrites, so it is
        // read from this copy; twave3 and tpwave3 need room for all frames.
        std::copy_n(in_a, in_count, twave3.data());
        std::copy_n(in_b, in_count, tpwave3.data());
        const std::size_t h = in_count / 2;
        bin_by_two(twave3.data(), h, twave2.data());
        bin_by_two(tpwave3.data(), h, tpwave2.data());
        const xop::LagSumBound level_bound = xop::lag_sum_bound({twave2.data(), h}, {tpwave2.data(), h});
        for (std::size_t k = 0; k < 8; ++k, ++out) {
            const std::size_t lag = first_lag + k;
            if (lag >= h) {
                g[out] = kNoProducts;
                continue;
            }
            const std::size_t n = h - lag;
            const xop::ExactLagSums s = xop::exact_lag_sums(twave2.data(), tpwave2.data(), n, lag, level_bound);
            if (!s.exact) {
                g[out] = kNoProducts;
                continue;
            }
            const double s_ab = xop::to_double(s.s_ab);
            const double s_a = xop::to_double(s.s_a);
            const double s_b = xop::to_double(s.s_b);
            g[out] = static_cast<float>(s_ab / (s_a * s_b) * static_cast<double>(n));
        }
        // Once h reaches 0, the remaining levels just fill their eight slots with NaN.
        in_count = h;
    }
}

}  // namespace regioncorr
