// The background subtraction of a run of samples: every sample s replaced by
// subtract_background(s, background) (core/frame_window.h): the double
// difference truncated toward zero, its low 16 bits kept; NaN and infinite
// differences give 0.
#pragma once

#include <cstdint>
#include <span>

#include "core/kernel_dispatch.h"

namespace xop {

// By the variant core/kernel_dispatch.h chooses; the same samples whichever
// runs. The vector variants take backgrounds of magnitude up to 2^30 (every
// difference then truncates exactly in 32-bit lanes); any other background,
// NaN and infinities included, goes through the plain loop.
void subtract_background_samples(std::span<uint16_t> samples, double background);

// The same by one given variant (it must be supported): for tests and benchmarks.
void subtract_background_samples(std::span<uint16_t> samples, double background, KernelPath path);

}  // namespace xop
