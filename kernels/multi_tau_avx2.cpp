// The error-estimating multi-tau sums in AVX2: the lags of a level side by
// side, one lag a lane. Within a lane every addition is the plain
// one, double(S) + term rounded to float, in frame order; a block of lags
// shares the load of x[t].
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

namespace xop::avx2 {

namespace {

// 2^52 as a double and as its bit pattern: for 0 <= v < 2^52 the double with
// the bits 2^52's | v is 2^52 + v, exactly.
constexpr int64_t kMagicBits = 0x4330000000000000;
constexpr double kMagic = 4503599627370496.0;

// Registers of four lags a block.
#if defined(__x86_64__)
constexpr int64_t kBlocks = 4;
#else
constexpr int64_t kBlocks = 1;
#endif

STACKCORR_TARGET_AVX2 inline __m256d exact_double(__m256i v) {
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_set1_epi64x(kMagicBits))),
                         _mm256_set1_pd(kMagic));
}

// float(s + term), widened back: one rounding to float of the double sum.
STACKCORR_TARGET_AVX2 inline __m256d add_rounded(__m256d s, __m256d term) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(s, term)));
}

template <int64_t B>
STACKCORR_TARGET_AVX2 void block(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first, float* sums) {
    constexpr int64_t lanes = 4 * B;
    const int64_t steps = n_lev - (first + lanes - 1);
    // Sx runs over x[0 .. steps - 1] in every lane of the block alike: one
    // register holds it for all of them.
    __m256d sxy[B], sqq[B], sy[B];
    __m256d sx = _mm256_setzero_pd();
    for (int64_t r = 0; r < B; ++r) sxy[r] = sqq[r] = sy[r] = _mm256_setzero_pd();
    for (int64_t t = 0; t < steps; ++t) {
        const __m256d x = exact_double(_mm256_set1_epi64x(X[t]));
        sx = add_rounded(sx, x);
        for (int64_t r = 0; r < B; ++r) {
            const __m256d y =
                exact_double(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y + t + first + 4 * r)));
            const __m256d p = _mm256_mul_pd(x, y);
            sxy[r] = add_rounded(sxy[r], p);
            sqq[r] = add_rounded(sqq[r], _mm256_mul_pd(p, p));
            sy[r] = add_rounded(sy[r], y);
        }
    }
    for (int64_t r = 0; r < B; ++r) {
        alignas(16) float v[4][4];
        _mm_store_ps(v[0], _mm256_cvtpd_ps(sxy[r]));
        _mm_store_ps(v[1], _mm256_cvtpd_ps(sqq[r]));
        _mm_store_ps(v[2], _mm256_cvtpd_ps(sx));
        _mm_store_ps(v[3], _mm256_cvtpd_ps(sy[r]));
        for (int64_t j = 0; j < 4; ++j) {
            const int64_t lag = 4 * r + j;
            for (int64_t k = 0; k < 4; ++k) sums[4 * lag + k] = v[k][j];
            // The frames only the lower lags of the block have, by the plain loop.
            plain::error_sums_from(X, Y, n_lev, first + lag, steps, sums + 4 * lag);
        }
    }
}

}  // namespace

STACKCORR_TARGET_AVX2 void error_sums(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                      int64_t count, float* sums) {
    int64_t j = 0;
    for (; j + 4 * kBlocks <= count; j += 4 * kBlocks) block<kBlocks>(X, Y, n_lev, first + j, sums + 4 * j);
    for (; j + 8 <= count; j += 8) block<2>(X, Y, n_lev, first + j, sums + 4 * j);
    for (; j + 4 <= count; j += 4) block<1>(X, Y, n_lev, first + j, sums + 4 * j);
    // Fewer lags than a register: the plain loop.
    plain::error_sums(X, Y, n_lev, first + j, count - j, sums + 4 * j);
}

}  // namespace xop::avx2

#endif

// The error sums of small inputs (kernels/dispatch.h, error_sums_small):
// Sxy, Sx and Sy in float lanes, eight lags a register, with no conversion
// in their chains; Sqq as above, four lags a register of doubles. The
// elements are converted once a chunk of frames, into float and double
// copies on the stack, rather than once for every lag that reads them.
#if STACKCORR_X86

namespace xop::avx2 {

namespace {

// float(s + term) as a double, for sums s + term that are 0 or integers in
// [1, 2^128): the double's bits rounded to the 24 bits of a float's
// significand, to nearest with ties to even, in integer lanes. Adding 2^28 -
// 1 plus the lowest kept bit to the 29 dropped bits carries into the kept
// ones exactly when they are above half, or half and the kept part odd (a
// carry out of the significand steps the exponent, as the rounding does).
// The same bits as add_rounded's two conversions, without their latency.
STACKCORR_TARGET_AVX2 inline __m256d add_rounded_bits(__m256d s, __m256d term) {
    const __m256i b = _mm256_castpd_si256(_mm256_add_pd(s, term));
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi64(b, 29), _mm256_set1_epi64x(1));
    const __m256i up = _mm256_add_epi64(_mm256_add_epi64(b, _mm256_set1_epi64x(0x0FFFFFFF)), odd);
    return _mm256_castsi256_pd(_mm256_and_si256(up, _mm256_set1_epi64x(~int64_t{0x1FFFFFFF})));
}

constexpr int64_t kChunk = 512;

// Exact conversions of v[0 .. n) (each in [0, 2^24)) to doubles and floats.
STACKCORR_TARGET_AVX2 void convert_chunk(const int64_t* v, int64_t n, double* d, float* f) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = exact_double(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
        _mm256_storeu_pd(d + i, x);
        _mm_storeu_ps(f + i, _mm256_cvtpd_ps(x));
    }
    for (; i < n; ++i) {
        d[i] = static_cast<double>(v[i]);
        f[i] = static_cast<float>(v[i]);
    }
}

