// The mean-image kernels in SSE2, pixel by pixel in lanes: one float
// addition, one rounding, per pixel and frame, as the plain loops do; the
// elements after the last full register are the plain loops'.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::sse2 {

STACKCORR_TARGET_SSE2 void accumulate_frame(float* acc, const uint16_t* frame, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
        const __m128 f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(s, zero));
        const __m128 f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(s, zero));
        _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), f0));
        _mm_storeu_ps(acc + i + 4, _mm_add_ps(_mm_loadu_ps(acc + i + 4), f1));
    }
    plain::accumulate_frame(acc + i, frame + i, n - i);
}

STACKCORR_TARGET_SSE2 void divide_by_frames(float* acc, std::size_t n, float frames) {
    const __m128 d = _mm_set1_ps(frames);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(acc + i, _mm_div_ps(_mm_loadu_ps(acc + i), d));
    plain::divide_by_frames(acc + i, n - i, frames);
}

STACKCORR_TARGET_SSE2 void fold_extremes(const uint16_t* frame, std::size_t n, uint16_t& lo, uint16_t& hi) {
    std::size_t i = 0;
    if (n >= 8) {
        // SSE2 compares 16-bit lanes as signed only: with the top bit flipped
        // the signed order of the lanes is the unsigned order of the samples.
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        __m128i mn = _mm_set1_epi16(static_cast<short>(lo ^ 0x8000u));
        __m128i mx = _mm_set1_epi16(static_cast<short>(hi ^ 0x8000u));
        for (; i + 8 <= n; i += 8) {
            const __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i)), flip);
            mn = _mm_min_epi16(mn, s);
            mx = _mm_max_epi16(mx, s);
        }
        alignas(16) uint16_t a[8], b[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(a), _mm_xor_si128(mn, flip));
        _mm_store_si128(reinterpret_cast<__m128i*>(b), _mm_xor_si128(mx, flip));
        for (int k = 0; k < 8; ++k) {
            if (a[k] < lo) lo = a[k];
            if (b[k] > hi) hi = b[k];
        }
    }
    plain::fold_extremes(frame + i, n - i, lo, hi);
}

}  // namespace xop::sse2

#endif
