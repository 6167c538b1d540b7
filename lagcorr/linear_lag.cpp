/*
 * Fills the record with one correlation value per lag, the element index being the lag in frames.
 */
#include "lagcorr/linear_lag.h"

#include <cstddef>

#include "core/exact_lag_sums.h"

namespace xop {

void linear_lag_corr(std::span<const int64_t> t1, std::span<const int64_t> t2, std::span<float> record,
                     LagSums sums) {
    const std::size_t n = t1.size() < t2.size() ? t1.size() : t2.size();
    // Computed once over the n samples common to both traces and reused for every lag.
    const LagSumBound bound = lag_sum_bound(t1.first(n), t2.first(n));
    for (std::size_t k = 0; k < record.size(); ++k) {
        record[k] = exact_lag_value(t1.data(), t2.data(), n, k, bound, LagValue::rounded_numerator, sums);
    }
}

}  // namespace xop
