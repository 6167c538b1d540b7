// The correlator kernels on traces of a recording, 20,000 frames: the
// eight-lag correlator on a pair of 3 x 3 region traces (m 16, L 11), the
// multi-tau correlator in both modes on one pixel's trace (m 16, L 11, its
// autocorrelation), the error mode on a group of such pixels together, and the
// linear-lag correlator on that pixel (L 1000); the blocking error of the
// pixel's autocorrelation (m 16, L 11, the map's scale on 20,000 frames) and,
// beside it, its floor: the series' quotients alone.
// Items are lag products: for each lag, the frames (or bins) that overlap.
//
// STACKCORR_BENCH_TRACES names a folder with region_a.i32, region_b.i32 and
// pixel.i32, each one trace as little-endian 32-bit integers, a frame each
// (what `make bench` takes from its stack with tif_program). Without it the
// traces are made here: Poisson counts around 100 a pixel with a slowly
// wandering excess, like those of a real stack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernels/blocking_error.h"
#include "kernels/blocking_floor.h"
#include "kernels/dispatch.h"
#include "kernels/eight_lag.h"
#include "kernels/linear_lag.h"
#include "kernels/multi_tau.h"

namespace {

constexpr std::size_t kFrames = 20000;
constexpr int32_t kM = 16, kLevels = 11, kLinearLags = 1000;

std::vector<int64_t> made_trace(int pixels, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> wander(0.0, 0.02);
    std::vector<int64_t> trace(kFrames);
    double excess = 0.5;
    for (int64_t& v : trace) {
        excess = std::clamp(excess + wander(rng), 0.0, 2.0);
        std::poisson_distribution<int64_t> counts(pixels * 100.0 * (1.0 + excess));
        v = counts(rng);
    }
    return trace;
}

std::vector<int64_t> read_trace(const std::string& path) {
    std::vector<int64_t> trace;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char b[4];
        while (std::fread(b, 1, 4, f) == 4) {
            const uint32_t u = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
            trace.push_back(static_cast<int32_t>(u));
        }
        std::fclose(f);
    }
    return trace;
}

struct Traces {
    std::vector<int64_t> region_a, region_b, pixel;
};

const Traces& traces() {
    static const Traces t = [] {
        const char* folder = std::getenv("STACKCORR_BENCH_TRACES");
        if (folder == nullptr) return Traces{made_trace(9, 1), made_trace(9, 2), made_trace(1, 3)};
        const std::string f(folder);
        return Traces{read_trace(f + "/region_a.i32"), read_trace(f + "/region_b.i32"), read_trace(f + "/pixel.i32")};
    }();
    return t;
}

bool usable(benchmark::State& state, const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    if (a.empty() || a.size() != b.size()) {
        state.SkipWithError("the traces of STACKCORR_BENCH_TRACES are missing or differ in length");
        return false;
    }
    return true;
}

// The products of a multi-tau scale on N frames: level 0, lags 0 .. m - 1
// over N - lag frames; level k, `binned` lags from m / 2 bins over the
// floor(N / 2^k) bins less the lag.
int64_t multi_tau_products(std::size_t frames, xop::MultiTauScale scale) {
    int64_t products = 0, n = static_cast<int64_t>(frames);
    for (int64_t lag = 0; lag < scale.m; ++lag) products += std::max<int64_t>(0, n - lag);
    for (int32_t level = 1; level < scale.levels; ++level) {
        n /= 2;
        for (int64_t i = 0; i < scale.binned_lags; ++i) products += std::max<int64_t>(0, n - (scale.m / 2 + i));
    }
    return products;
}

