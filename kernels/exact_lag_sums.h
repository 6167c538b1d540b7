// The exact sums of one lag of two intensity traces, and the correlation
// value made of them, shared by the correlators that work on exact integers
// (the exact multi-tau correlator and the linear-lag correlator):
//
//   S_ab = sum a[i] x b[i + d],  S_a = sum a[i],  S_b = sum b[i + d],
//   i = 0 .. n - 1.
//
// The sums are exact integers wider than 64 bits where they need it (bright
// regions and long traces take S_ab past 2^63), so how they are formed never
// changes a result: a plain 64-bit loop runs where a bound on the traces
// proves that no product or partial sum can leave int64, the 128-bit loop
// everywhere else, and a switch forces the 128-bit loop (the reference that
// the tests compare with).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "kernels/dispatch.h"
#include "kernels/wide_int.h"

namespace xop {

struct ExactLagSums {
    Int128 s_ab;
    Int128 s_a;
    Int128 s_b;
    bool exact = true;  // false: a sum left the 128-bit range (not possible for traces of 16-bit sums)
};

// Which loop forms the sums: `automatic` chooses by the bound, `wide` always
// takes the 128-bit loop. Both give the same integers.
enum class LagSums { automatic, wide };

// The largest magnitudes of two traces, taken once for all lags over them.
struct LagSumBound {
    uint64_t max_a = 0;
    uint64_t max_b = 0;
    // Every element of both traces >= 0 (lag_sum_bound finds out; a bound
    // made by hand claims nothing).
    bool nonnegative = false;
};
LagSumBound lag_sum_bound(std::span<const int64_t> a, std::span<const int64_t> b,
                          const KernelTable& kernels = active_kernels());

// The sums of lag d over n terms: a[0 .. n), b[d .. d + n). `bound` holds for
// every element read.
ExactLagSums exact_lag_sums(const int64_t* a, const int64_t* b, std::size_t n, std::size_t d,
                            const LagSumBound& bound, LagSums path = LagSums::automatic);

// What a lag without products holds (traces too short for the lags asked
// for): NaN. Nothing outside a trace is read for it. The same value stands
// for sums outside the contract (past 2^127), rather than a wrong number.
inline constexpr float kNoProducts = std::numeric_limits<float>::quiet_NaN();

// How the value G = n x S_ab / (S_a x S_b) is rounded from the exact sums;
// the rounding is part of the result.
enum class LagValue {
    // S_ab rounded once to a 32-bit float, the exact integer product
    // S_a x S_b rounded once to double, G = float(S_ab) / double(S_a S_b) x n
    // in double: level 0 of the multi-tau correlators, every lag of the
    // linear-lag correlator.
    rounded_numerator,
    // S_ab, S_a and S_b each rounded once to double, G = S_ab / (S_a x S_b)
    // x n with a floating product: the binned levels of the multi-tau
    // correlators.
    double_sums,
};

// G of lag d of traces a and b of `length` elements each (n = length - d
// terms), stored as a 32-bit float: kNoProducts when d >= length. `bound`
// holds for every element of both traces.
float exact_lag_value(const int64_t* a, const int64_t* b, std::size_t length, std::size_t d,
                      const LagSumBound& bound, LagValue rounding, LagSums path = LagSums::automatic);

// G of the sums of a lag over n >= 1 terms, rounded as `rounding` says:
// kNoProducts for sums that are not exact. The one place the value is made.
float lag_value(const ExactLagSums& s, std::size_t n, LagValue rounding);

// out[j] = exact_lag_value(a, b, length, first + j, bound, rounding, path)
// for j = 0 .. count - 1, the same bits. With `automatic` the sums of all the
// lags are formed together by the leaves of `kernels` (the products of a
// block of lags share their loads of a, the sums go in 64-bit pieces into
// the 128-bit totals), with `wide` each lag takes the 128-bit loop.
void exact_lag_values(const int64_t* a, const int64_t* b, std::size_t length, std::size_t first, std::size_t count,
                      const LagSumBound& bound, LagValue rounding, float* out, LagSums path = LagSums::automatic,
                      const KernelTable& kernels = active_kernels());

// A pixel's trace given as its 16-bit samples, less an offset that every
// sample reaches (s[i] = samples[i] - less modulo 2^16, the trace
// widen_samples makes, kernels/pixel_rows.h), with the sum of all its s[i]
// (bin_samples finds it).
struct SampleTrace {
    const uint16_t* samples;
    int64_t sum;
};

// exact_lag_values(a, b, ...) of the traces s of a and b (`length` samples
// each; a's samples as b's for one trace with itself), the same bits, with
// no 64-bit trace: the products from the samples by the table's
// sample_lag_products, the sums S_a and S_b from the traces' sums less the
// few samples outside a lag's terms. `bound` holds for every s.
void exact_lag_values(const SampleTrace& a, const SampleTrace& b, uint16_t less, std::size_t length,
                      std::size_t first, std::size_t count, const LagSumBound& bound, LagValue rounding, float* out,
                      const KernelTable& kernels = active_kernels());

}  // namespace xop
