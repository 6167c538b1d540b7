/*
 * Measures one bound over both traces, then has the exact lag sums fill the whole record from lag
 * 0.
 */
#include "kernels/linear_lag.h"

#include <cstddef>

#include "kernels/exact_lag_sums.h"

namespace xop {

void linear_lag_corr(std::span<const int64_t> t1, std::span<const int64_t> t2, std::span<float> record,
                     LagSums sums, const KernelTable& kernels) {
    // The shorter trace sets n, so neither first(n) can reach past its trace.
    const std::size_t n = t1.size() < t2.size() ? t1.size() : t2.size();
    const LagSumBound bound = lag_sum_bound(t1.first(n), t2.first(n), kernels);
    if (!record.empty()) {
        exact_lag_values(t1.data(), t2.data(), n, 0, record.size(), bound, LagValue::rounded_numerator, record.data(),
                         sums, kernels);
    }
}

}  // namespace xop