// Lags first .. first + 8 G - 1, G = 1 or 2. The sums are named registers,
// not arrays, so that no chain passes through memory.
template <int64_t G>
STACKCORR_TARGET_AVX2 void small_block(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                       float* sums) {
    static_assert(G == 1 || G == 2);
    constexpr int64_t lanes = 8 * G;
    const int64_t steps = n_lev - (first + lanes - 1);
    alignas(32) double xd[kChunk], yd[kChunk + lanes];
    alignas(32) float xf[kChunk], yf[kChunk + lanes];
    __m256 sxy0 = _mm256_setzero_ps(), sxy1 = sxy0, sy0 = sxy0, sy1 = sxy0;
    __m256d sqq0 = _mm256_setzero_pd(), sqq1 = sqq0, sqq2 = sqq0, sqq3 = sqq0;
    __m128 sx = _mm_setzero_ps();
    for (int64_t t0 = 0; t0 < steps; t0 += kChunk) {
        const int64_t T = steps - t0 < kChunk ? steps - t0 : kChunk;
        convert_chunk(X + t0, T, xd, xf);
        convert_chunk(Y + t0 + first, T + lanes - 1, yd, yf);
        for (int64_t t = 0; t < T; ++t) {
            const __m128 x1 = _mm_load_ss(xf + t);
            sx = _mm_add_ss(sx, x1);
            const __m256 x = _mm256_broadcastss_ps(x1);
            const __m256d xdv = _mm256_broadcast_sd(xd + t);
            const __m256 y0 = _mm256_loadu_ps(yf + t);
            sxy0 = _mm256_add_ps(sxy0, _mm256_mul_ps(x, y0));
            sy0 = _mm256_add_ps(sy0, y0);
            const __m256d p0 = _mm256_mul_pd(xdv, _mm256_loadu_pd(yd + t));
            const __m256d p1 = _mm256_mul_pd(xdv, _mm256_loadu_pd(yd + t + 4));
            sqq0 = add_rounded_bits(sqq0, _mm256_mul_pd(p0, p0));
            sqq1 = add_rounded_bits(sqq1, _mm256_mul_pd(p1, p1));
            if constexpr (G == 2) {
                const __m256 y1 = _mm256_loadu_ps(yf + t + 8);
                sxy1 = _mm256_add_ps(sxy1, _mm256_mul_ps(x, y1));
                sy1 = _mm256_add_ps(sy1, y1);
                const __m256d p2 = _mm256_mul_pd(xdv, _mm256_loadu_pd(yd + t + 8));
                const __m256d p3 = _mm256_mul_pd(xdv, _mm256_loadu_pd(yd + t + 12));
                sqq2 = add_rounded_bits(sqq2, _mm256_mul_pd(p2, p2));
                sqq3 = add_rounded_bits(sqq3, _mm256_mul_pd(p3, p3));
            }
        }
    }
    alignas(32) float vxy[16], vqq[16], vy[16];
    _mm256_store_ps(vxy, sxy0);
    _mm256_store_ps(vxy + 8, sxy1);
    _mm256_store_ps(vy, sy0);
    _mm256_store_ps(vy + 8, sy1);
    _mm_store_ps(vqq, _mm256_cvtpd_ps(sqq0));
    _mm_store_ps(vqq + 4, _mm256_cvtpd_ps(sqq1));
    _mm_store_ps(vqq + 8, _mm256_cvtpd_ps(sqq2));
    _mm_store_ps(vqq + 12, _mm256_cvtpd_ps(sqq3));
    const float vx = _mm_cvtss_f32(sx);
    for (int64_t lag = 0; lag < lanes; ++lag) {
        float* s = sums + 4 * lag;
        s[0] = vxy[lag];
        s[1] = vqq[lag];
        s[2] = vx;
        s[3] = vy[lag];
        // The frames only the lower lags of the block have, by the plain loop.
        plain::error_sums_from(X, Y, n_lev, first + lag, steps, s);
    }
}

