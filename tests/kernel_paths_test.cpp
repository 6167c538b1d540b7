// Every kernel variant this processor has gives the bits of the plain loops
// (kernels/dispatch.h): each leaf on sizes around its register widths, and
// the multi-tau correlator in both modes and in double precision, the
// eight-lag and linear-lag correlators, the mean image and the background subtraction, on inputs that
// reach every road inside the kernels (products near and past 2^31, 2^32 and
// 2^53, squared products past 2^63, sums past 2^63 and float sums past 2^24,
// lags without products, odd lengths), and pixels' traces correlated from
// their 16-bit samples as their widened traces are. The choice of the
// variant, by the processor and STACKCORR_KERNELS, is checked here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/background.h"
#include "kernels/binning.h"
#include "kernels/blocking_error.h"
#include "kernels/dispatch.h"
#include "kernels/eight_lag.h"
#include "kernels/linear_lag.h"
#include "kernels/mean_image.h"
#include "kernels/multi_tau.h"
#include "kernels/multi_tau_double.h"
#include "kernels/pixel_rows.h"

using namespace xop;

namespace {

// The variants other than the plain one that this processor runs.
std::vector<KernelPath> vector_paths() {
    std::vector<KernelPath> paths;
    for (KernelPath p : {KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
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

std::vector<uint64_t> bits(const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<uint64_t>(d));
    return out;
}

// A trace of doubles: the integers of `t` less `offset` and scaled by
// `scale` (fractions, negative values, magnitudes past 2^53 where t is).
std::vector<double> doubles(const std::vector<int64_t>& t, double offset, double scale) {
    std::vector<double> d;
    for (int64_t v : t) d.push_back((static_cast<double>(v) - offset) * scale);
    return d;
}

// Runs `f` with the plain table and with each vector variant's; every run
// must give the bits of the plain one.
template <class F>
void expect_same_on_every_path(const std::string& what, F f) {
    const auto reference = f(kernel_table(KernelPath::plain));
    for (KernelPath p : vector_paths()) {
        const KernelTable& kernels = kernel_table(p);
        ASSERT_EQ(kernels.path, p);
        EXPECT_TRUE(f(kernels) == reference) << what << " on " << kernel_path_name(p);
    }
}

// Sizes around every register width of the leaves (2, 4, 8 and 16 lanes,
// blocks of 4 and 8 lags): 0, 1, one below and above each, odd tails.
constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1001};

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
    {"products near 2^24", 4000, 96},
    {"near 2^15", 32700, 67},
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

// Pixels' 16-bit samples in [base, base + spread) less an offset: dim ones,
// the products' 16-bit lanes up to their last admissible bound (2^15 - 1)
// and the 32-bit lanes past it, with and without an offset, samples all at
// the offset, and an offset that samples below it wrap past (as nothing
// that has checked its offset hands over).
struct SampleCase {
    const char* name;
    uint16_t base;
    uint32_t spread;
    uint16_t less;
};
constexpr SampleCase kSamples[] = {
    {"dim", 40, 60, 0},
    {"pixel less an offset", 900, 200, 880},
    {"just below 2^15", 32000, 767, 0},
    {"below 2^15 less an offset", 40000, 25000, 9000},
    {"near 65535", 65000, 536, 0},
    {"past 2^15 less an offset", 12000, 53536, 5000},
    {"at the offset", 700, 1, 700},
    {"wrapping past the offset", 0, 65536, 40000},
};

std::vector<uint16_t> samples(Random& r, std::size_t n, const SampleCase& c) {
    std::vector<uint16_t> v(n);
    for (auto& s : v) s = static_cast<uint16_t>(c.base + r.next() % c.spread);
    return v;
}

// The largest of v less the offset.
uint16_t largest_less(const std::vector<uint16_t>& v, uint16_t less) {
    uint16_t most = 0;
    for (uint16_t s : v) most = std::max(most, static_cast<uint16_t>(s - less));
    return most;
}

}  // namespace

TEST(KernelPaths, TheChosenPathIsTheForcedOneOrTheBestThisProcessorHas) {
    EXPECT_TRUE(kernel_path_supported(KernelPath::plain));
    EXPECT_TRUE(kernel_path_supported(best_kernel_path()));
    EXPECT_TRUE(kernel_path_supported(kernel_path()));
    EXPECT_EQ(&active_kernels(), &kernel_table(kernel_path()));
    EXPECT_EQ(active_kernels().path, kernel_path());
    const std::optional<KernelPath> forced = parse_kernel_path(std::getenv("STACKCORR_KERNELS"));
    if (forced && kernel_path_supported(*forced)) {
        EXPECT_EQ(kernel_path(), *forced);
        EXPECT_EQ(kernel_choice().note, "");
    } else if (forced || std::getenv("STACKCORR_KERNELS") == nullptr) {
        EXPECT_EQ(kernel_path(), best_kernel_path());
    }
}

TEST(KernelPaths, TheEnvironmentChoosesAVariantAndABadValueFallsBackToTheBest) {
    struct Case {
        const char* requested;
        KernelPath best, chosen;
        const char* note;  // a part of the note; "" for none
    };
    const Case cases[] = {
        {nullptr, KernelPath::avx2, KernelPath::avx2, ""},
        {"", KernelPath::sse2, KernelPath::sse2, ""},
        {"plain", KernelPath::avx2, KernelPath::plain, ""},
        {"sse2", KernelPath::avx2, KernelPath::sse2, ""},
        {"avx2", KernelPath::avx2, KernelPath::avx2, ""},
        {"avx2", KernelPath::avx512, KernelPath::avx2, ""},
        {"avx512", KernelPath::avx512, KernelPath::avx512, ""},
        {"avx2", KernelPath::sse2, KernelPath::sse2, "STACKCORR_KERNELS=avx2: this processor has no avx2; sse2"},
        {"avx512", KernelPath::avx2, KernelPath::avx2, "STACKCORR_KERNELS=avx512: this processor has no avx512; avx2"},
        {"sse2", KernelPath::plain, KernelPath::plain, "this processor has no sse2; plain"},
        {"AVX2", KernelPath::avx2, KernelPath::avx2,
         "STACKCORR_KERNELS=AVX2 names no variant (plain, sse2, avx2, avx512)"},
        {"avx-512", KernelPath::sse2, KernelPath::sse2, "names no variant"},
        {" plain", KernelPath::avx2, KernelPath::avx2, "names no variant"},
    };
    for (const Case& c : cases) {
        const KernelChoice choice = choose_kernel_path(c.requested, c.best);
        const std::string label = c.requested ? c.requested : "(unset)";
        EXPECT_EQ(choice.path, c.chosen) << label;
        if (*c.note == '\0') {
            EXPECT_EQ(choice.note, "") << label;
        } else {
            EXPECT_NE(choice.note.find(c.note), std::string::npos) << label << ": " << choice.note;
        }
    }
}

TEST(KernelPaths, EveryTableNamesTheCodeThatServesEachKernel) {
    for (KernelPath p : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
        if (!kernel_path_supported(p)) continue;
        const std::vector<KernelServed> rows = kernels_served(kernel_table(p));
        ASSERT_EQ(rows.size(), 19u);
        for (const KernelServed& row : rows) {
            const std::string own = kernel_path_name(p);
            const std::string reused = std::string(p == KernelPath::avx512 ? "avx2" : "plain") + " (no " + own + " gain)";
            EXPECT_TRUE(row.variant == own || (p != KernelPath::plain && row.variant == reused))
                << row.kernel << ": " << row.variant;
        }
    }
    if (kernel_path_supported(KernelPath::avx2)) {
        for (const KernelServed& row : kernels_served(kernel_table(KernelPath::avx2))) {
            EXPECT_EQ(row.variant, "avx2") << row.kernel;
        }
    }
    if (kernel_path_supported(KernelPath::avx512)) {
        // AVX-512's own leaf is the error mode's group of pairs.
        for (const KernelServed& row : kernels_served(kernel_table(KernelPath::avx512))) {
            EXPECT_EQ(row.variant, std::string(row.kernel) == "error_sums_group" ? "avx512" : "avx2 (no avx512 gain)")
                << row.kernel;
        }
    }
    if (kernel_path_supported(KernelPath::sse2)) {
        const std::vector<KernelServed> rows = kernels_served(kernel_table(KernelPath::sse2));
        EXPECT_EQ(std::string(rows[3].kernel), "largest_element");
        EXPECT_EQ(rows[3].variant, "plain (no sse2 gain)");
    }
}

TEST(KernelPaths, EveryLeafOnSizesAroundItsRegisterWidths) {
    Random r;
    for (std::size_t n : kSizes) {
        const std::string size = std::to_string(n) + " elements";
        for (const TraceCase& c : kTraces) {
            const std::vector<int64_t> a = r.trace(n, c.base, c.spread), b = r.trace(n, c.base, c.spread);
            const std::string what = std::string(c.name) + ", " + size;
            expect_same_on_every_path("wrapping_sum, " + what, [&](const KernelTable& k) {
                std::vector<int64_t> sums;
                for (std::size_t from = 0; from <= n && from < 3; ++from) sums.push_back(k.wrapping_sum(a.data(), from, n));
                return sums;
            });
            expect_same_on_every_path("largest_element, " + what, [&](const KernelTable& k) {
                bool negative = true;
                const int64_t most = k.largest_element(a.data(), n, negative);
                return std::pair{most, negative};
            });
            expect_same_on_every_path("bin_by_two, " + what, [&](const KernelTable& k) {
                std::vector<int64_t> copy(n, -1), bins(n / 2, -1), in_place = a;
                k.bin_by_two(a.data(), copy.data(), bins.data(), n);
                std::vector<int64_t> copy2(n, -1);
                k.bin_by_two(in_place.data(), copy2.data(), in_place.data(), n);  // bins over the input
                std::vector<int64_t> bins_only(n / 2, -1), bins_over = a;  // no copy
                k.bin_by_two(a.data(), nullptr, bins_only.data(), n);
                k.bin_by_two(bins_over.data(), nullptr, bins_over.data(), n);
                return std::tuple{copy, bins, copy2, in_place, bins_only, bins_over};
            });
            for (bool narrow : {false, true}) {
                if (narrow && (c.base + c.spread > (uint64_t{1} << 32))) continue;
                expect_same_on_every_path("lag_products, " + what, [&](const KernelTable& k) {
                    // Every block shape: 1 .. 19 lags from lag 0, 3 and 70,
                    // over all the terms and over a middle piece, of a with b
                    // and of a with itself.
                    std::vector<int64_t> out;
                    for (const int64_t* partner : {b.data(), a.data()}) {
                        for (std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{70}}) {
                            for (std::size_t count = 1; count <= 19 && first + count <= n; ++count) {
                                for (std::size_t begin : {std::size_t{0}, std::size_t{1}}) {
                                    if (first + count - 1 >= n - begin) continue;
                                    std::vector<int64_t> part(count, -1);
                                    k.lag_products(a.data(), partner, n, begin, n - n / 3, first, count, narrow,
                                                   part.data());
                                    out.insert(out.end(), part.begin(), part.end());
                                    if (c.base + c.spread <= 0x8000u) {  // elements below 2^15: 16-bit lanes
                                        std::fill(part.begin(), part.end(), -1);
                                        k.lag_products_small(a.data(), partner, n, begin, n - n / 3, first, count,
                                                             narrow, part.data());
                                        out.insert(out.end(), part.begin(), part.end());
                                    }
                                }
                            }
                        }
                    }
                    return out;
                });
            }
            if (c.base + c.spread <= (uint64_t{1} << 26)) {  // products below 2^53
                expect_same_on_every_path("error_sums, " + what, [&](const KernelTable& k) {
                    std::vector<float> sums;
                    for (int64_t first : {int64_t{0}, int64_t{2}}) {
                        for (int64_t count = 1; count <= 19 && first + count <= static_cast<int64_t>(n); ++count) {
                            std::vector<float> s(static_cast<std::size_t>(4 * count), -1.0f);
                            k.error_sums(a.data(), b.data(), static_cast<int64_t>(n), first, count, s.data());
                            sums.insert(sums.end(), s.begin(), s.end());
                            // Elements and products below 2^24: the float lanes.
                            if ((c.base + c.spread) * (c.base + c.spread) <= (uint64_t{1} << 24)) {
                                std::fill(s.begin(), s.end(), -1.0f);
                                k.error_sums_small(a.data(), b.data(), static_cast<int64_t>(n), first, count,
                                                   s.data());
                                sums.insert(sums.end(), s.begin(), s.end());
                            }
                        }
                    }
                    return bits(sums);
                });
            }
        }
        for (const TraceCase& c : kTraces) {
            const std::vector<double> a = doubles(r.trace(n, c.base, c.spread), c.base + 0.5 * c.spread, 0.37),
                                      b = doubles(r.trace(n, c.base, c.spread), 0.0, 1.0 / 3.0);
            const std::string what = std::string(c.name) + ", " + size;
            expect_same_on_every_path("double_lag_sums and double_lag_spread, " + what, [&](const KernelTable& k) {
                // Every block shape: 1 .. 19 lags from lag 0 and from lag 2.
                std::vector<double> out;
                for (int64_t first : {int64_t{0}, int64_t{2}}) {
                    for (int64_t count = 1; count <= 19 && first + count <= static_cast<int64_t>(n); ++count) {
                        const auto lags = static_cast<std::size_t>(count);
                        std::vector<double> sums(3 * lags, -1.0), mean(lags), spread(lags, -1.0);
                        k.double_lag_sums(a.data(), b.data(), static_cast<int64_t>(n), first, count, sums.data());
                        for (std::size_t j = 0; j < lags; ++j) mean[j] = sums[3 * j] / static_cast<double>(j + 1);
                        k.double_lag_spread(a.data(), b.data(), static_cast<int64_t>(n), first, count, mean.data(),
                                            spread.data());
                        out.insert(out.end(), sums.begin(), sums.end());
                        out.insert(out.end(), spread.begin(), spread.end());
                    }
                }
                return bits(out);
            });
        }
        std::vector<uint16_t> frame(n);
        for (auto& v : frame) v = static_cast<uint16_t>(r.next() >> 48);
        expect_same_on_every_path("mean image leaves, " + size, [&](const KernelTable& k) {
            std::vector<float> acc(n, 16777216.0f);
            for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<float>(i % 7);
            k.accumulate_frame(acc.data(), frame.data(), n);
            k.divide_by_frames(acc.data(), n, 3.0f);
            uint16_t lo = 40000, hi = 20000;  // folded, not reset: the caller's extremes stay
            k.fold_extremes(frame.data(), n, lo, hi);
            std::vector<uint32_t> out = bits(acc);
            out.push_back(lo);
            out.push_back(hi);
            return out;
        });
        // Eight frames of n + 3 pixels, rows of n pixels from pixel 3, each
        // row 11 samples apart (the gaps keep their 0xffff).
        std::vector<std::vector<uint16_t>> frames(kPixelRowFrames, std::vector<uint16_t>(n + 3));
        const uint16_t* tile[kPixelRowFrames];
        for (std::size_t t = 0; t < kPixelRowFrames; ++t) {
            for (auto& v : frames[t]) v = static_cast<uint16_t>(r.next() >> 48);
            tile[t] = frames[t].data();
        }
        expect_same_on_every_path("pixel_rows, " + size, [&](const KernelTable& k) {
            std::vector<uint16_t> rows(11 * n, 0xffff);
            k.pixel_rows(tile, 3, n, rows.data(), 11);
            return rows;
        });
        expect_same_on_every_path("widen_samples, " + size, [&](const KernelTable& k) {
            // No offset, and one that samples below it wrap past (as
            // nothing that has checked its offset hands over).
            std::vector<int64_t> wide(n, -1), wide_alone(n, -1);
            std::vector<int32_t> low(n, -1);
            int64_t sum = -1;
            const uint16_t most = k.widen_samples(frame.data(), n, 0, wide.data(), low.data(), &sum);
            const uint16_t most_alone = k.widen_samples(frame.data(), n, 0, wide_alone.data(), nullptr, nullptr);
            std::vector<int64_t> wide_less(n, -1);
            std::vector<int32_t> low_less(n, -1);
            int64_t sum_less = -1;
            const uint16_t most_less = k.widen_samples(frame.data(), n, 40000, wide_less.data(), low_less.data(),
                                                       &sum_less);
            return std::tuple{most, wide, low, sum, most_alone, wide_alone, most_less, wide_less, low_less, sum_less};
        });
        for (const SampleCase& c : kSamples) {
            const std::vector<uint16_t> a = samples(r, n, c), b = samples(r, n, c);
            const std::string what = std::string(c.name) + ", " + size;
            expect_same_on_every_path("bin_samples, " + what, [&](const KernelTable& k) {
                std::vector<int64_t> bins(n / 2 + 1, -1);  // the last one is no bin and stays
                int64_t sum = -1;
                const uint16_t most = k.bin_samples(a.data(), n, c.less, bins.data(), &sum);
                return std::tuple{most, bins, sum};
            });
            const uint16_t most_a = largest_less(a, c.less), most_b = largest_less(b, c.less);
            expect_same_on_every_path("sample_lag_products, " + what, [&](const KernelTable& k) {
                // Every block shape (1 .. 19 lags, and past a block of 64)
                // from lag 0, 3 and 70, over all the terms and over a
                // middle piece, of a with b and with itself; the bounds the
                // samples have, and the loosest of their lanes.
                std::vector<int64_t> out;
                for (const uint16_t* partner : {b.data(), a.data()}) {
                    const uint16_t most = partner == a.data() ? most_a : most_b;
                    const uint16_t loose = most < 0x8000u ? 0x7fff : 0xffff;
                    for (std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{70}}) {
                        for (std::size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 19, 70}) {
                            for (std::size_t begin : {std::size_t{0}, std::size_t{1}}) {
                                if (first + count > n || first + count - 1 >= n - begin) continue;
                                for (const auto& [ma, mb] : {std::pair{most_a, most}, std::pair{loose, loose}}) {
                                    std::vector<int64_t> part(count, -1);
                                    k.sample_lag_products(a.data(), partner, c.less, n, begin, n - n / 3, first, count,
                                                          ma, mb, part.data());
                                    out.insert(out.end(), part.begin(), part.end());
                                }
                            }
                        }
                    }
                }
                return out;
            });
        }
        expect_same_on_every_path("subtract_background, " + size, [&](const KernelTable& k) {
            std::vector<uint16_t> s = frame;
            k.subtract_background(s.data(), n, 1234.75);
            return s;
        });
    }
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
                        const auto with = [&](const KernelTable& kernels, const std::vector<int64_t>& delayed) {
                            std::vector<int64_t> w3(N, -1), wp3(N, -1), w2(N / 2, -1), wp2(N / 2, -1);
                            const auto R = static_cast<std::size_t>(s.m + (s.L - 1) * binned);
                            std::vector<float> g(R, 0.0f), e(mode == MultiTauMode::exact ? 0 : R, 0.0f);
                            multi_tau_correlate(x, delayed, scale, mode, {w3, wp3, w2, wp2}, g, e, kernels);
                            return std::pair{bits(g), bits(e)};
                        };
                        const std::string what = std::string(c.name) + ", N " + std::to_string(N) + ", m " +
                                                 std::to_string(s.m) + ", L " + std::to_string(s.L) + ", " +
                                                 std::to_string(binned) + " a level" +
                                                 (mode == MultiTauMode::exact ? ", exact" : ", error");
                        expect_same_on_every_path(what, [&](const KernelTable& k) { return with(k, y); });
                        // An autocorrelation, one trace given as both, is what two copies of it give.
                        expect_same_on_every_path(what + ", itself", [&](const KernelTable& k) { return with(k, x); });
                        const std::vector<int64_t> copy = x;
                        const KernelTable& plain = kernel_table(KernelPath::plain);
                        EXPECT_TRUE(with(plain, x) == with(plain, copy)) << what;
                    }
                }
            }
        }
    }
}

