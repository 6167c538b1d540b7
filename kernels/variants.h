// The vector variants of the correlator kernels, for the dispatching code
// beside each plain kernel only (kernels/dispatch.h chooses). Every
// function here computes exactly what its plain counterpart does; raw
// pointers only, so that no vector type crosses a call between code built
// for different instruction sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.h"

#if STACKCORR_X86
#define STACKCORR_TARGET_SSE2 __attribute__((target("sse2")))
#endif

namespace xop::simd {

#if STACKCORR_X86

// out[g] = sum of a[i] x b[i + first + g] over i in [begin, min(end, length -
// first - g)), g = 0 .. count - 1, in 64-bit two's-complement arithmetic
// (exact when every such sum is known to fit int64). `narrow`: every element
// read lies in [0, 2^32), so one 32 x 32 -> 64 bit product each is exact.
// Every lag must have at least `begin` terms: first + count - 1 < length - begin.
STACKCORR_TARGET_AVX2 void lag_product_sums_avx2(const int64_t* a, const int64_t* b, std::size_t length,
                                                 std::size_t begin, std::size_t end, std::size_t first,
                                                 std::size_t count, bool narrow, int64_t* out);
STACKCORR_TARGET_SSE2 void lag_product_sums_sse2(const int64_t* a, const int64_t* b, std::size_t length,
                                                 std::size_t begin, std::size_t end, std::size_t first,
                                                 std::size_t count, bool narrow, int64_t* out);

// The float running sums of the error-estimating multi-tau mode for the lags
// tau = first .. first + count - 1 of one level (n_lev elements): lane j of
// a register holds lag first + j, each sum double(S) + term rounded to float
// after every term, t in the plain order. Blocks of lags run over the frames
// all their lags have (t < n_lev - the block's last lag); sums[4 j ..
// 4 j + 3] receive Sxy, Sqq, Sx, Sy of lag first + j and done[j] the number
// of frames summed, the rest being the plain loop's. Every element of X and Y
// lies in [0, 2^52) and every product x y below 2^53, so that each term is an
// exact double and p x p the square rounded once; first + count - 1 < n_lev.
STACKCORR_TARGET_AVX2 void error_sums_avx2(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                           int64_t count, float* sums, int64_t* done);
STACKCORR_TARGET_SSE2 void error_sums_sse2(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                           int64_t count, float* sums, int64_t* done);

// The sum of v[from .. to) in 64-bit two's-complement arithmetic (exact when
// it is known to fit int64).
STACKCORR_TARGET_AVX2 int64_t sum_avx2(const int64_t* v, std::size_t from, std::size_t to);

// The largest element of v[0 .. n) and whether any is negative (the largest
// then means nothing). n = 0 gives 0, false.
STACKCORR_TARGET_AVX2 int64_t largest_avx2(const int64_t* v, std::size_t n, bool& negative);

// One binning of the multi-tau correlator: copy[i] = from[i], i < n, then
// bins[b] = copy[2 b] + copy[2 b + 1], b < n / 2. `bins` may be `from`.
STACKCORR_TARGET_AVX2 void bin_by_two_avx2(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n);

#endif

}  // namespace xop::simd
