#include "kernels/multi_tau.h"

#include <cmath>
#include <cstddef>
#include <optional>

#include "kernels/binning.h"
#include "kernels/exact_lag_sums.h"
#include "kernels/variants.h"

namespace xop {

namespace {

// Below this both factors give a product below 2^62 in plain 64-bit
// arithmetic.
constexpr int64_t kNarrowFactor = int64_t{1} << 31;
// floor(sqrt(2^63 - 1)): the largest p whose square stays in the int64 range.
constexpr int64_t kNarrowSquareRoot = 3037000499;

// p = a x b and q = p x p of two trace elements, each rounded once to double
// from the exact integer. Inside the int64 range that is the conversion of
// the 64-bit integer itself, so the plain 64-bit path and the wide path give
// the same bits; the wide path takes over where a product would leave int64.
struct ProductTerms {
    double p;
    double q;
};

inline ProductTerms product_terms(int64_t a, int64_t b) {
    if (a >= 0 && b >= 0 && a < kNarrowFactor && b < kNarrowFactor) {
        const int64_t p = a * b;
        if (p <= kNarrowSquareRoot) return {static_cast<double>(p), static_cast<double>(p * p)};
        return {static_cast<double>(p), to_double(square_wide(to_int128(p)))};
    }
    const Int128 p = mul_wide(a, b);
    return {to_double(p), to_double(square_wide(p))};
}

// One addition of a running 32-bit float sum: in double precision, the sum
// rounded back to a 32-bit float.
inline float add_rounded(float sum, double term) { return static_cast<float>(static_cast<double>(sum) + term); }

// The four running sums of one lag in the error-estimating mode.
struct ErrorSums {
    float Sxy = 0.0f, Sqq = 0.0f, Sx = 0.0f, Sy = 0.0f;
};

// The terms t = from .. to - 1 of lag tau, in order, added to s.
void error_sums_run(const int64_t* X, const int64_t* Y, int64_t tau, int64_t from, int64_t to, ErrorSums& s) {
    float Sxy = s.Sxy, Sqq = s.Sqq, Sx = s.Sx, Sy = s.Sy;
    for (int64_t t = from; t < to; ++t) {
        const int64_t a = X[t];
        const int64_t b = Y[t + tau];
        // p = a x b and q = p x p are integers; both are formed exactly, also
        // beyond the 64-bit range, and each converted to double in one
        // rounding before it is added to (double)S and the sum rounded to a
        // float. Inside the 64-bit range that is the conversion of the 64-bit
        // integer itself.
        const ProductTerms pq = product_terms(a, b);
        Sxy = add_rounded(Sxy, pq.p);
        Sqq = add_rounded(Sqq, pq.q);
        Sx = add_rounded(Sx, static_cast<double>(a));
        Sy = add_rounded(Sy, static_cast<double>(b));
    }
    s = {Sxy, Sqq, Sx, Sy};
}

// G and err of a lag of n >= 1 terms from its sums.
void error_lag_result(const ErrorSums& s, int64_t n, float& g_slot, float& err_slot) {
    const double dn = static_cast<double>(n);
    const double sxy = s.Sxy, sqq = s.Sqq, sx = s.Sx, sy = s.Sy;
    g_slot = static_cast<float>(sxy / (sx * sy) * dn);
    const double mean_p = sxy / dn;
    const float v = static_cast<float>(sqq / dn - mean_p * mean_p);
    const double d = std::sqrt(static_cast<double>(v));
    const float e = static_cast<float>(d / sx / sy * dn * dn);
    const float n32 = static_cast<float>(n);
    err_slot = static_cast<float>(static_cast<double>(e) / std::sqrt(static_cast<double>(n32)));
}

// The lag sums of one lag in the error-estimating mode; stores G and err.
void error_estimate_lag(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t tau, float& g_slot, float& err_slot) {
    const int64_t n = n_lev - tau;
    if (n <= 0) {
        g_slot = kNoProducts;
        err_slot = kNoProducts;
        return;
    }
    ErrorSums s;
    error_sums_run(X, Y, tau, 0, n, s);
    error_lag_result(s, n, g_slot, err_slot);
}

// Whether the vector variants of the error-estimating sums are exact for a
// level: every element in [0, 2^52) (each an exact double, in the lanes by
// the bits of 2^52) and every product below 2^53, so that p is exact and p x p
// the square rounded once, as product_terms gives them.
bool error_lanes_exact(const LagSumBound& bound) {
    constexpr uint64_t kElement = uint64_t{1} << 52, kProduct = uint64_t{1} << 53;
    if (!bound.nonnegative || bound.max_a >= kElement || bound.max_b >= kElement) return false;
    return bound.max_a == 0 || bound.max_b < kProduct / bound.max_a;
}

// Whether a level's sums Sxy, Sx and Sy cannot round inside their double
// additions, the inputs of error_sums_small (kernels/dispatch.h): elements
// and products below 2^24, n_lev < 2^24 and n_lev times each below 2^51.
bool error_sums_small(const LagSumBound& bound, int64_t n_lev) {
    constexpr uint64_t kFloat = uint64_t{1} << 24, kSum = uint64_t{1} << 51;
    if (!bound.nonnegative || n_lev <= 0 || static_cast<uint64_t>(n_lev) >= kFloat) return false;
    if (bound.max_a >= kFloat || bound.max_b >= kFloat) return false;
    const uint64_t product = bound.max_a * bound.max_b;  // below 2^48
    const uint64_t most = product > bound.max_a ? (product > bound.max_b ? product : bound.max_b)
                                                : (bound.max_a > bound.max_b ? bound.max_a : bound.max_b);
    return product < kFloat && most < kSum / static_cast<uint64_t>(n_lev);
}

// The error-estimating lags tau = first .. first + count - 1 with their sums
// formed by the table's leaf, in chunks of lags.
void error_estimate_lags(const KernelTable& kernels, const int64_t* X, const int64_t* Y, int64_t n_lev,
                         int64_t first, int64_t count, bool small, float* g, float* err) {
    // Lags with products: tau < n_lev.
    int64_t lanes = n_lev - first < count ? n_lev - first : count;
    if (lanes < 0) lanes = 0;
    constexpr int64_t kChunk = 64;
    for (int64_t j0 = 0; j0 < lanes; j0 += kChunk) {
        const int64_t take = lanes - j0 < kChunk ? lanes - j0 : kChunk;
        float sums[4 * kChunk];
        if (small) {
            kernels.error_sums_small(X, Y, n_lev, first + j0, take, sums);
        } else {
            kernels.error_sums(X, Y, n_lev, first + j0, take, sums);
        }
        for (int64_t j = 0; j < take; ++j) {
            const int64_t tau = first + j0 + j;
            const ErrorSums s{sums[4 * j], sums[4 * j + 1], sums[4 * j + 2], sums[4 * j + 3]};
            error_lag_result(s, n_lev - tau, g[j0 + j], err[j0 + j]);
        }
    }
    for (int64_t j = lanes; j < count; ++j) {
        g[j] = kNoProducts;
        err[j] = kNoProducts;
    }
}

// The input of a binned level (n_prev values) binned by two into twave2 /
// tpwave2, read where it lies: `from_x` may be twave2 itself, whose bins
// then take the place of the level before. No copy of the input is made
// (twave3 / tpwave3 would hold one that nothing reads). Returns where the
// delayed trace's bins are: tpwave2, or twave2 when both inputs are one
// trace (an autocorrelation), binned once.
const int64_t* bin_level(const KernelTable& kernels, const int64_t* from_x, const int64_t* from_y, int64_t n_prev,
                         const MultiTauWork& work) {
    const auto n = static_cast<std::size_t>(n_prev);
    bin_by_two(from_x, nullptr, work.twave2.data(), n, kernels);
    if (from_y == from_x) return work.twave2.data();
    bin_by_two(from_y, nullptr, work.tpwave2.data(), n, kernels);
    return work.tpwave2.data();
}

// A bound on the elements of a level's traces X and Y (n_lev each). The bins
// of traces >= 0 are at most twice the level before's largest elements
// (`before`), a bound that needs no pass over them; without `before`, and
// for a level whose doubled bound would pass 2^62, it is measured.
LagSumBound level_bound(const KernelTable& kernels, const int64_t* X, const int64_t* Y, int64_t n_lev,
                        const LagSumBound* before) {
    constexpr uint64_t kHalf = uint64_t{1} << 61;
    if (before != nullptr && before->nonnegative && before->max_a < kHalf && before->max_b < kHalf) {
        return {2 * before->max_a, 2 * before->max_b, true};
    }
    if (n_lev <= 0) return {};
    const auto len = static_cast<std::size_t>(n_lev);
    return lag_sum_bound({X, len}, {Y, len}, kernels);
}

// The error mode's bound of a binned level: twice the level before's while
// that still admits the float lanes, else measured (the float lanes need
// the tighter bound; a looser one only sends a level to the general lanes).
LagSumBound error_level_bound(const KernelTable& kernels, const int64_t* X, const int64_t* Y, int64_t n_lev,
                              const LagSumBound& before) {
    const LagSumBound doubled = level_bound(kernels, X, Y, n_lev, &before);
    if (doubled.nonnegative && error_sums_small(doubled, n_lev)) return doubled;
    return level_bound(kernels, X, Y, n_lev, nullptr);
}

// The lags first..first + count - 1 of one level, into slots from `slot`.
// `bound` holds for every element of X and Y.
void level_lags(const KernelTable& kernels, const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first,
                int64_t count, bool level0, MultiTauMode mode, const LagSumBound& bound, float* correlation,
                float* error, int64_t& slot) {
    if (mode == MultiTauMode::exact) {
        if (count > 0) {
            exact_lag_values(X, Y, static_cast<std::size_t>(n_lev), static_cast<std::size_t>(first),
                             static_cast<std::size_t>(count), bound,
                             level0 ? LagValue::rounded_numerator : LagValue::double_sums,
                             correlation + static_cast<std::size_t>(slot), LagSums::automatic, kernels);
        }
        slot += count;
        return;
    }
    if (error_lanes_exact(bound)) {
        const auto i = static_cast<std::size_t>(slot);
        error_estimate_lags(kernels, X, Y, n_lev, first, count, error_sums_small(bound, n_lev), correlation + i,
                            error + i);
        slot += count;
        return;
    }
    for (int64_t tau = first; tau < first + count; ++tau, ++slot) {
        const auto i = static_cast<std::size_t>(slot);
        error_estimate_lag(X, Y, n_lev, tau, correlation[i], error[i]);
    }
}

}  // namespace

namespace plain {

void error_sums_from(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t tau, int64_t from, float* sums) {
    ErrorSums s{sums[0], sums[1], sums[2], sums[3]};
    error_sums_run(X, Y, tau, from, n_lev - tau, s);
    sums[0] = s.Sxy;
    sums[1] = s.Sqq;
    sums[2] = s.Sx;
    sums[3] = s.Sy;
}

void error_sums(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first, int64_t count, float* sums) {
    for (int64_t j = 0; j < count; ++j) {
        float* lag = sums + 4 * j;
        lag[0] = lag[1] = lag[2] = lag[3] = 0.0f;
        error_sums_from(X, Y, n_lev, first + j, 0, lag);
    }
}

void error_sums_group(const int64_t* const* X, const int64_t* const* Y, int64_t pairs, int64_t n_lev, int64_t first,
                      int64_t count, ErrorLanes, float* sums) {
    for (int64_t g = 0; g < pairs; ++g) error_sums(X[g], Y[g], n_lev, first, count, sums + 4 * count * g);
}

}  // namespace plain

namespace {

// Whether a level's Sx and Sy cannot round inside their double additions
// and every Sqq stays a finite float: the float_counts lanes
// (kernels/dispatch.h), for a level error_lanes_exact admits.
bool error_counts_small(const LagSumBound& bound, int64_t n_lev) {
    constexpr uint64_t kFloat = uint64_t{1} << 24, kSum = uint64_t{1} << 51;
    if (!bound.nonnegative || n_lev <= 0 || static_cast<uint64_t>(n_lev) >= kFloat) return false;
    if (bound.max_a >= kFloat || bound.max_b >= kFloat) return false;
    const uint64_t most = bound.max_a > bound.max_b ? bound.max_a : bound.max_b;
    if (most >= kSum / static_cast<uint64_t>(n_lev)) return false;
    // Below 2^48 and 2^96, exact; the margin covers the one rounding of the
    // last product.
    const double product = static_cast<double>(bound.max_a * bound.max_b);
    return product * product * static_cast<double>(n_lev) < 0x1p119;
}

// The lanes of the group leaf a level of one pair admits; none where only
// the plain loop is exact.
std::optional<ErrorLanes> error_lanes(const LagSumBound& bound, int64_t n_lev) {
    if (!error_lanes_exact(bound)) return std::nullopt;
    if (error_sums_small(bound, n_lev)) return ErrorLanes::float_sums;
    if (error_counts_small(bound, n_lev)) return ErrorLanes::float_counts;
    return ErrorLanes::doubles;
}

// The lags first .. first + count - 1 of one level of pairs that all admit
// `lanes`, through the group leaf, into slots from `slot` of each.
void group_lanes_lags(const KernelTable& kernels, const MultiTauPair* const* pairs, const int64_t* const* X,
                      const int64_t* const* Y, int64_t P, ErrorLanes lanes, int64_t n_lev, int64_t first,
                      int64_t count, int64_t slot) {
    // Lags with products: tau < n_lev.
    int64_t with = n_lev - first < count ? n_lev - first : count;
    if (with < 0) with = 0;
    constexpr int64_t kChunk = 64;
    for (int64_t j0 = 0; j0 < with; j0 += kChunk) {
        const int64_t take = with - j0 < kChunk ? with - j0 : kChunk;
        float sums[4 * kChunk * kErrorGroup];
        kernels.error_sums_group(X, Y, P, n_lev, first + j0, take, lanes, sums);
        for (int64_t g = 0; g < P; ++g) {
            const MultiTauPair& pair = *pairs[g];
            for (int64_t j = 0; j < take; ++j) {
                const float* v = sums + 4 * (take * g + j);
                const auto i = static_cast<std::size_t>(slot + j0 + j);
                error_lag_result({v[0], v[1], v[2], v[3]}, n_lev - (first + j0 + j), pair.correlation[i],
                                 pair.error[i]);
            }
        }
    }
    for (int64_t g = 0; g < P; ++g) {
        const MultiTauPair& pair = *pairs[g];
        for (int64_t j = with; j < count; ++j) {
            const auto i = static_cast<std::size_t>(slot + j);
            pair.correlation[i] = kNoProducts;
            pair.error[i] = kNoProducts;
        }
    }
}

// The error-estimating lags first .. first + count - 1 of one level of a
// group of pairs, into slots from `slot` of each: the pairs that admit one
// kind of lanes together, a pair that admits none alone.
void group_level_lags(const KernelTable& kernels, std::span<const MultiTauPair> pairs, const int64_t* const* X,
                      const int64_t* const* Y, const LagSumBound* bounds, int64_t n_lev, int64_t first,
                      int64_t count, int64_t slot) {
    if (count <= 0) return;
    std::optional<ErrorLanes> admits[kErrorGroup];
    for (std::size_t g = 0; g < pairs.size(); ++g) {
        admits[g] = error_lanes(bounds[g], n_lev);
        if (admits[g]) continue;
        int64_t s = slot;
        level_lags(kernels, X[g], Y[g], n_lev, first, count, first == 0, MultiTauMode::error_estimate, bounds[g],
                   pairs[g].correlation.data(), pairs[g].error.data(), s);
    }
    for (ErrorLanes lanes : {ErrorLanes::float_sums, ErrorLanes::float_counts, ErrorLanes::doubles}) {
        const MultiTauPair* these[kErrorGroup];
        const int64_t* these_x[kErrorGroup];
        const int64_t* these_y[kErrorGroup];
        int64_t P = 0;
        for (std::size_t g = 0; g < pairs.size(); ++g) {
            if (admits[g] != lanes) continue;
            these[P] = &pairs[g];
            these_x[P] = X[g];
            these_y[P++] = Y[g];
        }
        if (P > 0) group_lanes_lags(kernels, these, these_x, these_y, P, lanes, n_lev, first, count, slot);
    }
}

}  // namespace

void multi_tau_error_group(std::span<const MultiTauPair> pairs, const MultiTauScale& scale,
                           const KernelTable& kernels) {
    const std::size_t P = pairs.size() < kErrorGroup ? pairs.size() : kErrorGroup;
    if (P == 0) return;
    pairs = pairs.first(P);
    const auto N = static_cast<int64_t>(pairs[0].x.size());
    const int64_t h = scale.m / 2;
    const int64_t* X[kErrorGroup];
    const int64_t* Y[kErrorGroup];
    LagSumBound bounds[kErrorGroup];
    for (std::size_t g = 0; g < P; ++g) {
        X[g] = pairs[g].x.data();
        Y[g] = pairs[g].y.data();
        bounds[g] = pairs[g].bound ? *pairs[g].bound : level_bound(kernels, X[g], Y[g], N, nullptr);
    }
    group_level_lags(kernels, pairs, X, Y, bounds, N, 0, scale.m, 0);
    int64_t slot = scale.m;
    int64_t n_prev = N;
    for (int32_t k = 1; k < scale.levels; ++k) {
        const int64_t n_lev = n_prev / 2;
        for (std::size_t g = 0; g < P; ++g) {
            const MultiTauWork& work = pairs[g].work;
            const int64_t* from_x = k == 1 ? pairs[g].x.data() : X[g];
            const int64_t* from_y = k == 1 ? pairs[g].y.data() : Y[g];
            Y[g] = bin_level(kernels, from_x, from_y, n_prev, work);
            X[g] = work.twave2.data();
            bounds[g] = error_level_bound(kernels, X[g], Y[g], n_lev, bounds[g]);
        }
        group_level_lags(kernels, pairs, X, Y, bounds, n_lev, h, scale.binned_lags, slot);
        slot += scale.binned_lags;
        n_prev = n_lev;
    }
}

int64_t multi_tau_slots(int32_t m, int32_t L) { return (static_cast<int64_t>(L) - 1) * m / 2 + m; }

namespace {

// The binned levels k = 1 .. levels - 1, from level 1's traces X and Y
// (n_lev elements; Y is X for one trace binned once) on, each later level
// the one before binned where it lies; `bound` is level 0's.
void binned_levels(const KernelTable& kernels, const int64_t* X, const int64_t* Y, int64_t n_lev, LagSumBound bound,
                   const MultiTauScale& scale, MultiTauMode mode, const MultiTauWork& work,
                   std::span<float> correlation, std::span<float> error, int64_t slot) {
    const int64_t h = scale.m / 2;
    for (int32_t k = 1; k < scale.levels; ++k) {
        if (k > 1) {
            const int64_t n_prev = n_lev;
            n_lev = n_prev / 2;
            Y = bin_level(kernels, X, Y, n_prev, work);
            X = work.twave2.data();
        }
        bound = mode == MultiTauMode::exact ? level_bound(kernels, X, Y, n_lev, &bound)
                                            : error_level_bound(kernels, X, Y, n_lev, bound);
        level_lags(kernels, X, Y, n_lev, h, scale.binned_lags, false, mode, bound, correlation.data(), error.data(),
                   slot);
    }
}

}  // namespace

void multi_tau_correlate(std::span<const int64_t> x, std::span<const int64_t> y, const MultiTauScale& scale,
                         MultiTauMode mode, const MultiTauWork& work, std::span<float> correlation,
                         std::span<float> error, const KernelTable& kernels, std::optional<LagSumBound> known) {
    const auto N = static_cast<int64_t>(x.size());
    int64_t slot = 0;
    const LagSumBound bound = known ? *known : level_bound(kernels, x.data(), y.data(), N, nullptr);
    level_lags(kernels, x.data(), y.data(), N, 0, scale.m, true, mode, bound, correlation.data(), error.data(), slot);
    if (scale.levels < 2) return;
    // Level 1: the traces binned.
    const int64_t* Y = bin_level(kernels, x.data(), y.data(), N, work);
    binned_levels(kernels, work.twave2.data(), Y, N / 2, bound, scale, mode, work, correlation, error, slot);
}

int64_t multi_tau_correlate_samples(std::span<const uint16_t> x, std::span<const uint16_t> y, uint16_t less,
                                    const MultiTauScale& scale, const MultiTauWork& work,
                                    std::span<float> correlation, const KernelTable& kernels) {
    const std::size_t N = x.size();
    // Level 1's traces first: the pass that bins the samples finds their
    // sum and their largest, level 0's bound.
    const bool itself = y.data() == x.data();
    int64_t sum_x = 0, sum_y = 0;
    const uint16_t most_x = kernels.bin_samples(x.data(), N, less, work.twave2.data(), &sum_x);
    const uint16_t most_y = itself ? most_x : kernels.bin_samples(y.data(), N, less, work.tpwave2.data(), &sum_y);
    if (itself) sum_y = sum_x;
    const LagSumBound bound{most_x, most_y, true};
    if (scale.m > 0) {
        exact_lag_values(SampleTrace{x.data(), sum_x}, SampleTrace{y.data(), sum_y}, less, N, 0,
                         static_cast<std::size_t>(scale.m), bound, LagValue::rounded_numerator, correlation.data(),
                         kernels);
    }
    const int64_t* Y = itself ? work.twave2.data() : work.tpwave2.data();
    binned_levels(kernels, work.twave2.data(), Y, static_cast<int64_t>(N / 2), bound, scale, MultiTauMode::exact,
                  work, correlation, {}, scale.m);
    return sum_x;
}

}  // namespace xop
