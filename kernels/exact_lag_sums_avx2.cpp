// The leaves of the exact lag sums in AVX2: the products of a block of lags
// share each load of a, one register of partial sums a lag. The sums are
// integers in 64-bit lanes, so their order does not matter.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::avx2 {

namespace {

// Lags a block: as many as leave registers for the loads.
#if defined(__x86_64__)
constexpr std::size_t kBlock = 8;
#else
constexpr std::size_t kBlock = 4;
#endif

// The end of lag d's terms inside [.., end).
inline std::size_t lag_end(std::size_t length, std::size_t end, std::size_t d) {
    if (d >= length) return 0;
    return end < length - d ? end : length - d;
}

STACKCORR_TARGET_AVX2 inline __m256i product(__m256i a, __m256i b, bool narrow) {
    const __m256i low = _mm256_mul_epu32(a, b);
    if (narrow) return low;
    // a x b modulo 2^64 from the 32-bit halves: lo(a) lo(b) + (hi(a) lo(b) + lo(a) hi(b)) 2^32.
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                           _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

template <std::size_t G, bool Narrow>
STACKCORR_TARGET_AVX2 void block(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                      std::size_t end, std::size_t first, int64_t* out) {
    // The last lag of the block has the fewest terms: up to its end every
    // lag of the block takes the same four i at a time.
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m256i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    std::size_t i = begin;
    for (; common >= 4 && i <= common - 4; i += 4) {
        const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        for (std::size_t g = 0; g < G; ++g) {
            const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + first + g));
            acc[g] = _mm256_add_epi64(acc[g], product(av, bv, Narrow));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc[g]);
        // The terms past the common ones, by the plain loop.
        int64_t tail = 0;
        plain::lag_products(a, b, length, i, end, first + g, 1, Narrow, &tail);
        const uint64_t s = lane[0] + lane[1] + lane[2] + lane[3] + static_cast<uint64_t>(tail);
        out[g] = static_cast<int64_t>(s);
    }
}

template <bool Narrow>
STACKCORR_TARGET_AVX2 void blocks(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                  std::size_t end, std::size_t first, std::size_t count, int64_t* out) {
    std::size_t j = 0;
    for (; j + kBlock <= count; j += kBlock) block<kBlock, Narrow>(a, b, length, begin, end, first + j, out + j);
    if (kBlock > 4 && j + 4 <= count) {
        block<4, Narrow>(a, b, length, begin, end, first + j, out + j);
        j += 4;
    }
    for (; j < count; ++j) block<1, Narrow>(a, b, length, begin, end, first + j, out + j);
}

}  // namespace

STACKCORR_TARGET_AVX2 void lag_products(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                        std::size_t end, std::size_t first, std::size_t count, bool narrow,
                                        int64_t* out) {
    if (narrow) {
        blocks<true>(a, b, length, begin, end, first, count, out);
    } else {
        blocks<false>(a, b, length, begin, end, first, count, out);
    }
}

STACKCORR_TARGET_AVX2 int64_t wrapping_sum(const int64_t* v, std::size_t from, std::size_t to) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        acc0 = _mm256_add_epi64(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
        acc1 = _mm256_add_epi64(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 4)));
    }
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), _mm256_add_epi64(acc0, acc1));
    const uint64_t s = lane[0] + lane[1] + lane[2] + lane[3] + static_cast<uint64_t>(plain::wrapping_sum(v, i, to));
    return static_cast<int64_t>(s);
}

STACKCORR_TARGET_AVX2 int64_t largest_element(const int64_t* v, std::size_t n, bool& negative) {
    __m256i most = _mm256_setzero_si256(), any = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
        any = _mm256_or_si256(any, x);
        most = _mm256_blendv_epi8(most, x, _mm256_cmpgt_epi64(x, most));
    }
    alignas(32) int64_t lane[4], sign[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), most);
    _mm256_store_si256(reinterpret_cast<__m256i*>(sign), any);
    int64_t best = 0;
    bool neg = false;
    for (int k = 0; k < 4; ++k) {
        best = lane[k] > best ? lane[k] : best;
        neg |= sign[k] < 0;
    }
    bool tail_negative = false;
    const int64_t tail = plain::largest_element(v + i, n - i, tail_negative);
    negative = neg || tail_negative;
    return tail > best ? tail : best;
}

}  // namespace xop::avx2

#endif