TEST(KernelPaths, PixelSamplesCorrelateAsTheirWidenedTraces) {
    // multi_tau_correlate_samples on every path against the samples widened
    // (widen_samples) and correlated by multi_tau_correlate on the plain
    // one: traces shorter than m, odd, and as long as the map's; m odd; more
    // levels than the trace has bins for; a partner and the trace itself.
    Random r;
    const MultiTauScale scales[] = {{16, 11, 8}, {16, 16, 8}, {5, 4, 2}, {1, 1, 0}, {2, 6, 1}, {15, 5, 7}, {6, 3, 8}};
    for (std::size_t N : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{15},
                          std::size_t{17}, std::size_t{37}, std::size_t{1001}, std::size_t{20000}}) {
        for (const SampleCase& c : kSamples) {
            if (N == 20000 && c.name != std::string("pixel less an offset") && c.name != std::string("near 65535")) {
                continue;
            }
            const std::vector<uint16_t> x = samples(r, N, c), y = samples(r, N, c);
            for (const MultiTauScale& scale : scales) {
                const auto R = static_cast<std::size_t>(scale.m + (scale.levels - 1) * scale.binned_lags);
                for (bool itself : {false, true}) {
                    const std::vector<uint16_t>& delayed = itself ? x : y;
                    // Today's: the traces widened, the bound their largest samples.
                    const KernelTable& plain = kernel_table(KernelPath::plain);
                    std::vector<int64_t> wx(N), wy(N);
                    int64_t sum = -1;
                    const uint16_t most_x = widen_samples(x.data(), N, c.less, wx.data(), nullptr, &sum, plain);
                    const uint16_t most_y = widen_samples(delayed.data(), N, c.less, wy.data(), nullptr, nullptr, plain);
                    std::vector<int64_t> w3(N, -1), wp3(N, -1), w2(N / 2, -1), wp2(N / 2, -1);
                    std::vector<float> want(R, 0.0f);
                    multi_tau_correlate(wx, itself ? std::span<const int64_t>(wx) : std::span<const int64_t>(wy),
                                        scale, MultiTauMode::exact, {w3, wp3, w2, wp2}, want, {}, plain,
                                        LagSumBound{most_x, most_y, true});
                    const std::string what = std::string(c.name) + ", N " + std::to_string(N) + ", m " +
                                             std::to_string(scale.m) + ", L " + std::to_string(scale.levels) +
                                             ", " + std::to_string(scale.binned_lags) + " a level" +
                                             (itself ? ", itself" : "");
                    for (KernelPath p : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2}) {
                        if (!kernel_path_supported(p)) continue;
                        std::vector<int64_t> s3(N, -1), sp3(N, -1), s2(N / 2, -1), sp2(N / 2, -1);
                        std::vector<float> got(R, 0.0f);
                        const int64_t got_sum =
                            multi_tau_correlate_samples(x, delayed, c.less, scale, {s3, sp3, s2, sp2}, got,
                                                        kernel_table(p));
                        EXPECT_EQ(bits(got), bits(want)) << what << " on " << kernel_path_name(p);
                        EXPECT_EQ(got_sum, sum) << what << " on " << kernel_path_name(p);
                        EXPECT_EQ(s3, std::vector<int64_t>(N, -1)) << what << ": twave3 is not the correlator's";
                    }
                }
            }
        }
    }
}