// Exact squares of v[0 .. n) (each in [0, 2^24)) as doubles, and the
// elements as floats.
STACKCORR_TARGET_AVX2 inline void square_chunk(const int64_t* v, int64_t n, double* q, float* f) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = exact_double(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
        _mm256_storeu_pd(q + i, _mm256_mul_pd(x, x));
        _mm_storeu_ps(f + i, _mm256_cvtpd_ps(x));
    }
    for (; i < n; ++i) {
        const auto x = static_cast<double>(v[i]);
        q[i] = x * x;
        f[i] = static_cast<float>(v[i]);
    }
}

// v rounded to a float's 24 significant bits, to nearest with ties to even,
// as a double: for v = 0 or in [2^-126, 2^127), the bits of float(v) widened
// back. Split (true) by Veltkamp's splitting, c - (c - v) with c = v (2^29 +
// 1), three operations of the multiply and add units; else by the two
// conversions, which share fewer units. The chains of a loop take both, so
// that the units work side by side.
template <bool Split>
STACKCORR_TARGET_AVX2 inline __m256d to_float(__m256d v) {
    if constexpr (Split) {
        const __m256d c = _mm256_mul_pd(v, _mm256_set1_pd(536870913.0));
        return _mm256_sub_pd(c, _mm256_sub_pd(c, v));
    } else {
        return _mm256_cvtps_pd(_mm256_cvtpd_ps(v));
    }
}

// One step of a pair's squares over eight lags: Sqq += p p with p = x y,
// from the squares x x and y y. They are below 2^48, exact in double, and
// so is their product p p; the fused multiply-add rounds once where the
// addition does: the same bits.
template <bool Split>
STACKCORR_TARGET_AVX2 inline void squares(const double* xx, const double* yy, __m256d& a, __m256d& b) {
    const __m256d xv = _mm256_broadcast_sd(xx);
    a = to_float<Split>(_mm256_fmadd_pd(xv, _mm256_loadu_pd(yy), a));
    b = to_float<Split>(_mm256_fmadd_pd(xv, _mm256_loadu_pd(yy + 4), b));
}

// The same step where the products reach 2^24 (the float_counts lanes):
// p = x y is exact in double and p p rounded once, as product_terms gives
// it, before its addition.
template <bool Split>
STACKCORR_TARGET_AVX2 inline void wide_squares(const double* x, const double* y, __m256d& a, __m256d& b) {
    const __m256d xv = _mm256_broadcast_sd(x);
    const __m256d p0 = _mm256_mul_pd(xv, _mm256_loadu_pd(y));
    const __m256d p1 = _mm256_mul_pd(xv, _mm256_loadu_pd(y + 4));
    a = to_float<Split>(_mm256_add_pd(a, _mm256_mul_pd(p0, p0)));
    b = to_float<Split>(_mm256_add_pd(b, _mm256_mul_pd(p1, p1)));
}

// One step of a pair's Sxy over eight lags in double lanes: the exact
// product fused into the addition, one rounding as the addition's.
template <bool Split>
STACKCORR_TARGET_AVX2 inline void wide_products(const double* x, const double* y, __m256d& a, __m256d& b) {
    const __m256d xv = _mm256_broadcast_sd(x);
    a = to_float<Split>(_mm256_fmadd_pd(xv, _mm256_loadu_pd(y), a));
    b = to_float<Split>(_mm256_fmadd_pd(xv, _mm256_loadu_pd(y + 4), b));
}

// One step of a pair's float sums over eight lags: Sxy += x y, Sy += y.
// x y is exact in float (below 2^24): fused into the addition, one rounding
// as before.
STACKCORR_TARGET_AVX2 inline void pair_floats(float x, const float* y, __m256& xy, __m256& sy) {
    const __m256 yv = _mm256_loadu_ps(y);
    xy = _mm256_fmadd_ps(_mm256_set1_ps(x), yv, xy);
    sy = _mm256_add_ps(sy, yv);
}

// The running sums of one set of eight lags of up to four pairs: Sqq of
// lags 0 .. 3 and 4 .. 7 of each pair, Sxy (in float lanes, or in double
// ones as d..), Sy; Sx, shared by the sets.
struct GroupSums {
    __m256d q00, q01, q10, q11, q20, q21, q30, q31;
    __m256d d00, d01, d10, d11, d20, d21, d30, d31;
    __m256 xy0, xy1, xy2, xy3, y0, y1, y2, y3;
};