void BM_StackEightLag(benchmark::State& state) {
    const auto& a = traces().region_a;
    const auto& b = traces().region_b;
    if (!usable(state, a, b)) return;
    const std::size_t n = a.size();
    std::vector<int64_t> twave3(n), tpwave3(n), twave2(n / 2), tpwave2(n / 2);
    std::vector<float> g(static_cast<std::size_t>(xop::eight_lag_values(kM, kLevels)));
    for (auto _ : state) {
        xop::eight_lag_correlate(a, b, kM, kLevels, twave3, tpwave3, twave2, tpwave2, g);
        benchmark::DoNotOptimize(g.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * multi_tau_products(n, {kM, kLevels, 8}));
}

void multi_tau_pixel(benchmark::State& state, xop::MultiTauMode mode) {
    const auto& x = traces().pixel;
    if (!usable(state, x, x)) return;
    const std::size_t n = x.size();
    std::vector<int64_t> twave3(n), tpwave3(n), twave2(n / 2), tpwave2(n / 2);
    const auto slots = static_cast<std::size_t>(xop::multi_tau_slots(kM, kLevels));
    std::vector<float> correlation(slots), error(slots);
    for (auto _ : state) {
        multi_tau_correlate(x, x, xop::box_scale(kM, kLevels), mode, {twave3, tpwave3, twave2, tpwave2}, correlation,
                            error);
        benchmark::DoNotOptimize(correlation.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * multi_tau_products(n, xop::box_scale(kM, kLevels)));
}

void BM_StackMultiTauExactPixel(benchmark::State& state) { multi_tau_pixel(state, xop::MultiTauMode::exact); }
void BM_StackMultiTauErrorPixel(benchmark::State& state) { multi_tau_pixel(state, xop::MultiTauMode::error_estimate); }

// The error mode as tif_program_s runs it on pixels: a full group of
// autocorrelations together (kErrorGroup, eight: copies of the pixel's
// trace, each with its own arrays, and the bound that comes with the traces
// of pixels). Items: the group's products.
void BM_StackMultiTauErrorGroup(benchmark::State& state) {
    const auto& x = traces().pixel;
    if (!usable(state, x, x)) return;
    const std::size_t n = x.size();
    const auto slots = static_cast<std::size_t>(xop::multi_tau_slots(kM, kLevels));
    constexpr auto kGroup = static_cast<std::size_t>(xop::kErrorGroup);
    std::vector<std::vector<int64_t>> trace(kGroup, x), work;
    std::vector<std::vector<float>> records(2 * kGroup, std::vector<float>(slots));
    std::vector<xop::MultiTauPair> pairs;
    for (std::size_t g = 0; g < kGroup; ++g) {
        for (std::size_t k = 0; k < 4; ++k) work.emplace_back(k < 2 ? n : n / 2);
    }
    for (std::size_t g = 0; g < kGroup; ++g) {
        pairs.push_back({trace[g], trace[g], {work[4 * g], work[4 * g + 1], work[4 * g + 2], work[4 * g + 3]},
                         records[2 * g], records[2 * g + 1], xop::lag_sum_bound(trace[g], trace[g])});
    }
    for (auto _ : state) {
        xop::multi_tau_error_group(pairs, xop::box_scale(kM, kLevels));
        benchmark::DoNotOptimize(records[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kGroup) *
                            multi_tau_products(n, xop::box_scale(kM, kLevels)));
}

void BM_StackLinearLag(benchmark::State& state) {
    const auto& x = traces().pixel;
    if (!usable(state, x, x)) return;
    const auto n = static_cast<int64_t>(x.size());
    std::vector<float> record(kLinearLags);
    for (auto _ : state) {
        xop::linear_lag_corr(x, x, record);
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    int64_t products = 0;
    for (int64_t lag = 0; lag < kLinearLags; ++lag) products += std::max<int64_t>(0, n - lag);
    state.SetItemsProcessed(state.iterations() * products);
}

// The blocking error of the pixel's autocorrelation, every slot, as the map
// computes it for a box (sd="blocking").
void BM_StackBlockingPixel(benchmark::State& state) {
    const auto& x = traces().pixel;
    if (!usable(state, x, x)) return;
    const auto slots = static_cast<std::size_t>(xop::multi_tau_slots(kM, kLevels));
    std::vector<float> sd(slots);
    xop::BlockingWork work(x.size());
    for (auto _ : state) {
        xop::blocking_error(x, x, kM, kLevels, work, sd);
        benchmark::DoNotOptimize(sd.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * multi_tau_products(x.size(), xop::box_scale(kM, kLevels)));
}

// The floor under it: the series' quotients alone (kernels/blocking_floor.h).
void BM_StackBlockingQuotients(benchmark::State& state) {
    const auto& x = traces().pixel;
    if (!usable(state, x, x)) return;
    if (!xop::kernel_path_supported(xop::KernelPath::avx2)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const std::vector<double> trace(x.begin(), x.end());
    for (auto _ : state) benchmark::DoNotOptimize(xop::blocking_quotients_floor(trace, kM, kLevels));
    state.SetItemsProcessed(state.iterations() * multi_tau_products(x.size(), xop::box_scale(kM, kLevels)));
}

}  // namespace

BENCHMARK(BM_StackBlockingPixel);
BENCHMARK(BM_StackBlockingQuotients);
BENCHMARK(BM_StackEightLag);
BENCHMARK(BM_StackMultiTauExactPixel);
BENCHMARK(BM_StackMultiTauErrorPixel);
BENCHMARK(BM_StackMultiTauErrorGroup);
BENCHMARK(BM_StackLinearLag);
