// The background subtraction of the frames: each sample less a constant
// background, clamped to the 16-bit range.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/dispatch.h"

namespace xop {

// One sample minus the background: the double difference truncated toward
// zero and clamped to 0 .. 65535 (a background above the sample gives 0, a
// negative one never passes 65535). Defined for every double: a NaN
// difference gives 0.
uint16_t subtract_background(uint16_t sample, double background);

// Every sample s replaced by subtract_background(s, background), by the
// leaf of `kernels`: the same samples whichever variant runs. The vector
// variants take backgrounds of magnitude up to 2^30 (every difference then
// truncates exactly in 32-bit lanes); any other background, NaN and
// infinities included, goes through the plain loop.
void subtract_background_samples(std::span<uint16_t> samples, double background,
                                 const KernelTable& kernels = active_kernels());

}  // namespace xop
