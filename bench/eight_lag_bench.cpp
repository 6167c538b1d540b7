// The eight-lag correlator over traces of N frames, m 16, L 8.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kernels/eight_lag.h"

// Fills two synthetic traces and allocates the work arrays and the result before the timed loop,
// so only eight_lag_correlate is measured. Every iteration reuses the same arrays without clearing
// them. Items are frames, not lag products, so the rate does not count the lags computed per
// frame.
static void BM_EightLagCorrelate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<int64_t> a(n), b(n), twave3(n), tpwave3(n), twave2(n / 2), tpwave2(n / 2);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = 4000 + static_cast<int64_t>(i % 97);
        b[i] = 3000 + static_cast<int64_t>(i % 89);
    }
    constexpr int32_t m = 16, levels = 8;
    std::vector<float> g(static_cast<std::size_t>(xop::eight_lag_values(m, levels)));
    for (auto _ : state) {
        xop::eight_lag_correlate(a, b, m, levels, twave3, tpwave3, twave2, tpwave2, g);
        benchmark::DoNotOptimize(g.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_EightLagCorrelate)->Arg(8)->Arg(100000);
