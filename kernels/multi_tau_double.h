// The multi-tau cross-correlation of two traces in double precision, for the
// Python module's maps of float and 32-bit samples: the box functions' lag
// scale and G, with every trace element, bin and sum a double. The plug-ins'
// correlator, over exact integer traces, is kernels/multi_tau.h.
//
// For traces x (leading) and y (delayed) of N frames, level 0 evaluates lags
// tau = 0..m-1 frames; each level k = 1..L-1 works on the traces of the level
// before binned by two (bins are sums, x2[i] = x[2i] + x[2i+1], an odd last
// element dropped) and evaluates `binned_lags` bin lags from h = m / 2 on,
// lags of tau x 2^k frames. Per lag, over the n = n_lev - tau overlapping
// elements, t = 0..n-1 in order, each term added to its running double sum:
//
//   Sxy = sum x[t] y[t+tau],  Sx = sum x[t],  Sy = sum y[t+tau]
//   G   = Sxy / (Sx x Sy) x n
//
// and, with the error, a second pass over the same products:
//
//   V   = sum (x[t] y[t+tau] - Sxy / n)^2
//   err = sqrt(V / n) / ((Sx / n) x (Sy / n)) / sqrt(n)
//
// err is the population standard deviation of the n products over the
// product of the two means, divided by sqrt(n): what the error mode of
// tif_program_s estimates, formed in two passes so that a large mean product
// does not cancel the spread away (the plug-ins' one pass of float sums
// loses it). Slots are those of kernels/multi_tau.h: level 0 in slots
// 0..m-1, level k in m + (k - 1) b .. m + k b - 1, b = binned_lags; a lag
// without products (n <= 0) stores NaN, and nothing outside a trace is read.
//
// The leaves (kernels/dispatch.h: double_lag_sums, double_lag_spread) form
// the sums; every variant adds the same terms in the same order, so the
// values do not depend on the variant.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/dispatch.h"
#include "kernels/multi_tau.h"

namespace xop {

// The binned traces of the levels after the first, owned by the caller: N / 2
// elements each. Their contents on entry do not matter.
struct DoubleMultiTauWork {
    std::span<double> x2;
    std::span<double> y2;
};

// Fills the slots of `correlation` and, when `error` is not empty, of `error`
// (same layout) for the traces x and y of equal length N. m >= 1, levels >=
// 1, binned_lags >= 0; correlation (and a non-empty error) hold at least m +
// (levels - 1) x binned_lags doubles. The traces may hold any finite values.
void multi_tau_double(std::span<const double> x, std::span<const double> y, const MultiTauScale& scale,
                      const DoubleMultiTauWork& work, std::span<double> correlation, std::span<double> error,
                      const KernelTable& kernels = active_kernels());

}  // namespace xop
