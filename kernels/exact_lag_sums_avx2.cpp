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

namespace {

// The lag products of elements below 2^15: sixteen 16-bit elements a
// register, vpmaddwd forming two products of one lag and their sum in each
// 32-bit lane. A block of up to 64 lags shares 16-bit copies of a chunk of
// a and b (on the stack, made once for all its lags); eight lags at a time
// share each load of a. The 32-bit sums pass into 64-bit totals before they
// could overflow: every run of `runs` steps adds at most runs x 2 x (the
// chunk's largest a) x (its largest b) < 2^31 to a lane.
constexpr std::size_t kSmallLags = 64;
constexpr std::size_t kSmallChunk = 1024;

// v[0 .. n) as 16-bit elements, and the largest.
STACKCORR_TARGET_AVX2 uint32_t to_16_bits(const int64_t* v, std::size_t n, int16_t* out) {
    __m256i most = _mm256_setzero_si256();
    std::size_t i = 0;
    // Each value below 2^15 is its own low 32-bit half beside a zero high
    // half: packing two registers of 64-bit lanes with signed saturation
    // leaves each value and a zero in two 16-bit lanes, which a second
    // pack (as 32-bit lanes) makes one. The packs work within 128-bit
    // halves: the final permutation puts the eight pairs in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; i + 16 <= n; i += 16) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 4));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 8));
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 12));
        const __m256i packed = _mm256_packs_epi32(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v3));
        const __m256i ordered = _mm256_permutevar8x32_epi32(packed, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), ordered);
        most = _mm256_max_epi16(most, ordered);
    }
    alignas(32) int16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    uint32_t best = 0;
    for (int16_t l : lanes) best = static_cast<uint32_t>(l) > best ? static_cast<uint32_t>(l) : best;
    for (; i < n; ++i) {
        out[i] = static_cast<int16_t>(v[i]);
        best = static_cast<uint32_t>(v[i]) > best ? static_cast<uint32_t>(v[i]) : best;
    }
    return best;
}

// The 64-bit sum of the eight 32-bit lanes (each >= 0 as a sum of
// products of elements >= 0) added to total.
STACKCORR_TARGET_AVX2 inline void add_lanes(__m256i acc, uint64_t& total) {
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(acc)),
                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(acc, 1)));
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), wide);
    total += lane[0] + lane[1] + lane[2] + lane[3];
}

// Lags d0 + g, g < G <= 8, over the chunk's k = 0 .. steps x 16 - 1 (a16[k],
// b16[k + g]), in runs of `runs` steps.
template <std::size_t G>
STACKCORR_TARGET_AVX2 void small_lags(const int16_t* a16, const int16_t* b16, std::size_t steps, std::size_t runs,
                                      uint64_t* total) {
    for (std::size_t s0 = 0; s0 < steps; s0 += runs) {
        const std::size_t s1 = steps - s0 < runs ? steps : s0 + runs;
        __m256i acc[G];
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
        for (std::size_t s = s0; s < s1; ++s) {
            const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a16 + 16 * s));
#pragma GCC unroll 8
            for (std::size_t g = 0; g < G; ++g) {
                const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b16 + 16 * s + g));
                acc[g] = _mm256_add_epi32(acc[g], _mm256_madd_epi16(av, bv));
            }
        }
        for (std::size_t g = 0; g < G; ++g) add_lanes(acc[g], total[g]);
    }
}

// A chunk of 16-bit elements for the lanes: a's from term i on, b's from
// term i + d0 on (of a block's lags d0 ..), and the bound of one step's
// lane, 2 x most_a x most_b (below 2^31).
struct SmallChunk {
    const int16_t* a;
    const int16_t* b;
    uint64_t step_most;
};

