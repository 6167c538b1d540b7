// The binning by two in AVX2: four bins a step, the copy (when asked for) stored beside them.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::avx2 {

STACKCORR_TARGET_AVX2 void bin_by_two(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n) {
    const std::size_t half = n / 2;
    std::size_t b = 0;
    // Each step reads from[2b .. 2b + 8) before it writes bins[b .. b + 4),
    // which lies below what later steps read.
    for (; b + 4 <= half; b += 4) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * b));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * b + 4));
        if (copy != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 2 * b), v0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 2 * b + 4), v1);
        }
        // [v0 0 + v0 1, v1 0 + v1 1, v0 2 + v0 3, v1 2 + v1 3], then in order.
        const __m256i pairs = _mm256_add_epi64(_mm256_unpacklo_epi64(v0, v1), _mm256_unpackhi_epi64(v0, v1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + b), _mm256_permute4x64_epi64(pairs, 0xd8));
    }
    // The rest, by the plain loop.
    plain::bin_by_two(from + 2 * b, copy == nullptr ? nullptr : copy + 2 * b, bins + b, n - 2 * b);
}

}  // namespace xop::avx2

#endif
