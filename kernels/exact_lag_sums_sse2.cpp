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

namespace {

// The lag products of a pixel's samples, s = v - less in 16-bit lanes
// (wrapping, as the plain loop).
STACKCORR_TARGET_SSE2 inline __m128i samples_at(const uint16_t* v, __m128i offset) {
    return _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), offset);
}

// The products of the even 32-bit lanes and of the odd ones, summed in
// 64-bit lanes.
STACKCORR_TARGET_SSE2 inline __m128i lane_products(__m128i x, __m128i y) {
    return _mm_add_epi64(_mm_mul_epu32(x, y), _mm_mul_epu32(_mm_srli_epi64(x, 32), _mm_srli_epi64(y, 32)));
}

// Samples from 2^15 on: eight a step unpacked into two registers of 32-bit
// lanes, the products of the even lanes and of the odd ones (moved down)
// each formed whole in a 64-bit lane.
template <std::size_t G>
STACKCORR_TARGET_SSE2 void sample_block(const uint16_t* a, const uint16_t* b, uint16_t less, std::size_t length,
                                        std::size_t begin, std::size_t end, std::size_t first, int64_t* out) {
    const __m128i offset = _mm_set1_epi16(static_cast<short>(less)), zero = _mm_setzero_si128();
    // Up to the end of the block's last lag every lag takes the same eight i.
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m128i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm_setzero_si128();
    std::size_t i = begin;
    for (; common >= 8 && i <= common - 8; i += 8) {
        const __m128i as = samples_at(a + i, offset);
        const __m128i a_lo = _mm_unpacklo_epi16(as, zero), a_hi = _mm_unpackhi_epi16(as, zero);
        for (std::size_t g = 0; g < G; ++g) {
            const __m128i bs = samples_at(b + i + first + g, offset);
            const __m128i lo = lane_products(a_lo, _mm_unpacklo_epi16(bs, zero));
            const __m128i hi = lane_products(a_hi, _mm_unpackhi_epi16(bs, zero));
            acc[g] = _mm_add_epi64(acc[g], _mm_add_epi64(lo, hi));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(16) uint64_t lane[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc[g]);
        // The terms past the common ones, by the plain loop.
        int64_t tail = 0;
        plain::sample_lag_products(a, b, less, length, i, end, first + g, 1, 0, 0, &tail);
        out[g] = static_cast<int64_t>(lane[0] + lane[1] + static_cast<uint64_t>(tail));
    }
}

// Samples below 2^15: vpmaddwd's SSE2 form, two products of one lag and
// their sum in each 32-bit lane, s less the offset in the 16-bit lanes; the
// 32-bit sums pass into 64-bit ones before they could overflow, by the
// bounds: every run of `runs` steps adds at most runs x 2 x most_a x most_b
// < 2^31 to a lane.
template <std::size_t G>
STACKCORR_TARGET_SSE2 void small_sample_block(const uint16_t* a, const uint16_t* b, uint16_t less,
                                              std::size_t length, std::size_t begin, std::size_t end,
                                              std::size_t first, std::size_t runs, int64_t* out) {
    const __m128i offset = _mm_set1_epi16(static_cast<short>(less)), zero = _mm_setzero_si128();
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m128i total[G];
    for (std::size_t g = 0; g < G; ++g) total[g] = _mm_setzero_si128();
    std::size_t i = begin;
    while (common >= 8 && i <= common - 8) {
        const std::size_t steps = (common - i) / 8 < runs ? (common - i) / 8 : runs;
        __m128i acc[G];
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm_setzero_si128();
        for (std::size_t s = 0; s < steps; ++s, i += 8) {
            const __m128i av = samples_at(a + i, offset);
            for (std::size_t g = 0; g < G; ++g) {
                acc[g] = _mm_add_epi32(acc[g], _mm_madd_epi16(av, samples_at(b + i + first + g, offset)));
            }
        }
        // Each 32-bit sum >= 0: widened without sign into the 64-bit lanes.
        for (std::size_t g = 0; g < G; ++g) {
            total[g] = _mm_add_epi64(total[g], _mm_add_epi64(_mm_unpacklo_epi32(acc[g], zero),
                                                             _mm_unpackhi_epi32(acc[g], zero)));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(16) uint64_t lane[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), total[g]);
        int64_t tail = 0;
        plain::sample_lag_products(a, b, less, length, i, end, first + g, 1, 0, 0, &tail);
        out[g] = static_cast<int64_t>(lane[0] + lane[1] + static_cast<uint64_t>(tail));
    }
}

// Blocks of kBlock, 4 and 1 lags; `runs` > 0 takes the 16-bit lanes.
template <std::size_t G>
STACKCORR_TARGET_SSE2 void sample_lags(const uint16_t* a, const uint16_t* b, uint16_t less, std::size_t length,
                                       std::size_t begin, std::size_t end, std::size_t first, std::size_t runs,
                                       int64_t* out) {
    if (runs > 0) {
        small_sample_block<G>(a, b, less, length, begin, end, first, runs, out);
    } else {
        sample_block<G>(a, b, less, length, begin, end, first, out);
    }
}

}  // namespace

STACKCORR_TARGET_SSE2 void sample_lag_products(const uint16_t* a, const uint16_t* b, uint16_t less,
                                               std::size_t length, std::size_t begin, std::size_t end,
                                               std::size_t first, std::size_t count, uint16_t most_a,
                                               uint16_t most_b, int64_t* out) {
    // Samples below 2^15 (both bounds): the 16-bit lanes, in runs of steps
    // whose 32-bit sums cannot overflow; from 2^15 on the 32-bit lanes.
    std::size_t runs = 0;
    if (most_a < 0x8000u && most_b < 0x8000u) {
        const uint64_t step_most = 2 * uint64_t{most_a} * uint64_t{most_b};  // below 2^31
        runs = step_most == 0 ? ~std::size_t{0} : static_cast<std::size_t>(uint64_t{0x7FFFFFFF} / step_most);
    }
    std::size_t j = 0;
    for (; j + kBlock <= count; j += kBlock) sample_lags<kBlock>(a, b, less, length, begin, end, first + j, runs, out + j);
    if (kBlock > 4 && j + 4 <= count) {
        sample_lags<4>(a, b, less, length, begin, end, first + j, runs, out + j);
        j += 4;
    }
    for (; j < count; ++j) sample_lags<1>(a, b, less, length, begin, end, first + j, runs, out + j);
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