// The lags first .. first + count - 1 in the 16-bit lanes, kSmallLags a
// block: `chunk(i, T, d0, G, same)` makes the chunk of the block's T common
// terms from i (same: a is b, and the block's lags are near 0, so that one
// copy of b from i serves both, a at 0 and b at d0); `tail(i, d)` gives the
// terms of lag d from i on, past the common ones, by the plain loop.
template <class Chunk, class Tail>
STACKCORR_TARGET_AVX2 void small_lag_blocks(bool one_trace, std::size_t length, std::size_t begin, std::size_t end,
                                            std::size_t first, std::size_t count, int64_t* out, const Chunk& chunk,
                                            const Tail& tail) {
    for (std::size_t j0 = 0; j0 < count; j0 += kSmallLags) {
        const std::size_t G = count - j0 < kSmallLags ? count - j0 : kSmallLags;
        const std::size_t d0 = first + j0;
        // Up to `common` every lag of the block has its terms.
        const std::size_t common = lag_end(length, end, d0 + G - 1);
        const bool same = one_trace && d0 <= kSmallLags;
        uint64_t total[kSmallLags] = {};
        std::size_t i = begin;
        while (common >= 16 && i + 16 <= common) {
            const std::size_t left = (common - i) / 16 * 16;
            const std::size_t T = left < kSmallChunk ? left : kSmallChunk;
            const SmallChunk c = chunk(i, T, d0, G, same);
            const std::size_t runs =
                c.step_most == 0 ? T / 16 : static_cast<std::size_t>(uint64_t{0x7FFFFFFF} / c.step_most);
            std::size_t g = 0;
            for (; g + 8 <= G; g += 8) small_lags<8>(c.a, c.b + g, T / 16, runs, total + g);
            for (; g < G; ++g) small_lags<1>(c.a, c.b + g, T / 16, runs, total + g);
            i += T;
        }
        for (std::size_t g = 0; g < G; ++g) {
            out[j0 + g] = static_cast<int64_t>(total[g] + static_cast<uint64_t>(tail(i, d0 + g)));
        }
    }
}

}  // namespace

STACKCORR_TARGET_AVX2 void lag_products_small(const int64_t* a, const int64_t* b, std::size_t length,
                                              std::size_t begin, std::size_t end, std::size_t first,
                                              std::size_t count, bool narrow, int64_t* out) {
    alignas(32) int16_t a16[kSmallChunk], b16[kSmallChunk + 2 * kSmallLags];
    const auto chunk = [&](std::size_t i, std::size_t T, std::size_t d0, std::size_t G, bool same) {
        if (same) {
            const uint64_t most = to_16_bits(a + i, d0 + T + G - 1, b16);
            return SmallChunk{b16, b16 + d0, 2 * most * most};
        }
        const uint64_t most_a = to_16_bits(a + i, T, a16);
        const uint64_t most_b = to_16_bits(b + i + d0, T + G - 1, b16);
        return SmallChunk{a16, b16, 2 * most_a * most_b};
    };
    const auto tail = [&](std::size_t i, std::size_t d) {
        int64_t terms = 0;
        plain::lag_products(a, b, length, i, end, d, 1, narrow, &terms);
        return terms;
    };
    small_lag_blocks(a == b, length, begin, end, first, count, out, chunk, tail);
}

namespace {

// The lag products of a pixel's samples, s = v - less in 16-bit lanes
// (wrapping, as the plain loop).

// Eight samples from v less the offset, in 32-bit lanes.
STACKCORR_TARGET_AVX2 inline __m256i widened(const uint16_t* v, __m128i offset) {
    return _mm256_cvtepu16_epi32(_mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), offset));
}

