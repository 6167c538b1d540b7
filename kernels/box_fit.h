// The imaging FCS fit of one box, for the Python module's fit_map: the
// covariance of G across the lags fitted (from the box's segments, shrunk
// toward its diagonal; or its standard errors; or none), the start searched
// on a grid of correlation times, Levenberg-Marquardt on the free parameters
// within their bounds, the parameters' covariance and the model's evidence.
//
// Every step is the package's numpy fit (stackcorr/fit.py) of one row, with
// the same arithmetic in the same order: sums over a row pairwise as numpy's
// add.reduce does them (a buffer of 8,192 values at a time), sums along
// another axis and the matrix products in index order, one operation at a
// time. The functions exp, expm1, log, log1p
// and erf come from the caller (FitMath), so that the module can hand over
// the very loops numpy and scipy run and the fit gives the package's bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace xop {

// One elementwise function over an array: out[i] = f(in[i]) for i < n (out
// may be in).
struct ElementFunction {
    void (*call)(const double* in, double* out, std::size_t n, const void* context) = nullptr;
    const void* context = nullptr;
    void operator()(const double* in, double* out, std::size_t n) const { call(in, out, n, context); }
};

struct FitMath {
    ElementFunction exp, expm1, log, log1p, erf;
};

// The C library's functions, for callers without numpy's.
FitMath libm_fit_math();

// The models, with their parameters in fit order:
//   two_d   (D, N, g_inf):          g_inf + R(D) / N
//   two_d2  (D, D2, F2, N, g_inf):  g_inf + ((1 - F2) R(D) + F2 R(D2)) / N
//   three_d (D, N, g_inf):          g_inf + R(D) Z(D) / N
// with R(D) = (F(p) / F(w0))^2, p = sqrt(4 D tau + w0^2), F(p) = a erf(a / p)
// + p / sqrt(pi) expm1(-a^2 / p^2), and Z(D) = (1 + 4 D tau / psf_z^2)^-1/2.
enum class FitModel : int32_t { two_d, two_d2, three_d };

// How a parameter is fitted: on its log, its logit or as it is.
enum class Transform : int32_t { log, logit, linear };

enum class FitWeights : int32_t { none, errors, segments };

// What every box of a call shares.
struct BoxFitSetup {
    FitModel model = FitModel::two_d;
    std::span<const Transform> transforms;  // one a model parameter
    std::span<const double> fixed;          // one a model parameter: its value when not free
    std::span<const int32_t> free;          // the free parameters' numbers among the model's, k of them
    std::span<const double> tau;            // the lags fitted, s: n
    std::span<const double> lo, hi;         // the free parameters' bounds (transformed), k each
    std::span<const double> log_width;      // log of each free parameter's prior width, k
    std::span<const double> grid;           // the start's correlation times, s
    // The start's one-component shape at every grid time, grid x n, where
    // the caller made them once for all its boxes (fit_grid_shapes: they
    // depend on the lags and the geometry alone); empty: each fit makes its
    // own, the same values.
    std::span<const double> shapes;
    double a = 0.0, w0 = 0.0, psf_z = 0.0;  // the geometry, um
    double overlap_w0 = 0.0;                // F(w0), as the package computes it
    FitWeights weights = FitWeights::none;
    std::size_t blocks = 0;                 // segments a box, with FitWeights::segments
    int iterations = 500;
};

// One box's data: G - 1 at the n lags (0 where not fitted), which lags are
// fitted, and their standard errors (n) or the segments' deviations
// (blocks x n, 0 at the lags not fitted) as the weights ask.
struct BoxData {
    std::span<const double> y;
    std::span<const uint8_t> finite;
    std::span<const double> errors;
    std::span<const double> segments;
};

// One box's fit: theta (k) and its covariance cov (k x k; with segments the
// sandwich A J' C^-1 S C^-1 J A), r' r, whether it converged, the log of the
// evidence (-inf where it fails), the shrinkage intensity (NaN without
// segments) and chi^2's expectation with segments (NaN without).
struct BoxFitOut {
    std::span<double> theta;
    std::span<double> cov;
    double chi2 = 0.0;
    bool converged = false;
    double log_evidence = 0.0;
    double shrinkage = 0.0;
    double expected = 0.0;
};

// A caller's working arrays, grown on use; one a thread.
struct BoxFitWork {
    std::vector<double> W, wt, sample, x, r, J, rt, Jt, f, fs, p, q, e, m, values, shifted, theta, trial, grad, JTJ,
        M, L, z, delta, shapes, grid_D, s, tmp, cov, mat, WT, JwT, sums;
    // The box's last few decays by D (a Jacobian shifts one parameter at a
    // time, and every shift but D's leaves the decay as it was): kDecays
    // rows of the lags, the D of each, the rows filled, the next to replace.
    static constexpr std::size_t kDecays = 4;
    std::vector<double> decays;
    double decay_D[kDecays] = {};
    std::size_t decay_rows = 0, decay_next = 0;
};

void fit_box(const BoxFitSetup& setup, const FitMath& math, const BoxData& box, BoxFitWork& work, BoxFitOut& out);

// The shapes of BoxFitSetup::shapes for `setup` (its own shapes unused):
// out holds grid x n doubles.
void fit_grid_shapes(const BoxFitSetup& setup, const FitMath& math, BoxFitWork& work, std::span<double> out);

// The sum of n values a[0], a[stride], ... pairwise, as numpy's add.reduce
// sums a row: blocks of eight in eight partial sums, halves above 128.
double pairwise_sum(const double* a, std::size_t n, std::size_t stride = 1);

}  // namespace xop
