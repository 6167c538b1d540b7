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

// Sixteen samples a step, less the offset in 16-bit lanes (wrapping, as
// the plain loop): their maximum in 16-bit lanes, widened without sign to
// 32 and 64 bits, the 64-bit ones added into four 64-bit lane sums.
STACKCORR_TARGET_AVX2 uint16_t widen_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* wide,
                                             int32_t* low, int64_t* sum) {
    const __m256i offset = _mm256_set1_epi16(static_cast<short>(less));
    __m256i most = _mm256_setzero_si256(), total = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), offset);
        most = _mm256_max_epu16(most, s);
        const __m128i lo = _mm256_castsi256_si128(s), hi = _mm256_extracti128_si256(s, 1);
        const __m256i w0 = _mm256_cvtepu16_epi64(lo), w1 = _mm256_cvtepu16_epi64(_mm_srli_si128(lo, 8));
        const __m256i w2 = _mm256_cvtepu16_epi64(hi), w3 = _mm256_cvtepu16_epi64(_mm_srli_si128(hi, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i), w0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i + 4), w1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i + 8), w2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i + 12), w3);
        total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_add_epi64(w0, w1), _mm256_add_epi64(w2, w3)));
        if (low != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + i), _mm256_cvtepu16_epi32(lo));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + i + 8), _mm256_cvtepu16_epi32(hi));
        }
    }
    alignas(32) uint16_t lanes[16];
    alignas(32) uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), total);
    int64_t tail = 0;
    uint16_t best = plain::widen_samples(v + i, n - i, less, wide + i, low == nullptr ? nullptr : low + i, &tail);
    for (uint16_t l : lanes) best = l > best ? l : best;
    if (sum != nullptr) *sum = static_cast<int64_t>(sums[0] + sums[1] + sums[2] + sums[3] + static_cast<uint64_t>(tail));
    return best;
}

// Sixteen samples a step, less the offset in 16-bit lanes (wrapping, as
// the plain loop): their maximum in 16-bit lanes; each 32-bit lane holds a
// bin's two samples, added there and widened to 64 bits in order, the bins
// added into four 64-bit lane sums.
STACKCORR_TARGET_AVX2 uint16_t bin_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* bins,
                                           int64_t* sum) {
    const __m256i offset = _mm256_set1_epi16(static_cast<short>(less)), low = _mm256_set1_epi32(0xffff);
    __m256i most = _mm256_setzero_si256(), total = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), offset);
        most = _mm256_max_epu16(most, s);
        const __m256i pairs = _mm256_add_epi32(_mm256_and_si256(s, low), _mm256_srli_epi32(s, 16));
        const __m256i w0 = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(pairs));
        const __m256i w1 = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(pairs, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + i / 2), w0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + i / 2 + 4), w1);
        total = _mm256_add_epi64(total, _mm256_add_epi64(w0, w1));
    }
    alignas(32) uint16_t lanes[16];
    alignas(32) uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), total);
    int64_t tail = 0;
    uint16_t best = plain::bin_samples(v + i, n - i, less, bins + i / 2, &tail);
    for (uint16_t l : lanes) best = l > best ? l : best;
    *sum = static_cast<int64_t>(sums[0] + sums[1] + sums[2] + sums[3] + static_cast<uint64_t>(tail));
    return best;
}

}  // namespace xop::avx2

#endif
