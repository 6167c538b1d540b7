/*
 * Tests the correction that removes a fitted decay from an intensity trace in place and returns
 * the fraction bleached. The first test builds traces from a known decay and known fluctuations,
 * so the corrected trace can be predicted frame by frame. The second gives decays that cannot be
 * bleaching and expects NaN with the trace untouched.
 */
#include "kernels/bleach_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

using namespace xop;

namespace {

// The parameters go to the correction, while at computes the same decay independently for the
// expected values. It takes N because the polynomial runs on frames scaled to -1..1.
struct Decay {
    const char* name;
    DecayKind kind;
    std::vector<double> params;
    double (*at)(double t, double N);
};

const Decay kDecays[] = {
    {"exp", DecayKind::exp, {200.0, 1e-3}, [](double t, double) { return 200.0 * std::exp(-1e-3 * t); }},
    {"exp2", DecayKind::exp2, {120.0, 4e-3, 80.0, 2e-4},
     [](double t, double) { return 120.0 * std::exp(-4e-3 * t) + 80.0 * std::exp(-2e-4 * t); }},
    {"poly", DecayKind::poly, {100.0, -40.0, 5.0},
     [](double t, double N) {
         const double x = 2.0 * t / (N - 1.0) - 1.0;
         return 100.0 - 40.0 * x + 5.0 * x * x;
     }},
};

// A bleaching trace: fluctuations n(t) whose variance falls with the
// intensity, F = f + sqrt(f / f(0)) n. The correction gives f(0) + n back.
TEST(BleachCorrect, TakesTheDecayOutAndKeepsTheFluctuationsOfTheFirstFrame) {
    const std::size_t N = 1000;
    for (const Decay& d : kDecays) {
        SCOPED_TRACE(d.name);
        std::vector<double> trace(N), noise(N);
        const double f0 = d.at(0.0, N);
        for (std::size_t t = 0; t < N; ++t) {
            // A sine plus a repeating integer pattern from -6 to 6: irregular, but the same on
            // each run.
            noise[t] = 7.0 * std::sin(0.37 * static_cast<double>(t)) + ((t * 7919) % 13) - 6.0;
            const double f = d.at(static_cast<double>(t), N);
            trace[t] = f + std::sqrt(f / f0) * noise[t];
        }
        const double bleached = bleach_correct(trace, d.kind, d.params, 2.0);
        // The fraction lost from first to last frame. The polynomial starts at 100 + 40 + 5 = 145
        // and ends at 100 - 40 + 5 = 65, so 1 - 65 / 145 is about 0.552.
        EXPECT_NEAR(bleached, 1.0 - d.at(static_cast<double>(N - 1), N) / f0, 1e-12);
        for (std::size_t t = 0; t < N; ++t) EXPECT_NEAR(trace[t], f0 + noise[t], 1e-9) << "frame " << t;
    }
}

// Decays that are no bleaching: the trace stays, the fraction is NaN.
TEST(BleachCorrect, LeavesATraceWhoseDecayIsNoBleaching) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        DecayKind kind;
        std::vector<double> params;
    } cases[] = {
        {"starts at 0", DecayKind::exp, {0.0, 1e-3}},
        {"starts below 0", DecayKind::exp2, {-5.0, 1e-3, 2.0, 1e-3}},
        {"rises above twice its start", DecayKind::exp, {10.0, -1e-2}},
        {"crosses 0", DecayKind::poly, {0.0, -10.0}},
        {"not finite", DecayKind::exp, {10.0, kNaN}},
        {"too few parameters", DecayKind::exp2, {10.0, 1e-3}},
    };
    // With 200 frames, the rising exponential ends at 10 x exp(1.99), about 73, far above twice
    // its start of 10; the polynomial runs from 10 down to -10.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> trace(200, 3.5), before = trace;
        EXPECT_TRUE(std::isnan(bleach_correct(trace, c.kind, c.params, 2.0)));
        EXPECT_EQ(trace, before);
    }
}

}  // namespace
