// The blocking standard error of a pair's multi-tau G, slot by slot, in the
// box functions' layout (m lags on level 0, then m / 2 a level on traces
// binned by two), for the imaging FCS fit's weights.
//
// G = <x y> / (<x> <y>) is a ratio whose three sums fluctuate together, so
// the series blocked for a slot of lag tau is G's linearisation, sample by
// sample: z(t) = x(t) y(t + tau) / (<x> <y>) - G (x(t) / <x> + y(t + tau) / <y>),
// whose mean's standard error is G's to first order. Blocking (Flyvbjerg and
// Petersen) averages the series in pairs again and again, takes the standard
// error sqrt(var / (n - 1)) at each level of at least 16 blocks, and keeps
// the first level whose estimate plus its own uncertainty,
// se / sqrt(2 (n - 1)), reaches every later one. Sums are in double, in
// sample order. A slot with fewer than 16 products (no level to block), or a
// box of zero mean, is NaN.
//
// The same series gives the segments the fit estimates G's covariance across
// lags from: the record cut into `blocks` segments of frames, segment b of a
// slot d_b = (S_b - n_b <z>) / n, S_b the sum of the slot's z whose first
// frame lies in the segment (sample t of level k starts at frame t 2^k), n_b
// their number and n all of the slot's; NaN for a slot whose lag (in
// frames) exceeds a segment's frames // blocks, or without products.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/dispatch.h"

namespace xop {

// A caller's working arrays for traces of up to `frames` samples; they grow
// as a pair needs.
struct BlockingWork {
    explicit BlockingWork(std::size_t frames) : x(frames), y(frames) {}
    std::vector<double> x, y, lanes, segments;
    std::vector<int64_t> edges;
};

// The segments asked of blocking_error: `blocks` (at least 1) a record, d
// blocks x sd.size() floats (segment b's slot s at b sd.size() + s).
struct BlockingOutput {
    int64_t blocks = 0;
    std::span<float> d;
};

// The standard error of the mean of `series` by blocking, with at least
// min_blocks blocks a level; NaN for a series too short for one level. The
// series is overwritten by its block averages.
double blocking_sem(std::span<double> series, std::size_t min_blocks = 16);

// The plateau of blocking_sem from the estimates se[0 .. levels) of its
// levels and their uncertainties: the first level whose se + spread reaches
// every later se (NaN for no level).
double blocking_plateau(const double* se, const double* spread, std::size_t levels);

// sd[slot] for every slot of multi_tau_slots(m, levels) of the pair (x
// leading y, the same length; a longer one is cut to the shorter), as many
// slots as sd holds, and with `segments` (may be null) their segments, by
// the table's blocking_lags.
void blocking_error(std::span<const int64_t> x, std::span<const int64_t> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<float> sd, const BlockingOutput* segments = nullptr,
                    const KernelTable& kernels = active_kernels());

// The same for traces of doubles (kernels/multi_tau_double.h), each slot's
// error kept as a double: for traces that hold integers, the values the
// integer traces give before they are rounded to float.
void blocking_error(std::span<const double> x, std::span<const double> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<double> sd, const BlockingOutput* segments = nullptr,
                    const KernelTable& kernels = active_kernels());

}  // namespace xop
