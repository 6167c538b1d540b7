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
// -0.0) take the divisions. Where x holds few whole numbers (a pixel's
// photon counts) its quotients x / mx come from a table of each value's.
#include "kernels/variants.h"

#include <limits>
#include <span>
#include <vector>

#include "kernels/blocking_floor.h"

#if STACKCORR_X86

#include <immintrin.h>

#include <algorithm>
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

// What the elements of v[from .. to) allow: whether every one is +0.0 or
// lies in [2^-100, 2^100], and whether all are whole numbers, and the
// largest.
struct Scan {
    bool inside = true, whole = true;
    double most = 0.0;
};

STACKCORR_TARGET_AVX2_FMA Scan scan(const double* v, int64_t from, int64_t to) {
    const __m256d low = _mm256_set1_pd(0x1p-100), high = _mm256_set1_pd(0x1p100);
    const __m256i zero = _mm256_setzero_si256();
    __m256d inside = _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), whole = inside, most = _mm256_setzero_pd();
    int64_t t = from;
    for (; t + 4 <= to; t += 4) {
        const __m256d x = _mm256_loadu_pd(v + t);
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x, low, _CMP_GE_OQ), _mm256_cmp_pd(x, high, _CMP_LE_OQ));
        const __m256d positive_zero = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_castpd_si256(x), zero));
        inside = _mm256_and_pd(inside, _mm256_or_pd(in_range, positive_zero));
        whole = _mm256_and_pd(whole, _mm256_cmp_pd(_mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x,
                                                   _CMP_EQ_OQ));
        most = _mm256_max_pd(most, x);
    }
    Scan out;
    out.inside = _mm256_movemask_pd(inside) == 0xf;
    out.whole = _mm256_movemask_pd(whole) == 0xf;
    double lanes[4];
    _mm256_storeu_pd(lanes, most);
    out.most = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; t < to; ++t) {
        const double x = v[t];
        out.inside = out.inside && ((x >= 0x1p-100 && x <= 0x1p100) || (x == 0.0 && !std::signbit(x)));
        out.whole = out.whole && std::trunc(x) == x;
        out.most = std::max(out.most, x);
    }
    return out;
}

}  // namespace

STACKCORR_TARGET_AVX2_FMA void blocking_lags(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                         int64_t count, const BlockingSegments* segments, double* work, double* sd) {
    const Scan x = scan(X, 0, n_lev), y = scan(Y, first, n_lev);
    // Few values of x (a pixel's counts): the quotients x / mx of each from
    // a table, when it has fewer rows than an eighth of the terms.
    const int64_t rows = std::min<int64_t>(n_lev / 8, kBlockingTableRows);
    const int64_t values = x.whole && x.inside && x.most < static_cast<double>(rows)
                               ? static_cast<int64_t>(x.most) + 1
                               : 0;
    if (x.inside && y.inside) {
        lanes::blocking_lags<Reciprocals, 4>(X, Y, n_lev, first, count, segments, values, work, sd);
    } else {
        lanes::blocking_lags<Divisions, 4>(X, Y, n_lev, first, count, segments, 0, work, sd);
    }
}

// The floor of kernels/blocking_floor.h: the series' two quotients a term
// by Reciprocals, the kernel's own, four lags a register.
static STACKCORR_TARGET_AVX2_FMA double series_quotients(std::span<const double> trace, int32_t m, int32_t levels) {
    using O = Reciprocals;
    std::vector<double> level(trace.begin(), trace.end());
    O::V total = O::zero();
    for (int32_t k = 0; k < levels; ++k) {
        if (k > 0) {
            for (std::size_t i = 0; i < level.size() / 2; ++i) level[i] = level[2 * i] + level[2 * i + 1];
            level.resize(level.size() / 2);
        }
        const auto n = static_cast<int64_t>(level.size());
        const int64_t first = k == 0 ? 0 : m / 2, count = k == 0 ? m : m / 2;
        for (int64_t d0 = first; d0 + O::W <= first + count; d0 += O::W) {
            const O::V mb = O::set1(1000.0 + static_cast<double>(d0)), p = O::mul(mb, mb);
            const O::V ib = O::div(O::set1(1.0), mb), ip = O::div(O::set1(1.0), p);
            O::V s = O::zero();
            for (int64_t t = 0; t + d0 + O::W - 1 < n; ++t) {
                const O::V a = O::set1(level[static_cast<std::size_t>(t)]);
                const O::V b = O::load(level.data() + t + d0);
                s = O::add(s, O::add(O::quotient(O::mul(a, b), p, ip), O::quotient(b, mb, ib)));
            }
            total = O::add(total, s);
        }
    }
    double lanes[O::W];
    O::store(lanes, total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace xop::avx2

namespace xop {

double blocking_quotients_floor(std::span<const double> trace, int32_t m, int32_t levels) {
    if (!kernel_path_supported(KernelPath::avx2)) return std::numeric_limits<double>::quiet_NaN();
    return avx2::series_quotients(trace, m, levels);
}

}  // namespace xop

#else

namespace xop {

double blocking_quotients_floor(std::span<const double>, int32_t, int32_t) {
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace xop

#endif