// Steps t = 0 .. T - 1 of a chunk for one set: pair g's x at xd[g], xf[g],
// its y of the set's first lag at yd[g], yf[g] (squares in xd and yd, but
// with Wide the elements themselves). The squares of every pair in one loop
// (2 P chains of four doubles, where one pair alone has two and waits on
// their rounding), with Wide the double Sxy in another, then the float sums
// of every pair in a last one (with Counted no Sx or Sy).
template <int64_t P, bool Wide, bool Counted>
STACKCORR_TARGET_AVX2 inline void group_steps(const double* const* xd, const double* const* yd,
                                              const float* const* xf, const float* const* yf, int64_t T,
                                              GroupSums& s) {
    __m256d q00 = s.q00, q01 = s.q01, q10 = s.q10, q11 = s.q11, q20 = s.q20, q21 = s.q21, q30 = s.q30, q31 = s.q31;
    for (int64_t t = 0; t < T; ++t) {
        if constexpr (Wide) {
            wide_squares<false>(xd[0] + t, yd[0] + t, q00, q01);
            wide_squares<true>(xd[1] + t, yd[1] + t, q10, q11);
            if constexpr (P == 4) {
                wide_squares<false>(xd[2] + t, yd[2] + t, q20, q21);
                wide_squares<true>(xd[3] + t, yd[3] + t, q30, q31);
            }
        } else {
            squares<false>(xd[0] + t, yd[0] + t, q00, q01);
            squares<true>(xd[1] + t, yd[1] + t, q10, q11);
            if constexpr (P == 4) {
                squares<false>(xd[2] + t, yd[2] + t, q20, q21);
                squares<true>(xd[3] + t, yd[3] + t, q30, q31);
            }
        }
    }
    s.q00 = q00, s.q01 = q01, s.q10 = q10, s.q11 = q11, s.q20 = q20, s.q21 = q21, s.q30 = q30, s.q31 = q31;
    if constexpr (Wide) {
        __m256d d00 = s.d00, d01 = s.d01, d10 = s.d10, d11 = s.d11, d20 = s.d20, d21 = s.d21, d30 = s.d30,
                d31 = s.d31;
        for (int64_t t = 0; t < T; ++t) {
            wide_products<false>(xd[0] + t, yd[0] + t, d00, d01);
            wide_products<true>(xd[1] + t, yd[1] + t, d10, d11);
            if constexpr (P == 4) {
                wide_products<false>(xd[2] + t, yd[2] + t, d20, d21);
                wide_products<true>(xd[3] + t, yd[3] + t, d30, d31);
            }
        }
        s.d00 = d00, s.d01 = d01, s.d10 = d10, s.d11 = d11, s.d20 = d20, s.d21 = d21, s.d30 = d30, s.d31 = d31;
        if constexpr (Counted) return;
        __m256 y0 = s.y0, y1 = s.y1, y2 = s.y2, y3 = s.y3;
        for (int64_t t = 0; t < T; ++t) {
            y0 = _mm256_add_ps(y0, _mm256_loadu_ps(yf[0] + t));
            y1 = _mm256_add_ps(y1, _mm256_loadu_ps(yf[1] + t));
            if constexpr (P == 4) {
                y2 = _mm256_add_ps(y2, _mm256_loadu_ps(yf[2] + t));
                y3 = _mm256_add_ps(y3, _mm256_loadu_ps(yf[3] + t));
            }
        }
        s.y0 = y0, s.y1 = y1, s.y2 = y2, s.y3 = y3;
        return;
    }
    __m256 xy0 = s.xy0, xy1 = s.xy1, xy2 = s.xy2, xy3 = s.xy3, y0 = s.y0, y1 = s.y1, y2 = s.y2, y3 = s.y3;
    if constexpr (Counted) {
        for (int64_t t = 0; t < T; ++t) {
            xy0 = _mm256_fmadd_ps(_mm256_set1_ps(xf[0][t]), _mm256_loadu_ps(yf[0] + t), xy0);
            xy1 = _mm256_fmadd_ps(_mm256_set1_ps(xf[1][t]), _mm256_loadu_ps(yf[1] + t), xy1);
            if constexpr (P == 4) {
                xy2 = _mm256_fmadd_ps(_mm256_set1_ps(xf[2][t]), _mm256_loadu_ps(yf[2] + t), xy2);
                xy3 = _mm256_fmadd_ps(_mm256_set1_ps(xf[3][t]), _mm256_loadu_ps(yf[3] + t), xy3);
            }
        }
        s.xy0 = xy0, s.xy1 = xy1, s.xy2 = xy2, s.xy3 = xy3;
        return;
    }
    for (int64_t t = 0; t < T; ++t) {
        pair_floats(xf[0][t], yf[0] + t, xy0, y0);
        pair_floats(xf[1][t], yf[1] + t, xy1, y1);
        if constexpr (P == 4) {
            pair_floats(xf[2][t], yf[2] + t, xy2, y2);
            pair_floats(xf[3][t], yf[3] + t, xy3, y3);
        }
    }
    s.xy0 = xy0, s.xy1 = xy1, s.xy2 = xy2, s.xy3 = xy3, s.y0 = y0, s.y1 = y1, s.y2 = y2, s.y3 = y3;
}

// The quantum of float sums in [2^e, 2^(e + 1)), 2^(e - 23), for sums of
// integers: e at least 23 (below 2^24 every integer is a float). A double
// W = S + 1.5 x 2^(e + 29) for such a sum S lies in [2^(e + 29), 2^(e + 30)),
// where doubles have exactly that spacing, and the offset is an even
// multiple of it: one fused multiply-add W + x x y y, rounded to nearest
// with ties to even, is then the float rounding of S + p p (exact in double
// below 2^53) as long as that stays below 2^(e + 1), and W - 1.5 x 2^(e +
// 29) is the new S, exactly. The limit 2^52 keeps S + p p below 2^53.
struct Quantum {
    __m256d offset;  // 1.5 x 2^(e + 29)
    __m256d limit;   // 2^(e + 1), at most 2^52
};

