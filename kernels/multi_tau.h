// The multi-tau cross-correlation of two intensity traces, the correlator of
// the box functions (tif_program_s, tif_program) and of the region function
// (randomshape_program, whose later levels have eight lags each).
//
// For traces x (leading) and y (delayed) of N frames the correlator evaluates
//
//   G(tau) = <x(t) y(t + tau)> / (<x> <y>) = Sxy / (Sx Sy) x n
//
// over the n = n_lev - tau overlapping elements of a level, where Sxy is the
// sum of the products x[t] y[t + tau], Sx the sum of x[0..n-1] and Sy the sum
// of y[tau..tau+n-1]. Level 0 works on the traces themselves and evaluates
// lags tau = 0..m-1 frames. Each level k = 1..L-1 works on the traces of the
// level before binned by two (bins are sums; an odd last element is dropped)
// and evaluates `binned_lags` bin lags from h = m / 2 on, tau = h ..
// h + binned_lags - 1, that is lags of tau x 2^k frames. The box functions
// take h lags a binned level, the region function eight.
//
// Slots: values are stored in the order they are produced from slot 0, level
// 0 in slots 0..m-1 and level k in slots m + (k - 1) b .. m + k b - 1 with b
// = binned_lags. A lag without products (n <= 0: the traces are too short for
// m and L) stores kNoProducts (NaN), and nothing outside a trace is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kernels/dispatch.h"
#include "kernels/exact_lag_sums.h"

namespace xop {

enum class MultiTauMode {
    // 32-bit float running sums, each addition done in double precision and
    // rounded back, in frame order; every value gets a standard error.
    error_estimate,
    // Exact integer sums, converted only for the final division; no error.
    exact,
};

// The lag scale: m lags on level 0, then `binned_lags` lags from m / 2 bins
// on each of the levels 1 .. levels - 1.
struct MultiTauScale {
    int32_t m;
    int32_t levels;
    int32_t binned_lags;
};

// The box functions' scale, m / 2 lags a binned level.
constexpr MultiTauScale box_scale(int32_t m, int32_t levels) { return {m, levels, m / 2}; }

// The box functions' record length, (L - 1) x m / 2 + m: the product first,
// then halved (truncating), then m added. With m odd the last (L - 1) / 2
// slots are never computed and keep what the caller put there (0.0). Wider
// than 32 bits so that large parameters cannot wrap; m, L >= 1.
int64_t multi_tau_slots(int32_t m, int32_t L);

// The working traces of the binned levels, owned by the caller: twave3 and
// tpwave3 hold N elements (room for the previous level), twave2 and tpwave2
// N / 2 (the current, binned level). Their contents on entry do not matter.
// The correlator bins each level where it lies (the traces, then twave2 and
// tpwave2 over themselves) and leaves twave3 and tpwave3 as they are.
struct MultiTauWork {
    std::span<int64_t> twave3;
    std::span<int64_t> tpwave3;
    std::span<int64_t> twave2;
    std::span<int64_t> tpwave2;
};

// Fills the slots of `correlation` and, in the error-estimating mode, of
// `error` (same layout) for the traces x and y of equal length N.
//
// x and y are intensity traces: every element >= 0 and the sum of each trace
// below 2^63, so that every bin is exact. Products and squared products may
// leave the 64-bit range: they are formed exactly in wider integers and each
// converted to floating point in one rounding (inside the 64-bit range that is
// exactly the conversion of the 64-bit value). m >= 1, levels >= 1,
// binned_lags >= 0; correlation (and error, in the error-estimating mode)
// hold at least m + (levels - 1) x binned_lags floats.
//
// Error-estimating mode, per lag, with Sxy, Sqq, Sx, Sy 32-bit floats from 0
// and for t = 0..n-1 in order (each sum: double(S) + double(term), rounded to
// float):
//   p = x[t] y[t+tau];  Sxy += p;  Sqq += p x p;  Sx += x[t];  Sy += y[t+tau]
//   G   = Sxy / (Sx x Sy) x n                       (double, stored as float)
//   v   = float(Sqq / n - (Sxy / n)^2)              (double, rounded)
//   d   = sqrt(double(v))
//   e   = float(d / Sx / Sy x n x n)                (double, left to right)
//   err = float(e / sqrt(double(float(n))))
// err is the population standard deviation of the n products over the product
// of the two means, divided by sqrt(n): the standard error of G.
//
// Exact mode: Sxy, Sx, Sy exact integer sums (kernels/exact_lag_sums.h). At
// level 0
//   G = float(Sxy) / double(Sx x Sy) x n
// with float(Sxy) rounded once from the integer and the integer product Sx x Sy
// rounded once to double; at the later levels
//   G = double(Sxy) / (double(Sx) x double(Sy)) x n.
//
// `known`, when given, is lag_sum_bound(x, y), found by the caller as it
// made the traces; the correlator then makes no pass of its own for it.
void multi_tau_correlate(std::span<const int64_t> x, std::span<const int64_t> y, const MultiTauScale& scale,
                         MultiTauMode mode, const MultiTauWork& work, std::span<float> correlation,
                         std::span<float> error, const KernelTable& kernels = active_kernels(),
                         std::optional<LagSumBound> known = std::nullopt);

// multi_tau_correlate in the exact mode of pixels' traces given as their
// 16-bit samples less `less`, an offset that every sample reaches (s[i] =
// x[i] - less modulo 2^16, the traces widen_samples makes,
// kernels/pixel_rows.h), the bound that of their largest samples: the same
// bits, with no 64-bit trace. Level 0's products are formed from the
// samples, the first binning goes from them into twave2 (and tpwave2), the
// binned levels are multi_tau_correlate's. y has x's length; y's data x's
// for an autocorrelation, binned once. `work` as multi_tau_correlate's.
// Returns the sum of x's s[i], widen_samples' sum.
int64_t multi_tau_correlate_samples(std::span<const uint16_t> x, std::span<const uint16_t> y, uint16_t less,
                                    const MultiTauScale& scale, const MultiTauWork& work,
                                    std::span<float> correlation, const KernelTable& kernels = active_kernels());

// One pair of multi_tau_correlate's arguments.
struct MultiTauPair {
    std::span<const int64_t> x;
    std::span<const int64_t> y;
    MultiTauWork work;
    std::span<float> correlation;
    std::span<float> error;
    std::optional<LagSumBound> bound;  // lag_sum_bound(x, y), where the caller knows it
};

// multi_tau_correlate in the error-estimating mode for up to kErrorGroup
// pairs whose traces have one length: each pair's slots get the bits it
// gets alone. The pairs whose level admits the same lanes of the table's
// group leaf (ErrorLanes, kernels/dispatch.h) go through it together, the
// pairs' chains side by side; a pair whose level admits none alone.
void multi_tau_error_group(std::span<const MultiTauPair> pairs, const MultiTauScale& scale,
                           const KernelTable& kernels = active_kernels());

}  // namespace xop
