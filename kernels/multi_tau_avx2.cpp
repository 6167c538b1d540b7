// The error-estimating multi-tau sums in SSE2 and AVX2: the lags of a level
// side by side, one lag a lane. Within a lane every addition is the plain
// one, double(S) + term rounded to float, in frame order; a block of lags
// shares the load of x[t].
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::simd {

namespace {

// 2^52 as a double and as its bit pattern: for 0 <= v < 2^52 the double with
// the bits 2^52's | v is 2^52 + v, exactly.
constexpr int64_t kMagicBits = 0x4330000000000000;
constexpr double kMagic = 4503599627370496.0;

#if defined(__x86_64__)
constexpr int64_t kBlocksAvx2 = 4;  // registers of four lags a block
constexpr int64_t kBlocksSse2 = 4;  // registers of two lags a block
#else
constexpr int64_t kBlocksAvx2 = 1;
constexpr int64_t kBlocksSse2 = 2;
#endif

STACKCORR_TARGET_AVX2 inline __m256d exact_double_avx2(__m256i v) {
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_set1_epi64x(kMagicBits))),
                         _mm256_set1_pd(kMagic));
}

// float(s + term), widened back: one rounding to float of the double sum.
STACKCORR_TARGET_AVX2 inline __m256d add_rounded_avx2(__m256d s, __m256d term) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(s, term)));
}

template <int64_t B>
STACKCORR_TARGET_AVX2 void block_avx2(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first, float* sums,
                                      int64_t* done) {
    constexpr int64_t lanes = 4 * B;
    const int64_t steps = n_lev - (first + lanes - 1);
    // Sx runs over x[0 .. steps - 1] in every lane of the block alike: one
    // register holds it for all of them.
    __m256d sxy[B], sqq[B], sy[B];
    __m256d sx = _mm256_setzero_pd();
    for (int64_t r = 0; r < B; ++r) sxy[r] = sqq[r] = sy[r] = _mm256_setzero_pd();
    for (int64_t t = 0; t < steps; ++t) {
        const __m256d x = exact_double_avx2(_mm256_set1_epi64x(X[t]));
        sx = add_rounded_avx2(sx, x);
        for (int64_t r = 0; r < B; ++r) {
            const __m256d y =
                exact_double_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y + t + first + 4 * r)));
            const __m256d p = _mm256_mul_pd(x, y);
            sxy[r] = add_rounded_avx2(sxy[r], p);
            sqq[r] = add_rounded_avx2(sqq[r], _mm256_mul_pd(p, p));
            sy[r] = add_rounded_avx2(sy[r], y);
        }
    }
    for (int64_t r = 0; r < B; ++r) {
        alignas(16) float v[4][4];
        _mm_store_ps(v[0], _mm256_cvtpd_ps(sxy[r]));
        _mm_store_ps(v[1], _mm256_cvtpd_ps(sqq[r]));
        _mm_store_ps(v[2], _mm256_cvtpd_ps(sx));
        _mm_store_ps(v[3], _mm256_cvtpd_ps(sy[r]));
        for (int64_t j = 0; j < 4; ++j) {
            const int64_t lag = 4 * r + j;
            for (int64_t k = 0; k < 4; ++k) sums[4 * lag + k] = v[k][j];
            done[lag] = steps;
        }
    }
}

STACKCORR_TARGET_SSE2 inline __m128d exact_double_sse2(__m128i v) {
    return _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(v, _mm_set1_epi64x(kMagicBits))), _mm_set1_pd(kMagic));
}

STACKCORR_TARGET_SSE2 inline __m128d add_rounded_sse2(__m128d s, __m128d term) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(s, term)));
}

template <int64_t B>
STACKCORR_TARGET_SSE2 void block_sse2(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first, float* sums,
                                      int64_t* done) {
    constexpr int64_t lanes = 2 * B;
    const int64_t steps = n_lev - (first + lanes - 1);
    __m128d sxy[B], sqq[B], sy[B];
    __m128d sx = _mm_setzero_pd();
    for (int64_t r = 0; r < B; ++r) sxy[r] = sqq[r] = sy[r] = _mm_setzero_pd();
    for (int64_t t = 0; t < steps; ++t) {
        const __m128d x = exact_double_sse2(_mm_set1_epi64x(X[t]));
        sx = add_rounded_sse2(sx, x);
        for (int64_t r = 0; r < B; ++r) {
            const __m128d y = exact_double_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + t + first + 2 * r)));
            const __m128d p = _mm_mul_pd(x, y);
            sxy[r] = add_rounded_sse2(sxy[r], p);
            sqq[r] = add_rounded_sse2(sqq[r], _mm_mul_pd(p, p));
            sy[r] = add_rounded_sse2(sy[r], y);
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
            done[lag] = steps;
        }
    }
}

}  // namespace

STACKCORR_TARGET_AVX2 void error_sums_avx2(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                           int64_t count, float* sums, int64_t* done) {
    int64_t j = 0;
    for (; j + 4 * kBlocksAvx2 <= count; j += 4 * kBlocksAvx2) {
        block_avx2<kBlocksAvx2>(X, Y, n_lev, first + j, sums + 4 * j, done + j);
    }
    for (; j + 8 <= count; j += 8) block_avx2<2>(X, Y, n_lev, first + j, sums + 4 * j, done + j);
    for (; j + 4 <= count; j += 4) block_avx2<1>(X, Y, n_lev, first + j, sums + 4 * j, done + j);
    for (; j < count; ++j) {
        for (int64_t k = 0; k < 4; ++k) sums[4 * j + k] = 0.0f;
        done[j] = 0;
    }
}

STACKCORR_TARGET_SSE2 void error_sums_sse2(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                           int64_t count, float* sums, int64_t* done) {
    int64_t j = 0;
    for (; j + 2 * kBlocksSse2 <= count; j += 2 * kBlocksSse2) {
        block_sse2<kBlocksSse2>(X, Y, n_lev, first + j, sums + 4 * j, done + j);
    }
    for (; j + 2 <= count; j += 2) block_sse2<1>(X, Y, n_lev, first + j, sums + 4 * j, done + j);
    for (; j < count; ++j) {
        for (int64_t k = 0; k < 4; ++k) sums[4 * j + k] = 0.0f;
        done[j] = 0;
    }
}

}  // namespace xop::simd

#endif