STACKCORR_TARGET_AVX2 inline Quantum quantum_of(__m256d S) {
    const __m256d e = _mm256_max_pd(_mm256_and_pd(S, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FF0000000000000))),
                                    _mm256_set1_pd(0x1p23));  // 2^e
    return {_mm256_mul_pd(e, _mm256_set1_pd(805306368.0)), _mm256_min_pd(_mm256_add_pd(e, e), _mm256_set1_pd(0x1p52))};
}

STACKCORR_TARGET_AVX2 inline bool below(__m256d v, __m256d limit) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, limit, _CMP_LT_OQ)) == 0xF;
}

// Steps t0 .. end - 1 of one chain of four lags, sums S, one fused
// multiply-add a step; a step whose sum reaches its limit (a rounding at
// or past the next power of two, past which the spacing doubles) is done
// again from the sum before it, rounded by to_float, and the quantum found
// anew.
STACKCORR_TARGET_AVX2 inline __m256d stepwise_squares(const double* xx, const double* yy, int64_t t0, int64_t end,
                                                      __m256d S) {
    Quantum q = quantum_of(S);
    __m256d W = _mm256_add_pd(S, q.offset);
    for (int64_t t = t0; t < end; ++t) {
        const __m256d xv = _mm256_broadcast_sd(xx + t), yv = _mm256_loadu_pd(yy + t);
        const __m256d next = _mm256_fmadd_pd(xv, yv, W);
        if (below(_mm256_sub_pd(next, q.offset), q.limit)) {
            W = next;
            continue;
        }
        S = to_float<true>(_mm256_fmadd_pd(xv, yv, _mm256_sub_pd(W, q.offset)));
        q = quantum_of(S);
        W = _mm256_add_pd(S, q.offset);
    }
    return _mm256_sub_pd(W, q.offset);
}

// Two pairs' sixteen lags, eight chains of four, over steps t0 .. end - 1
// by the quantum each chain has at t0: chain 4 g + k reads x x at x[g] and
// y y at y[g] + 4 k. A chain whose sums end at or past their limits (their
// roundings reached it; sums only grow, so the first rounding there shows
// at the end) has the steps again by stepwise_squares.
STACKCORR_TARGET_AVX2 inline void quantum_block(const double* const* x, const double* const* y, int64_t t0,
                                                int64_t end, __m256d* S) {
    Quantum q[8];
    __m256d w[8];
    for (int64_t c = 0; c < 8; ++c) {
        q[c] = quantum_of(S[c]);
        w[c] = _mm256_add_pd(S[c], q[c].offset);
    }
    __m256d w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5], w6 = w[6], w7 = w[7];
    const double* const x0 = x[0];
    const double* const x1 = x[1];
    const double* const y0 = y[0];
    const double* const y1 = y[1];
    for (int64_t t = t0; t < end; ++t) {
        const __m256d a0 = _mm256_broadcast_sd(x0 + t), a1 = _mm256_broadcast_sd(x1 + t);
        w0 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(y0 + t), w0);
        w1 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(y0 + t + 4), w1);
        w2 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(y0 + t + 8), w2);
        w3 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(y0 + t + 12), w3);
        w4 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(y1 + t), w4);
        w5 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(y1 + t + 4), w5);
        w6 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(y1 + t + 8), w6);
        w7 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(y1 + t + 12), w7);
    }
    w[0] = w0, w[1] = w1, w[2] = w2, w[3] = w3, w[4] = w4, w[5] = w5, w[6] = w6, w[7] = w7;
    for (int64_t c = 0; c < 8; ++c) {
        const __m256d v = _mm256_sub_pd(w[c], q[c].offset);
        S[c] = below(v, q[c].limit) ? v : stepwise_squares(x[c / 4], y[c / 4] + 4 * (c % 4), t0, end, S[c]);
    }
}

// Sqq of P pairs' sixteen lags over a chunk's steps t = 0 .. T - 1: S[4 g
// + k] the sums of pair g's lags 4 k .. 4 k + 3, x x at xd[g] and y y of the
// first lag at yd[g] (squares); two pairs at a time in blocks of steps.
template <int64_t P>
STACKCORR_TARGET_AVX2 inline void quantum_squares(const double* const* xd, const double* const* yd, int64_t T,
                                                  __m256d* S) {
    constexpr int64_t kSub = 32;
    for (int64_t t0 = 0; t0 < T; t0 += kSub) {
        const int64_t end = T - t0 < kSub ? T : t0 + kSub;
        for (int64_t g = 0; g < P; g += 2) quantum_block(xd + g, yd + g, t0, end, S + 4 * g);
    }
}

