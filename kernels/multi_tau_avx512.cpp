// The error-estimating multi-tau sums of a group of pairs in AVX-512: up
// to eight pairs' chains side by side, each pair's lags in the lanes of its
// own registers, eight lags a register of doubles and eight or sixteen a
// register of floats. Within a lane every addition is the plain one,
// double(S) + term rounded to float, in frame order: the bits are those of
// the AVX2 group leaf (kernels/multi_tau_avx2.cpp), whose reasoning each
// step here repeats at twice the width. A 512-bit step costs what a 256-bit
// one does on the processors this variant runs on, so that each register
// carries twice the lags and the chains of twice the pairs hide each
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

#include <utility>

namespace xop::avx512 {

#if defined(__x86_64__)

namespace {

// The loops over a block's chains and pairs are unrolled (#pragma GCC
// unroll, which Clang takes too), so that every running sum stays in a
// register of its own rather than in an array in memory.

// Exact conversions of v[0 .. n) (each in [0, 2^24)) to doubles, or with
// Square to their squares (below 2^48, exact), and to floats.
template <bool Square>
STACKCORR_TARGET_AVX512 inline void convert_chunk(const int64_t* v, int64_t n, double* d, float* f) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d x = _mm512_cvtepi64_pd(_mm512_loadu_si512(v + i));
        _mm512_storeu_pd(d + i, Square ? _mm512_mul_pd(x, x) : x);
        _mm256_storeu_ps(f + i, _mm512_cvtpd_ps(x));
    }
    for (; i < n; ++i) {
        const auto x = static_cast<double>(v[i]);
        d[i] = Square ? x * x : x;
        f[i] = static_cast<float>(v[i]);
    }
}

// A row of y padded with zeros past its n elements (room for 8 doubles and
// 16 floats more): the aligned registers the windows below are cut from
// may reach past the elements any lag reads.
template <bool Square>
STACKCORR_TARGET_AVX512 inline void convert_row(const int64_t* v, int64_t n, double* d, float* f) {
    convert_chunk<Square>(v, n, d, f);
    _mm512_storeu_pd(d + n, _mm512_setzero_pd());
    _mm512_storeu_ps(f + n, _mm512_setzero_ps());
}

// The unaligned loads of a lag's y at every step would mostly straddle two
// cache lines at 64 bytes. The chains read aligned registers instead, eight
// steps (sixteen for floats) at a time, and cut each step's window from two
// of them: window r of lo and hi holds lo[r ..] then hi[.. r - 1].
template <int R>
STACKCORR_TARGET_AVX512 inline __m512d window(__m512d lo, __m512d hi) {
    if constexpr (R == 0) {
        return lo;
    } else {
        return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(hi), _mm512_castpd_si512(lo), R));
    }
}

template <int R>
STACKCORR_TARGET_AVX512 inline __m512 window(__m512 lo, __m512 hi) {
    if constexpr (R == 0) {
        return lo;
    } else {
        return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(hi), _mm512_castps_si512(lo), R));
    }
}

// The steps of the chains of doubles: the new sum from x (broadcast), the
// window of y and the sum, for chain c.
struct QuantumStep {  // Sqq by its quantum: x x y y fused into W
    STACKCORR_TARGET_AVX512 static __m512d run(__m512d xx, __m512d yy, __m512d w, int64_t);
};
struct RoundedSquareStep {  // Sqq: x x y y fused into the addition, rounded to float
    STACKCORR_TARGET_AVX512 static __m512d run(__m512d xx, __m512d yy, __m512d s, int64_t c);
};
struct WideSquareStep {  // Sqq of products past 2^24: p p rounded, added, rounded to float
    STACKCORR_TARGET_AVX512 static __m512d run(__m512d x, __m512d y, __m512d s, int64_t c);
};
struct WideProductStep {  // Sxy in doubles: the exact product fused into the addition
    STACKCORR_TARGET_AVX512 static __m512d run(__m512d x, __m512d y, __m512d s, int64_t c);
};

// Step t + R of C chains of eight lags: chain c reads x[c / Sets][t + R]
// and the window R of lo[c], hi[c], its lags' y from step t.
template <class Step, int64_t C, int64_t Sets, int R, int64_t XN>
STACKCORR_TARGET_AVX512 inline void double_step(const double (*x)[XN], int64_t t, const __m512d* lo,
                                                const __m512d* hi, __m512d* w) {
#pragma GCC unroll 16
    for (int64_t c = 0; c < C; ++c) {
        w[c] = Step::run(_mm512_set1_pd(x[c / Sets][t + R]), window<R>(lo[c], hi[c]), w[c], c);
    }
}

