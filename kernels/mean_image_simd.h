// The vector variants of the mean-image kernels (kernels/mean_image.h),
// for mean_image.cpp only. Each does what the plain loop does, pixel by pixel
// in lanes: one float addition, one rounding, per pixel and frame. Each
// returns how many leading elements it did; the rest are the plain loop's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/variants.h"

namespace xop::simd {

#if STACKCORR_X86

STACKCORR_TARGET_AVX2 std::size_t accumulate_frame_avx2(float* acc, const uint16_t* frame, std::size_t n);
STACKCORR_TARGET_SSE2 std::size_t accumulate_frame_sse2(float* acc, const uint16_t* frame, std::size_t n);
STACKCORR_TARGET_AVX2 std::size_t divide_avx2(float* acc, std::size_t n, float frames);
STACKCORR_TARGET_SSE2 std::size_t divide_sse2(float* acc, std::size_t n, float frames);
STACKCORR_TARGET_AVX2 std::size_t fold_extremes_avx2(const uint16_t* frame, std::size_t n, uint16_t& lo, uint16_t& hi);

#endif

}  // namespace xop::simd
