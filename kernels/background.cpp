#include "kernels/background.h"

#include <cmath>
#include <cstddef>

#include "kernels/variants.h"

#if STACKCORR_X86
#include <immintrin.h>
#endif

namespace xop {

namespace {

// The largest background magnitude the lanes take: the differences then lie
// inside (-2^30 - 1, 2^30 + 65536), where truncation to int32 is exact.
constexpr double kLaneBackground = 1073741824.0;

void plain_loop(uint16_t* s, std::size_t from, std::size_t to, double background) {
    for (std::size_t i = from; i < to; ++i) s[i] = subtract_background(s[i], background);
}

#if STACKCORR_X86

// Four differences, truncated to int32; the unsigned saturating pack then
// clamps them to 0 .. 65535.
STACKCORR_TARGET_AVX2 __m128i difference_avx2(__m128i s4, __m256d bg) {
    const __m256d d = _mm256_sub_pd(_mm256_cvtepi32_pd(s4), bg);
    return _mm256_cvttpd_epi32(d);
}

STACKCORR_TARGET_AVX2 std::size_t subtract_avx2(uint16_t* s, std::size_t n, double background) {
    const __m256d bg = _mm256_set1_pd(background);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i s8 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        const __m128i lo = difference_avx2(_mm256_castsi256_si128(s8), bg);
        const __m128i hi = difference_avx2(_mm256_extracti128_si256(s8, 1), bg);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), _mm_packus_epi32(lo, hi));
    }
    return i;
}

// Two differences, clamped to 0 .. 65535 and truncated, less 32768 in the two
// low 32-bit lanes, so that a signed pack keeps them and a flip of the top
// bit gives them back.
STACKCORR_TARGET_SSE2 __m128i difference_sse2(__m128i s2, __m128d bg) {
    const __m128d d = _mm_sub_pd(_mm_cvtepi32_pd(s2), bg);
    const __m128d clamped = _mm_min_pd(_mm_max_pd(d, _mm_setzero_pd()), _mm_set1_pd(65535.0));
    return _mm_sub_epi32(_mm_cvttpd_epi32(clamped), _mm_set1_epi32(32768));
}

STACKCORR_TARGET_SSE2 std::size_t subtract_sse2(uint16_t* s, std::size_t n, double background) {
    const __m128d bg = _mm_set1_pd(background);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i lo4 = _mm_unpacklo_epi16(s8, zero), hi4 = _mm_unpackhi_epi16(s8, zero);
        const __m128i a = _mm_unpacklo_epi64(difference_sse2(lo4, bg), difference_sse2(_mm_srli_si128(lo4, 8), bg));
        const __m128i b = _mm_unpacklo_epi64(difference_sse2(hi4, bg), difference_sse2(_mm_srli_si128(hi4, 8), bg));
        const __m128i packed = _mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(static_cast<short>(0x8000)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), packed);
    }
    return i;
}

#endif

}  // namespace

uint16_t subtract_background(uint16_t sample, double background) {
    const double difference = static_cast<double>(sample) - background;
    if (std::isnan(difference)) return 0;  // a NaN background
    // Clamped: below 0 is 0, above 65535 is 65535 (infinities included).
    if (difference <= 0.0) return 0;
    if (difference >= 65535.0) return 65535;
    return static_cast<uint16_t>(difference);  // truncated toward zero
}

void subtract_background_samples(std::span<uint16_t> samples, double background) {
    subtract_background_samples(samples, background, kernel_path());
}

void subtract_background_samples(std::span<uint16_t> samples, double background, KernelPath path) {
    uint16_t* s = samples.data();
    const std::size_t n = samples.size();
    std::size_t done = 0;
#if STACKCORR_X86
    // Written so that NaN fails the test.
    const bool lanes_exact = background >= -kLaneBackground && background <= kLaneBackground;
    if (lanes_exact && path == KernelPath::avx2) done = subtract_avx2(s, n, background);
    if (lanes_exact && path == KernelPath::sse2) done = subtract_sse2(s, n, background);
#else
    (void)path;
#endif
    plain_loop(s, done, n, background);
}

}  // namespace xop
