// The background subtraction in AVX2: eight samples a step, each difference
// in a double lane, truncated to int32 and packed with unsigned saturation.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::avx2 {

namespace {

// The largest background magnitude the lanes take: the differences then lie
// inside (-2^30 - 1, 2^30 + 65536), where truncation to int32 is exact.
constexpr double kLaneBackground = 1073741824.0;

// Four differences, truncated to int32; the unsigned saturating pack then
// clamps them to 0 .. 65535.
STACKCORR_TARGET_AVX2 __m128i difference(__m128i s4, __m256d bg) {
    const __m256d d = _mm256_sub_pd(_mm256_cvtepi32_pd(s4), bg);
    return _mm256_cvttpd_epi32(d);
}

}  // namespace

STACKCORR_TARGET_AVX2 void subtract_background(uint16_t* s, std::size_t n, double background) {
    std::size_t i = 0;
    // Written so that NaN fails the test: any other background is the plain loop's.
    if (background >= -kLaneBackground && background <= kLaneBackground) {
        const __m256d bg = _mm256_set1_pd(background);
        for (; i + 8 <= n; i += 8) {
            const __m256i s8 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
            const __m128i lo = difference(_mm256_castsi256_si128(s8), bg);
            const __m128i hi = difference(_mm256_extracti128_si256(s8, 1), bg);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), _mm_packus_epi32(lo, hi));
        }
    }
    plain::subtract_background(s + i, n - i, background);
}

}  // namespace xop::avx2

#endif
