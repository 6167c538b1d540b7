// The eight-lag multi-tau correlator: the normalised cross-correlation of two
// intensity traces on a lag scale whose first level has m lags at full time
// resolution and whose every later level bins the traces of the level before
// by two and has eight lags. It is the exact multi-tau correlator
// (kernels/multi_tau.h) with eight lags a binned level.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/multi_tau.h"

namespace xop {

// Number of values for m first-level lags and L levels: m + 8 x (L - 1).
inline int64_t eight_lag_values(int32_t m, int32_t levels) {
    return static_cast<int64_t>(m) + 8 * (static_cast<int64_t>(levels) - 1);
}

// Cross-correlates trace a (leading) with trace b (lagging), both of N =
// a.size() frames, into g:
//
//   G(tau) = n x S_ab / (S_a x S_b),  S_ab = sum a[i] b[i + d],
//            S_a = sum a[i], S_b = sum b[i + d],  i = 0 .. n - 1,
//
// that is <a(t) b(t + tau)> / (<a> <b>) over the n overlapping terms, so that
// uncorrelated traces give values near 1.
//
//   g[K], K = 0 .. m - 1:           level 0, lag d = K frames, n = N - K.
//   g[m + 8 (l - 1) + K], K = 0..7: level l = 1 .. L - 1, on the traces binned
//                                   l times by two (bin i = sum of bins 2i and
//                                   2i + 1 of the level before; an odd last
//                                   bin is dropped), h(l) = floor(h(l-1) / 2)
//                                   bins of 2^l frames, lag d = floor(m/2) + K
//                                   bins = 2^l x d frames, n = h(l) - d.
//
// For m = 16 the levels join without gap: lags 0..15, 16, 18, .. 30, 32, ...
//
// Rounding, which is part of the result: every sum is exact. On level 0,
// S_ab is rounded once to a 32-bit float and the exact integer product
// S_a x S_b once to a double; G = float(S_ab) / double(S_a x S_b) x n in
// double precision. On later levels S_ab, S_a and S_b are each rounded once
// to double and G = S_ab / (S_a x S_b) x n with a floating product. Every G
// is stored as a 32-bit float. A lag with no terms (n <= 0) stores NaN, and
// nothing outside the traces is read; S_a x S_b = 0 gives the quotient as
// IEEE arithmetic has it (0 / 0 is NaN).
//
// Work arrays: twave3, tpwave3 hold the input of the current level (at least
// N entries each), twave2, tpwave2 its binned traces (at least N / 2 each).
//
// The caller guarantees b.size() == a.size(), m >= 1, L >= 1,
// g.size() == eight_lag_values(m, L), and sum |a[i]| and sum |b[i]| below
// 2^63 (which bounds every bin and every S_a, S_b; each S_ab is formed in
// 128-bit arithmetic, so no product or sum can overflow).
inline void eight_lag_correlate(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m, int32_t levels,
                                std::span<int64_t> twave3, std::span<int64_t> tpwave3, std::span<int64_t> twave2,
                                std::span<int64_t> tpwave2, std::span<float> g,
                                const KernelTable& kernels = active_kernels()) {
    multi_tau_correlate(a, b, {m, levels, 8}, MultiTauMode::exact, {twave3, tpwave3, twave2, tpwave2}, g, {},
                        kernels);
}

}  // namespace xop