template <class Step, int64_t C, int64_t Sets, int64_t XN, int... R>
STACKCORR_TARGET_AVX512 inline void double_steps(const double (*x)[XN], int64_t t, const __m512d* lo,
                                                 const __m512d* hi, __m512d* w, std::integer_sequence<int, R...>) {
    (double_step<Step, C, Sets, R>(x, t, lo, hi, w), ...);
}

// Steps t0 .. end - 1 (t0 a multiple of 8) of C chains of eight lags, in
// order: chain c is lags 8 (c % Sets) .. 8 (c % Sets) + 7 of pair c / Sets,
// its x in row x[c / Sets] and the y of its first lag from y[c / Sets] + 8
// (c % Sets) (rows of y 64-byte aligned and padded, convert_row).
template <class Step, int64_t C, int64_t Sets, int64_t XN, int64_t YN>
STACKCORR_TARGET_AVX512 inline void double_chains(const double (*x)[XN], const double (*y)[YN], int64_t t0,
                                                  int64_t end, __m512d* w) {
    int64_t t = t0;
    for (; t + 8 <= end; t += 8) {
        __m512d lo[C], hi[C];
#pragma GCC unroll 16
        for (int64_t c = 0; c < C; ++c) {
            const double* row = y[c / Sets] + 8 * (c % Sets) + t;
            lo[c] = _mm512_load_pd(row);
            hi[c] = _mm512_load_pd(row + 8);
        }
        double_steps<Step, C, Sets>(x, t, lo, hi, w, std::make_integer_sequence<int, 8>{});
    }
    for (; t < end; ++t) {
#pragma GCC unroll 16
        for (int64_t c = 0; c < C; ++c) {
            w[c] = Step::run(_mm512_set1_pd(x[c / Sets][t]), _mm512_loadu_pd(y[c / Sets] + 8 * (c % Sets) + t), w[c],
                             c);
        }
    }
}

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

__m512d QuantumStep::run(__m512d xx, __m512d yy, __m512d w, int64_t) { return _mm512_fmadd_pd(xx, yy, w); }

// The chains alternate the two roundings to float, so that the units work
// side by side.
__m512d RoundedSquareStep::run(__m512d xx, __m512d yy, __m512d s, int64_t c) {
    const __m512d v = _mm512_fmadd_pd(xx, yy, s);
    return c % 2 == 0 ? to_float<false>(v) : to_float<true>(v);
}

__m512d WideSquareStep::run(__m512d x, __m512d y, __m512d s, int64_t c) {
    const __m512d p = _mm512_mul_pd(x, y);
    const __m512d v = _mm512_add_pd(s, _mm512_mul_pd(p, p));
    return c % 2 == 0 ? to_float<false>(v) : to_float<true>(v);
}

