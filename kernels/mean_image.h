// The mean image of a stack: a per-pixel sum of 32-bit floats, rounded after
// every addition in frame order, divided by the frame count.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/dispatch.h"

namespace xop {

// acc[i] = acc[i] + frame[i] in 32-bit float arithmetic, one rounding per
// addition. Accumulating frames in file order makes the result depend on that
// order, as the mean image does. acc and frame have the same size.
void accumulate_frame(std::span<float> acc, std::span<const uint16_t> frame,
                      const KernelTable& kernels = active_kernels());

// acc[i] = acc[i] / frames, a 32-bit float quotient (frames converted to float).
void divide_by_frames(std::span<float> acc, int32_t frames, const KernelTable& kernels = active_kernels());

// The smallest and largest sample of a frame, folded into lo and hi.
void fold_extremes(std::span<const uint16_t> frame, uint16_t& lo, uint16_t& hi,
                   const KernelTable& kernels = active_kernels());

}  // namespace xop
