// The bleach correction of an intensity trace: a fitted decay f taken out so
// that the fluctuations keep their amplitude at the first frame,
//
//   F_corr(t) = F(t) / sqrt(f(t) / f(0)) + f(0) (1 - sqrt(f(t) / f(0))),
//
// for the Python module's maps of bleaching stacks (the fit of f is the
// package's). The plug-ins never correct their traces.
#pragma once

#include <cstdint>
#include <span>

namespace xop {

// The decays, each over the frames t = 0 .. N - 1 of a trace of N frames:
//   exp:  p0 exp(-p1 t)
//   exp2: p0 exp(-p1 t) + p2 exp(-p3 t)
//   poly: sum over j of p_j x^j, x = 2 t / (N - 1) - 1 (x = -1 for N = 1),
//         by Horner's rule from the highest power.
enum class DecayKind : int32_t { exp, exp2, poly };

// Corrects `trace` in place by the decay of `params` (2 for exp, 4 for exp2,
// at least 1 for poly) and returns the fraction bleached, 1 - f(N - 1) /
// f(0); or leaves the trace as it is and returns NaN when the decay is no
// bleaching decay: f(0) not above 0, or some f(t) / f(0) not finite, not
// above 0 or above `most_rise`. Every value is computed in double, frame by
// frame in order.
double bleach_correct(std::span<double> trace, DecayKind kind, std::span<const double> params, double most_rise);

}  // namespace xop
