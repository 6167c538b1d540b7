// Pixel rows in SSE2: eight frames of eight pixels, one register a frame,
// transposed by three rounds of unpacking (16, 32, then 64 bits) into one
// register a pixel.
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

}  // namespace xop::sse2

#endif
