#include "kernels/blocking_error.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/multi_tau.h"
#include "kernels/variants.h"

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
    return blocking_plateau(se, spread, levels);
}

double blocking_plateau(const double* se, const double* spread, std::size_t levels) {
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

namespace plain {

void blocking_lags(const double* X, const double* Y, int64_t n_lev, int64_t first, int64_t count,
                   const BlockingSegments* segments, double* work, double* sd) {
    for (int64_t j = 0; j < count; ++j) {
        const int64_t lag = first + j;
        const auto n = static_cast<std::size_t>(n_lev - lag);
        const double* a = X;
        const double* b = Y + lag;
        const bool cut = segments != nullptr && j < segments->lags;
        if (cut) {
            for (int64_t s = 0; s < segments->blocks; ++s) segments->out[s * segments->stride + j] = kNaN;
        }
        sd[j] = kNaN;
        double sum_a = 0.0, sum_b = 0.0, sum_ab = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            sum_a += a[t];
            sum_b += b[t];
            sum_ab += a[t] * b[t];
        }
        const double terms = static_cast<double>(n);
        const double ma = sum_a / terms, mb = sum_b / terms;
        if (ma == 0.0 || mb == 0.0) continue;  // no correlation of a dark box: NaN
        const double g = (sum_ab / terms) / (ma * mb);
        for (std::size_t t = 0; t < n; ++t) work[t] = a[t] * b[t] / (ma * mb) - g * (a[t] / ma + b[t] / mb);
        if (cut) {
            // The running sum from the first term (as a cumulative sum: from
            // -0.0), once for the total, again for each segment's end.
            double total = -0.0;
            for (std::size_t t = 0; t < n; ++t) total += work[t];
            const double mean = total / terms;
            double running = -0.0, before = 0.0;
            std::size_t t = 0;
            for (int64_t s = 0; s < segments->blocks; ++s) {
                const std::size_t start = t;
                const auto end = std::min(static_cast<std::size_t>(segments->edges[s + 1]), n);
                for (; t < end; ++t) running += work[t];
                const double at = t == 0 ? 0.0 : running;
                segments->out[s * segments->stride + j] =
                    (at - before - static_cast<double>(end - start) * mean) / terms;
                before = at;
            }
        }
        sd[j] = blocking_sem(std::span<double>(work, n));
    }
}

}  // namespace plain

