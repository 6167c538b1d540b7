// The double-precision multi-tau sums in SSE2: the lags of a level side by
// side, one lag a lane, each lane adding its terms in frame order as the
// plain loop does (products, differences and squares rounded apart, no fused
// multiply-add); a block of lags shares the load of x[t] and, while every lag
// of the block has terms, the sum Sx.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::sse2 {

namespace {

// Registers of two lags a block.
#if defined(__x86_64__)
constexpr int64_t kBlocks = 4;
#else
constexpr int64_t kBlocks = 2;
#endif

template <int64_t B>
STACKCORR_TARGET_SSE2 void sums_block(const double* X, const double* Y, int64_t n_lev, int64_t first, double* sums) {
    constexpr int64_t lanes = 2 * B;
    // The terms every lag of the block has: t < n_lev - (first + lanes - 1).
    const int64_t steps = n_lev - (first + lanes - 1);
    __m128d sxy[B], sy[B];
    __m128d sx = _mm_setzero_pd();
    for (int64_t r = 0; r < B; ++r) sxy[r] = sy[r] = _mm_setzero_pd();
    for (int64_t t = 0; t < steps; ++t) {
        const __m128d x = _mm_set1_pd(X[t]);
        sx = _mm_add_pd(sx, x);
        for (int64_t r = 0; r < B; ++r) {
            const __m128d y = _mm_loadu_pd(Y + t + first + 2 * r);
            sxy[r] = _mm_add_pd(sxy[r], _mm_mul_pd(x, y));
            sy[r] = _mm_add_pd(sy[r], y);
        }
    }
    double shared[2];
    _mm_storeu_pd(shared, sx);
    for (int64_t r = 0; r < B; ++r) {
        double products[2], delayed[2];
        _mm_storeu_pd(products, sxy[r]);
        _mm_storeu_pd(delayed, sy[r]);
        for (int64_t j = 0; j < 2; ++j) {
            const int64_t lag = 2 * r + j;
            double* s = sums + 3 * lag;
            s[0] = products[j];
            s[1] = shared[j];
            s[2] = delayed[j];
            // The terms only the lower lags of the block have, by the plain loop.
            plain::double_lag_sums_from(X, Y, n_lev, first + lag, steps, s);
        }
    }
}

template <int64_t B>
STACKCORR_TARGET_SSE2 void spread_block(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                        const double* mean, double* spread) {
    constexpr int64_t lanes = 2 * B;
    const int64_t steps = n_lev - (first + lanes - 1);
    __m128d mu[B], v[B];
    for (int64_t r = 0; r < B; ++r) {
        mu[r] = _mm_loadu_pd(mean + 2 * r);
        v[r] = _mm_setzero_pd();
    }
    for (int64_t t = 0; t < steps; ++t) {
        const __m128d x = _mm_set1_pd(X[t]);
        for (int64_t r = 0; r < B; ++r) {
            const __m128d d = _mm_sub_pd(_mm_mul_pd(x, _mm_loadu_pd(Y + t + first + 2 * r)), mu[r]);
            v[r] = _mm_add_pd(v[r], _mm_mul_pd(d, d));
        }
    }
    for (int64_t r = 0; r < B; ++r) {
        _mm_storeu_pd(spread + 2 * r, v[r]);
        for (int64_t j = 0; j < 2; ++j) {
            const int64_t lag = 2 * r + j;
            plain::double_lag_spread_from(X, Y, n_lev, first + lag, steps, mean[lag], spread + lag);
        }
    }
}

}  // namespace

STACKCORR_TARGET_SSE2 void double_lag_sums(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                           int64_t count, double* sums) {
    int64_t j = 0;
    for (; j + 2 * kBlocks <= count; j += 2 * kBlocks) sums_block<kBlocks>(X, Y, n_lev, first + j, sums + 3 * j);
    for (; j + 4 <= count; j += 4) sums_block<2>(X, Y, n_lev, first + j, sums + 3 * j);
    for (; j + 2 <= count; j += 2) sums_block<1>(X, Y, n_lev, first + j, sums + 3 * j);
    // Fewer lags than a register: the plain loop.
    plain::double_lag_sums(X, Y, n_lev, first + j, count - j, sums + 3 * j);
}

STACKCORR_TARGET_SSE2 void double_lag_spread(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                             int64_t count, const double* mean, double* spread) {
    int64_t j = 0;
    for (; j + 2 * kBlocks <= count; j += 2 * kBlocks) {
        spread_block<kBlocks>(X, Y, n_lev, first + j, mean + j, spread + j);
    }
    for (; j + 4 <= count; j += 4) spread_block<2>(X, Y, n_lev, first + j, mean + j, spread + j);
    for (; j + 2 <= count; j += 2) spread_block<1>(X, Y, n_lev, first + j, mean + j, spread + j);
    plain::double_lag_spread(X, Y, n_lev, first + j, count - j, mean + j, spread + j);
}

}  // namespace xop::sse2

#endif
