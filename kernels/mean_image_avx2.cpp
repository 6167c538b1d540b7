// The mean-image kernels in AVX2, pixel by pixel in lanes: one float
// addition, one rounding, per pixel and frame, as the plain loops do; the
// elements after the last full register are the plain loops'.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::avx2 {

STACKCORR_TARGET_AVX2 void accumulate_frame(float* acc, const uint16_t* frame, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
        // Samples are widened with zeros, so 65535 stays positive in the signed conversion; every
        // 16-bit value is exact as a float, and only the addition rounds.
        const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
        const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
        _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), f0));
        _mm256_storeu_ps(acc + i + 8, _mm256_add_ps(_mm256_loadu_ps(acc + i + 8), f1));
    }
    // i counts the pixels already done: with n = 35 the plain loop takes pixels 32 to 34.
    plain::accumulate_frame(acc + i, frame + i, n - i);
}

STACKCORR_TARGET_AVX2 void divide_by_frames(float* acc, std::size_t n, float frames) {
    const __m256 d = _mm256_set1_ps(frames);
    std::size_t i = 0;
    // A true division per lane: multiplying by 1 / frames would round twice and could differ from
    // the plain loop.
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(acc + i, _mm256_div_ps(_mm256_loadu_ps(acc + i), d));
    plain::divide_by_frames(acc + i, n - i, frames);
}

STACKCORR_TARGET_AVX2 void fold_extremes(const uint16_t* frame, std::size_t n, uint16_t& lo, uint16_t& hi) {
    std::size_t i = 0;
    if (n >= 16) {
        // Every lane starts from the caller's lo and hi, so the extremes of earlier frames carry
        // through the fold.
        __m256i mn = _mm256_set1_epi16(static_cast<short>(lo)), mx = _mm256_set1_epi16(static_cast<short>(hi));
        for (; i + 16 <= n; i += 16) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
            mn = _mm256_min_epu16(mn, s);
            mx = _mm256_max_epu16(mx, s);
        }
        // The sixteen lane extremes are reduced to one pair here; the aligned stores need the
        // 32-byte alignment.
        alignas(32) uint16_t a[16], b[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(a), mn);
        _mm256_store_si256(reinterpret_cast<__m256i*>(b), mx);
        for (int k = 0; k < 16; ++k) {
            if (a[k] < lo) lo = a[k];
            if (b[k] > hi) hi = b[k];
        }
    }
    plain::fold_extremes(frame + i, n - i, lo, hi);
}

}  // namespace xop::avx2

#endif
