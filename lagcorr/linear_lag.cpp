#include "lagcorr/linear_lag.h"

#include <cstddef>
#include <limits>

#include "core/exact_lag_sums.h"

namespace xop {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

void linear_lag_corr(std::span<const int64_t> t1, std::span<const int64_t> t2, std::span<float> record,
                     LagSums sums) {
    const std::size_t n = t1.size() < t2.size() ? t1.size() : t2.size();
    const LagSumBound bound = lag_sum_bound(t1.first(n), t2.first(n));
    for (std::size_t k = 0; k < record.size(); ++k) {
        if (k >= n) {
            record[k] = kNaN;  // no frame pair overlaps at this lag
            continue;
        }
        const std::size_t m = n - k;
        const ExactLagSums s = exact_lag_sums(t1.data(), t2.data(), m, k, bound, sums);
        if (!s.exact) {
            record[k] = kNaN;  // a sum past 2^127: reported, not wrapped
            continue;
        }
        // G(K) = (a / D) x M with a = (float)S12 and D = (double)(S1 x S2).
        const float a = to_float(s.s_ab);
        const double d = product_to_double(s.s_a, s.s_b);
        const double g = (static_cast<double>(a) / d) * static_cast<double>(m);
        record[k] = static_cast<float>(g);
    }
}

}  // namespace xop
