// Every leaf kernel in each variant, for kernels/dispatch.cpp, which puts
// them into the tables, and for the files that define them: the plain loops
// in kernels/NAME.cpp, the vector ones in kernels/NAME_sse2.cpp,
// kernels/NAME_avx2.cpp and kernels/NAME_avx512.cpp. Contracts: kernels/dispatch.h. Raw pointers only,
// so that no vector type crosses a call between code built for different
// instruction sets.
//
// Each vector function is compiled for its instruction set alone (a target
// attribute; the AVX2 variant's includes FMA, which every processor with
// AVX2 that the dispatch accepts has), so that the rest of a plug-in keeps the build's baseline (SSE2
// on 32-bit Windows) and runs on processors without AVX2. A whole file built
// with -mavx2 would not do: the inline functions of the headers it uses
// could be merged into the rest of the plug-in as their AVX2 copies.
#pragma once

#include "kernels/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#define STACKCORR_X86 1
#define STACKCORR_TARGET_SSE2 __attribute__((target("sse2")))
// The AVX2 variant asks for fused multiply-adds too: every processor with
// AVX2 has them, and the variant runs only where both are
// (kernels/dispatch.cpp).
#define STACKCORR_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define STACKCORR_TARGET_AVX2_FMA STACKCORR_TARGET_AVX2
// The AVX-512 variant: the foundation, the 64-bit integer conversions (DQ)
// and the 32 registers for 256-bit steps too (VL), with AVX2 and FMA beneath
// them; it runs only where all of them are, with the operating system
// saving the opmask and zmm registers (kernels/dispatch.cpp).
#define STACKCORR_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))
#else
#define STACKCORR_X86 0
#endif

namespace xop {

namespace plain {
LagProductsKernel lag_products;
WrappingSumKernel wrapping_sum;
LargestElementKernel largest_element;
ErrorSumsKernel error_sums;
ErrorSumsGroupKernel error_sums_group;
DoubleLagSumsKernel double_lag_sums;
DoubleLagSpreadKernel double_lag_spread;
BinByTwoKernel bin_by_two;
SubtractBackgroundKernel subtract_background;
AccumulateFrameKernel accumulate_frame;
DivideByFramesKernel divide_by_frames;
FoldExtremesKernel fold_extremes;
PixelRowsKernel pixel_rows;
BlockingLagsKernel blocking_lags;
WidenSamplesKernel widen_samples;
SampleLagProductsKernel sample_lag_products;
BinSamplesKernel bin_samples;

// The terms t = from .. n_lev - tau - 1 of lag tau added in order to its
// four error-estimating sums (sums[0 .. 3]: Sxy, Sqq, Sx, Sy): how the vector
// variants finish the frames their lanes do not share.
void error_sums_from(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t tau, int64_t from, float* sums);

// The same for the double-precision sums of lag tau (sums[0 .. 2]: Sxy, Sx,
// Sy) and its spread about `mean`.
void double_lag_sums_from(const double* X, const double* Y, int64_t n_lev, int64_t tau, int64_t from, double* sums);
void double_lag_spread_from(const double* X, const double* Y, int64_t n_lev, int64_t tau, int64_t from, double mean,
                            double* spread);
}  // namespace plain

#if STACKCORR_X86

// largest_element is the plain loop's in the SSE2 table (kernels/dispatch.cpp
// says why).
namespace sse2 {
STACKCORR_TARGET_SSE2 LagProductsKernel lag_products;
STACKCORR_TARGET_SSE2 WrappingSumKernel wrapping_sum;
STACKCORR_TARGET_SSE2 ErrorSumsKernel error_sums;
STACKCORR_TARGET_SSE2 ErrorSumsGroupKernel error_sums_group;
STACKCORR_TARGET_SSE2 DoubleLagSumsKernel double_lag_sums;
STACKCORR_TARGET_SSE2 DoubleLagSpreadKernel double_lag_spread;
STACKCORR_TARGET_SSE2 BinByTwoKernel bin_by_two;
STACKCORR_TARGET_SSE2 SubtractBackgroundKernel subtract_background;
STACKCORR_TARGET_SSE2 AccumulateFrameKernel accumulate_frame;
STACKCORR_TARGET_SSE2 DivideByFramesKernel divide_by_frames;
STACKCORR_TARGET_SSE2 FoldExtremesKernel fold_extremes;
STACKCORR_TARGET_SSE2 PixelRowsKernel pixel_rows;
STACKCORR_TARGET_SSE2 BlockingLagsKernel blocking_lags;
STACKCORR_TARGET_SSE2 SampleLagProductsKernel sample_lag_products;
STACKCORR_TARGET_SSE2 BinSamplesKernel bin_samples;
}  // namespace sse2

namespace avx2 {
STACKCORR_TARGET_AVX2 LagProductsKernel lag_products;
STACKCORR_TARGET_AVX2 LagProductsKernel lag_products_small;
STACKCORR_TARGET_AVX2 WrappingSumKernel wrapping_sum;
STACKCORR_TARGET_AVX2 LargestElementKernel largest_element;
STACKCORR_TARGET_AVX2 ErrorSumsKernel error_sums;
STACKCORR_TARGET_AVX2 ErrorSumsKernel error_sums_small;
STACKCORR_TARGET_AVX2 ErrorSumsGroupKernel error_sums_group;
STACKCORR_TARGET_AVX2 DoubleLagSumsKernel double_lag_sums;
STACKCORR_TARGET_AVX2 DoubleLagSpreadKernel double_lag_spread;
STACKCORR_TARGET_AVX2 BinByTwoKernel bin_by_two;
STACKCORR_TARGET_AVX2 SubtractBackgroundKernel subtract_background;
STACKCORR_TARGET_AVX2 AccumulateFrameKernel accumulate_frame;
STACKCORR_TARGET_AVX2 DivideByFramesKernel divide_by_frames;
STACKCORR_TARGET_AVX2 FoldExtremesKernel fold_extremes;
STACKCORR_TARGET_AVX2 PixelRowsKernel pixel_rows;
STACKCORR_TARGET_AVX2_FMA BlockingLagsKernel blocking_lags;
STACKCORR_TARGET_AVX2 WidenSamplesKernel widen_samples;
STACKCORR_TARGET_AVX2 SampleLagProductsKernel sample_lag_products;
STACKCORR_TARGET_AVX2 BinSamplesKernel bin_samples;
}  // namespace avx2

// Every other leaf of the AVX-512 table is the AVX2 one (kernels/dispatch.cpp
// says why).
namespace avx512 {
STACKCORR_TARGET_AVX512 ErrorSumsGroupKernel error_sums_group;
}  // namespace avx512

#endif

}  // namespace xop