namespace {

// The first frame of each segment of level k's samples: sample t of level
// k starts at frame t 2^k and lies in segment floor(t 2^k blocks / frames),
// so segment b begins at ceil(ceil(b frames / blocks) / 2^k).
void level_edges(int64_t frames, int64_t blocks, int32_t k, std::vector<int64_t>& edges) {
    edges.resize(static_cast<std::size_t>(blocks + 1));
    // b frames = b (q blocks + r): the quotient's ceiling without the
    // product b frames, which may not fit.
    const int64_t q = frames / blocks, r = frames % blocks;
    for (int64_t b = 0; b <= blocks; ++b) {
        const int64_t frame = b * q + (b * r + blocks - 1) / blocks;
        const int64_t step = int64_t{1} << k;
        edges[static_cast<std::size_t>(b)] = (frame >> k) + ((frame & (step - 1)) != 0 ? 1 : 0);
    }
}

// The slots of sd (and of the segments) from the pair's traces, already in
// work.x and work.y (`length` samples each; sd and the segments already NaN).
template <class Out>
void blocking_slots(BlockingWork& work, std::size_t length, int32_t m, int32_t levels, std::span<Out> sd,
                    const BlockingOutput* segments, const KernelTable& kernels) {
    const int32_t h = m / 2;
    const auto frames = static_cast<int64_t>(length);
    const int64_t blocks = segments != nullptr ? segments->blocks : 0;
    const int64_t segment_frames = blocks > 0 ? frames / blocks : 0;
    const auto lanes = static_cast<std::size_t>(kBlockingLanes);
    const std::size_t table = std::min(length / 8, static_cast<std::size_t>(kBlockingTableRows));
    const std::size_t want = (length + table + static_cast<std::size_t>(blocks) + 2) * lanes;
    if (work.lanes.size() < want) work.lanes.assign(want, 0.0);
    double sd_lags[kBlockingLanes];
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
        const std::size_t first_slot = k == 0 ? 0 : static_cast<std::size_t>(m) + static_cast<std::size_t>(k - 1) * h;
        // The lags with two terms or more and a slot: a run from the first.
        int64_t count = 0;
        while (count < lags && first_lag + count + 2 <= static_cast<int64_t>(length) &&
               first_slot + static_cast<std::size_t>(count) < sd.size()) {
            ++count;
        }
        if (count == 0) continue;
        if (blocks > 0) level_edges(frames, blocks, k, work.edges);
        for (int64_t j0 = 0; j0 < count; j0 += kBlockingLanes) {
            const int64_t part = std::min(kBlockingLanes, count - j0);
            const int64_t lag0 = first_lag + j0;
            BlockingSegments cut;
            if (blocks > 0) {
                // A lag longer than a segment shares its products' frames
                // with the next segment's: none for it.
                int64_t within = 0;
                while (within < part && ((lag0 + within) << k) <= segment_frames) ++within;
                cut = {blocks, work.edges.data(), within, work.segments.data() + first_slot + j0,
                       static_cast<int64_t>(sd.size())};
            }
            kernels.blocking_lags(work.x.data(), work.y.data(), static_cast<int64_t>(length), lag0, part,
                                  blocks > 0 ? &cut : nullptr, work.lanes.data(), sd_lags);
            for (int64_t j = 0; j < part; ++j) {
                sd[first_slot + static_cast<std::size_t>(j0 + j)] = static_cast<Out>(sd_lags[j]);
            }
        }
    }
}

// The pair's traces into work (grown when it holds fewer samples) and the
// slots of sd and of the segments.
template <class In, class Out>
void blocking_pair(std::span<const In> x, std::span<const In> y, int32_t m, int32_t levels, BlockingWork& work,
                   std::span<Out> sd, const BlockingOutput* segments, const KernelTable& kernels) {
    const std::size_t slots = static_cast<std::size_t>(multi_tau_slots(m, levels));
    const std::size_t kept = std::min(slots, sd.size());
    std::fill(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(kept), std::numeric_limits<Out>::quiet_NaN());
    const std::size_t length = std::min(x.size(), y.size());
    if (work.x.size() < length) {
        work.x.resize(length);
        work.y.resize(length);
    }
    if (segments != nullptr) {
        work.segments.assign(static_cast<std::size_t>(segments->blocks) * sd.size(), kNaN);
    }
    for (std::size_t t = 0; t < length; ++t) {
        work.x[t] = static_cast<double>(x[t]);
        work.y[t] = static_cast<double>(y[t]);
    }
    blocking_slots(work, length, m, levels, sd, segments, kernels);
    if (segments != nullptr) {
        // Slots past `kept` and lags past a segment stay NaN.
        const std::size_t stride = sd.size();
        for (std::size_t b = 0; b < static_cast<std::size_t>(segments->blocks); ++b) {
            for (std::size_t s = 0; s < stride; ++s) {
                segments->d[b * stride + s] = static_cast<float>(work.segments[b * stride + s]);
            }
        }
    }
}

}  // namespace

void blocking_error(std::span<const int64_t> x, std::span<const int64_t> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<float> sd, const BlockingOutput* segments,
                    const KernelTable& kernels) {
    blocking_pair(x, y, m, levels, work, sd, segments, kernels);
}

void blocking_error(std::span<const double> x, std::span<const double> y, int32_t m, int32_t levels,
                    BlockingWork& work, std::span<double> sd, const BlockingOutput* segments,
                    const KernelTable& kernels) {
    blocking_pair(x, y, m, levels, work, sd, segments, kernels);
}

}  // namespace xop
