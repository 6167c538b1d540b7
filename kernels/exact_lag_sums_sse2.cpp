// The leaves of the exact lag sums in SSE2: the products of a block of lags
// share each load of a, one register of partial sums a lag. The sums are
// integers in 64-bit lanes, so their order does not matter. The largest
// element is the plain loop's: SSE2 has no 64-bit comparison.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::sse2 {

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

STACKCORR_TARGET_SSE2 inline __m128i product(__m128i a, __m128i b, bool narrow) {
    const __m128i low = _mm_mul_epu32(a, b);
    if (narrow) return low;
    // a x b modulo 2^64 from the 32-bit halves: lo(a) lo(b) + (hi(a) lo(b) + lo(a) hi(b)) 2^32.
    const __m128i cross =
        _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), b), _mm_mul_epu32(a, _mm_srli_epi64(b, 32)));
    return _mm_add_epi64(low, _mm_slli_epi64(cross, 32));
}

template <std::size_t G, bool Narrow>
STACKCORR_TARGET_SSE2 void block(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                 std::size_t end, std::size_t first, int64_t* out) {
    // The last lag of the block has the fewest terms: up to its end every
    // lag of the block takes the same two i at a time.
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m128i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm_setzero_si128();
    std::size_t i = begin;
    for (; common >= 2 && i <= common - 2; i += 2) {
        const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        for (std::size_t g = 0; g < G; ++g) {
            const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + first + g));
            acc[g] = _mm_add_epi64(acc[g], product(av, bv, Narrow));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(16) uint64_t lane[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc[g]);
        // The terms past the common ones, by the plain loop.
        int64_t tail = 0;
        plain::lag_products(a, b, length, i, end, first + g, 1, Narrow, &tail);
        const uint64_t s = lane[0] + lane[1] + static_cast<uint64_t>(tail);
        out[g] = static_cast<int64_t>(s);
    }
}

template <bool Narrow>
STACKCORR_TARGET_SSE2 void blocks(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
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

STACKCORR_TARGET_SSE2 void lag_products(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                                        std::size_t end, std::size_t first, std::size_t count, bool narrow,
                                        int64_t* out) {
    if (narrow) {
        blocks<true>(a, b, length, begin, end, first, count, out);
    } else {
        blocks<false>(a, b, length, begin, end, first, count, out);
    }
}

STACKCORR_TARGET_SSE2 int64_t wrapping_sum(const int64_t* v, std::size_t from, std::size_t to) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
        acc0 = _mm_add_epi64(acc0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
        acc1 = _mm_add_epi64(acc1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 2)));
    }
    alignas(16) uint64_t lane[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), _mm_add_epi64(acc0, acc1));
    const uint64_t s = lane[0] + lane[1] + static_cast<uint64_t>(plain::wrapping_sum(v, i, to));
    return static_cast<int64_t>(s);
}

}  // namespace xop::sse2

#endif