TEST(KernelPaths, ErrorModeGroupsOfPairsGiveEachPairItsOwnBits) {
    // One to eight pairs at once, each its own traces (pixels, the largest
    // products below 2^24, 3 x 3 boxes whose later levels leave the float
    // lanes, one pair of zeros among bright ones; every third pair one trace
    // with itself; at m 16 on 20,000 frames dim pixels only, whose sums
    // stay below 2^24), on every path, against each pair alone on the plain
    // one (the autocorrelations on two copies). Five to seven pairs mix
    // every kind of lanes in one group, in uneven numbers: pixels, boxes,
    // elements past 2^24 (double lanes), products past 2^53 (the plain loop
    // alone); at m 16 on 20,000 frames dim pixels with two boxes, whose
    // sums pass 2^24. Eight pairs once more as eight autocorrelations, as a
    // map of pixels has them.
    Random r;
    struct Scale {
        int32_t m, L;
    };
    const Scale scales[] = {{16, 11}, {32, 2}, {5, 4}, {8, 3}, {2, 6}, {1, 1}};
    const TraceCase cases[] = {{"pixel", 900, 200}, {"products near 2^24", 4000, 96}, {"zero", 0, 0},
                               {"box", 8000, 2000}, {"dim pixel", 100, 100}};
    const TraceCase mixed[] = {cases[0],
                               cases[3],
                               cases[1],
                               {"elements past 2^24", uint64_t{1} << 24, uint64_t{1} << 20},
                               cases[2],
                               cases[0],
                               {"products past 2^53", uint64_t{1} << 26, uint64_t{1} << 26},
                               cases[4]};
    for (std::size_t N : {std::size_t{3}, std::size_t{37}, std::size_t{1001}, std::size_t{20000}}) {
        for (const Scale& s : scales) {
            const auto R = static_cast<std::size_t>(multi_tau_slots(s.m, s.L));
            struct Group {
                std::size_t P;
                bool autocorrelations;
            };
            const auto self = [](const Group& group, std::size_t g) { return group.autocorrelations || g % 3 == 2; };
            std::vector<Group> groups;
            for (std::size_t P = 1; P <= static_cast<std::size_t>(kErrorGroup); ++P) groups.push_back({P, false});
            groups.push_back({static_cast<std::size_t>(kErrorGroup), true});
            for (const Group& group : groups) {
                const std::size_t P = group.P;
                const bool mix = P >= 5 && P < 8;
                std::vector<std::vector<int64_t>> x, y;
                for (std::size_t g = 0; g < P; ++g) {
                    // Else the box only in the groups of three pairs of 37
                    // frames: the others stay small enough for the group's
                    // float lanes.
                    const TraceCase& c = N == 20000 && s.m == 16 ? cases[mix && g % 3 == 1 ? 3 : 4]
                                         : mix                         ? mixed[(g + P) % 8]
                                         : P == 3 && N == 37 && g == 1 ? cases[3]
                                                                       : cases[(g + N) % 3];
                    x.push_back(r.trace(N, c.base, c.spread));
                    // Every third pair an autocorrelation: a copy here, the
                    // same trace for both in the group below.
                    y.push_back(self(group, g) ? x.back() : r.trace(N, c.base, c.spread));
                }
                std::vector<float> alone;
                for (std::size_t g = 0; g < P; ++g) {
                    std::vector<int64_t> w3(N), wp3(N), w2(N / 2), wp2(N / 2);
                    std::vector<float> gv(R, 0.0f), e(R, 0.0f);
                    multi_tau_correlate(x[g], y[g], box_scale(s.m, s.L), MultiTauMode::error_estimate,
                                        {w3, wp3, w2, wp2}, gv, e, kernel_table(KernelPath::plain));
                    alone.insert(alone.end(), gv.begin(), gv.end());
                    alone.insert(alone.end(), e.begin(), e.end());
                }
                const std::string what = "N " + std::to_string(N) + ", m " + std::to_string(s.m) + ", L " +
                                         std::to_string(s.L) + ", " + std::to_string(P) +
                                         (group.autocorrelations ? " autocorrelations" : " pairs");
                for (KernelPath path : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
                    if (!kernel_path_supported(path)) continue;
                    std::vector<std::vector<int64_t>> work(4 * P);
                    std::vector<std::vector<float>> records(2 * P, std::vector<float>(R, 0.0f));
                    std::vector<MultiTauPair> pairs;
                    for (std::size_t g = 0; g < P; ++g) {
                        for (std::size_t k = 0; k < 4; ++k) work[4 * g + k].assign(k < 2 ? N : N / 2, -1);
                        // Every other pair comes with its bound, as the traces of pixels do.
                        std::optional<LagSumBound> bound;
                        if (g % 2 == 1) bound = lag_sum_bound(x[g], y[g]);
                        pairs.push_back({x[g], self(group, g) ? x[g] : y[g],
                                         {work[4 * g], work[4 * g + 1], work[4 * g + 2], work[4 * g + 3]},
                                         records[2 * g], records[2 * g + 1], bound});
                    }
                    multi_tau_error_group(pairs, box_scale(s.m, s.L), kernel_table(path));
                    std::vector<float> together;
                    for (const auto& rec : records) together.insert(together.end(), rec.begin(), rec.end());
                    EXPECT_EQ(bits(together), bits(alone)) << what << " on " << kernel_path_name(path);
                }
            }
        }
    }
}