// Samples from 2^15 on: eight a step widened to 32-bit lanes, the
// products of the even lanes and of the odd ones (moved down) each formed
// whole in a 64-bit lane, as lag_products' narrow products.
template <std::size_t G>
STACKCORR_TARGET_AVX2 void sample_block(const uint16_t* a, const uint16_t* b, uint16_t less, std::size_t length,
                                        std::size_t begin, std::size_t end, std::size_t first, int64_t* out) {
    const __m128i offset = _mm_set1_epi16(static_cast<short>(less));
    // Up to the end of the block's last lag every lag takes the same eight i.
    const std::size_t common = lag_end(length, end, first + G - 1);
    __m256i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    std::size_t i = begin;
    for (; common >= 8 && i <= common - 8; i += 8) {
        const __m256i av = widened(a + i, offset);
        const __m256i av_odd = _mm256_srli_epi64(av, 32);
        for (std::size_t g = 0; g < G; ++g) {
            const __m256i bv = widened(b + i + first + g, offset);
            const __m256i even = _mm256_mul_epu32(av, bv), odd = _mm256_mul_epu32(av_odd, _mm256_srli_epi64(bv, 32));
            acc[g] = _mm256_add_epi64(acc[g], _mm256_add_epi64(even, odd));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc[g]);
        // The terms past the common ones, by the plain loop.
        int64_t tail = 0;
        plain::sample_lag_products(a, b, less, length, i, end, first + g, 1, 0, 0, &tail);
        out[g] = static_cast<int64_t>(lane[0] + lane[1] + lane[2] + lane[3] + static_cast<uint64_t>(tail));
    }
}

// v[0 .. n) less the offset, as 16-bit elements (each below 2^15).
STACKCORR_TARGET_AVX2 void samples_less(const uint16_t* v, std::size_t n, uint16_t less, int16_t* out) {
    const __m256i offset = _mm256_set1_epi16(static_cast<short>(less));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i s = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), offset);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), s);
    }
    for (; i < n; ++i) out[i] = static_cast<int16_t>(static_cast<uint16_t>(v[i] - less));
}

}  // namespace

// Samples below 2^15 (both bounds) take lag_products_small's 16-bit lanes:
// without an offset straight from the samples, with one from 16-bit copies
// of a chunk less it (on the stack, made once for a block's lags). The
// 32-bit sums pass into the 64-bit totals before they could overflow, by
// the bounds: every run adds at most runs x 2 x most_a x most_b < 2^31 to a
// lane.
STACKCORR_TARGET_AVX2 void sample_lag_products(const uint16_t* a, const uint16_t* b, uint16_t less,
                                               std::size_t length, std::size_t begin, std::size_t end,
                                               std::size_t first, std::size_t count, uint16_t most_a,
                                               uint16_t most_b, int64_t* out) {
    if (most_a >= 0x8000u || most_b >= 0x8000u) {
        std::size_t j = 0;
        for (; j + kBlock <= count; j += kBlock) sample_block<kBlock>(a, b, less, length, begin, end, first + j, out + j);
        if (kBlock > 4 && j + 4 <= count) {
            sample_block<4>(a, b, less, length, begin, end, first + j, out + j);
            j += 4;
        }
        for (; j < count; ++j) sample_block<1>(a, b, less, length, begin, end, first + j, out + j);
        return;
    }
    const uint64_t step_most = 2 * uint64_t{most_a} * uint64_t{most_b};  // below 2^31
    alignas(32) int16_t a16[kSmallChunk], b16[kSmallChunk + 2 * kSmallLags];
    const auto chunk = [&](std::size_t i, std::size_t T, std::size_t d0, std::size_t G, bool same) {
        if (less == 0) {
            // The samples are the 16-bit elements themselves.
            return SmallChunk{reinterpret_cast<const int16_t*>(a + i), reinterpret_cast<const int16_t*>(b + i + d0),
                              step_most};
        }
        if (same) {
            samples_less(a + i, d0 + T + G - 1, less, b16);
            return SmallChunk{b16, b16 + d0, step_most};
        }
        samples_less(a + i, T, less, a16);
        samples_less(b + i + d0, T + G - 1, less, b16);
        return SmallChunk{a16, b16, step_most};
    };
    const auto tail = [&](std::size_t i, std::size_t d) {
        int64_t terms = 0;
        plain::sample_lag_products(a, b, less, length, i, end, d, 1, most_a, most_b, &terms);
        return terms;
    };
    small_lag_blocks(a == b, length, begin, end, first, count, out, chunk, tail);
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
