// The exact sums of one lag of two intensity traces, shared by the
// correlators that work on exact integers:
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
#include <span>

#include "core/wide_int.h"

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
};
LagSumBound lag_sum_bound(std::span<const int64_t> a, std::span<const int64_t> b);

// The sums of lag d over n terms: a[0 .. n), b[d .. d + n). `bound` holds for
// every element read.
ExactLagSums exact_lag_sums(const int64_t* a, const int64_t* b, std::size_t n, std::size_t d,
                            const LagSumBound& bound, LagSums path = LagSums::automatic);

}  // namespace xop