// group_steps for the small lanes of a counted block (no Sx, Sy) over all
// its sets at once: with two sets the squares of both by quantum_squares,
// then Sxy of both in one loop (4 P chains); with one set the squares,
// rounded by to_float, and Sxy in one loop (3 P chains).
template <int64_t P, int64_t Sets>
STACKCORR_TARGET_AVX2 inline void counted_steps(const double* const* xd, const double* const* yd,
                                                const float* const* xf, const float* const* yf, int64_t T,
                                                GroupSums* set) {
    GroupSums& s = set[0];
    __m256 xy0 = s.xy0, xy1 = s.xy1, xy2 = s.xy2, xy3 = s.xy3;
    if constexpr (Sets == 1) {
        __m256d q00 = s.q00, q01 = s.q01, q10 = s.q10, q11 = s.q11, q20 = s.q20, q21 = s.q21, q30 = s.q30,
                q31 = s.q31;
        for (int64_t t = 0; t < T; ++t) {
            squares<false>(xd[0] + t, yd[0] + t, q00, q01);
            xy0 = _mm256_fmadd_ps(_mm256_set1_ps(xf[0][t]), _mm256_loadu_ps(yf[0] + t), xy0);
            squares<true>(xd[1] + t, yd[1] + t, q10, q11);
            xy1 = _mm256_fmadd_ps(_mm256_set1_ps(xf[1][t]), _mm256_loadu_ps(yf[1] + t), xy1);
            if constexpr (P == 4) {
                squares<false>(xd[2] + t, yd[2] + t, q20, q21);
                xy2 = _mm256_fmadd_ps(_mm256_set1_ps(xf[2][t]), _mm256_loadu_ps(yf[2] + t), xy2);
                squares<true>(xd[3] + t, yd[3] + t, q30, q31);
                xy3 = _mm256_fmadd_ps(_mm256_set1_ps(xf[3][t]), _mm256_loadu_ps(yf[3] + t), xy3);
            }
        }
        s.q00 = q00, s.q01 = q01, s.q10 = q10, s.q11 = q11, s.q20 = q20, s.q21 = q21, s.q30 = q30, s.q31 = q31;
    } else {
        GroupSums& u = set[1];
        // Pair g's lags 0 .. 15 in chains 4 g .. 4 g + 3.
        __m256d S[4 * P];
        __m256d* const sets[4][4] = {{&s.q00, &s.q01, &u.q00, &u.q01},
                                     {&s.q10, &s.q11, &u.q10, &u.q11},
                                     {&s.q20, &s.q21, &u.q20, &u.q21},
                                     {&s.q30, &s.q31, &u.q30, &u.q31}};
        for (int64_t c = 0; c < 4 * P; ++c) S[c] = *sets[c / 4][c % 4];
        quantum_squares<P>(xd, yd, T, S);
        for (int64_t c = 0; c < 4 * P; ++c) *sets[c / 4][c % 4] = S[c];
        __m256 w0 = u.xy0, w1 = u.xy1, w2 = u.xy2, w3 = u.xy3;
        for (int64_t t = 0; t < T; ++t) {
            const __m256 x0 = _mm256_set1_ps(xf[0][t]), x1 = _mm256_set1_ps(xf[1][t]);
            xy0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(yf[0] + t), xy0);
            w0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(yf[0] + t + 8), w0);
            xy1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(yf[1] + t), xy1);
            w1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(yf[1] + t + 8), w1);
            if constexpr (P == 4) {
                const __m256 x2 = _mm256_set1_ps(xf[2][t]), x3 = _mm256_set1_ps(xf[3][t]);
                xy2 = _mm256_fmadd_ps(x2, _mm256_loadu_ps(yf[2] + t), xy2);
                w2 = _mm256_fmadd_ps(x2, _mm256_loadu_ps(yf[2] + t + 8), w2);
                xy3 = _mm256_fmadd_ps(x3, _mm256_loadu_ps(yf[3] + t), xy3);
                w3 = _mm256_fmadd_ps(x3, _mm256_loadu_ps(yf[3] + t + 8), w3);
            }
        }
        u.xy0 = w0, u.xy1 = w1, u.xy2 = w2, u.xy3 = w3;
    }
    s.xy0 = xy0, s.xy1 = xy1, s.xy2 = xy2, s.xy3 = xy3;
}

// The sum of v[0 .. n), n <= 0 none; elements and sum in the int64 range.
STACKCORR_TARGET_AVX2 inline int64_t element_sum(const int64_t* v, int64_t n) {
    __m256i a = _mm256_setzero_si256(), b = a;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 4)));
    }
    alignas(32) int64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), _mm256_add_epi64(a, b));
    int64_t sum = lane[0] + lane[1] + lane[2] + lane[3];
    for (; i < n; ++i) sum += v[i];
    return sum;
}

// A block's integer sums of x over its `steps` frames and of y over each
// lag's (Counts::y[g][j] of pair g, lag first + j), where all of them are
// at most 2^24: the float sums Sx and Sy of those frames, each element and
// each partial sum an exact float, are then these and never round.
struct Counts {
    int64_t x[4];
    int64_t y[4][16];
};

