/*
 * Tests the fit of one box's correlation curve by making curves from known parameters and asking
 * for those parameters back. The model formulas are written out again in this file, so the
 * expected curve does not come from the code under test. For each case the test builds the lags,
 * the transforms with their bounds, the errors and the segment curves, runs fit_box, and undoes
 * the transforms before comparing. The cases span three models and three kinds of weights.
 */
#include "kernels/box_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

using namespace xop;

namespace {

constexpr double kA = 0.2, kW0 = 0.16, kPsfZ = 0.5;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Needs p above 0, since it divides by it. expm1 gives exp(-q^2) - 1 without losing digits when q
// is small, that is, when p is much larger than kA.
double overlap(double p) {
    const double q = kA / p;
    return kA * std::erf(q) + p / std::sqrt(std::numbers::pi) * std::expm1(-q * q);
}

// Equals 1 at tau = 0, where the square root gives back kW0, and falls as tau grows for positive
// D. The ratio is squared for the two equal directions of the plane.
double decay(double D, double tau) {
    const double ratio = overlap(std::sqrt(4.0 * D * tau + kW0 * kW0)) / overlap(kW0);
    return ratio * ratio;
}

struct Case {
    const char* name;
    FitModel model;
    std::vector<double> truth;  // the model's parameters in fit order
    FitWeights weights;
};

// The last parameter is an offset and the one before it divides the decay. For truth {4, 2, 1e-3}
// the curve starts at 1e-3 + 1 / 2 = 0.501. The two-component model leaves the switch and mixes
// two decays, v[2] being the share of the second.
double curve(const Case& c, double tau) {
    const std::vector<double>& v = c.truth;
    switch (c.model) {
        case FitModel::two_d: return v[2] + decay(v[0], tau) / v[1];
        case FitModel::three_d: return v[2] + decay(v[0], tau) / std::sqrt(1.0 + 4.0 * v[0] * tau / (kPsfZ * kPsfZ)) / v[1];
        case FitModel::two_d2: break;
    }
    return v[4] + ((1.0 - v[2]) * decay(v[0], tau) + v[2] * decay(v[1], tau)) / v[3];
}

const Case kCases[] = {
    {"2d unweighted", FitModel::two_d, {4.0, 2.0, 1e-3}, FitWeights::none},
    {"2d errors", FitModel::two_d, {4.0, 2.0, 1e-3}, FitWeights::errors},
    {"2d segments", FitModel::two_d, {4.0, 2.0, 1e-3}, FitWeights::segments},
    {"3d segments", FitModel::three_d, {1.5, 5.0, -2e-3}, FitWeights::segments},
    {"2d2 errors", FitModel::two_d2, {10.0, 0.5, 0.4, 3.0, 0.0}, FitWeights::errors},
};

// A noiseless curve over 30 lags (one of them left out) is fitted back to
// its parameters, whatever the weights, with a finite covariance.
TEST(BoxFit, FitsANoiselessCurveBackToItsParameters) {
    const std::size_t n = 30, blocks = 16, skipped = 7;
    std::vector<double> tau(n), grid(48);
    // Lags evenly spaced in the logarithm, from 1e-3 to 0.3.
    for (std::size_t i = 0; i < n; ++i) tau[i] = 1e-3 * std::pow(300.0, static_cast<double>(i) / (n - 1));
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // The grid reaches a factor of ten past the lags on both sides, from 1e-4 to 3.
        grid[i] = tau[0] / 10.0 * std::pow(tau[n - 1] * 100.0 / tau[0], static_cast<double>(i) / (grid.size() - 1));
    }
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::size_t P = c.truth.size();
        std::vector<Transform> transforms(P, Transform::log);
        // The offset may be zero or negative, as in the 3d case, so it cannot be fitted as a
        // logarithm. The share must stay between 0 and 1, hence the logit.
        transforms[P - 1] = Transform::linear;
        if (c.model == FitModel::two_d2) transforms[2] = Transform::logit;
        std::vector<int32_t> free(P);
        std::vector<double> fixed(P, std::numeric_limits<double>::quiet_NaN()), lo(P), hi(P), log_width(P);
        for (std::size_t j = 0; j < P; ++j) {
            free[j] = static_cast<int32_t>(j);
            // Bounds apply to the transformed values: a logit of -7..7 keeps the share between
            // about 0.0009 and 0.9991. An unbounded parameter gets a log_width of 0, because the
            // logarithm of its width would be infinite.
            lo[j] = transforms[j] == Transform::linear ? -kInf : transforms[j] == Transform::logit ? -7.0 : -30.0;
            hi[j] = -lo[j];
            log_width[j] = std::isfinite(lo[j]) ? std::log(hi[j] - lo[j]) : 0.0;
        }
        std::vector<double> y(n), errors(n), segments(blocks * n);
        std::vector<uint8_t> finite(n, 1);
        // The skipped lag is flagged as unusable and its value set to 0, far off the curve, so a
        // fit that read it anyway would miss the parameters.
        finite[skipped] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = i == skipped ? 0.0 : curve(c, tau[i]);
            errors[i] = 1e-3 * (1.0 + static_cast<double>(i) / n);
            for (std::size_t b = 0; b < blocks; ++b) {
                const double wobble = std::sin(0.7 * static_cast<double>(b * n + i)) + 0.3 * std::cos(1.3 * b);
                // One row of n lags for each block. The factors 1e-3 and 1e3 cancel, leaving
                // wobble x errors[i]. With 16 blocks for 29 usable lags, a plain sample covariance
                // cannot have full rank.
                segments[b * n + i] = i == skipped ? 0.0 : 1e-3 * wobble * errors[i] * 1e3;
            }
        }
        BoxFitSetup setup;
        setup.model = c.model;
        setup.transforms = transforms;
        setup.fixed = fixed;
        setup.free = free;
        setup.tau = tau;
        setup.lo = lo;
        setup.hi = hi;
        setup.log_width = log_width;
        setup.grid = grid;
        setup.a = kA;
        setup.w0 = kW0;
        setup.psf_z = kPsfZ;
        setup.overlap_w0 = overlap(kW0);
        setup.weights = c.weights;
        setup.blocks = blocks;
        BoxData box{y, finite, errors, segments};
        std::vector<double> theta(P), cov(P * P);
        BoxFitOut out;
        out.theta = theta;
        out.cov = cov;
        BoxFitWork work;
        fit_box(setup, libm_fit_math(), box, work, out);
        EXPECT_TRUE(out.converged);
        std::vector<double> fitted(P);
        for (std::size_t j = 0; j < P; ++j) {
            // Undoes each transform, since theta is returned on the transformed scale while truth
            // holds the plain values.
            fitted[j] = transforms[j] == Transform::log     ? std::exp(theta[j])
                        : transforms[j] == Transform::logit ? 1.0 / (1.0 + std::exp(-theta[j]))
                                                            : theta[j];
        }
        // Swapping the two components and replacing the share by 1 - share gives the same curve:
        // {0.5, 10, 0.6} means the same as {10, 0.5, 0.4}.
        if (c.model == FitModel::two_d2 && fitted[0] < fitted[1]) {  // the components either way round
            std::swap(fitted[0], fitted[1]);
            fitted[2] = 1.0 - fitted[2];
        }
        for (std::size_t j = 0; j < P; ++j) {
            // The tolerance is relative above 1 and absolute below: 1e-4 for a truth of 10, 1e-5
            // for an offset of 0.
            EXPECT_NEAR(fitted[j], c.truth[j], 1e-5 * std::max(1.0, std::abs(c.truth[j]))) << "parameter " << j;
            EXPECT_TRUE(std::isfinite(cov[j * P + j]) && cov[j * P + j] > 0.0) << "parameter " << j;
        }
        EXPECT_TRUE(std::isfinite(out.log_evidence));
        // Shrinkage is a share between 0 and 1 and is expected only with segment weights; the
        // other weights must report NaN.
        if (c.weights == FitWeights::segments) {
            EXPECT_GE(out.shrinkage, 0.0);
            EXPECT_LE(out.shrinkage, 1.0);
            EXPECT_TRUE(std::isfinite(out.expected));
        } else {
            EXPECT_TRUE(std::isnan(out.shrinkage));
        }
    }
}

}  // namespace
