// Every kernel variant this processor has gives the bits of the plain loops
// (kernels/dispatch.h): the multi-tau correlator in both modes, the
// eight-lag and linear-lag correlators, the mean image and the background
// subtraction, on inputs that reach every road inside the kernels (products
// near and past 2^31, 2^32 and 2^53, squared products past 2^63, sums past
// 2^63 and float sums past 2^24, lags without products, odd lengths).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/background.h"
#include "core/frame_window.h"
#include "kernels/dispatch.h"
#include "kernels/multi_tau.h"
#include "kernels/linear_lag.h"
#include "kernels/mean_image.h"
#include "kernels/eight_lag.h"

using namespace xop;

namespace {

// The variants other than the plain one that this processor runs.
std::vector<KernelPath> vector_paths() {
    std::vector<KernelPath> paths;
    for (KernelPath p : {KernelPath::sse2, KernelPath::avx2}) {
        if (kernel_path_supported(p)) paths.push_back(p);
    }
    return paths;
}

struct Random {
    uint64_t x = 88172645463325252u;
    uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // A trace of n elements in [base, base + spread).
    std::vector<int64_t> trace(std::size_t n, uint64_t base, uint64_t spread) {
        std::vector<int64_t> t(n);
        for (auto& v : t) v = static_cast<int64_t>(base + (spread == 0 ? 0 : next() % spread));
        return t;
    }
};

std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
    return out;
}

// Runs `f` with the plain loops and with each vector variant; every run must
// give the bits of the plain one.
template <class F>
void expect_same_on_every_path(const std::string& what, F f) {
    const auto reference = [&] {
        ScopedKernelPath plain(KernelPath::plain);
        return f();
    }();
    for (KernelPath p : vector_paths()) {
        ScopedKernelPath forced(p);
        ASSERT_EQ(kernel_path(), p);
        EXPECT_TRUE(f() == reference) << what << " on " << kernel_path_name(p);
    }
}

// Traces of the cases below: pixel-sized counts, 3 x 3 boxes, products near
// 2^31 x 2^31 and past 2^64, elements past 2^32, squares past 2^63 and
// products past 2^53 (the error lanes then give way to the plain loop),
// zero traces, a constant trace.
struct TraceCase {
    const char* name;
    uint64_t base, spread;
};
constexpr TraceCase kTraces[] = {
    {"pixel", 900, 200},
    {"box", 8000, 2000},
    {"near 2^31", (uint64_t{1} << 31) - 50, 100},
    {"near 2^32", (uint64_t{1} << 32) - 50, 100},
    {"past 2^32", uint64_t{1} << 33, uint64_t{1} << 20},
    {"squares past 2^63", uint64_t{1} << 20, uint64_t{1} << 16},
    {"products past 2^53", uint64_t{1} << 26, uint64_t{1} << 26},
    {"zero", 0, 0},
    {"constant", 7, 0},
    {"wide range", 0, uint64_t{1} << 31},
};

}  // namespace

TEST(KernelPaths, TheChosenPathIsOneThisProcessorHasAndTestsCanForceEach) {
    EXPECT_TRUE(kernel_path_supported(KernelPath::plain));
    EXPECT_TRUE(kernel_path_supported(best_kernel_path()));
    for (KernelPath p : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2}) {
        if (!kernel_path_supported(p)) continue;
        ScopedKernelPath forced(p);
        EXPECT_EQ(kernel_path(), p);
    }
    EXPECT_EQ(kernel_path(), best_kernel_path());
}