// 8 x Sets lags of two or four pairs side by side, lags first .. first + 8
// Sets - 1; pair g's sums at sums + 4 stride g. Each chunk of frames is
// converted once for all the sets; Sx, the same for every lag of the
// block, is summed once, or with Counted taken from `counts` as Sy is.
// Wide: the float_counts lanes, Sxy in doubles.
template <int64_t P, int64_t Sets, bool Wide, bool Counted>
STACKCORR_TARGET_AVX2 void group_run(const int64_t* const* X, const int64_t* const* Y, int64_t n_lev,
                                     int64_t first, int64_t stride, const Counts& counts, float* sums) {
    static_assert(P == 2 || P == 4);
    static_assert(Sets == 1 || Sets == 2);
    constexpr int64_t lanes = 8 * Sets;
    constexpr int64_t kPart = 256;
    constexpr int64_t kRow = kPart + 32;
    const int64_t steps = n_lev - (first + lanes - 1);
    alignas(32) double xd[P][kPart], yd[P][kRow];
    alignas(32) float xf[P][kPart], yf[P][kRow];
    // The doubles of a chunk: the elements' squares, or with Wide the
    // elements.
    const auto convert = [](const int64_t* v, int64_t n, double* d, float* f) {
        if constexpr (Wide) {
            convert_chunk(v, n, d, f);
        } else {
            square_chunk(v, n, d, f);
        }
    };
    // A pair whose two traces are one (an autocorrelation) has its x and y
    // in one converted row, x at its start and y `first` on, where the row
    // holds both.
    const double* xdp[4] = {};
    const double* ydp[4] = {};
    const float* xfp[4] = {};
    const float* yfp[4] = {};
    bool one_row[4] = {};
    for (int64_t g = 0; g < P; ++g) {
        one_row[g] = X[g] == Y[g] && first + lanes - 1 <= kRow - kPart;
        xdp[g] = one_row[g] ? yd[g] : xd[g];
        xfp[g] = one_row[g] ? yf[g] : xf[g];
        ydp[g] = one_row[g] ? yd[g] + first : yd[g];
        yfp[g] = one_row[g] ? yf[g] + first : yf[g];
    }
    const __m256d zd = _mm256_setzero_pd();
    const __m256 zf = _mm256_setzero_ps();
    GroupSums set[Sets];
    for (int64_t k = 0; k < Sets; ++k) {
        set[k] = {zd, zd, zd, zd, zd, zd, zd, zd, zd, zd, zd, zd, zd, zd, zd, zd,
                  zf, zf, zf, zf, zf, zf, zf, zf};
    }
    __m128 x0 = _mm_setzero_ps(), x1 = x0, x2 = x0, x3 = x0;
    for (int64_t t0 = 0; t0 < steps; t0 += kPart) {
        const int64_t T = steps - t0 < kPart ? steps - t0 : kPart;
        for (int64_t g = 0; g < P; ++g) {
            if (one_row[g]) {
                convert(X[g] + t0, T + first + lanes - 1, yd[g], yf[g]);
                continue;
            }
            convert(X[g] + t0, T, xd[g], xf[g]);
            convert(Y[g] + t0 + first, T + lanes - 1, yd[g], yf[g]);
        }
        if constexpr (Counted && !Wide) {
            counted_steps<P, Sets>(xdp, ydp, xfp, yfp, T, set);
            continue;
        }
        group_steps<P, Wide, Counted>(xdp, ydp, xfp, yfp, T, set[0]);
        if constexpr (Sets == 2) {
            // The second set's lags, eight on (the pairs of the group only).
            const double* ydp8[4] = {};
            const float* yfp8[4] = {};
            for (int64_t g = 0; g < P; ++g) {
                ydp8[g] = ydp[g] + 8;
                yfp8[g] = yfp[g] + 8;
            }
            group_steps<P, Wide, Counted>(xdp, ydp8, xfp, yfp8, T, set[1]);
        }
        if constexpr (Counted) continue;
        for (int64_t t = 0; t < T; ++t) {
            x0 = _mm_add_ss(x0, _mm_load_ss(xfp[0] + t));
            x1 = _mm_add_ss(x1, _mm_load_ss(xfp[1] + t));
            if constexpr (P == 4) {
                x2 = _mm_add_ss(x2, _mm_load_ss(xfp[2] + t));
                x3 = _mm_add_ss(x3, _mm_load_ss(xfp[3] + t));
            }
        }
    }
    const __m128 xs[4] = {x0, x1, x2, x3};
    for (int64_t k = 0; k < Sets; ++k) {
        const GroupSums& v = set[k];
        const __m256d qa[4] = {v.q00, v.q10, v.q20, v.q30}, qb[4] = {v.q01, v.q11, v.q21, v.q31};
        const __m256d da[4] = {v.d00, v.d10, v.d20, v.d30}, db[4] = {v.d01, v.d11, v.d21, v.d31};
        const __m256 xys[4] = {v.xy0, v.xy1, v.xy2, v.xy3}, ys[4] = {v.y0, v.y1, v.y2, v.y3};
        for (int64_t g = 0; g < P; ++g) {
            alignas(32) float vxy[8], vqq[8], vy[8];
            if constexpr (Wide) {
                _mm_store_ps(vxy, _mm256_cvtpd_ps(da[g]));
                _mm_store_ps(vxy + 4, _mm256_cvtpd_ps(db[g]));
            } else {
                _mm256_store_ps(vxy, xys[g]);
            }
            _mm256_store_ps(vy, ys[g]);
            _mm_store_ps(vqq, _mm256_cvtpd_ps(qa[g]));
            _mm_store_ps(vqq + 4, _mm256_cvtpd_ps(qb[g]));
            const float vx = Counted ? static_cast<float>(counts.x[g]) : _mm_cvtss_f32(xs[g]);
            for (int64_t j = 0; j < 8; ++j) {
                const int64_t lag = 8 * k + j;
                float* s = sums + 4 * (stride * g + lag);
                s[0] = vxy[j];
                s[1] = vqq[j];
                s[2] = vx;
                s[3] = Counted ? static_cast<float>(counts.y[g][lag]) : vy[j];
                // The frames only the lower lags of the block have, by the plain loop.
                plain::error_sums_from(X[g], Y[g], n_lev, first + lag, steps, s);
            }
        }
    }
}

