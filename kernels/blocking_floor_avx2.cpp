/*
 * Divides and sums the two quotients of a term for four neighbouring lags at a time, level by
 * level. Each further level is made in place from the one before by adding pairs. The lane totals
 * are added up at the end, so the result depends on the divisions done.
 */
#include "kernels/blocking_floor.h"

#include <limits>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/variants.h"

#if STACKCORR_X86
#include <immintrin.h>
#endif

namespace xop {

#if STACKCORR_X86

namespace {

STACKCORR_TARGET_AVX2_FMA __m256d quotient(__m256d a, __m256d b, __m256d y) {
    // With y near 1 / b, q0 is already close; each fused step takes the remainder a - b q with one
    // rounding and adds it back times y.
    const __m256d q0 = _mm256_mul_pd(a, y);
    const __m256d q1 = _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q0, a), y, q0);
    return _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q1, a), y, q1);
}

STACKCORR_TARGET_AVX2_FMA double quotients(std::span<const double> trace, int32_t m, int32_t levels) {
    std::vector<double> level(trace.begin(), trace.end());
    __m256d total = _mm256_setzero_pd();
    for (int32_t k = 0; k < levels; ++k) {
        if (k > 0) {
            // The write at i never passes the reads at 2 i, and an odd last value is dropped: 5
            // values become 2.
            for (std::size_t i = 0; i < level.size() / 2; ++i) level[i] = level[2 * i] + level[2 * i + 1];
            level.resize(level.size() / 2);
        }
        const auto n = static_cast<int64_t>(level.size());
        const int64_t first = k == 0 ? 0 : m / 2, count = k == 0 ? m : m / 2;
        for (int64_t d0 = first; d0 + 4 <= first + count; d0 += 4) {
            const __m256d mb = _mm256_set1_pd(1000.0 + static_cast<double>(d0)), p = _mm256_mul_pd(mb, mb);
            const __m256d ib = _mm256_div_pd(_mm256_set1_pd(1.0), mb), ip = _mm256_div_pd(_mm256_set1_pd(1.0), p);
            __m256d s = _mm256_setzero_pd();
            // The bound keeps the last of the four loaded values inside the level.
            for (int64_t t = 0; t + d0 + 3 < n; ++t) {
                const __m256d a = _mm256_set1_pd(level[static_cast<std::size_t>(t)]);
                const __m256d b = _mm256_loadu_pd(level.data() + t + d0);
                s = _mm256_add_pd(s, _mm256_add_pd(quotient(_mm256_mul_pd(a, b), p, ip), quotient(b, mb, ib)));
            }
            total = _mm256_add_pd(total, s);
        }
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

double blocking_quotients_floor(std::span<const double> trace, int32_t m, int32_t levels) {
    if (!kernel_path_supported(KernelPath::avx2)) return std::numeric_limits<double>::quiet_NaN();
    return quotients(trace, m, levels);
}

#else

double blocking_quotients_floor(std::span<const double>, int32_t, int32_t) {
    return std::numeric_limits<double>::quiet_NaN();
}

#endif

}  // namespace xop
