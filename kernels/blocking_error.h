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
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace xop {

// A caller's working arrays for traces of up to `frames` samples.
struct BlockingWork {
    explicit BlockingWork(std::size_t frames) : x(frames), y(frames), z(frames) {}
    std::vector<double> x, y, z;
};

// The standard error of the mean of `series` by blocking, with at least
// min_blocks blocks a level; NaN for a series too short for one level. The
// series is overwritten by its block averages.
double blocking_sem(std::span<double> series, std::size_t min_blocks = 16);

// sd[slot] for every slot of multi_tau_slots(m, levels) of the pair (x
// leading y, the same length; a longer one is cut to the shorter), as many
// slots as sd holds; work grows when it holds fewer samples than the pair.
void blocking_error(std::span<const int64_t> x, std::span<const int64_t> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<float> sd);

// The same for traces of doubles (kernels/multi_tau_double.h), each slot's
// error kept as a double: for traces that hold integers, the values the
// integer traces give before they are rounded to float.
void blocking_error(std::span<const double> x, std::span<const double> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<double> sd);

}  // namespace xop
