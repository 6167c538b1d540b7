// The blocking error in SSE2: sixteen lags of a level side by side, eight
// registers of two lanes (kernels/blocking_lanes.h).
#include "kernels/variants.h"

#if STACKCORR_X86

#include <immintrin.h>

// The templates in the header below carry this macro as their target attribute, so it has to be
// defined before the include.
#define STACKCORR_LANES_TARGET STACKCORR_TARGET_SSE2
#include "kernels/blocking_lanes.h"

namespace xop::sse2 {

namespace {

struct Ops {
    using V = __m128d;
    static constexpr int64_t W = 2;
    STACKCORR_TARGET_SSE2 static V zero() { return _mm_setzero_pd(); }
    STACKCORR_TARGET_SSE2 static V set1(double v) { return _mm_set1_pd(v); }
    STACKCORR_TARGET_SSE2 static V load(const double* p) { return _mm_loadu_pd(p); }
    STACKCORR_TARGET_SSE2 static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    STACKCORR_TARGET_SSE2 static V add(V a, V b) { return _mm_add_pd(a, b); }
    STACKCORR_TARGET_SSE2 static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    STACKCORR_TARGET_SSE2 static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    STACKCORR_TARGET_SSE2 static V div(V a, V b) { return _mm_div_pd(a, b); }
    // The reciprocal goes unused: SSE2 has no fused multiply-add to correct a product with, and
    // the division is already correctly rounded.
    STACKCORR_TARGET_SSE2 static V quotient(V a, V b, V) { return _mm_div_pd(a, b); }
};

}  // namespace

STACKCORR_TARGET_SSE2 void blocking_lags(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                         int64_t count, const BlockingSegments* segments, double* work, double* sd) {
    // The 0 means no table of x / mx. With 21 lags, one block takes 16, two single registers take
    // 2 each, and the plain loop takes the last.
    lanes::blocking_lags<Ops, 8>(X, Y, n_lev, first, count, segments, 0, work, sd);
}

}  // namespace xop::sse2

#endif
