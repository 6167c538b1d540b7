#include "kernels/mean_image_simd.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::simd {

STACKCORR_TARGET_AVX2 std::size_t accumulate_frame_avx2(float* acc, const uint16_t* frame, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
        const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
        const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
        _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), f0));
        _mm256_storeu_ps(acc + i + 8, _mm256_add_ps(_mm256_loadu_ps(acc + i + 8), f1));
    }
    return i;
}

STACKCORR_TARGET_SSE2 std::size_t accumulate_frame_sse2(float* acc, const uint16_t* frame, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
        const __m128 f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(s, zero));
        const __m128 f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(s, zero));
        _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), f0));
        _mm_storeu_ps(acc + i + 4, _mm_add_ps(_mm_loadu_ps(acc + i + 4), f1));
    }
    return i;
}

STACKCORR_TARGET_AVX2 std::size_t divide_avx2(float* acc, std::size_t n, float frames) {
    const __m256 d = _mm256_set1_ps(frames);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(acc + i, _mm256_div_ps(_mm256_loadu_ps(acc + i), d));
    return i;
}

STACKCORR_TARGET_SSE2 std::size_t divide_sse2(float* acc, std::size_t n, float frames) {
    const __m128 d = _mm_set1_ps(frames);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(acc + i, _mm_div_ps(_mm_loadu_ps(acc + i), d));
    return i;
}

STACKCORR_TARGET_AVX2 std::size_t fold_extremes_avx2(const uint16_t* frame, std::size_t n, uint16_t& lo,
                                                     uint16_t& hi) {
    if (n < 16) return 0;
    __m256i mn = _mm256_set1_epi16(static_cast<short>(lo)), mx = _mm256_set1_epi16(static_cast<short>(hi));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
        mn = _mm256_min_epu16(mn, s);
        mx = _mm256_max_epu16(mx, s);
    }
    alignas(32) uint16_t a[16], b[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), mn);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), mx);
    for (int k = 0; k < 16; ++k) {
        if (a[k] < lo) lo = a[k];
        if (b[k] > hi) hi = b[k];
    }
    return i;
}

}  // namespace xop::simd

#endif
