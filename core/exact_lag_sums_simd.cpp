// The products of exact_lag_values in SSE2 and AVX2: a block of lags shares
// each load of a, one register of partial sums a lag. The sums are integers
// in 64-bit lanes, so their order does not matter.
#include "core/simd_kernels.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::simd {

namespace {

// Lags a block: as many as leave registers for the loads.
#if defined(__x86_64__)
constexpr std::size_t kBlock = 8;
#else
// 32-bit x86 has only eight vector registers.
constexpr std::size_t kBlock = 4;
#endif

// The end of lag d's terms inside [.., end).
inline std::size_t lag_end(std::size_t length, std::size_t end, std::size_t d) {
    // Without this test length - d would wrap for a lag past the trace. For length 10, end 8 and d
    // 3 the result is 7, as b[i + 3] ends at i = 6.
    if (d >= length) return 0;
    return end < length - d ? end : length - d;
}

// The terms [from, to) of one lag, one at a time, in modular 64-bit arithmetic.
inline uint64_t scalar_terms(const int64_t* a, const int64_t* b, std::size_t from, std::size_t to, std::size_t d) {
    // Unsigned, because wrapping is defined there and signed overflow is not.
    uint64_t s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<uint64_t>(a[i]) * static_cast<uint64_t>(b[i + d]);
    return s;
}

// The multiply reads only the low 32 bits of each lane, as unsigned. The narrow form is therefore
// exact only when every a and b lies in 0 .. 2^32 - 1; negative values need the full form.
STACKCORR_TARGET_AVX2 inline __m256i product_avx2(__m256i a, __m256i b, bool narrow) {
    const __m256i low = _mm256_mul_epu32(a, b);
    if (narrow) return low;
    // a x b modulo 2^64 from the 32-bit halves: lo(a) lo(b) + (hi(a) lo(b) + lo(a) hi(b)) 2^32.
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                           _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
    // hi(a) hi(b) is left out because it only adds multiples of 2^64. For a = -1, b = 3 both low
    // and cross are 0x2FFFFFFFD, and low + (cross << 32) wraps to 0xFFFFFFFFFFFFFFFD, which is -3.
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// Sums the terms [begin, end) of lags first .. first + G - 1 into out[0 .. G). Narrow is a
// template parameter, so the choice of product costs nothing inside the loop.
template <std::size_t G, bool Narrow>
STACKCORR_TARGET_AVX2 void block_avx2(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                      std::size_t end, std::size_t first, int64_t* out) {
    // The last lag of the block has the fewest terms: up to its end every
    // lag of the block takes the same four i at a time.
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m256i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    std::size_t i = begin;
    // The test common >= 4 keeps common - 4 from wrapping. With length = end = 20, begin = first =
    // 0 and G = 8, common is 13: the loop takes i = 0, 4, 8 and stops at 12.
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
        // The lanes may have wrapped on the way; the total is still right modulo 2^64, so the
        // signed result is exact whenever the true sum fits int64.
        uint64_t s = lane[0] + lane[1] + lane[2] + lane[3];
        const std::size_t to = lag_end(length, end, first + g);
        // Shorter lags own more terms than the vector loop took: in the example above lag 0 still
        // adds i = 12 .. 19, lag 7 only i = 12. A lag at or beyond length gets 0.
        if (to > i) s += scalar_terms(a, b, i, to, first + g);
        out[g] = static_cast<int64_t>(s);
    }
}

// The same product as product_avx2 in two lanes, with the same condition on narrow.
STACKCORR_TARGET_SSE2 inline __m128i product_sse2(__m128i a, __m128i b, bool narrow) {
    const __m128i low = _mm_mul_epu32(a, b);
    if (narrow) return low;
    const __m128i cross =
        _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), b), _mm_mul_epu32(a, _mm_srli_epi64(b, 32)));
    return _mm_add_epi64(low, _mm_slli_epi64(cross, 32));
}

// Follows block_avx2 step by step, with two terms a load, so the scalar tail starts at most one
// term before common.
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

// Covers count lags with blocks of falling size: on x86-64, 13 lags run as 8 + 4 + 1. Each out[j]
// is overwritten with the sum over [begin, end) alone, so a caller that splits the range has to
// add the parts itself.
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
    // Fewer than kBlock lags remain here, so one block of four is enough. Where kBlock is 4 the
    // main loop has already taken them.
    if (kBlock > 4 && j + 4 <= count) {
        if (narrow) {
            block_avx2<4, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_avx2<4, false>(a, b, length, begin, end, first + j, out + j);
        }
        j += 4;
    }
    // With G = 1, common is the lag's own end, so at most three terms are left to the scalar loop.
    for (; j < count; ++j) {
        if (narrow) {
            block_avx2<1, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_avx2<1, false>(a, b, length, begin, end, first + j, out + j);
        }
    }
}

// Splits the lags as the AVX2 version does; for equal inputs both give the same integers.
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
    // At most three lags reach this loop.
    for (; j < count; ++j) {
        if (narrow) {
            block_sse2<1, true>(a, b, length, begin, end, first + j, out + j);
        } else {
            block_sse2<1, false>(a, b, length, begin, end, first + j, out + j);
        }
    }
}

}  // namespace xop::simd

#endif