TEST(KernelPaths, MultiTauBothModesAndTheEightLagScale) {
    Random r;
    struct Scale {
        int32_t m, L;
    };
    const Scale scales[] = {{16, 11}, {8, 3}, {5, 4}, {1, 1}, {2, 6}, {15, 5}, {16, 16}};
    for (std::size_t N : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{37}, std::size_t{1001},
                          std::size_t{20000}}) {
        for (const TraceCase& c : kTraces) {
            if (N == 20000 && c.name != std::string("pixel") && c.name != std::string("near 2^32")) continue;
            const std::vector<int64_t> x = r.trace(N, c.base, c.spread), y = r.trace(N, c.base, c.spread);
            for (const Scale& s : scales) {
                for (int32_t binned : {s.m / 2, 8}) {
                    const MultiTauScale scale{s.m, s.L, binned};
                    for (MultiTauMode mode : {MultiTauMode::error_estimate, MultiTauMode::exact}) {
                        const auto run = [&] {
                            std::vector<int64_t> w3(N, -1), wp3(N, -1), w2(N / 2, -1), wp2(N / 2, -1);
                            const auto R = static_cast<std::size_t>(s.m + (s.L - 1) * binned);
                            std::vector<float> g(R, 0.0f), e(mode == MultiTauMode::exact ? 0 : R, 0.0f);
                            multi_tau_correlate(x, y, scale, mode, {w3, wp3, w2, wp2}, g, e);
                            return std::pair{bits(g), bits(e)};
                        };
                        expect_same_on_every_path(std::string(c.name) + ", N " + std::to_string(N) + ", m " +
                                                      std::to_string(s.m) + ", L " + std::to_string(s.L) + ", " +
                                                      std::to_string(binned) + " a level" +
                                                      (mode == MultiTauMode::exact ? ", exact" : ", error"),
                                                  run);
                    }
                }
            }
        }
    }
}

TEST(KernelPaths, ErrorModeFloatSumsPast2To24KeepTheirRoundings) {
    // 20,000 frames of ~1000 counts: Sx and Sy pass 2^24 after ~17,000 frames
    // and Sxy at once, so that every addition rounds.
    Random r;
    const std::vector<int64_t> x = r.trace(20000, 1000, 37), y = r.trace(20000, 990, 53);
    std::vector<float> exact_g;
    const auto run = [&](MultiTauMode mode) {
        std::vector<int64_t> w3(x.size()), wp3(x.size()), w2(x.size() / 2), wp2(x.size() / 2);
        const auto R = static_cast<std::size_t>(multi_tau_slots(16, 11));
        std::vector<float> g(R, 0.0f), e(R, 0.0f);
        multi_tau_correlate(x, y, box_scale(16, 11), mode, {w3, wp3, w2, wp2}, g, e);
        return g;
    };
    expect_same_on_every_path("error mode", [&] { return bits(run(MultiTauMode::error_estimate)); });
    EXPECT_NE(run(MultiTauMode::error_estimate), run(MultiTauMode::exact));
}

TEST(KernelPaths, EightLagCorrelator) {
    Random r;
    for (std::size_t N : {std::size_t{9}, std::size_t{401}, std::size_t{20000}}) {
        const std::vector<int64_t> a = r.trace(N, 8100 - 300, 600), b = r.trace(N, 8100 - 300, 600);
        for (int32_t m : {1, 7, 16}) {
            for (int32_t L : {1, 2, 12}) {
                expect_same_on_every_path("eight-lag, N " + std::to_string(N), [&] {
                    std::vector<int64_t> w3(N), wp3(N), w2(N / 2), wp2(N / 2);
                    std::vector<float> g(static_cast<std::size_t>(eight_lag_values(m, L)), -1.0f);
                    eight_lag_correlate(a, b, m, L, w3, wp3, w2, wp2, g);
                    return bits(g);
                });
            }
        }
    }
}

