// Pixel rows in AVX2: sixteen pixels of eight frames, one register a
// frame; the unpacking of the SSE2 variant works within each 128-bit half,
// so that it transposes pixels 0 .. 7 in the low halves and 8 .. 15 in the
// high ones at once.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::avx2 {

STACKCORR_TARGET_AVX2 void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count,
                                      uint16_t* rows, std::size_t stride) {
    std::size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256i r[8];
        for (std::size_t t = 0; t < 8; ++t) {
            r[t] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile[t] + pixel + j));
        }
        const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
        const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
        const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
        const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
        const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
        const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
        const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
        const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
        const __m256i c[8] = {_mm256_unpacklo_epi64(b0, b4), _mm256_unpackhi_epi64(b0, b4),
                              _mm256_unpacklo_epi64(b1, b5), _mm256_unpackhi_epi64(b1, b5),
                              _mm256_unpacklo_epi64(b2, b6), _mm256_unpackhi_epi64(b2, b6),
                              _mm256_unpacklo_epi64(b3, b7), _mm256_unpackhi_epi64(b3, b7)};
        for (std::size_t k = 0; k < 8; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + (j + k) * stride), _mm256_castsi256_si128(c[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + (j + k + 8) * stride), _mm256_extracti128_si256(c[k], 1));
        }
    }
    sse2::pixel_rows(tile, pixel + j, count - j, rows + j * stride, stride);
}

// Sixteen samples a step: their maximum in 16-bit lanes, widened without
// sign to 32 and 64 bits.
STACKCORR_TARGET_AVX2 uint16_t widen_samples(const uint16_t* v, std::size_t n, int64_t* wide, int32_t* low) {
    __m256i most = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
        most = _mm256_max_epu16(most, s);
        const __m128i lo = _mm256_castsi256_si128(s), hi = _mm256_extracti128_si256(s, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i), _mm256_cvtepu16_epi64(lo));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i + 4), _mm256_cvtepu16_epi64(_mm_srli_si128(lo, 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i + 8), _mm256_cvtepu16_epi64(hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i + 12), _mm256_cvtepu16_epi64(_mm_srli_si128(hi, 8)));
        if (low != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + i), _mm256_cvtepu16_epi32(lo));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + i + 8), _mm256_cvtepu16_epi32(hi));
        }
    }
    alignas(32) uint16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    uint16_t best = plain::widen_samples(v + i, n - i, wide + i, low == nullptr ? nullptr : low + i);
    for (uint16_t l : lanes) best = l > best ? l : best;
    return best;
}

}  // namespace xop::avx2

#endif
