// The error-estimating multi-tau sums in SSE2: the lags of a level side by
// side, one lag a lane. Within a lane every addition is the plain one,
// double(S) + term rounded to float, in frame order; a block of lags shares
// the load of x[t].
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::sse2 {

namespace {

// 2^52 as a double and as its bit pattern: for 0 <= v < 2^52 the double with
// the bits 2^52's | v is 2^52 + v, exactly.
constexpr int64_t kMagicBits = 0x4330000000000000;
constexpr double kMagic = 4503599627370496.0;

// Registers of two lags a block.
#if defined(__x86_64__)
constexpr int64_t kBlocks = 4;
#else
constexpr int64_t kBlocks = 2;
#endif

STACKCORR_TARGET_SSE2 inline __m128d exact_double(__m128i v) {
    return _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(v, _mm_set1_epi64x(kMagicBits))), _mm_set1_pd(kMagic));
}

// float(s + term), widened back: one rounding to float of the double sum.
STACKCORR_TARGET_SSE2 inline __m128d add_rounded(__m128d s, __m128d term) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(s, term)));
}

template <int64_t B>
STACKCORR_TARGET_SSE2 void block(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first, float* sums) {
    constexpr int64_t lanes = 2 * B;
    const int64_t steps = n_lev - (first + lanes - 1);
    // Sx runs over x[0 .. steps - 1] in every lane of the block alike: one
    // register holds it for all of them.
    __m128d sxy[B], sqq[B], sy[B];
    __m128d sx = _mm_setzero_pd();
    for (int64_t r = 0; r < B; ++r) sxy[r] = sqq[r] = sy[r] = _mm_setzero_pd();
    for (int64_t t = 0; t < steps; ++t) {
        const __m128d x = exact_double(_mm_set1_epi64x(X[t]));
        sx = add_rounded(sx, x);
        for (int64_t r = 0; r < B; ++r) {
            const __m128d y = exact_double(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + t + first + 2 * r)));
            const __m128d p = _mm_mul_pd(x, y);
            sxy[r] = add_rounded(sxy[r], p);
            sqq[r] = add_rounded(sqq[r], _mm_mul_pd(p, p));
            sy[r] = add_rounded(sy[r], y);
        }
    }
    for (int64_t r = 0; r < B; ++r) {
        alignas(16) float v[4][4];
        _mm_store_ps(v[0], _mm_cvtpd_ps(sxy[r]));
        _mm_store_ps(v[1], _mm_cvtpd_ps(sqq[r]));
        _mm_store_ps(v[2], _mm_cvtpd_ps(sx));
        _mm_store_ps(v[3], _mm_cvtpd_ps(sy[r]));
        for (int64_t j = 0; j < 2; ++j) {
            const int64_t lag = 2 * r + j;
            for (int64_t k = 0; k < 4; ++k) sums[4 * lag + k] = v[k][j];
            // The frames only the lower lags of the block have, by the plain loop.
            plain::error_sums_from(X, Y, n_lev, first + lag, steps, sums + 4 * lag);
        }
    }
}

}  // namespace

STACKCORR_TARGET_SSE2 void error_sums(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                      int64_t count, float* sums) {
    int64_t j = 0;
    for (; j + 2 * kBlocks <= count; j += 2 * kBlocks) block<kBlocks>(X, Y, n_lev, first + j, sums + 4 * j);
    for (; j + 2 <= count; j += 2) block<1>(X, Y, n_lev, first + j, sums + 4 * j);
    // A last odd lag: the plain loop.
    plain::error_sums(X, Y, n_lev, first + j, count - j, sums + 4 * j);
}

// A group of pairs, one after the other.
STACKCORR_TARGET_SSE2 void error_sums_group(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                            int64_t n_lev, int64_t first, int64_t count, ErrorLanes, float* sums) {
    for (int64_t g = 0; g < pairs; ++g) error_sums(X[g], Y[g], n_lev, first, count, sums + 4 * count * g);
}

}  // namespace xop::sse2

#endif