TEST(KernelPaths, LinearLagCorrelatorAndTheWideSums) {
    Random r;
    struct Case {
        const char* name;
        uint64_t base, spread;
        bool negate;  // every other element negative: signed products
    };
    const Case cases[] = {
        {"box", 48000, 4096, false},
        {"near 2^31", (uint64_t{1} << 31) - 50, 100, false},
        {"near 2^32", (uint64_t{1} << 32) - 50, 100, false},
        {"past 2^32", uint64_t{1} << 40, uint64_t{1} << 20, false},
        {"sums past 2^63", (uint64_t{1} << 31) + 12345, uint64_t{1} << 30, false},
        {"products past 2^63", uint64_t{3} << 31, uint64_t{1} << 20, false},
        {"signed", 1000, uint64_t{1} << 31, true},
        {"zero", 0, 0, false},
    };
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                          std::size_t{257}, std::size_t{1001}}) {
        for (const Case& c : cases) {
            std::vector<int64_t> t1 = r.trace(n, c.base, c.spread), t2 = r.trace(n, c.base, c.spread);
            if (c.negate) {
                for (std::size_t i = 0; i < n; i += 2) t1[i] = -t1[i];
                for (std::size_t i = 1; i < n; i += 3) t2[i] = -t2[i];
            }
            for (std::size_t lags : {std::size_t{1}, n / 2 + 1, n + 3}) {
                const auto run = [&](LagSums sums) {
                    std::vector<float> record(lags, -123.0f);
                    linear_lag_corr(t1, t2, record, sums);
                    return bits(record);
                };
                const std::string what = std::string(c.name) + ", " + std::to_string(n) + " frames, " +
                                         std::to_string(lags) + " lags";
                expect_same_on_every_path(what, [&] { return run(LagSums::automatic); });
                EXPECT_EQ(run(LagSums::automatic), run(LagSums::wide)) << what;
            }
        }
    }
}

TEST(KernelPaths, MeanImageKernels) {
    Random r;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                          std::size_t{1003}}) {
        std::vector<std::vector<uint16_t>> frames(300, std::vector<uint16_t>(n));
        for (auto& f : frames) {
            for (auto& s : f) s = static_cast<uint16_t>(r.next() >> 40);
        }
        const auto mean = [&] {
            // Past 2^24 after ~256 frames of the largest samples.
            std::vector<float> acc(n, 0.0f);
            uint16_t lo = 65535, hi = 0;
            for (const auto& f : frames) {
                accumulate_frame(acc, f);
                fold_extremes(f, lo, hi);
            }
            divide_by_frames(acc, 300);
            std::vector<uint32_t> out = bits(acc);
            out.push_back(lo);
            out.push_back(hi);
            return out;
        };
        expect_same_on_every_path("mean image of " + std::to_string(n) + " pixels", mean);
        for (KernelPath p : vector_paths()) {
            std::vector<float> acc(n, 16777216.0f), plain(n, 16777216.0f);
            accumulate_frame(acc, frames[0], p);
            accumulate_frame(plain, frames[0], KernelPath::plain);
            EXPECT_EQ(bits(acc), bits(plain)) << kernel_path_name(p);
        }
    }
}

TEST(KernelPaths, BackgroundSubtractionOfEverySampleValue) {
    // Every sample value, and an odd tail for the plain loop after the lanes.
    std::vector<uint16_t> all(65536 + 5);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i * 40503u);
    const double inf = std::numeric_limits<double>::infinity();
    const double backgrounds[] = {0.0,
                                  -0.0,
                                  0.5,
                                  -0.5,
                                  100.7,
                                  65535.5,
                                  70000.25,
                                  -123456.75,
                                  1073741824.0,
                                  -1073741824.0,
                                  1073741825.5,
                                  -3e9,
                                  4611686018427387904.0,
                                  -4611686018427387904.0 - 4096.0,
                                  1e300,
                                  inf,
                                  -inf,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min()};
    for (double bg : backgrounds) {
        std::vector<uint16_t> want = all;
        for (uint16_t& s : want) s = subtract_background(s, bg);
        for (KernelPath p : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2}) {
            if (!kernel_path_supported(p)) continue;
            std::vector<uint16_t> got = all;
            subtract_background_samples(got, bg, p);
            EXPECT_EQ(got, want) << "background " << bg << " on " << kernel_path_name(p);
        }
        std::vector<uint16_t> chosen = all;
        subtract_background_samples(chosen, bg);
        EXPECT_EQ(chosen, want) << "background " << bg;
    }
}
