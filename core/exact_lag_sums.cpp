/*
 * Forms the three sums of a lag and turns them into the normalised value n x S_ab / (S_a x S_b).
 * The bound from lag_sum_bound decides between the 64-bit and the 128-bit loop, so it has to cover
 * the elements read. For a = b = {1, 2, 3} and d = 1: n = 2, S_ab = 8, S_a = 3, S_b = 5, value
 * 16/15.
 */
#include "core/exact_lag_sums.h"

#include <limits>

namespace xop {

namespace {

uint64_t largest_magnitude(std::span<const int64_t> t) {
    uint64_t most = 0;
    for (int64_t v : t) {
        // Negating in unsigned arithmetic gives 2^63 for the smallest int64, where -v would
        // overflow.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        most = mag > most ? mag : most;
    }
    return most;
}

// Whether n terms with |a| <= m1 and |b| <= m2 keep every product and every
// partial sum of S_ab, S_a and S_b inside int64.
bool fits_int64_sums(uint64_t m1, uint64_t m2, std::size_t n) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n == 0) return true;
    const uint64_t terms = n;
    if (m1 > kMax / terms || m2 > kMax / terms) return false;
    // Keeps m1 * m2 below from wrapping. With n = 1000, magnitudes of 10^6 fit; 10^8 each give
    // 10^16, above kMax / 1000, and take the wide loop.
    if (m1 != 0 && m2 > kMax / m1) return false;
    return m1 * m2 <= kMax / terms;
}

}  // namespace

LagSumBound lag_sum_bound(std::span<const int64_t> a, std::span<const int64_t> b) {
    return {largest_magnitude(a), largest_magnitude(b)};
}

ExactLagSums exact_lag_sums(const int64_t* a, const int64_t* b, std::size_t n, std::size_t d,
                            const LagSumBound& bound, LagSums path) {
    ExactLagSums s;
    if (path == LagSums::automatic && fits_int64_sums(bound.max_a, bound.max_b, n)) {
        int64_t ab = 0, sa = 0, sb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ab += a[i] * b[i + d];
            sa += a[i];
            sb += b[i + d];
        }
        s.s_ab = to_int128(ab);
        s.s_a = to_int128(sa);
        s.s_b = to_int128(sb);
        return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // One failed addition leaves exact false for good.
        s.exact &= add_exact(s.s_ab, mul_wide(a[i], b[i + d]));
        s.exact &= add_exact(s.s_a, to_int128(a[i]));
        s.exact &= add_exact(s.s_b, to_int128(b[i + d]));
    }
    return s;
}

float exact_lag_value(const int64_t* a, const int64_t* b, std::size_t length, std::size_t d,
                      const LagSumBound& bound, LagValue rounding, LagSums path) {
    // Also keeps length - d from wrapping.
    if (d >= length) return kNoProducts;
    const std::size_t n = length - d;
    const ExactLagSums s = exact_lag_sums(a, b, n, d, bound, path);
    if (!s.exact) return kNoProducts;
    const auto dn = static_cast<double>(n);
    // Rounding S_ab to float before the division can change the last bits of the result.
    if (rounding == LagValue::rounded_numerator) {
        const float s_ab = to_float(s.s_ab);
        return static_cast<float>(static_cast<double>(s_ab) / product_to_double(s.s_a, s.s_b) * dn);
    }
    return static_cast<float>(to_double(s.s_ab) / (to_double(s.s_a) * to_double(s.s_b)) * dn);
}

}  // namespace xop