TEST(KernelPaths, MultiTauDoubleWithAndWithoutTheError) {
    Random r;
    struct Scale {
        int32_t m, L;
    };
    const Scale scales[] = {{16, 11}, {8, 3}, {5, 4}, {1, 1}, {2, 6}, {16, 16}};
    for (std::size_t N : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{37}, std::size_t{1001},
                          std::size_t{20000}}) {
        for (const TraceCase& c : kTraces) {
            if (N == 20000 && c.name != std::string("pixel")) continue;
            const std::vector<double> x = doubles(r.trace(N, c.base, c.spread), c.base + 0.25 * c.spread, 0.5),
                                      y = doubles(r.trace(N, c.base, c.spread), 0.0, 0.1);
            for (const Scale& s : scales) {
                for (bool with_error : {false, true}) {
                    const auto run = [&](const KernelTable& kernels) {
                        std::vector<double> x2(N / 2, -1.0), y2(N / 2, -1.0);
                        const auto R = static_cast<std::size_t>(multi_tau_slots(s.m, s.L));
                        std::vector<double> g(R, 0.0), e(with_error ? R : 0, 0.0);
                        multi_tau_double(x, y, box_scale(s.m, s.L), {x2, y2}, g, e, kernels);
                        return std::pair{bits(g), bits(e)};
                    };
                    expect_same_on_every_path(std::string(c.name) + ", N " + std::to_string(N) + ", m " +
                                                  std::to_string(s.m) + ", L " + std::to_string(s.L) +
                                                  (with_error ? ", with the error" : ""),
                                              run);
                }
            }
        }
    }
}