// group_run with the block's counts where they hold.
template <int64_t P, int64_t Sets, bool Wide>
STACKCORR_TARGET_AVX2 void group_block(const int64_t* const* X, const int64_t* const* Y, int64_t n_lev,
                                       int64_t first, int64_t stride, float* sums) {
    constexpr int64_t lanes = 8 * Sets, kMost = int64_t{1} << 24;
    const int64_t steps = n_lev - (first + lanes - 1);
    Counts counts;
    bool counted = true;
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
    if (counted) {
        group_run<P, Sets, Wide, true>(X, Y, n_lev, first, stride, counts, sums);
    } else {
        group_run<P, Sets, Wide, false>(X, Y, n_lev, first, stride, counts, sums);
    }
}

// The pairs of a group four, then two, at a time, eight lags a block, and
// the lags past a pair's last eight by error_sums; a last pair by `alone`.
template <bool Wide>
STACKCORR_TARGET_AVX2 void group_blocks(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                        int64_t n_lev, int64_t first, int64_t count, float* sums,
                                        ErrorSumsKernel* alone) {
    int64_t g = 0;
#if defined(__x86_64__)
    for (; g + 4 <= pairs; g += 4) {
        int64_t j = 0;
        for (; j + 16 <= count; j += 16) {
            group_block<4, 2, Wide>(X + g, Y + g, n_lev, first + j, count, sums + 4 * (count * g + j));
        }
        for (; j + 8 <= count; j += 8) {
            group_block<4, 1, Wide>(X + g, Y + g, n_lev, first + j, count, sums + 4 * (count * g + j));
        }
        for (int64_t k = g; k < g + 4; ++k) error_sums(X[k], Y[k], n_lev, first + j, count - j, sums + 4 * (count * k + j));
    }
    for (; g + 2 <= pairs; g += 2) {
        int64_t j = 0;
        for (; j + 16 <= count; j += 16) {
            group_block<2, 2, Wide>(X + g, Y + g, n_lev, first + j, count, sums + 4 * (count * g + j));
        }
        for (; j + 8 <= count; j += 8) {
            group_block<2, 1, Wide>(X + g, Y + g, n_lev, first + j, count, sums + 4 * (count * g + j));
        }
        for (int64_t k = g; k < g + 2; ++k) error_sums(X[k], Y[k], n_lev, first + j, count - j, sums + 4 * (count * k + j));
    }
#endif
    for (; g < pairs; ++g) alone(X[g], Y[g], n_lev, first, count, sums + 4 * count * g);
}

}  // namespace

STACKCORR_TARGET_AVX2 void error_sums_group(const int64_t* const* X, const int64_t* const* Y, int64_t pairs,
                                            int64_t n_lev, int64_t first, int64_t count, ErrorLanes lanes,
                                            float* sums) {
    switch (lanes) {
        case ErrorLanes::float_sums:
            group_blocks<false>(X, Y, pairs, n_lev, first, count, sums, error_sums_small);
            return;
        case ErrorLanes::float_counts:
            group_blocks<true>(X, Y, pairs, n_lev, first, count, sums, error_sums);
            return;
        case ErrorLanes::doubles:
            break;
    }
    for (int64_t g = 0; g < pairs; ++g) error_sums(X[g], Y[g], n_lev, first, count, sums + 4 * count * g);
}

STACKCORR_TARGET_AVX2 void error_sums_small(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                                            int64_t count, float* sums) {
    int64_t j = 0;
#if defined(__x86_64__)
    for (; j + 16 <= count; j += 16) small_block<2>(X, Y, n_lev, first + j, sums + 4 * j);
#endif
    for (; j + 8 <= count; j += 8) small_block<1>(X, Y, n_lev, first + j, sums + 4 * j);
    // Fewer lags than a float register: the general lanes.
    error_sums(X, Y, n_lev, first + j, count - j, sums + 4 * j);
}

}  // namespace xop::avx2

#endif
