// The binning by two in SSE2: two bins a step, the copy (when asked for) stored beside them.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::sse2 {

STACKCORR_TARGET_SSE2 void bin_by_two(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n) {
    const std::size_t half = n / 2;
    std::size_t b = 0;
    // Each step reads from[2b .. 2b + 4) before it writes bins[b .. b + 2),
    // which lies below what later steps read.
    for (; b + 2 <= half; b += 2) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * b));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * b + 2));
        if (copy != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 2 * b), v0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 2 * b + 2), v1);
        }
        // [v0 0 + v0 1, v1 0 + v1 1]: bins b and b + 1.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + b),
                         _mm_add_epi64(_mm_unpacklo_epi64(v0, v1), _mm_unpackhi_epi64(v0, v1)));
    }
    // The rest, by the plain loop.
    plain::bin_by_two(from + 2 * b, copy == nullptr ? nullptr : copy + 2 * b, bins + b, n - 2 * b);
}

}  // namespace xop::sse2

#endif
