// The error-estimating multi-tau sums of a group of pairs in AVX-512,
// eight pairs at a time: the pairs in the lanes of a register, a lag a
// chain. A chunk of the eight pairs' traces is turned on its side first,
// row t holding their elements t, so that every step reads whole aligned
// rows: chain j of a step multiplies row t of x by row t + j of y. Within a
// lane every addition is the plain one, double(S) + term rounded to float,
// in frame order, by the reasoning of the AVX2 group leaf
// (kernels/multi_tau_avx2.cpp), whose lanes hold a pair's lags instead: the
// bits are error_sums'. A 512-bit step costs what a 256-bit one does on the
// processors this variant runs on, and eight pairs' chains hide each
// other's latency.
#include "kernels/variants.h"

#if STACKCORR_X86

// GCC 12's AVX-512 header fills the lanes an intrinsic leaves undefined from
// a variable initialised with itself, which its uninitialised-value warnings
// then report wherever the intrinsic is inlined (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define STACKCORR_AVX512_PRAGMAS 1
#endif

#include <immintrin.h>

namespace xop::avx512 {

#if defined(__x86_64__)

namespace {

// The loops over a block's chains are unrolled (#pragma GCC unroll, which
// Clang takes too), so that every running sum stays in a register of its
// own rather than in an array in memory.

// v rounded to a float's 24 significant bits, to nearest with ties to even,
// as a double (v = 0 or in [2^-126, 2^127)): by Veltkamp's splitting (true)
// or by the two conversions, as kernels/multi_tau_avx2.cpp's to_float.
template <bool Split>
STACKCORR_TARGET_AVX512 inline __m512d to_float(__m512d v) {
    if constexpr (Split) {
        const __m512d c = _mm512_mul_pd(v, _mm512_set1_pd(536870913.0));
        return _mm512_sub_pd(c, _mm512_sub_pd(c, v));
    } else {
        return _mm512_cvtps_pd(_mm512_cvtpd_ps(v));
    }
}

// The steps of the chains of doubles that round each sum to float, chain
// c's new sum; the chains alternate the two roundings to float, so that the
// units work side by side. Sqq from the squares x x and y y (below 2^48:
// their product p p is exact and fused into the addition):
STACKCORR_TARGET_AVX512 inline __m512d rounded_square(__m512d xx, __m512d yy, __m512d s, int64_t c) {
    const __m512d v = _mm512_fmadd_pd(xx, yy, s);
    return c % 2 == 0 ? to_float<false>(v) : to_float<true>(v);
}

// Sqq of products past 2^24 from the elements: p = x y exact, p p rounded
// once, then the addition.
STACKCORR_TARGET_AVX512 inline __m512d wide_square(__m512d x, __m512d y, __m512d s, int64_t c) {
    const __m512d p = _mm512_mul_pd(x, y);
    const __m512d v = _mm512_add_pd(s, _mm512_mul_pd(p, p));
    return c % 2 == 0 ? to_float<false>(v) : to_float<true>(v);
}

// Sxy in doubles: the exact product fused into the addition.
STACKCORR_TARGET_AVX512 inline __m512d wide_product(__m512d x, __m512d y, __m512d s, int64_t c) {
    const __m512d v = _mm512_fmadd_pd(x, y, s);
    return c % 2 == 0 ? to_float<false>(v) : to_float<true>(v);
}

// The quantum of a float sum of integers, as kernels/multi_tau_avx2.cpp's
// Quantum: W = S + offset takes one fused multiply-add a step, rounded as
// the float sum S + p p is, while S + p p stays below the limit.
struct Quantum {
    __m512d offset;  // 1.5 x 2^(e + 29)
    __m512d limit;   // 2^(e + 1), at most 2^52
};

STACKCORR_TARGET_AVX512 inline Quantum quantum_of(__m512d S) {
    const __m512d e = _mm512_max_pd(
        _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(S), _mm512_set1_epi64(0x7FF0000000000000))),
        _mm512_set1_pd(0x1p23));  // 2^e
    return {_mm512_mul_pd(e, _mm512_set1_pd(805306368.0)), _mm512_min_pd(_mm512_add_pd(e, e), _mm512_set1_pd(0x1p52))};
}

