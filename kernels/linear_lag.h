// The linear-lag correlator: the normalised cross-correlation of two
// intensity traces at every lag K = 0, 1, ..., L - 1 frames, each lag over all
// the frame pairs that overlap at it.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/exact_lag_sums.h"

namespace xop {

// Fills record[K], K = 0 .. record.size() - 1 (L = record.size() lags), with
//
//   G(K) = ((float)S12 / (double)(S1 x S2)) x M,   M = N - K,
//   S12 = sum t1[p] t2[p+K],  S1 = sum t1[p],  S2 = sum t2[p+K],  p = 0 .. M-1,
//
// the second trace delayed against the first: a signal that shows in t2 K
// frames after it shows in t1 peaks at G(K). N = t1.size() = t2.size().
// Traces without correlation give values near 1 (nothing is subtracted).
//
// The arithmetic, which is part of the result:
// - S12, S1 and S2 are exact integer sums (wider than 64 bits where they
//   need it; a 100-pixel region of 1000 counts over 100,000 frames has
//   S12 ~ 10^15 x 10^5, past 2^63);
// - S12 is rounded to a 32-bit float once, directly from the exact integer,
//   before anything else is done with it (a sum above 2^24 loses low bits);
// - D = S1 x S2 is the exact product, rounded to double once;
// - the quotient a / D and its product with M are double operations, and
//   the result is rounded to float.
// A lag with S1 or S2 zero gives 0 / 0, a NaN, stored like any other value.
// Lags K >= N have no overlapping frames and hold NaN; nothing outside the
// traces is read. Prints nothing, keeps nothing.
//
// `sums` chooses how the exact sums are formed (kernels/exact_lag_sums.h), and
// `kernels` the leaves that form them; neither changes a result.
void linear_lag_corr(std::span<const int64_t> t1, std::span<const int64_t> t2, std::span<float> record,
                     LagSums sums = LagSums::automatic, const KernelTable& kernels = active_kernels());

}  // namespace xop
