// The kernels by variant (kernels/dispatch.h, each variant's table): argument 0 the variant
// (0 plain, 1 SSE2, 2 AVX2, 3 AVX-512), argument 1 the frames (8 for the smoke run,
// 20,000 for the measurement).
//
//   BM_MultiTauError, BM_MultiTauExact: one pixel pair, m 16, L 11
//   BM_MultiTauErrorGroup:              a group of eight pixel pairs correlated together, m 16, L 11
//   BM_EightLag:                        3 x 3 region traces of ~900 a frame, m 16, L 11
//   BM_LinearLag:                       L = 1000 lags (items: lag products)
//   BM_MeanAccumulate:                  one 512 x 512 frame into the sums (argument 1 unused)
//   BM_Background:                      one 512 x 512 frame, background 100.5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/background.h"
#include "kernels/dispatch.h"
#include "kernels/eight_lag.h"
#include "kernels/linear_lag.h"
#include "kernels/mean_image.h"
#include "kernels/multi_tau.h"

namespace {

// The cast is unchecked: paths() must register only numbers that are values of KernelPath.
xop::KernelPath path_of(benchmark::State& state) { return static_cast<xop::KernelPath>(state.range(0)); }

// The table of the benchmark's variant, or nullptr (skipped) when this
// processor lacks it.
const xop::KernelTable* choose(benchmark::State& state) {
    // Support is asked before the table is fetched, so a variant this processor lacks is not run.
    // SkipWithError only marks the benchmark and does not leave it, which is why every caller must
    // return on nullptr.
    if (!xop::kernel_path_supported(path_of(state))) {
        state.SkipWithError("not on this processor");
        return nullptr;
    }
    state.SetLabel(xop::kernel_path_name(path_of(state)));
    return &xop::kernel_table(path_of(state));
}

// A linear congruential generator makes the trace, so the same seed gives the same values on every
// run and for every variant. The values lie in level .. level + spread - 1, and spread must be
// positive. With level 950, spread 100 and seed 1, the first state is 1015568748; shifted right by
// 8 it is 3967065, which leaves 65 modulo 100, so the first value is 1015.
std::vector<int64_t> trace(std::size_t n, int64_t level, int64_t spread, uint32_t seed) {
    std::vector<int64_t> t(n);
    for (auto& v : t) {
        seed = seed * 1664525u + 1013904223u;
        v = level + static_cast<int64_t>(seed >> 8) % spread;
    }
    return t;
}

// The body shared by the error and exact benchmarks, which differ only in mode. Both pass an error
// record, and traces and work arrays are made outside the timed loop, so the two timings differ by
// the kernel's work and not by the setup.
void multi_tau(benchmark::State& state, xop::MultiTauMode mode) {
    const xop::KernelTable* kernels = choose(state);
    if (kernels == nullptr) return;
    const auto N = static_cast<std::size_t>(state.range(1));
    const std::vector<int64_t> x = trace(N, 950, 100, 1), y = trace(N, 950, 100, 2);
    std::vector<int64_t> w3(N), wp3(N), w2(N / 2), wp2(N / 2);
    const int32_t m = 16, L = 11;
    std::vector<float> g(static_cast<std::size_t>(xop::multi_tau_slots(m, L))), e(g.size());
    for (auto _ : state) {
        xop::multi_tau_correlate(x, y, xop::box_scale(m, L), mode, {w3, wp3, w2, wp2}, g, e, *kernels);
        benchmark::DoNotOptimize(g.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
}

void BM_MultiTauError(benchmark::State& state) { multi_tau(state, xop::MultiTauMode::error_estimate); }

// A full group of pixel pairs correlated together, as tif_program_s does
// (kErrorGroup, eight; items: frames of the group).
void BM_MultiTauErrorGroup(benchmark::State& state) {
    const xop::KernelTable* kernels = choose(state);
    if (kernels == nullptr) return;
    const auto N = static_cast<std::size_t>(state.range(1));
    const int32_t m = 16, L = 11;
    std::vector<std::vector<int64_t>> traces, work;
    std::vector<std::vector<float>> records;
    std::vector<xop::MultiTauPair> pairs;
    constexpr auto kGroup = static_cast<uint32_t>(xop::kErrorGroup);
    for (uint32_t g = 0; g < kGroup; ++g) {
        // No two traces share a seed: pair 0 takes seeds 1 and 2, pair 3 takes 7 and 8.
        traces.push_back(trace(N, 950, 100, 2 * g + 1));
        traces.push_back(trace(N, 950, 100, 2 * g + 2));
        // Four work arrays a pair, two of N then two of N / 2, in the order the pair's initializer
        // below takes them.
        for (std::size_t k = 0; k < 4; ++k) work.emplace_back(k < 2 ? N : N / 2);
        records.emplace_back(static_cast<std::size_t>(xop::multi_tau_slots(m, L)));
        records.emplace_back(static_cast<std::size_t>(xop::multi_tau_slots(m, L)));
    }
    // A second loop, so that the outer vectors have stopped growing before the pairs are built
    // from their elements. Pair 3 takes traces 6 and 7, work arrays 12 to 15 and records 6 and 7.
    for (std::size_t g = 0; g < kGroup; ++g) {
        pairs.push_back({traces[2 * g], traces[2 * g + 1],
                         {work[4 * g], work[4 * g + 1], work[4 * g + 2], work[4 * g + 3]}, records[2 * g],
                         records[2 * g + 1], std::nullopt});
    }
    for (auto _ : state) {
        xop::multi_tau_error_group(pairs, xop::box_scale(m, L), *kernels);
        benchmark::DoNotOptimize(records[0].data());
        benchmark::ClobberMemory();
    }
    // Counts the frames of every pair, so the rate compares directly with the single-pair
    // benchmark's.
    state.SetItemsProcessed(state.iterations() * kGroup * static_cast<int64_t>(N));
}
void BM_MultiTauExact(benchmark::State& state) { multi_tau(state, xop::MultiTauMode::exact); }

void BM_EightLag(benchmark::State& state) {
    const xop::KernelTable* kernels = choose(state);
    if (kernels == nullptr) return;
    const auto N = static_cast<std::size_t>(state.range(1));
    const std::vector<int64_t> a = trace(N, 850, 100, 3), b = trace(N, 850, 100, 4);
    std::vector<int64_t> w3(N), wp3(N), w2(N / 2), wp2(N / 2);
    const int32_t m = 16, L = 11;
    std::vector<float> g(static_cast<std::size_t>(xop::eight_lag_values(m, L)));
    for (auto _ : state) {
        xop::eight_lag_correlate(a, b, m, L, w3, wp3, w2, wp2, g, *kernels);
        benchmark::DoNotOptimize(g.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
}

void BM_LinearLag(benchmark::State& state) {
    const xop::KernelTable* kernels = choose(state);
    if (kernels == nullptr) return;
    const auto N = static_cast<std::size_t>(state.range(1));
    // The cap keeps every lag below N: the run on 8 frames computes 8 lags, and N - k in the count
    // below cannot wrap around.
    const std::size_t lags = std::min<std::size_t>(N, 1000);
    // Values from 48000 to 52095.
    const std::vector<int64_t> t1 = trace(N, 16 * 3000, 4096, 5), t2 = trace(N, 16 * 3000, 4096, 6);
    std::vector<float> record(lags);
    for (auto _ : state) {
        xop::linear_lag_corr(t1, t2, record, xop::LagSums::automatic, *kernels);
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    int64_t products = 0;
    // Lag k has N - k overlapping products: 36 in all for 8 frames, 19,500,500 for 20,000 frames
    // and 1000 lags.
    for (std::size_t k = 0; k < lags; ++k) products += static_cast<int64_t>(N - k);
    state.SetItemsProcessed(state.iterations() * products);
}

void BM_MeanAccumulate(benchmark::State& state) {
    const xop::KernelTable* kernels = choose(state);
    if (kernels == nullptr) return;
    const std::size_t pixels = 512 * 512;
    std::vector<uint16_t> frame(pixels);
    // The multiplier is odd, so each run of 65,536 pixels takes every 16-bit value once, in
    // scattered order; pixel 2 gets 81006 - 65536 = 15470.
    for (std::size_t i = 0; i < pixels; ++i) frame[i] = static_cast<uint16_t>(i * 40503u);
    // Zeroed once and not between iterations, so the sums carry over from one to the next.
    std::vector<float> acc(pixels, 0.0f);
    for (auto _ : state) {
        xop::accumulate_frame(acc, frame, *kernels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pixels));
}

// Argument 1 is not read here either, so both registrations of a variant do the same work. The
// frame is filled once, and each iteration is handed the same frame again.
void BM_Background(benchmark::State& state) {
    const xop::KernelTable* kernels = choose(state);
    if (kernels == nullptr) return;
    const std::size_t pixels = 512 * 512;
    std::vector<uint16_t> frame(pixels, 1000);
    for (auto _ : state) {
        xop::subtract_background_samples(frame, 0.5, *kernels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pixels));
}

// The order in Args is the contract with the benchmarks: range(0) is the variant, range(1) the
// frames. All four variants are registered on every machine, and choose() skips the unsupported
// ones at run time.
void paths(benchmark::internal::Benchmark* b) {
    for (int64_t p = 0; p < 4; ++p) {
        b->Args({p, 20000});
        b->Args({p, 8});
    }
}

}  // namespace

BENCHMARK(BM_MultiTauError)->Apply(paths);
BENCHMARK(BM_MultiTauErrorGroup)->Apply(paths);
BENCHMARK(BM_MultiTauExact)->Apply(paths);
BENCHMARK(BM_EightLag)->Apply(paths);
BENCHMARK(BM_LinearLag)->Apply(paths);
BENCHMARK(BM_MeanAccumulate)->Apply(paths);
BENCHMARK(BM_Background)->Apply(paths);