STACKCORR_TARGET_AVX512 inline bool below(__m512d v, __m512d limit) {
    return _mm512_cmp_pd_mask(v, limit, _CMP_LT_OQ) == 0xFF;
}

// The sum of v[0 .. n), n <= 0 none; elements and sum in the int64 range.
STACKCORR_TARGET_AVX512 inline int64_t element_sum(const int64_t* v, int64_t n) {
    __m512i a = _mm512_setzero_si512();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) a = _mm512_add_epi64(a, _mm512_loadu_si512(v + i));
    int64_t sum = _mm512_reduce_add_epi64(a);
    for (; i < n; ++i) sum += v[i];
    return sum;
}

// A block's integer sums of x over its frames and of y over each lag's, as
// kernels/multi_tau_avx2.cpp's Counts: at most 2^24, they are the float sums
// Sx and Sy, which then never round.
struct Counts {
    int64_t x[8];
    int64_t y[8][16];
};

// r[i] = lane i of every r[g] on entry: the 8 x 8 transpose.
STACKCORR_TARGET_AVX512 inline void transpose8(__m512d* r) {
    __m512d t[8], u[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm512_unpacklo_pd(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_pd(r[i], r[i + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm512_shuffle_f64x2(t[i], t[i + 2], 0x88);
        u[i + 1] = _mm512_shuffle_f64x2(t[i], t[i + 2], 0xDD);
        u[i + 2] = _mm512_shuffle_f64x2(t[i + 1], t[i + 3], 0x88);
        u[i + 3] = _mm512_shuffle_f64x2(t[i + 1], t[i + 3], 0xDD);
    }
    r[0] = _mm512_shuffle_f64x2(u[0], u[4], 0x88);
    r[4] = _mm512_shuffle_f64x2(u[0], u[4], 0xDD);
    r[2] = _mm512_shuffle_f64x2(u[1], u[5], 0x88);
    r[6] = _mm512_shuffle_f64x2(u[1], u[5], 0xDD);
    r[1] = _mm512_shuffle_f64x2(u[2], u[6], 0x88);
    r[5] = _mm512_shuffle_f64x2(u[2], u[6], 0xDD);
    r[3] = _mm512_shuffle_f64x2(u[3], u[7], 0x88);
    r[7] = _mm512_shuffle_f64x2(u[3], u[7], 0xDD);
}

// Rows t < n of eight traces from element `from` (each in [0, 2^24)): d[t]
// their exact doubles (with Square their squares), f[t] their floats.
template <bool Square>
STACKCORR_TARGET_AVX512 inline void side_rows(const int64_t* const* v, int64_t from, int64_t n, double (*d)[8],
                                              float (*f)[8]) {
    int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        __m512d r[8];
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) r[g] = _mm512_castsi512_pd(_mm512_loadu_si512(v[g] + from + t));
        transpose8(r);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const __m512d x = _mm512_cvtepi64_pd(_mm512_castpd_si512(r[i]));
            _mm512_store_pd(d[t + i], Square ? _mm512_mul_pd(x, x) : x);
            _mm256_store_ps(f[t + i], _mm512_cvtpd_ps(x));
        }
    }
    for (; t < n; ++t) {
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const auto x = static_cast<double>(v[g][from + t]);
            d[t][g] = Square ? x * x : x;
            f[t][g] = static_cast<float>(v[g][from + t]);
        }
    }
}

// Steps t0 .. end - 1 of one chain of Sqq from sums S, x x of step t in
// x[t] and y y in y[t]: by the quantum, a step whose sum reaches its limit
// done again from the sum before it, rounded to float, and the quantum found
// anew.
STACKCORR_TARGET_AVX512 inline __m512d stepwise_rows(const double (*x)[8], const double (*y)[8], int64_t t0,
                                                     int64_t end, __m512d S) {
    Quantum q = quantum_of(S);
    __m512d W = _mm512_add_pd(S, q.offset);
    for (int64_t t = t0; t < end; ++t) {
        const __m512d xv = _mm512_load_pd(x[t]), yv = _mm512_load_pd(y[t]);
        const __m512d next = _mm512_fmadd_pd(xv, yv, W);
        if (below(_mm512_sub_pd(next, q.offset), q.limit)) {
            W = next;
            continue;
        }
        S = to_float<true>(_mm512_fmadd_pd(xv, yv, _mm512_sub_pd(W, q.offset)));
        q = quantum_of(S);
        W = _mm512_add_pd(S, q.offset);
    }
    return _mm512_sub_pd(W, q.offset);
}

