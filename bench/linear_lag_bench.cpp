// The linear-lag correlator on two traces of N frames with L = min(N, 100)
// lags: about L x N exact multiply-adds, in int64 or in 128-bit integers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/linear_lag.h"

static void run(benchmark::State& state, xop::LagSums sums) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t lags = std::min<std::size_t>(n, 100);
    // Box sums of 16 pixels of a few thousand counts.
    std::vector<int64_t> t1(n), t2(n);
    uint32_t x = 12345;
    for (std::size_t p = 0; p < n; ++p) {
        x = x * 1103515245u + 12345u;
        t1[p] = 16 * 3000 + (x >> 20);
        t2[p] = 16 * 3000 + ((x >> 8) & 0xfff);
    }
    std::vector<float> record(lags);
    for (auto _ : state) {
        xop::linear_lag_corr(t1, t2, record, sums);
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lags * n));
}
// The automatic choice (int64 sums for these traces) and the 128-bit sums.
static void BM_LinearLagCorr(benchmark::State& state) { run(state, xop::LagSums::automatic); }
static void BM_LinearLagCorrWide(benchmark::State& state) { run(state, xop::LagSums::wide); }
BENCHMARK(BM_LinearLagCorr)->Arg(8)->Arg(10000);
BENCHMARK(BM_LinearLagCorrWide)->Arg(8)->Arg(10000);
