#include "kernels/blocking_error.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/multi_tau.h"

namespace xop {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double mean_of(std::span<const double> v) {
    double sum = 0.0;
    for (double s : v) sum += s;
    return sum / static_cast<double>(v.size());
}

}  // namespace

double blocking_sem(std::span<double> series, std::size_t min_blocks) {
    // At most one level a halving of a size_t.
    double se[64], spread[64];
    std::size_t levels = 0;
    std::size_t n = series.size();
    while (n >= std::max<std::size_t>(min_blocks, 2) && levels < 64) {
        const std::span<const double> v(series.data(), n);
        const double mean = mean_of(v);
        double squares = 0.0;
        for (double s : v) squares += (s - mean) * (s - mean);
        const double var = squares / static_cast<double>(n);
        se[levels] = std::sqrt(var / static_cast<double>(n - 1));
        spread[levels] = se[levels] / std::sqrt(2.0 * static_cast<double>(n - 1));
        ++levels;
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i < half; ++i) series[i] = 0.5 * (series[2 * i] + series[2 * i + 1]);
        n = half;
    }
    if (levels == 0) return kNaN;
    // The largest estimate of this level and every later one (NaN if any is).
    double later[64];
    later[levels - 1] = se[levels - 1];
    for (std::size_t k = levels - 1; k-- > 0;) {
        later[k] = (std::isnan(se[k]) || std::isnan(later[k + 1])) ? kNaN : std::max(se[k], later[k + 1]);
    }
    for (std::size_t k = 0; k < levels; ++k) {
        if (se[k] + spread[k] >= later[k]) return se[k];
    }
    return se[0];
}

namespace {

// The slots of sd from the pair's traces, already in work.x and work.y
// (`length` samples each; sd already NaN).
template <class Out>
void blocking_slots(BlockingWork& work, std::size_t length, int32_t m, int32_t levels, std::span<Out> sd) {
    const int32_t h = m / 2;
    for (int32_t k = 0; k < levels; ++k) {
        if (k > 0) {  // the next level: the traces binned by two, an odd last sample dropped
            const std::size_t half = length / 2;
            for (std::size_t i = 0; i < half; ++i) {
                work.x[i] = work.x[2 * i] + work.x[2 * i + 1];
                work.y[i] = work.y[2 * i] + work.y[2 * i + 1];
            }
            length = half;
        }
        const int32_t first_lag = k == 0 ? 0 : h, lags = k == 0 ? m : h;
        for (int32_t i = 0; i < lags; ++i) {
            const auto lag = static_cast<std::size_t>(first_lag + i);
            const std::size_t slot = k == 0 ? static_cast<std::size_t>(i)
                                            : static_cast<std::size_t>(m) + static_cast<std::size_t>(k - 1) * h + i;
            if (lag >= length || length - lag <= 1 || slot >= sd.size()) continue;
            const std::size_t n = length - lag;
            const double* a = work.x.data();
            const double* b = work.y.data() + lag;
            double sum_a = 0.0, sum_b = 0.0, sum_ab = 0.0;
            for (std::size_t t = 0; t < n; ++t) {
                sum_a += a[t];
                sum_b += b[t];
                sum_ab += a[t] * b[t];
            }
            const double count = static_cast<double>(n);
            const double ma = sum_a / count, mb = sum_b / count;
            if (ma == 0.0 || mb == 0.0) continue;  // no correlation of a dark box: NaN
            const double g = (sum_ab / count) / (ma * mb);
            for (std::size_t t = 0; t < n; ++t) work.z[t] = a[t] * b[t] / (ma * mb) - g * (a[t] / ma + b[t] / mb);
            sd[slot] = static_cast<Out>(blocking_sem(std::span<double>(work.z.data(), n)));
        }
    }
}

// The pair's traces into work (grown when it holds fewer samples) and the
// slots of sd.
template <class In, class Out>
void blocking_pair(std::span<const In> x, std::span<const In> y, int32_t m, int32_t levels, BlockingWork& work,
                   std::span<Out> sd) {
    const std::size_t slots = static_cast<std::size_t>(multi_tau_slots(m, levels));
    std::fill(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(std::min(slots, sd.size())),
              std::numeric_limits<Out>::quiet_NaN());
    const std::size_t length = std::min(x.size(), y.size());
    if (work.x.size() < length) work = BlockingWork(length);
    for (std::size_t t = 0; t < length; ++t) {
        work.x[t] = static_cast<double>(x[t]);
        work.y[t] = static_cast<double>(y[t]);
    }
    blocking_slots(work, length, m, levels, sd);
}

}  // namespace

void blocking_error(std::span<const int64_t> x, std::span<const int64_t> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<float> sd) {
    blocking_pair(x, y, m, levels, work, sd);
}

void blocking_error(std::span<const double> x, std::span<const double> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<double> sd) {
    blocking_pair(x, y, m, levels, work, sd);
}

}  // namespace xop