// Sqq of eight chains, lags j = 0 .. 7 from y, over steps t0 .. end - 1 by
// the quantum each chain has at t0. A chain whose sums end at or past their
// limits has the steps again by stepwise_rows (sums only grow: the first
// rounding there shows at the end).
STACKCORR_TARGET_AVX512 inline void quantum_rows(const double (*x)[8], const double (*y)[8], int64_t t0, int64_t end,
                                                 __m512d* S) {
    Quantum q[8];
    __m512d w[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
        q[j] = quantum_of(S[j]);
        w[j] = _mm512_add_pd(S[j], q[j].offset);
    }
    for (int64_t t = t0; t < end; ++t) {
        const __m512d xv = _mm512_load_pd(x[t]);
#pragma GCC unroll 16
        for (int j = 0; j < 8; ++j) w[j] = _mm512_fmadd_pd(xv, _mm512_load_pd(y[t + j]), w[j]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
        const __m512d v = _mm512_sub_pd(w[j], q[j].offset);
        S[j] = below(v, q[j].limit) ? v : stepwise_rows(x, y + j, t0, end, S[j]);
    }
}

// The sums of eight pairs' lags first .. first + 8 Sets - 1, on side rows;
// pair g's go to sums + 4 stride g, g < live. Wide: the float_counts lanes,
// Sxy in doubles and Sqq of products past 2^24 (each square rounded once
// before its addition); else Sqq by its quantum where the counts hold (the
// traces are then dim, their Sqq below the quantum's limit as a rule) or
// rounded to float a step. Counted: Sx and Sy from `counts`.
template <int64_t Sets, bool Wide, bool Counted>
STACKCORR_TARGET_AVX512 void side_run(const int64_t* const* X, const int64_t* const* Y, int64_t live, int64_t n_lev,
                                      int64_t first, int64_t stride, const Counts& counts, float* sums) {
    static_assert(Sets == 1 || Sets == 2);
    constexpr int64_t lanes = 8 * Sets;
    constexpr int64_t kPart = 128, kRow = kPart + 32;
    const int64_t steps = n_lev - (first + lanes - 1);
    alignas(64) double xq_rows[kPart][8], yq[kRow][8];
    alignas(64) float xf_rows[kPart][8], yf_rows[kRow][8];
    // Eight autocorrelations have their x and y in one set of rows, x from
    // its start and y `first` on, where the rows hold both.
    bool one = first + lanes - 1 <= kRow - kPart;
    for (int64_t g = 0; g < 8; ++g) one = one && X[g] == Y[g];
    const double (*const xq)[8] = one ? yq : xq_rows;
    const float (*const xf)[8] = one ? yf_rows : xf_rows;
    const int64_t y0 = one ? first : 0;
    __m512d q[lanes], d[lanes];
    __m256 xy[lanes], sy[lanes];
    __m256 sx = _mm256_setzero_ps();
#pragma GCC unroll 16
    for (int64_t j = 0; j < lanes; ++j) {
        q[j] = d[j] = _mm512_setzero_pd();
        xy[j] = sy[j] = _mm256_setzero_ps();
    }
    for (int64_t t0 = 0; t0 < steps; t0 += kPart) {
        const int64_t T = steps - t0 < kPart ? steps - t0 : kPart;
        if (one) {
            side_rows<!Wide>(X, t0, first + T + lanes - 1, yq, yf_rows);
        } else {
            side_rows<!Wide>(X, t0, T, xq_rows, xf_rows);
            side_rows<!Wide>(Y, t0 + first, T + lanes - 1, yq, yf_rows);
        }
        const double (*const yr)[8] = yq + y0;
        const float (*const yf)[8] = yf_rows + y0;
        if constexpr (Wide) {
            // Sqq: p = x y exact in double, p p rounded once, then the
            // addition; Sxy: the exact product fused into the addition
            // (wide_square, wide_product). Eight lags' chains of both
            // sums in one loop, sixteen lags' of each.
            for (int64_t t = 0; t < T; ++t) {
                const __m512d xv = _mm512_load_pd(xq[t]);
#pragma GCC unroll 16
                for (int64_t j = 0; j < lanes; ++j) {
                    const __m512d yv = _mm512_load_pd(yr[t + j]);
                    q[j] = wide_square(xv, yv, q[j], j);
                    if constexpr (Sets == 1) d[j] = wide_product(xv, yv, d[j], j + 1);
                }
            }
            if constexpr (Sets == 2) {
                for (int64_t t = 0; t < T; ++t) {
                    const __m512d xv = _mm512_load_pd(xq[t]);
#pragma GCC unroll 16
                    for (int64_t j = 0; j < lanes; ++j) d[j] = wide_product(xv, _mm512_load_pd(yr[t + j]), d[j], j);
                }
            }
        } else if constexpr (Counted) {
            // Sqq by its quantum, blocks of 32 steps.
#pragma GCC unroll 2
            for (int64_t j0 = 0; j0 < lanes; j0 += 8) {
                for (int64_t s0 = 0; s0 < T; s0 += 32) {
                    quantum_rows(xq, yr + j0, s0, T - s0 < 32 ? T : s0 + 32, q + j0);
                }
            }
        } else {
            // Sqq += x x y y, exact in double (below 2^48), fused into the
            // addition and rounded to float (rounded_square), every
            // lag's chain in one loop.
            for (int64_t t = 0; t < T; ++t) {
                const __m512d xv = _mm512_load_pd(xq[t]);
#pragma GCC unroll 16
                for (int64_t j = 0; j < lanes; ++j) q[j] = rounded_square(xv, _mm512_load_pd(yr[t + j]), q[j], j);
            }
        }
#pragma GCC unroll 2
        for (int64_t j0 = 0; j0 < lanes; j0 += 8) {
            if constexpr (!Wide) {
                // Sxy += x y, exact in float (below 2^24), fused into the
                // addition.
                for (int64_t t = 0; t < T; ++t) {
                    const __m256 xv = _mm256_load_ps(xf[t]);
#pragma GCC unroll 16
                    for (int64_t j = 0; j < 8; ++j) {
                        xy[j0 + j] = _mm256_fmadd_ps(xv, _mm256_load_ps(yf[t + j0 + j]), xy[j0 + j]);
                    }
                }
            }
            if constexpr (!Counted) {
                for (int64_t t = 0; t < T; ++t) {
#pragma GCC unroll 16
                    for (int64_t j = 0; j < 8; ++j) sy[j0 + j] = _mm256_add_ps(sy[j0 + j], _mm256_load_ps(yf[t + j0 + j]));
                }
            }
        }
        if constexpr (!Counted) {
            for (int64_t t = 0; t < T; ++t) sx = _mm256_add_ps(sx, _mm256_load_ps(xf[t]));
        }
    }
    alignas(64) float vxy[16][8], vqq[16][8], vy[16][8], vx[8];
    for (int64_t j = 0; j < lanes; ++j) {
        _mm256_store_ps(vqq[j], _mm512_cvtpd_ps(q[j]));
        _mm256_store_ps(vxy[j], Wide ? _mm512_cvtpd_ps(d[j]) : xy[j]);
        _mm256_store_ps(vy[j], sy[j]);
    }
    _mm256_store_ps(vx, sx);
    for (int64_t g = 0; g < live; ++g) {
        for (int64_t lag = 0; lag < lanes; ++lag) {
            float* s = sums + 4 * (stride * g + lag);
            s[0] = vxy[lag][g];
            s[1] = vqq[lag][g];
            s[2] = Counted ? static_cast<float>(counts.x[g]) : vx[g];
            s[3] = Counted ? static_cast<float>(counts.y[g][lag]) : vy[lag][g];
            // The frames only the lower lags of the block have, by the plain loop.
            plain::error_sums_from(X[g], Y[g], n_lev, first + lag, steps, s);
        }
    }
}


// side_run with the block's counts where they hold, and only the first
// `live` pairs' sums (the lanes past them repeat a pair).
template <int64_t Sets, bool Wide>
STACKCORR_TARGET_AVX512 void side_block(const int64_t* const* X, const int64_t* const* Y, int64_t live,
                                        int64_t n_lev, int64_t first, int64_t stride, float* sums) {
    constexpr int64_t lanes = 8 * Sets, kMost = int64_t{1} << 24;
    const int64_t steps = n_lev - (first + lanes - 1);
    Counts counts;
    bool counted = true;
    for (int64_t g = 0; g < 8; ++g) {
        counts.x[g] = element_sum(X[g], steps);
        counted = counted && counts.x[g] <= kMost;
        // Lag first + j + 1's frames are lag first + j's one on; an
        // autocorrelation's first lag's are x's `first` on.
        int64_t y = X[g] != Y[g] ? element_sum(Y[g] + first, steps)
                                 : counts.x[g] - element_sum(X[g], first) + element_sum(X[g] + steps, first);
        for (int64_t j = 0; j < lanes; ++j) {
            counts.y[g][j] = y;
            counted = counted && y <= kMost;
            if (j + 1 < lanes && steps > 0) y += Y[g][first + j + steps] - Y[g][first + j];
        }
    }
    if (counted) {
        side_run<Sets, Wide, true>(X, Y, live, n_lev, first, stride, counts, sums);
    } else {
        side_run<Sets, Wide, false>(X, Y, live, n_lev, first, stride, counts, sums);
    }
}

// The lags of eight pairs (the first `live` of them real), sixteen then
// eight a block; the lags past a pair's last eight by the AVX2 leaf.
template <bool Wide>
STACKCORR_TARGET_AVX512 void side_group(const int64_t* const* X, const int64_t* const* Y, int64_t live, int64_t n_lev,
                                        int64_t first, int64_t count, float* sums) {
    int64_t j = 0;
    for (; j + 16 <= count; j += 16) side_block<2, Wide>(X, Y, live, n_lev, first + j, count, sums + 4 * j);
    for (; j + 8 <= count; j += 8) side_block<1, Wide>(X, Y, live, n_lev, first + j, count, sums + 4 * j);
    for (int64_t g = 0; g < live; ++g) {
        avx2::error_sums(X[g], Y[g], n_lev, first + j, count - j, sums + 4 * (count * g + j));
    }
}

// Five to seven pairs run as eight, the lanes past them repeating the last
// one: eight pairs on side rows cost about what five do in the AVX2 leaf,
// which serves fewer.
constexpr int64_t kSideFewest = 5;

}  // namespace

