/*
 * Takes a fitted decay out of a trace in two passes over the frames: the first only checks every
 * ratio to frame 0, the second writes, so a refused decay leaves the trace untouched.
 */
#include "kernels/bleach_correction.h"

#include <cmath>
#include <limits>

namespace xop {

namespace {

double decay_at(DecayKind kind, std::span<const double> p, std::size_t t, std::size_t N) {
    const auto time = static_cast<double>(t);
    switch (kind) {
        case DecayKind::exp: return p[0] * std::exp(-p[1] * time);
        case DecayKind::exp2: return p[0] * std::exp(-p[1] * time) + p[2] * std::exp(-p[3] * time);
        case DecayKind::poly: break;
    }
    // Maps frames 0 .. N - 1 onto -1 .. 1: with N = 5, frame 3 gives 0.5.
    const double x = N > 1 ? 2.0 * time / static_cast<double>(N - 1) - 1.0 : -1.0;
    double f = 0.0;
    for (std::size_t j = p.size(); j-- > 0;) f = f * x + p[j];
    return f;
}

}  // namespace

double bleach_correct(std::span<double> trace, DecayKind kind, std::span<const double> params, double most_rise) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::size_t N = trace.size();
    const std::size_t need = kind == DecayKind::exp ? 2 : kind == DecayKind::exp2 ? 4 : 1;
    if (N == 0 || params.size() < need) return kNaN;
    const double f0 = decay_at(kind, params, 0, N);
    // The negated comparison refuses a NaN f0 as well.
    if (!(f0 > 0.0) || !std::isfinite(f0)) return kNaN;
    for (std::size_t t = 0; t < N; ++t) {
        const double ratio = decay_at(kind, params, t, N) / f0;
        if (!std::isfinite(ratio) || !(ratio > 0.0) || ratio > most_rise) return kNaN;
    }
    double last = 1.0;
    for (std::size_t t = 0; t < N; ++t) {
        const double ratio = decay_at(kind, params, t, N) / f0;
        const double root = std::sqrt(ratio);
        // With f0 = 100 and a ratio of 0.25, a sample of 25 becomes 25 / 0.5 + 100 (1 - 0.5) =
        // 100.
        trace[t] = trace[t] / root + f0 * (1.0 - root);
        last = ratio;
    }
    return 1.0 - last;
}

}  // namespace xop
