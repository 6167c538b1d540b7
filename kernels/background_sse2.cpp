// The background subtraction in SSE2: eight samples a step, each difference
// in a double lane, clamped before it is truncated, since SSE2 has no
// unsigned saturating pack of 32-bit lanes.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::sse2 {

namespace {

// The largest background magnitude the lanes take: the differences then lie
// inside (-2^30 - 1, 2^30 + 65536), where truncation to int32 is exact.
constexpr double kLaneBackground = 1073741824.0;

// Two differences, clamped to 0 .. 65535 and truncated, less 32768 in the two
// low 32-bit lanes, so that a signed pack keeps them and a flip of the top
// bit gives them back.
STACKCORR_TARGET_SSE2 __m128i difference(__m128i s2, __m128d bg) {
    const __m128d d = _mm_sub_pd(_mm_cvtepi32_pd(s2), bg);
    const __m128d clamped = _mm_min_pd(_mm_max_pd(d, _mm_setzero_pd()), _mm_set1_pd(65535.0));
    return _mm_sub_epi32(_mm_cvttpd_epi32(clamped), _mm_set1_epi32(32768));
}

}  // namespace

STACKCORR_TARGET_SSE2 void subtract_background(uint16_t* s, std::size_t n, double background) {
    std::size_t i = 0;
    // Written so that NaN fails the test: any other background is the plain loop's.
    if (background >= -kLaneBackground && background <= kLaneBackground) {
        const __m128d bg = _mm_set1_pd(background);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 8 <= n; i += 8) {
            const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i lo4 = _mm_unpacklo_epi16(s8, zero), hi4 = _mm_unpackhi_epi16(s8, zero);
            const __m128i a = _mm_unpacklo_epi64(difference(lo4, bg), difference(_mm_srli_si128(lo4, 8), bg));
            const __m128i b = _mm_unpacklo_epi64(difference(hi4, bg), difference(_mm_srli_si128(hi4, 8), bg));
            const __m128i packed = _mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(static_cast<short>(0x8000)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), packed);
        }
    }
    plain::subtract_background(s + i, n - i, background);
}

}  // namespace xop::sse2

#endif
