// The multi-tau correlator on one pair of box traces, in both modes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kernels/multi_tau.h"

namespace {

void correlate(benchmark::State& state, xop::MultiTauMode mode, int64_t level) {
    const auto N = static_cast<std::size_t>(state.range(0));
    std::vector<int64_t> x(N), y(N), twave3(N), tpwave3(N), twave2(N / 2), tpwave2(N / 2);
    uint32_t s = 12345;
    for (std::size_t i = 0; i < N; ++i) {
        s = s * 1664525u + 1013904223u;
        x[i] = level + (s >> 22);
        y[i] = level + (s >> 12) % 1024;
    }
    const int32_t m = 16, L = 8;
    std::vector<float> correlation(static_cast<std::size_t>(xop::multi_tau_slots(m, L))), error(correlation.size());
    for (auto _ : state) {
        multi_tau_correlate(x, y, xop::box_scale(m, L), mode, {twave3, tpwave3, twave2, tpwave2}, correlation, error);
        benchmark::DoNotOptimize(correlation.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
}

// A single pixel of ~1000 counts, and a 3 x 3 box of such pixels, whose
// squared products leave the 64-bit range at level 3.
void BM_MultiTauErrorPixel(benchmark::State& state) { correlate(state, xop::MultiTauMode::error_estimate, 1000); }
void BM_MultiTauErrorBox(benchmark::State& state) { correlate(state, xop::MultiTauMode::error_estimate, 9000); }
void BM_MultiTauExactBox(benchmark::State& state) { correlate(state, xop::MultiTauMode::exact, 9000); }

}  // namespace

BENCHMARK(BM_MultiTauErrorPixel)->Arg(8)->Arg(4096);
BENCHMARK(BM_MultiTauErrorBox)->Arg(8)->Arg(4096);
BENCHMARK(BM_MultiTauExactBox)->Arg(8)->Arg(4096);
