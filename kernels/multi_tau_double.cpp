#include "kernels/multi_tau_double.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "kernels/variants.h"

namespace xop {

namespace plain {

void double_lag_sums_from(const double* X, const double* Y, int64_t n_lev, int64_t tau, int64_t from, double* sums) {
    double sxy = sums[0], sx = sums[1], sy = sums[2];
    for (int64_t t = from; t < n_lev - tau; ++t) {
        const double a = X[t], b = Y[t + tau];
        sxy += a * b;
        sx += a;
        sy += b;
    }
    sums[0] = sxy;
    sums[1] = sx;
    sums[2] = sy;
}

void double_lag_sums(const double* X, const double* Y, int64_t n_lev, int64_t first, int64_t count, double* sums) {
    for (int64_t j = 0; j < count; ++j) {
        double* lag = sums + 3 * j;
        lag[0] = lag[1] = lag[2] = 0.0;
        double_lag_sums_from(X, Y, n_lev, first + j, 0, lag);
    }
}

void double_lag_spread_from(const double* X, const double* Y, int64_t n_lev, int64_t tau, int64_t from, double mean,
                            double* spread) {
    double v = *spread;
    for (int64_t t = from; t < n_lev - tau; ++t) {
        const double d = X[t] * Y[t + tau] - mean;
        v += d * d;
    }
    *spread = v;
}

void double_lag_spread(const double* X, const double* Y, int64_t n_lev, int64_t first, int64_t count,
                       const double* mean, double* spread) {
    for (int64_t j = 0; j < count; ++j) {
        spread[j] = 0.0;
        double_lag_spread_from(X, Y, n_lev, first + j, 0, mean[j], spread + j);
    }
}

}  // namespace plain

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lags first .. first + count - 1 of one level (n_lev elements) into
// g[0 .. count - 1] and, when err is not null, err[0 .. count - 1]. The
// leaves form the sums, a chunk of lags at a time; the values are made here
// alone, so that they do not depend on the variant.
void level_lags(const KernelTable& kernels, const double* X, const double* Y, int64_t n_lev, int64_t first,
                int64_t count, double* g, double* err) {
    // Lags with products: tau < n_lev.
    int64_t lanes = n_lev - first < count ? n_lev - first : count;
    if (lanes < 0) lanes = 0;
    constexpr int64_t kChunk = 64;
    for (int64_t j0 = 0; j0 < lanes; j0 += kChunk) {
        const int64_t take = lanes - j0 < kChunk ? lanes - j0 : kChunk;
        double sums[3 * kChunk], mean[kChunk], spread[kChunk];
        kernels.double_lag_sums(X, Y, n_lev, first + j0, take, sums);
        for (int64_t j = 0; j < take; ++j) {
            const double n = static_cast<double>(n_lev - (first + j0 + j));
            const double sxy = sums[3 * j], sx = sums[3 * j + 1], sy = sums[3 * j + 2];
            g[j0 + j] = sxy / (sx * sy) * n;
            mean[j] = sxy / n;
        }
        if (err == nullptr) continue;
        kernels.double_lag_spread(X, Y, n_lev, first + j0, take, mean, spread);
        for (int64_t j = 0; j < take; ++j) {
            const double n = static_cast<double>(n_lev - (first + j0 + j));
            const double mean_x = sums[3 * j + 1] / n, mean_y = sums[3 * j + 2] / n;
            err[j0 + j] = std::sqrt(spread[j] / n) / (mean_x * mean_y) / std::sqrt(n);
        }
    }
    for (int64_t j = lanes; j < count; ++j) {
        g[j] = kNaN;
        if (err != nullptr) err[j] = kNaN;
    }
}

}  // namespace

void multi_tau_double(std::span<const double> x, std::span<const double> y, const MultiTauScale& scale,
                      const DoubleMultiTauWork& work, std::span<double> correlation, std::span<double> error,
                      const KernelTable& kernels) {
    const auto N = static_cast<int64_t>(x.size());
    double* const g = correlation.data();
    double* const err = error.empty() ? nullptr : error.data();
    level_lags(kernels, x.data(), y.data(), N, 0, scale.m, g, err);

    int64_t slot = scale.m, n_prev = N;
    for (int32_t k = 1; k < scale.levels; ++k) {
        // The level's bins: from the traces for k = 1, in place after that
        // (bin i is written after elements 2i and 2i + 1 are read, and no
        // later bin reads below 2i + 2).
        const double* from_x = k == 1 ? x.data() : work.x2.data();
        const double* from_y = k == 1 ? y.data() : work.y2.data();
        const int64_t n_lev = n_prev / 2;
        for (int64_t i = 0; i < n_lev; ++i) {
            work.x2[static_cast<std::size_t>(i)] = from_x[2 * i] + from_x[2 * i + 1];
            work.y2[static_cast<std::size_t>(i)] = from_y[2 * i] + from_y[2 * i + 1];
        }
        level_lags(kernels, work.x2.data(), work.y2.data(), n_lev, scale.m / 2, scale.binned_lags, g + slot,
                   err == nullptr ? nullptr : err + slot);
        slot += scale.binned_lags;
        n_prev = n_lev;
    }
}

}  // namespace xop
