// The products of exact_lag_values in SSE2 and AVX2: a block of lags shares
// each load of a, one register of partial sums a lag. The sums are integers
// in 64-bit lanes, so their order does not matter.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::simd {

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

// The terms [from, to) of one lag, one at a time, in modular 64-bit arithmetic.
inline uint64_t scalar_terms(const int64_t* a, const int64_t* b, std::size_t from, std::size_t to, std::size_t d) {
    uint64_t s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<uint64_t>(a[i]) * static_cast<uint64_t>(b[i + d]);
    return s;
}

STACKCORR_TARGET_AVX2 inline __m256i product_avx2(__m256i a, __m256i b, bool narrow) {
    const __m256i low = _mm256_mul_epu32(a, b);
    if (narrow) return low;
    // a x b modulo 2^64 from the 32-bit halves: lo(a) lo(b) + (hi(a) lo(b) + lo(a) hi(b)) 2^32.
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                           _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

template <std::size_t G, bool Narrow>
STACKCORR_TARGET_AVX2 void block_avx2(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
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
            acc[g] = _mm256_add_epi64(acc[g], product_avx2(av, bv, Narrow));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc[g]);
        uint64_t s = lane[0] + lane[1] + lane[2] + lane[3];
        const std::size_t to = lag_end(length, end, first + g);
        if (to > i) s += scalar_terms(a, b, i, to, first + g);
        out[g] = static_cast<int64_t>(s);
    }
}

STACKCORR_TARGET_SSE2 inline __m128i product_sse2(__m128i a, __m128i b, bool narrow) {
    const __m128i low = _mm_mul_epu32(a, b);
    if (narrow) return low;
    const __m128i cross =
        _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), b), _mm_mul_epu32(a, _mm_srli_epi64(b, 32)));
    return _mm_add_epi64(low, _mm_slli_epi64(cross, 32));
}

template <std::size_t G, bool Narrow>
STACKCORR_TARGET_SSE2 void block_sse2(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                      std::size_t end, std::size_t first, int64_t* out) {
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m128i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm_setzero_si128();
    std::size_t i = begin;
    for (; common >= 2 && i <= common - 2; i += 2) {
        const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        for (std::size_t g = 0; g < G; ++g) {
            const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + first + g));
            acc[g] = _mm_add_epi64(acc[g], product_sse2(av, bv, Narrow));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(16) uint64_t lane[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc[g]);
        uint64_t s = lane[0] + lane[1];
        const std::size_t to = lag_end(length, end, first + g);
        if (to > i) s += scalar_terms(a, b, i, to, first + g);
        out[g] = static_cast<int64_t>(s);
    }
}

}  // namespace

STACKCORR_TARGET_AVX2 void lag_product_sums_avx2(const int64_t* a, const int64_t* b, std::size_t length,
                                                 std::size_t begin, std::size_t end, std::size_t first,
                                                 std::size_t count, bool narrow, int64_t* out) {
    std::size_t j = 0;
    for (; j + kBlock <= count; j += kBlock) {
        if (narrow) {
            block_avx2<kBlock, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_avx2<kBlock, false>(a, b, length, begin, end, first + j, out + j);
        }
    }
    if (kBlock > 4 && j + 4 <= count) {
        if (narrow) {
            block_avx2<4, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_avx2<4, false>(a, b, length, begin, end, first + j, out + j);
        }
        j += 4;
    }
    for (; j < count; ++j) {
        if (narrow) {
            block_avx2<1, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_avx2<1, false>(a, b, length, begin, end, first + j, out + j);
        }
    }
}

STACKCORR_TARGET_SSE2 void lag_product_sums_sse2(const int64_t* a, const int64_t* b, std::size_t length,
                                                 std::size_t begin, std::size_t end, std::size_t first,
                                                 std::size_t count, bool narrow, int64_t* out) {
    std::size_t j = 0;
    for (; j + kBlock <= count; j += kBlock) {
        if (narrow) {
            block_sse2<kBlock, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_sse2<kBlock, false>(a, b, length, begin, end, first + j, out + j);
        }
    }
    if (kBlock > 4 && j + 4 <= count) {
        if (narrow) {
            block_sse2<4, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_sse2<4, false>(a, b, length, begin, end, first + j, out + j);
        }
        j += 4;
    }
    for (; j < count; ++j) {
        if (narrow) {
            block_sse2<1, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_sse2<1, false>(a, b, length, begin, end, first + j, out + j);
        }
    }
}

STACKCORR_TARGET_AVX2 int64_t sum_avx2(const int64_t* v, std::size_t from, std::size_t to) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        acc0 = _mm256_add_epi64(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
        acc1 = _mm256_add_epi64(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 4)));
    }
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), _mm256_add_epi64(acc0, acc1));
    uint64_t s = lane[0] + lane[1] + lane[2] + lane[3];
    for (; i < to; ++i) s += static_cast<uint64_t>(v[i]);
    return static_cast<int64_t>(s);
}

STACKCORR_TARGET_AVX2 int64_t largest_avx2(const int64_t* v, std::size_t n, bool& negative) {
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
    for (; i < n; ++i) {
        best = v[i] > best ? v[i] : best;
        neg |= v[i] < 0;
    }
    negative = neg;
    return best;
}

STACKCORR_TARGET_AVX2 void bin_by_two_avx2(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n) {
    const std::size_t half = n / 2;
    std::size_t b = 0;
    // Each step reads from[2b .. 2b + 8) before it writes bins[b .. b + 4),
    // which lies below what later steps read.
    for (; b + 4 <= half; b += 4) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * b));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * b + 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 2 * b), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 2 * b + 4), v1);
        // [v0 0 + v0 1, v1 0 + v1 1, v0 2 + v0 3, v1 2 + v1 3], then in order.
        const __m256i pairs = _mm256_add_epi64(_mm256_unpacklo_epi64(v0, v1), _mm256_unpackhi_epi64(v0, v1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + b), _mm256_permute4x64_epi64(pairs, 0xd8));
    }
    for (std::size_t i = 2 * b; i < n; ++i) copy[i] = from[i];
    for (; b < half; ++b) bins[b] = copy[2 * b] + copy[2 * b + 1];
}

}  // namespace xop::simd

#endif