STACKCORR_TARGET_AVX512 void error_sums_group(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                              int64_t n_lev, int64_t first, int64_t count, ErrorLanes lanes,
                                              float* sums) {
    int64_t g = 0;
    if (lanes != ErrorLanes::doubles) {
        for (; pairs - g >= kSideFewest; g += 8) {
            const int64_t live = pairs - g < 8 ? pairs - g : 8;
            const int64_t* x[8];
            const int64_t* y[8];
            for (int64_t k = 0; k < 8; ++k) {
                x[k] = X[g + (k < live ? k : live - 1)];
                y[k] = Y[g + (k < live ? k : live - 1)];
            }
            float* at = sums + 4 * count * g;
            if (lanes == ErrorLanes::float_sums) {
                side_group<false>(x, y, live, n_lev, first, count, at);
            } else {
                side_group<true>(x, y, live, n_lev, first, count, at);
            }
            if (live < 8) {
                g += live;
                break;
            }
        }
    }
    if (g < pairs) avx2::error_sums_group(X + g, Y + g, pairs - g, n_lev, first, count, lanes, sums + 4 * count * g);
}

#else

// The 32-bit build has eight vector registers, too few for the chains of
// several pairs side by side: the AVX2 leaf serves there, which runs its
// pairs one after another in that build.
STACKCORR_TARGET_AVX512 void error_sums_group(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                              int64_t n_lev, int64_t first, int64_t count, ErrorLanes lanes,
                                              float* sums) {
    avx2::error_sums_group(X, Y, pairs, n_lev, first, count, lanes, sums);
}

#endif

}  // namespace xop::avx512

#if defined(STACKCORR_AVX512_PRAGMAS)
#pragma GCC diagnostic pop
#endif

#endif