// The blocking error and its segments, lags side by side: integer traces
// (the quotients from reciprocals, or from a table for photon counts), and
// doubles with negative values,
// fractions, a -0.0 and elements near 2^-120 (the divisions); lag counts
// around the lanes (m 40 needs blocks of 16, 8 and 4 lags), segments of
// fewer frames than the longest lags, traces too short to block.
TEST(KernelPaths, BlockingErrorAndItsSegments) {
    Random r;
    struct Scale {
        int32_t m, L;
    };
    const Scale scales[] = {{16, 11}, {8, 5}, {6, 4}, {2, 6}, {40, 3}, {10, 2}};
    const auto run_all = [&](const std::string& what, const std::vector<double>& x, const std::vector<double>& y) {
        for (const Scale& s : scales) {
            for (int64_t blocks : {int64_t{0}, int64_t{3}, int64_t{7}, int64_t{64}}) {
                if (blocks > static_cast<int64_t>(x.size())) continue;
                const auto R = static_cast<std::size_t>(multi_tau_slots(s.m, s.L));
                expect_same_on_every_path(what + ", m " + std::to_string(s.m) + ", L " + std::to_string(s.L) +
                                              ", " + std::to_string(blocks) + " segments",
                                          [&](const KernelTable& kernels) {
                                              BlockingWork work(0);
                                              std::vector<double> sd(R, -1.0);
                                              std::vector<float> d(static_cast<std::size_t>(blocks) * R, -1.0f);
                                              const BlockingOutput cut{blocks, d};
                                              blocking_error(x, y, s.m, s.L, work, sd, blocks > 0 ? &cut : nullptr,
                                                             kernels);
                                              return std::pair{bits(sd), bits(d)};
                                          });
            }
        }
    };
    for (std::size_t N : {std::size_t{0}, std::size_t{15}, std::size_t{17}, std::size_t{40}, std::size_t{201},
                          std::size_t{1001}, std::size_t{5000}}) {
        for (const TraceCase& c : kTraces) {
            if (N == 5000 && c.name != std::string("pixel") && c.name != std::string("box")) continue;
            const std::string what = std::string(c.name) + ", N " + std::to_string(N);
            const std::vector<int64_t> a = r.trace(N, c.base, c.spread), b = r.trace(N, c.base, c.spread);
            run_all(what, doubles(a, 0.0, 1.0), doubles(b, 0.0, 1.0));
            if (N > 40) continue;
            std::vector<double> x = doubles(a, c.base + 0.5 * c.spread, 0.37), y = doubles(b, 0.0, 0x1p-120);
            if (N > 3) x[3] = -0.0;
            run_all(what + ", doubles", x, y);
        }
        // Photon counts: few values, whose quotients come from a table.
        const std::vector<int64_t> a = r.trace(N, 0, 40), b = r.trace(N, 0, 40);
        run_all("counts, N " + std::to_string(N), doubles(a, 0.0, 1.0), doubles(b, 0.0, 1.0));
    }
    // A pair whose lags' means are zero on some lags only: a dark start.
    std::vector<double> x(300, 0.0), y(300, 0.0);
    for (std::size_t t = 290; t < 300; ++t) x[t] = y[t] = 5.0;
    run_all("dark but for the last frames", x, y);
}

