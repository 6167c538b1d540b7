// Rows of pixels over frames: the transposition that turns frames (one
// image after the other) into the time traces of single pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.h"

namespace xop {

// rows[j x stride + t] = tile[t][pixel + j] for t < kPixelRowFrames and j <
// count: eight frames of `count` pixels side by side, each pixel's eight
// samples one after the other in its row. Moves samples, computes nothing.
inline void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count, uint16_t* rows,
                       std::size_t stride, const KernelTable& kernels = active_kernels()) {
    kernels.pixel_rows(tile, pixel, count, rows, stride);
}

// A pixel's samples less `less` (which every sample reaches) as the
// correlator's 64-bit trace `wide` and, unless `low` is null, as the trace
// file's 32-bit words; unless `sum` is null, their sum; the largest of them.
inline uint16_t widen_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* wide, int32_t* low,
                              int64_t* sum = nullptr, const KernelTable& kernels = active_kernels()) {
    return kernels.widen_samples(v, n, less, wide, low, sum);
}

// A pixel's samples less `less` binned by two into `bins` (n / 2 of them,
// the correlator's first binned level), with the sum of all n of them in
// *sum; returns the largest: widen_samples' sum and largest without the
// 64-bit trace.
inline uint16_t bin_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* bins, int64_t* sum,
                            const KernelTable& kernels = active_kernels()) {
    return kernels.bin_samples(v, n, less, bins, sum);
}

}  // namespace xop
