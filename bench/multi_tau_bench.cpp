// The multi-tau correlator on one pair of box traces, in both modes, and in
// double precision (the Python module's maps of float stacks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kernels/multi_tau.h"
#include "kernels/multi_tau_double.h"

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

// A pixel of ~1000 counts as doubles with fractions, without and with the
// error (two passes over every lag's products).
void correlate_double(benchmark::State& state, bool with_error) {
    const auto N = static_cast<std::size_t>(state.range(0));
    std::vector<double> x(N), y(N), x2(N / 2), y2(N / 2);
    uint32_t s = 12345;
    for (std::size_t i = 0; i < N; ++i) {
        s = s * 1664525u + 1013904223u;
        x[i] = 1000.25 + static_cast<double>(s >> 22);
        y[i] = 999.5 + static_cast<double>((s >> 12) % 1024);
    }
    const int32_t m = 16, L = 8;
    std::vector<double> correlation(static_cast<std::size_t>(xop::multi_tau_slots(m, L)));
    std::vector<double> error(with_error ? correlation.size() : 0);
    for (auto _ : state) {
        multi_tau_double(x, y, xop::box_scale(m, L), {x2, y2}, correlation, error);
        benchmark::DoNotOptimize(correlation.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
}

void BM_MultiTauDoublePixel(benchmark::State& state) { correlate_double(state, false); }
void BM_MultiTauDoubleErrorPixel(benchmark::State& state) { correlate_double(state, true); }

}  // namespace

BENCHMARK(BM_MultiTauDoublePixel)->Arg(8)->Arg(4096);
BENCHMARK(BM_MultiTauDoubleErrorPixel)->Arg(8)->Arg(4096);
BENCHMARK(BM_MultiTauErrorPixel)->Arg(8)->Arg(4096);
BENCHMARK(BM_MultiTauErrorBox)->Arg(8)->Arg(4096);
BENCHMARK(BM_MultiTauExactBox)->Arg(8)->Arg(4096);
