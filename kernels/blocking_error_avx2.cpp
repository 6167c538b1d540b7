// The blocking error in AVX2: sixteen lags of a level side by side, four
// registers of four lanes (kernels/blocking_lanes.h).
//
// The series' three quotients a level are most of the work, and a division
// takes several times a multiply's time. Where every element of the level
// is 0 or lies in [2^-100, 2^100], each quotient a / b is formed from the
// reciprocal y = 1 / b (divided once a lag) by two corrections with fused
// multiply-adds: q0 = a y, q1 = q0 + (a - b q0) y, q2 = q1 + (a - b q1) y.
// q1 lies within an ulp of a / b, so a - b q1 is exact and q2 is a / b
// correctly rounded (Markstein's theorem), the bits of the division, as long
// as nothing underflows: the bounds keep every dividend, quotient and
// residual far from the subnormals. Elements outside them (a negative one, a
// -0.0) take the divisions.
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

#include <cmath>

#define STACKCORR_LANES_TARGET STACKCORR_TARGET_AVX2_FMA
#include "kernels/blocking_lanes.h"

namespace xop::avx2 {

namespace {

struct Divisions {
    using V = __m256d;
    static constexpr int64_t W = 4;
    STACKCORR_TARGET_AVX2_FMA static V zero() { return _mm256_setzero_pd(); }
    STACKCORR_TARGET_AVX2_FMA static V set1(double v) { return _mm256_set1_pd(v); }
    STACKCORR_TARGET_AVX2_FMA static V load(const double* p) { return _mm256_loadu_pd(p); }
    STACKCORR_TARGET_AVX2_FMA static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    STACKCORR_TARGET_AVX2_FMA static V add(V a, V b) { return _mm256_add_pd(a, b); }
    STACKCORR_TARGET_AVX2_FMA static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    STACKCORR_TARGET_AVX2_FMA static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    STACKCORR_TARGET_AVX2_FMA static V div(V a, V b) { return _mm256_div_pd(a, b); }
    STACKCORR_TARGET_AVX2_FMA static V quotient(V a, V b, V) { return _mm256_div_pd(a, b); }
};

struct Reciprocals : Divisions {
    STACKCORR_TARGET_AVX2_FMA static V quotient(V a, V b, V y) {
        const V q0 = _mm256_mul_pd(a, y);
        const V q1 = _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q0, a), y, q0);
        return _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q1, a), y, q1);
    }
};

// Whether every element of v[from .. to) is +0.0 or lies in [2^-100, 2^100].
STACKCORR_TARGET_AVX2_FMA bool within_bounds(const double* v, int64_t from, int64_t to) {
    const __m256d low = _mm256_set1_pd(0x1p-100), high = _mm256_set1_pd(0x1p100), zero = _mm256_setzero_pd();
    __m256d outside = _mm256_setzero_pd();
    int64_t t = from;
    for (; t + 4 <= to; t += 4) {
        const __m256d x = _mm256_loadu_pd(v + t);
        // Inside: x in [low, high], or x == 0 with its sign bit clear.
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x, low, _CMP_GE_OQ), _mm256_cmp_pd(x, high, _CMP_LE_OQ));
        const __m256d positive_zero =
            _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_castpd_si256(x), _mm256_castpd_si256(zero)));
        outside = _mm256_or_pd(outside, _mm256_andnot_pd(_mm256_or_pd(in_range, positive_zero),
                                                         _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
    }
    bool inside = _mm256_movemask_pd(outside) == 0;
    for (; t < to; ++t) {
        const double x = v[t];
        inside = inside && ((x >= 0x1p-100 && x <= 0x1p100) || (x == 0.0 && !std::signbit(x)));
    }
    return inside;
}

}  // namespace

STACKCORR_TARGET_AVX2_FMA void blocking_lags(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                         int64_t count, const BlockingSegments* segments, double* work, double* sd) {
    if (within_bounds(X, 0, n_lev) && within_bounds(Y, first, n_lev)) {
        lanes::blocking_lags<Reciprocals, 4>(X, Y, n_lev, first, count, segments, work, sd);
    } else {
        lanes::blocking_lags<Divisions, 4>(X, Y, n_lev, first, count, segments, work, sd);
    }
}

}  // namespace xop::avx2

#endif