__m512d WideProductStep::run(__m512d x, __m512d y, __m512d s, int64_t c) {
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

// Steps t0 .. end - 1 of one chain of eight lags from sums S, a step whose
// sum reaches its limit done again from the sum before it and the quantum
// found anew.
STACKCORR_TARGET_AVX512 inline __m512d stepwise_squares(const double* xx, const double* yy, int64_t t0, int64_t end,
                                                        __m512d S) {
    Quantum q = quantum_of(S);
    __m512d W = _mm512_add_pd(S, q.offset);
    for (int64_t t = t0; t < end; ++t) {
        const __m512d xv = _mm512_set1_pd(xx[t]), yv = _mm512_loadu_pd(yy + t);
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

// Sqq of C chains of eight lags over steps t0 .. end - 1 by the quantum each
// chain has at t0: chain c is lags 8 (c % Sets) .. of pair c / Sets, x x in
// row x[c / Sets] and y y of its first lag at y[c / Sets] + 8 (c % Sets). A
// chain whose sums end at or past their limits has the steps again by
// stepwise_squares (sums only grow: the first rounding there shows at the
// end).
template <int64_t C, int64_t Sets, int64_t XN, int64_t YN>
STACKCORR_TARGET_AVX512 inline void quantum_block(const double (*x)[XN], const double (*y)[YN], int64_t t0,
                                                  int64_t end, __m512d* S) {
    Quantum q[C];
    __m512d w[C];
#pragma GCC unroll 16
    for (int64_t c = 0; c < C; ++c) {
        q[c] = quantum_of(S[c]);
        w[c] = _mm512_add_pd(S[c], q[c].offset);
    }
    double_chains<QuantumStep, C, Sets>(x, y, t0, end, w);
#pragma GCC unroll 16
    for (int64_t c = 0; c < C; ++c) {
        const __m512d v = _mm512_sub_pd(w[c], q[c].offset);
        S[c] = below(v, q[c].limit) ? v : stepwise_squares(x[c / Sets], y[c / Sets] + 8 * (c % Sets), t0, end, S[c]);
    }
}

// The float lanes of a set of lags: sixteen lags a register for two sets of
// eight, eight for one.
template <int64_t Sets>
struct FloatLanes;
template <>
struct FloatLanes<1> {
    using V = __m256;
    STACKCORR_TARGET_AVX512 static V zero() { return _mm256_setzero_ps(); }
    STACKCORR_TARGET_AVX512 static V load(const float* p) { return _mm256_loadu_ps(p); }
    STACKCORR_TARGET_AVX512 static V add(V a, V b) { return _mm256_add_ps(a, b); }
    STACKCORR_TARGET_AVX512 static V fmadd(float x, V y, V s) { return _mm256_fmadd_ps(_mm256_set1_ps(x), y, s); }
    STACKCORR_TARGET_AVX512 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    STACKCORR_TARGET_AVX512 static V cut(__m512 v) { return _mm512_castps512_ps256(v); }
};
template <>
struct FloatLanes<2> {
    using V = __m512;
    STACKCORR_TARGET_AVX512 static V zero() { return _mm512_setzero_ps(); }
    STACKCORR_TARGET_AVX512 static V load(const float* p) { return _mm512_loadu_ps(p); }
    STACKCORR_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
    STACKCORR_TARGET_AVX512 static V fmadd(float x, V y, V s) { return _mm512_fmadd_ps(_mm512_set1_ps(x), y, s); }
    STACKCORR_TARGET_AVX512 static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    STACKCORR_TARGET_AVX512 static V cut(__m512 v) { return v; }
};

// The steps of the float chains: Sxy += x y (exact in float, below 2^24,
// fused into the addition) and Sy += y.
template <int64_t Sets>
struct ProductStep {
    using F = FloatLanes<Sets>;
    STACKCORR_TARGET_AVX512 static typename F::V run(float x, typename F::V y, typename F::V s) {
        return F::fmadd(x, y, s);
    }
};
template <int64_t Sets>
struct SumStep {
    using F = FloatLanes<Sets>;
    STACKCORR_TARGET_AVX512 static typename F::V run(float, typename F::V y, typename F::V s) { return F::add(s, y); }
};

// Step t + R of P pairs' float chains: pair g reads x[g][t + R] and the
// window R of lo[g], hi[g], its lags' y from step t.
template <class Step, int64_t P, int64_t Sets, int R, int64_t XN>
STACKCORR_TARGET_AVX512 inline void float_step(const float (*x)[XN], int64_t t, const __m512* lo, const __m512* hi,
                                               typename FloatLanes<Sets>::V* w) {
#pragma GCC unroll 16
    for (int64_t g = 0; g < P; ++g) w[g] = Step::run(x[g][t + R], FloatLanes<Sets>::cut(window<R>(lo[g], hi[g])), w[g]);
}

template <class Step, int64_t P, int64_t Sets, int64_t XN, int... R>
STACKCORR_TARGET_AVX512 inline void float_steps(const float (*x)[XN], int64_t t, const __m512* lo, const __m512* hi,
                                                typename FloatLanes<Sets>::V* w, std::integer_sequence<int, R...>) {
    (float_step<Step, P, Sets, R>(x, t, lo, hi, w), ...);
}

// Steps 0 .. T - 1 of P pairs' float chains of 8 Sets lags, in order, as
// double_chains, sixteen steps a pair of aligned registers.
template <class Step, int64_t P, int64_t Sets, int64_t XN, int64_t YN>
STACKCORR_TARGET_AVX512 inline void float_chains(const float (*x)[XN], const float (*y)[YN], int64_t T,
                                                 typename FloatLanes<Sets>::V* w) {
    int64_t t = 0;
    for (; t + 16 <= T; t += 16) {
        __m512 lo[P], hi[P];
#pragma GCC unroll 16
        for (int64_t g = 0; g < P; ++g) {
            lo[g] = _mm512_load_ps(y[g] + t);
            hi[g] = _mm512_load_ps(y[g] + t + 16);
        }
        float_steps<Step, P, Sets>(x, t, lo, hi, w, std::make_integer_sequence<int, 16>{});
    }
    for (; t < T; ++t) {
#pragma GCC unroll 16
        for (int64_t g = 0; g < P; ++g) w[g] = Step::run(x[g][t], FloatLanes<Sets>::load(y[g] + t), w[g]);
    }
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

// 8 x Sets lags of P pairs side by side, lags first .. first + 8 Sets - 1;
// pair g's sums at sums + 4 stride g. Each chunk of frames is converted once
// for all the sets. Wide: the float_counts lanes, Sxy in doubles and Sqq of
// products past 2^24 (their squares rounded once before the addition); else
// Sqq by its quantum. Counted: Sx and Sy from `counts`.
template <int64_t P, int64_t Sets, bool Wide, bool Counted>
STACKCORR_TARGET_AVX512 void group_run(const int64_t* const* X, const int64_t* const* Y, int64_t n_lev,
                                       int64_t first, int64_t stride, const Counts& counts, float* sums) {
    static_assert(P == 2 || P == 4 || P == 8);
    static_assert(Sets == 1 || Sets == 2);
    using F = FloatLanes<Sets>;
    using FV = typename F::V;
    constexpr int64_t lanes = 8 * Sets;
    // The chunk's rows stay in the first level of the cache: 1,024 frames
    // of all the pairs together.
    constexpr int64_t kPart = 1024 / P;
    constexpr int64_t kRow = kPart + 32;
    const int64_t steps = n_lev - (first + lanes - 1);
    alignas(64) double xdp[P][kPart], ydp[P][kRow];
    alignas(64) float xfp[P][kPart], yfp[P][kRow];
    // Every pair's rows at fixed places in the frame, also an
    // autocorrelation's (its trace converted twice): one index register
    // reaches them all, where a pointer a row would take a register each.
    // Sqq (and with Wide Sxy) of pair g's lags 8 k .. 8 k + 7 in chain
    // Sets g + k.
    __m512d q[P * Sets], d[P * Sets];
    FV xy[P], sy[P];
    __m128 sx[P];
#pragma GCC unroll 16
    for (int64_t c = 0; c < P * Sets; ++c) q[c] = d[c] = _mm512_setzero_pd();
#pragma GCC unroll 16
    for (int64_t g = 0; g < P; ++g) {
        xy[g] = sy[g] = F::zero();
        sx[g] = _mm_setzero_ps();
    }
    // Chains a loop: eight, where the pairs have them.
    constexpr int64_t C = P * Sets < 8 ? P * Sets : 8;
    for (int64_t t0 = 0; t0 < steps; t0 += kPart) {
        const int64_t T = steps - t0 < kPart ? steps - t0 : kPart;
#pragma GCC unroll 16
        for (int64_t g = 0; g < P; ++g) {
            convert_chunk<!Wide>(X[g] + t0, T, xdp[g], xfp[g]);
            convert_row<!Wide>(Y[g] + t0 + first, T + lanes - 1, ydp[g], yfp[g]);
        }
        if constexpr (Wide) {
            // Sqq: p = x y exact in double, p p rounded once, then the
            // addition; then Sxy; eight chains at a time.
            for (int64_t c = 0; c < P * Sets; c += C) {
                double_chains<WideSquareStep, C, Sets>(xdp + c / Sets, ydp + c / Sets, 0, T, q + c);
            }
            for (int64_t c = 0; c < P * Sets; c += C) {
                double_chains<WideProductStep, C, Sets>(xdp + c / Sets, ydp + c / Sets, 0, T, d + c);
            }
            if constexpr (!Counted) float_chains<SumStep<Sets>, P, Sets>(xfp, yfp, T, sy);
        } else if constexpr (Counted) {
            // Sqq by its quantum, eight chains a block of 32 steps: traces
            // dim enough for the counts keep their sums below its limit,
            // 2^52, as a rule (past it, every step is done again alone).
            constexpr int64_t kSub = 32;
            for (int64_t s0 = 0; s0 < T; s0 += kSub) {
                const int64_t end = T - s0 < kSub ? T : s0 + kSub;
                for (int64_t c = 0; c < P * Sets; c += C) {
                    quantum_block<C, Sets>(xdp + c / Sets, ydp + c / Sets, s0, end, q + c);
                }
            }
            float_chains<ProductStep<Sets>, P, Sets>(xfp, yfp, T, xy);
        } else {
            // Sqq rounded to float a step.
            for (int64_t c = 0; c < P * Sets; c += C) {
                double_chains<RoundedSquareStep, C, Sets>(xdp + c / Sets, ydp + c / Sets, 0, T, q + c);
            }
            float_chains<ProductStep<Sets>, P, Sets>(xfp, yfp, T, xy);
            float_chains<SumStep<Sets>, P, Sets>(xfp, yfp, T, sy);
        }
        if constexpr (!Counted) {
            for (int64_t t = 0; t < T; ++t) {
#pragma GCC unroll 16
                for (int64_t g = 0; g < P; ++g) sx[g] = _mm_add_ss(sx[g], _mm_load_ss(xfp[g] + t));
            }
        }
    }
#pragma GCC unroll 16
    for (int64_t g = 0; g < P; ++g) {
        alignas(64) float vxy[16], vqq[16], vy[16];
        for (int64_t k = 0; k < Sets; ++k) {
            _mm256_store_ps(vqq + 8 * k, _mm512_cvtpd_ps(q[Sets * g + k]));
            if constexpr (Wide) _mm256_store_ps(vxy + 8 * k, _mm512_cvtpd_ps(d[Sets * g + k]));
        }
        if constexpr (!Wide) F::store(vxy, xy[g]);
        F::store(vy, sy[g]);
        const float vx = Counted ? static_cast<float>(counts.x[g]) : _mm_cvtss_f32(sx[g]);
        for (int64_t lag = 0; lag < lanes; ++lag) {
            float* s = sums + 4 * (stride * g + lag);
            s[0] = vxy[lag];
            s[1] = vqq[lag];
            s[2] = vx;
            s[3] = Counted ? static_cast<float>(counts.y[g][lag]) : vy[lag];
            // The frames only the lower lags of the block have, by the plain loop.
            plain::error_sums_from(X[g], Y[g], n_lev, first + lag, steps, s);
        }
    }
}

// Eight pairs a register: the pairs in the lanes, a lag a chain. A chunk of
// the eight pairs' traces is turned on its side first, row t holding their
// elements t, so that every step reads whole aligned rows and cuts nothing:
// chain j of a step multiplies row t of x by row t + j of y.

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

// stepwise_squares for a chain of side rows: x x of step t in x[t], y y in
// y[t].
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

// quantum_block for eight chains of side rows, lags j = 0 .. 7 from y.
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

// group_run for eight pairs, their lags first .. first + 8 Sets - 1 on side
// rows.
template <int64_t Sets, bool Wide, bool Counted>
STACKCORR_TARGET_AVX512 void side_run(const int64_t* const* X, const int64_t* const* Y, int64_t n_lev, int64_t first,
                                      int64_t stride, const Counts& counts, float* sums) {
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
            // (WideSquareStep, WideProductStep). Eight lags' chains of both
            // sums in one loop, sixteen lags' of each.
            for (int64_t t = 0; t < T; ++t) {
                const __m512d xv = _mm512_load_pd(xq[t]);
#pragma GCC unroll 16
                for (int64_t j = 0; j < lanes; ++j) {
                    const __m512d yv = _mm512_load_pd(yr[t + j]);
                    q[j] = WideSquareStep::run(xv, yv, q[j], j);
                    if constexpr (Sets == 1) d[j] = WideProductStep::run(xv, yv, d[j], j + 1);
                }
            }
            if constexpr (Sets == 2) {
                for (int64_t t = 0; t < T; ++t) {
                    const __m512d xv = _mm512_load_pd(xq[t]);
#pragma GCC unroll 16
                    for (int64_t j = 0; j < lanes; ++j) d[j] = WideProductStep::run(xv, _mm512_load_pd(yr[t + j]), d[j], j);
                }
            }
        } else if constexpr (Counted) {
            // Sqq by its quantum, blocks of 32 steps, where the counts hold
            // (as group_run).
#pragma GCC unroll 2
            for (int64_t j0 = 0; j0 < lanes; j0 += 8) {
                for (int64_t s0 = 0; s0 < T; s0 += 32) {
                    quantum_rows(xq, yr + j0, s0, T - s0 < 32 ? T : s0 + 32, q + j0);
                }
            }
        } else {
            // Sqq += x x y y, exact in double (below 2^48), fused into the
            // addition and rounded to float (RoundedSquareStep), every
            // lag's chain in one loop.
            for (int64_t t = 0; t < T; ++t) {
                const __m512d xv = _mm512_load_pd(xq[t]);
#pragma GCC unroll 16
                for (int64_t j = 0; j < lanes; ++j) q[j] = RoundedSquareStep::run(xv, _mm512_load_pd(yr[t + j]), q[j], j);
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
    for (int64_t g = 0; g < 8; ++g) {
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

// group_run with the block's counts where they hold.
template <int64_t P, int64_t Sets, bool Wide>
STACKCORR_TARGET_AVX512 void group_block(const int64_t* const* X, const int64_t* const* Y, int64_t n_lev,
                                         int64_t first, int64_t stride, float* sums) {
    constexpr int64_t lanes = 8 * Sets, kMost = int64_t{1} << 24;
    const int64_t steps = n_lev - (first + lanes - 1);
    Counts counts;
    bool counted = true;
#pragma GCC unroll 16
    for (int64_t g = 0; g < P; ++g) {
        counts.x[g] = element_sum(X[g], steps);
        counted = counted && counts.x[g] <= kMost;
        // Lag first + j + 1's frames are lag first + j's one on.
        int64_t y = element_sum(Y[g] + first, steps);
        for (int64_t j = 0; j < lanes; ++j) {
            counts.y[g][j] = y;
            counted = counted && y <= kMost;
            if (j + 1 < lanes && steps > 0) y += Y[g][first + j + steps] - Y[g][first + j];
        }
    }
    if constexpr (P == 8) {
        if (counted) {
            side_run<Sets, Wide, true>(X, Y, n_lev, first, stride, counts, sums);
        } else {
            side_run<Sets, Wide, false>(X, Y, n_lev, first, stride, counts, sums);
        }
    } else if (counted) {
        group_run<P, Sets, Wide, true>(X, Y, n_lev, first, stride, counts, sums);
    } else {
        group_run<P, Sets, Wide, false>(X, Y, n_lev, first, stride, counts, sums);
    }
}

// P pairs of a group, sixteen then eight lags a block, the lags past a
// pair's last eight by the AVX2 leaf.
template <int64_t P, bool Wide>
STACKCORR_TARGET_AVX512 void group_pairs(const int64_t* const* X, const int64_t* const* Y, int64_t n_lev,
                                         int64_t first, int64_t count, float* sums) {
    int64_t j = 0;
    for (; j + 16 <= count; j += 16) group_block<P, 2, Wide>(X, Y, n_lev, first + j, count, sums + 4 * j);
    for (; j + 8 <= count; j += 8) group_block<P, 1, Wide>(X, Y, n_lev, first + j, count, sums + 4 * j);
#pragma GCC unroll 16
    for (int64_t g = 0; g < P; ++g) {
        avx2::error_sums(X[g], Y[g], n_lev, first + j, count - j, sums + 4 * (count * g + j));
    }
}

// The pairs of a group eight, four, then two at a time; a last pair by
// `alone`.
template <bool Wide>
STACKCORR_TARGET_AVX512 void group_blocks(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                          int64_t n_lev, int64_t first, int64_t count, float* sums,
                                          ErrorSumsKernel* alone) {
    int64_t g = 0;
    for (; g + 8 <= pairs; g += 8) group_pairs<8, Wide>(X + g, Y + g, n_lev, first, count, sums + 4 * count * g);
    for (; g + 4 <= pairs; g += 4) group_pairs<4, Wide>(X + g, Y + g, n_lev, first, count, sums + 4 * count * g);
    for (; g + 2 <= pairs; g += 2) group_pairs<2, Wide>(X + g, Y + g, n_lev, first, count, sums + 4 * count * g);
    for (; g < pairs; ++g) alone(X[g], Y[g], n_lev, first, count, sums + 4 * count * g);
}

}  // namespace

STACKCORR_TARGET_AVX512 void error_sums_group(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                              int64_t n_lev, int64_t first, int64_t count, ErrorLanes lanes,
                                              float* sums) {
    switch (lanes) {
        case ErrorLanes::float_sums:
            group_blocks<false>(X, Y, pairs, n_lev, first, count, sums, avx2::error_sums_small);
            return;
        case ErrorLanes::float_counts:
            group_blocks<true>(X, Y, pairs, n_lev, first, count, sums, avx2::error_sums);
            return;
        case ErrorLanes::doubles:
            break;
    }
    for (int64_t g = 0; g < pairs; ++g) avx2::error_sums(X[g], Y[g], n_lev, first, count, sums + 4 * count * g);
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
