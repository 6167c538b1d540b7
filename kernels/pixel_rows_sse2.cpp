// Pixel rows in SSE2: eight frames of eight pixels, one register a frame,
// transposed by three rounds of unpacking (16, 32, then 64 bits) into one
// register a pixel; the first binning of a pixel's samples.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <emmintrin.h>

namespace xop::sse2 {

STACKCORR_TARGET_SSE2 void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count,
                                      uint16_t* rows, std::size_t stride) {
    std::size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        __m128i r[8];
        for (std::size_t t = 0; t < 8; ++t) r[t] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile[t] + pixel + j));
        const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
        const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
        const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
        const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        const __m128i c[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                              _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                              _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
        for (std::size_t k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + (j + k) * stride), c[k]);
    }
    plain::pixel_rows(tile, pixel + j, count - j, rows + j * stride, stride);
}

// Eight samples a step, less the offset in 16-bit lanes (wrapping, as the
// plain loop). SSE2 has only a signed 16-bit maximum: the samples are
// compared with their top bit flipped, which orders them as unsigned ones.
// Each 32-bit lane holds a bin's two samples, added there and widened to 64
// bits in order, the bins added into two 64-bit lane sums.
STACKCORR_TARGET_SSE2 uint16_t bin_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* bins,
                                           int64_t* sum) {
    const __m128i offset = _mm_set1_epi16(static_cast<short>(less)), low = _mm_set1_epi32(0xffff);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000)), zero = _mm_setzero_si128();
    __m128i most = flip, total = zero;  // most: 0 with its top bit flipped
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i s = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), offset);
        most = _mm_max_epi16(most, _mm_xor_si128(s, flip));
        const __m128i pairs = _mm_add_epi32(_mm_and_si128(s, low), _mm_srli_epi32(s, 16));
        const __m128i w0 = _mm_unpacklo_epi32(pairs, zero), w1 = _mm_unpackhi_epi32(pairs, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + i / 2), w0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + i / 2 + 2), w1);
        total = _mm_add_epi64(total, _mm_add_epi64(w0, w1));
    }
    alignas(16) uint16_t lanes[8];
    alignas(16) uint64_t sums[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(most, flip));
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), total);
    int64_t tail = 0;
    uint16_t best = plain::bin_samples(v + i, n - i, less, bins + i / 2, &tail);
    for (uint16_t l : lanes) best = l > best ? l : best;
    *sum = static_cast<int64_t>(sums[0] + sums[1] + static_cast<uint64_t>(tail));
    return best;
}

}  // namespace xop::sse2

#endif