TEST(KernelPaths, ErrorModeFloatSumsPast2To24KeepTheirRoundings) {
    // 20,000 frames of ~1000 counts: Sx and Sy pass 2^24 after ~17,000 frames
    // and Sxy at once, so that every addition rounds.
    Random r;
    const std::vector<int64_t> x = r.trace(20000, 1000, 37), y = r.trace(20000, 990, 53);
    std::vector<float> exact_g;
    const auto run = [&](MultiTauMode mode, const KernelTable& kernels) {
        std::vector<int64_t> w3(x.size()), wp3(x.size()), w2(x.size() / 2), wp2(x.size() / 2);
        const auto R = static_cast<std::size_t>(multi_tau_slots(16, 11));
        std::vector<float> g(R, 0.0f), e(R, 0.0f);
        multi_tau_correlate(x, y, box_scale(16, 11), mode, {w3, wp3, w2, wp2}, g, e, kernels);
        return g;
    };
    expect_same_on_every_path("error mode",
                              [&](const KernelTable& k) { return bits(run(MultiTauMode::error_estimate, k)); });
    const KernelTable& plain = kernel_table(KernelPath::plain);
    EXPECT_NE(run(MultiTauMode::error_estimate, plain), run(MultiTauMode::exact, plain));
}

TEST(KernelPaths, EightLagCorrelator) {
    Random r;
    for (std::size_t N : {std::size_t{9}, std::size_t{401}, std::size_t{20000}}) {
        const std::vector<int64_t> a = r.trace(N, 8100 - 300, 600), b = r.trace(N, 8100 - 300, 600);
        for (int32_t m : {1, 7, 16}) {
            for (int32_t L : {1, 2, 12}) {
                expect_same_on_every_path("eight-lag, N " + std::to_string(N), [&](const KernelTable& k) {
                    std::vector<int64_t> w3(N), wp3(N), w2(N / 2), wp2(N / 2);
                    std::vector<float> g(static_cast<std::size_t>(eight_lag_values(m, L)), -1.0f);
                    eight_lag_correlate(a, b, m, L, w3, wp3, w2, wp2, g, k);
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
                const auto run = [&](LagSums sums, const KernelTable& kernels) {
                    std::vector<float> record(lags, -123.0f);
                    linear_lag_corr(t1, t2, record, sums, kernels);
                    return bits(record);
                };
                const std::string what = std::string(c.name) + ", " + std::to_string(n) + " frames, " +
                                         std::to_string(lags) + " lags";
                expect_same_on_every_path(what, [&](const KernelTable& k) { return run(LagSums::automatic, k); });
                // The blocked 64-bit pieces against the 128-bit loop of each lag.
                const KernelTable& plain = kernel_table(KernelPath::plain);
                EXPECT_EQ(run(LagSums::automatic, plain), run(LagSums::wide, plain)) << what;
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
        const auto mean = [&](const KernelTable& k) {
            // Past 2^24 after ~256 frames of the largest samples.
            std::vector<float> acc(n, 0.0f);
            uint16_t lo = 65535, hi = 0;
            for (const auto& f : frames) {
                accumulate_frame(acc, f, k);
                fold_extremes(f, lo, hi, k);
            }
            divide_by_frames(acc, 300, k);
            std::vector<uint32_t> out = bits(acc);
            out.push_back(lo);
            out.push_back(hi);
            return out;
        };
        expect_same_on_every_path("mean image of " + std::to_string(n) + " pixels", mean);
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
        for (KernelPath p : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
            if (!kernel_path_supported(p)) continue;
            std::vector<uint16_t> got = all;
            subtract_background_samples(got, bg, kernel_table(p));
            EXPECT_EQ(got, want) << "background " << bg << " on " << kernel_path_name(p);
        }
        std::vector<uint16_t> chosen = all;
        subtract_background_samples(chosen, bg);
        EXPECT_EQ(chosen, want) << "background " << bg;
    }
}
