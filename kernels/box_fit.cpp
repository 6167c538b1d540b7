/*
 * Fits a model curve to one box's values over the lags by damped least squares and reports the
 * parameters, their covariance, chi^2 and a log evidence. A fit runs in a fixed order: weights
 * from the errors or the segments, a start from a grid search, the iterations, the evidence and,
 * with segments, a corrected covariance. The steps hand their results on through one reusable
 * workspace, whose scratch arrays serve several steps in turn, so an array holds its content only
 * until the next step that takes it. Sums keep a set order, numpy's pairwise one or plain left to
 * right, because another order would change the last bits.
 */
#include "kernels/box_fit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace xop {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// numpy's minimum, maximum and clip: a NaN in either operand is the result.
double np_min(double a, double b) { return (a <= b || std::isnan(a)) ? a : b; }
double np_max(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }
// A NaN in x or in either bound comes out as NaN, since each comparison with it fails and the
// failing branch hands it on.
double np_clip(double x, double lo, double hi) {
    const double low = std::isnan(x) ? x : (x > lo ? x : lo);
    return std::isnan(low) ? low : (low < hi ? low : hi);
}

// A row's sum as numpy's add.reduce gives it: the identity 0 plus the
// pairwise sum of each buffer of 8,192 values (numpy's buffer size) in turn.
double row_sum(const double* a, std::size_t n, std::size_t stride = 1) {
    constexpr std::size_t kBuffer = 8192;
    double sum = 0.0;
    // The last buffer is the shorter one: 10,000 values are summed as 8,192 and then 1,808.
    for (std::size_t i = 0; i < n; i += kBuffer) sum += pairwise_sum(a + i * stride, std::min(kBuffer, n - i), stride);
    return sum;
}

// Gives a scalar function the array signature that FitMath calls; the last argument, a context, is
// unused. Each input is read before its output is written, so in and out may be the same array,
// which compute_decay relies on.
template <double (*F)(double)>
void libm_call(const double* in, double* out, std::size_t n, const void*) {
    for (std::size_t i = 0; i < n; ++i) out[i] = F(in[i]);
}
double c_exp(double x) { return std::exp(x); }
double c_expm1(double x) { return std::expm1(x); }
double c_log(double x) { return std::log(x); }
double c_log1p(double x) { return std::log1p(x); }
double c_erf(double x) { return std::erf(x); }

// The lower Cholesky factor of the k x k matrix A (row-major) into L, by
// columns, every sum in order; a pivot not above 0 gives NaN and false.
bool cholesky(const double* A, std::size_t k, double* L, double* column) {
    // Only the lower triangle of A is read, and column is scratch for k values. For A = [4 2; 2 5]
    // the first column gives 2 and 2 / 2 = 1, the second pivot is 5 - 1 * 1 = 4, and so L = [2 0;
    // 1 2].
    bool ok = true;
    for (std::size_t i = 0; i < k * k; ++i) L[i] = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = j; i < k; ++i) column[i - j] = A[i * k + j];
        for (std::size_t p = 0; p < j; ++p) {
            for (std::size_t i = j; i < k; ++i) column[i - j] -= L[i * k + p] * L[j * k + p];
        }
        const double pivot = column[0];
        ok = ok && pivot > 0.0;
        // A NaN pivot fails the comparison too. The loop goes on after a failure, so L is filled
        // in full and the NaN spreads to the rest of the column; spd_solve ignores the returned
        // flag and counts on that.
        const double root = std::sqrt(pivot > 0.0 ? pivot : kNaN);
        L[j * k + j] = root;
        for (std::size_t i = j + 1; i < k; ++i) L[i * k + j] = column[i - j] / root;
    }
    return ok;
}

// X = L^-1 of a lower-triangular k x k L, by forward substitution, whole
// rows at a time.
void lower_inverse(const double* L, std::size_t k, double* X, double* row) {
    // Row i of X is the unit row less L_ip times the finished rows p above it, divided by L_ii. L
    // = [2 0; 1 2] gives [0.5 0; -0.25 0.5]. X must not be L itself, as L is still read while X is
    // written.
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) row[j] = (j == i ? 1.0 : 0.0) - 0.0;
        for (std::size_t p = 0; p < i; ++p) {
            const double l = L[i * k + p];
            for (std::size_t j = 0; j < k; ++j) row[j] -= l * X[p * k + j];
        }
        for (std::size_t j = 0; j < k; ++j) X[i * k + j] = row[j] / L[i * k + i];
    }
}

// The roles of the models' parameters: their numbers among the model's, or
// -1 for a parameter the model does not have.
struct Roles {
    // D, N and g exist in all the models; D2 and F2 may be -1 and must not index anything unless
    // the model is two_d2.
    int D, D2, F2, N, g;
};
// The numbers returned here are positions in the setup's fixed and transforms arrays and in the
// values vector, so they have to agree with the order in which the setup lists its parameters.
Roles roles_of(FitModel model) {
    switch (model) {
        case FitModel::two_d2: return {0, 1, 2, 3, 4};
        case FitModel::two_d:
        case FitModel::three_d: break;
    }
    return {0, -1, -1, 1, 2};
}

// One fit, or one table of shapes, over a borrowed workspace. It keeps references to the setup,
// the math functions, the box and the workspace, so all four have to outlive it, and a workspace
// can serve only one such object at a time.
class BoxFit {
public:
    BoxFit(const BoxFitSetup& s, const FitMath& math, const BoxData& box, BoxFitWork& w)
        : s_(s), math_(math), box_(box), w_(w), n_(s.tau.size()), k_(s.free.size()), P_(s.transforms.size()),
          roles_(roles_of(s.model)) {
        const std::size_t n = n_, k = k_;
        const std::size_t big = std::max(n, s.blocks);
        // With segments W is a full n x n matrix; otherwise it holds one weight a lag. Code that
        // reads W has to branch on the same condition.
        w_.W.resize(s.weights == FitWeights::segments ? n * n : n);
        w_.wt.resize(n);
        w_.sample.resize(s.weights == FitWeights::segments ? n * n : 0);
        w_.r.resize(n);
        w_.rt.resize(n);
        w_.J.resize(n * k);
        w_.Jt.resize(n * k);
        w_.f.resize(n);
        w_.fs.resize(n);
        w_.p.resize(n);
        w_.q.resize(n);
        w_.e.resize(n);
        w_.m.resize(n);
        w_.values.resize(P_);
        w_.shifted.resize(k);
        w_.theta.resize(k);
        w_.trial.resize(k);
        w_.grad.resize(k);
        w_.JTJ.resize(k * k);
        w_.M.resize(k * k);
        w_.L.resize(k * k);
        // Serves as the column scratch of a factorisation of n or k, as the middle vector of
        // spd_solve, and as the k x k inverse at the end of lm.
        w_.z.resize(std::max(k * k, big));
        w_.delta.resize(k);
        w_.shapes.resize(s.grid.size() * n);
        w_.grid_D.resize(s.grid.size());
        w_.s.resize(n);
        w_.tmp.resize(std::max({n * n, k * k, big}));
        w_.cov.resize(n * n);
        // Three areas in one: sandwich takes three n x n matrices from it, shrunk_covariance two
        // of blocks x n, and whitening and residual one each. None of them may expect it to
        // survive a call to another.
        w_.mat.resize(std::max(n * n, s.blocks * n) * 3);
        w_.WT.resize(s.weights == FitWeights::segments ? n * n : 0);
        w_.JwT.resize(s.weights == FitWeights::segments ? n * k : 0);
        w_.decays.resize(BoxFitWork::kDecays * n);
        // The remembered rows depend on tau, a and w0, which another setup may change, while
        // resize leaves old contents in place. Without this reset a new fit could take up rows
        // made for other lags.
        w_.decay_rows = 0;
        w_.decay_next = 0;
    }

    // The order matters: start needs the weights in wt, lm the start in theta, and evidence the
    // covariance and chi^2 of lm. The sandwich comes last because it overwrites out.cov, which
    // evidence has to read in its first form.
    void run(BoxFitOut& out) {
        // Both stay NaN unless the weights come from segments.
        out.shrinkage = kNaN;
        out.expected = kNaN;
        whitening(out);
        start();
        lm(out);
        evidence(out);
        if (s_.weights == FitWeights::segments) sandwich(out);
    }

    // The start's shape at every grid time into out (grid x n).
    void grid_shapes(std::span<double> out) {
        // Each grid time t stands for the D at which 4 D t equals a^2 + w0^2: with a = 0.3, w0 =
        // 0.4 and t = 0.5, D = 0.25 / 2 = 0.125. start uses the same rule, so these shapes can be
        // handed to it.
        const double scale = s_.a * s_.a + s_.w0 * s_.w0;
        for (std::size_t t = 0; t < s_.grid.size(); ++t) shape(scale / (4.0 * s_.grid[t]), out.data() + t * n_);
    }

private:
    // --- The covariance and the whitening --------------------------------

    void whitening(BoxFitOut& out) {
        const std::size_t n = n_;
        const uint8_t* f = box_.finite.data();
        if (s_.weights != FitWeights::segments) {
            // One weight a lag: 1 / sqrt(C_ii), C_ii = err^2 (or 1) where fitted.
            for (std::size_t i = 0; i < n; ++i) {
                // An error of 0.5 gives C_ii = 0.25, so W is 2 and wt is 4: W multiplies
                // residuals, wt multiplies squares. An unfitted lag gets 1 here, so that nothing
                // divides by its error, and then weight 0.
                const double c = f[i] != 0 && s_.weights == FitWeights::errors ? box_.errors[i] * box_.errors[i] : 1.0;
                const double cii = f[i] != 0 ? c : 1.0;
                w_.W[i] = f[i] != 0 ? 1.0 / std::sqrt(cii) : 0.0;
                w_.wt[i] = f[i] != 0 ? 1.0 / cii : 0.0;
            }
            return;
        }
        double* cov = w_.cov.data();
        out.shrinkage = shrunk_covariance(cov, w_.sample.data());
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const bool both = f[i] != 0 && f[j] != 0;
                if (!both) {
                    // An unfitted lag becomes a row and column of the identity, which keeps the
                    // factorisation possible and leaves the fitted lags' part of the factor
                    // untouched by it.
                    cov[i * n + j] = i == j ? 1.0 : 0.0;
                    w_.sample[i * n + j] = 0.0;
                }
            }
        }
        double* L = w_.mat.data();
        // mat is free again here, as shrunk_covariance has returned. If the matrix is not positive
        // definite, the factor is replaced by the diagonal of standard deviations, which drops the
        // correlations; the 1e-300 keeps a zero variance from dividing by zero.
        if (!cholesky(cov, n, L, w_.z.data())) {
            for (std::size_t i = 0; i < n; ++i) {
                const double d = std::sqrt(std::abs(cov[i * n + i])) + 1e-300;
                for (std::size_t j = 0; j < n; ++j) L[i * n + j] = d * (i == j ? 1.0 : 0.0);
            }
        }
        // With C = L L' and W = L^-1, the sum of squares of W (y - f) equals (y - f)' C^-1 (y -
        // f), so lm can work with plain squares.
        lower_inverse(L, n, w_.W.data(), w_.z.data());
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // Clearing the column of an unfitted lag keeps its finite residual out of the
                // whitened values of the other lags.
                w_.W[i * n + j] *= f[j] != 0 ? 1.0 : 0.0;
                w_.WT[j * n + i] = w_.W[i * n + j];
            }
            // The grid search uses these diagonal weights alone, even where W carries
            // correlations.
            w_.wt[i] = f[i] != 0 ? 1.0 / cov[i * n + i] : 0.0;
        }
    }

    // The segments' covariance shrunk toward its diagonal into cov, the
    // sample covariance into sample; returns the shrinkage intensity.
    double shrunk_covariance(double* cov, double* sample) {
        const std::size_t n = n_, B = s_.blocks;
        // The divisions by B - 1 need at least two segments.
        const auto Bd = static_cast<double>(B), B1 = static_cast<double>(B - 1);
        double* u = w_.mat.data();
        double* x = u + B * n;
        double* mean = w_.tmp.data();
        const double* d = box_.segments.data();
        // The values are scaled up by B here and the covariance is divided by B at the end, as for
        // the variance of a mean of B values.
        for (std::size_t i = 0; i < B * n; ++i) u[i] = d[i] * Bd;
        for (std::size_t j = 0; j < n; ++j) mean[j] = 0.0;
        for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < n; ++j) mean[j] += u[b * n + j];
        }
        for (std::size_t j = 0; j < n; ++j) mean[j] = mean[j] / Bd;
        for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < n; ++j) u[b * n + j] = u[b * n + j] - mean[j];
        }
        double* sd = w_.s.data();
        for (std::size_t j = 0; j < n; ++j) sd[j] = 0.0;
        for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < n; ++j) sd[j] += u[b * n + j] * u[b * n + j];
        }
        for (std::size_t j = 0; j < n; ++j) {
            const double var = sd[j] / B1;
            // A lag without spread gets NaN here, so its standardised values turn into zeros below
            // and its correlations with other lags are 0. Its deviation becomes 0 later, and its
            // zero variance, if the lag is fitted, sends whitening to the diagonal fallback.
            sd[j] = std::sqrt(var > 0.0 ? var : kNaN);
        }
        for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < n; ++j) {
                const double v = u[b * n + j] / sd[j];
                x[b * n + j] = std::isfinite(v) ? v : 0.0;
            }
        }
        double* r = cov;  // r first, shrunk in place below
        double* var_r = sample;
        double* x2 = u;  // the squares, over u
        // u may be overwritten now, since only its standardised form x is needed from here on.
        for (std::size_t i = 0; i < B * n; ++i) x2[i] = x[i] * x[i];
        // r_ij = sum_b x_bi x_bj / (B - 1) and w_ij = sum_b x_bi^2 x_bj^2,
        // each in block order, j >= i (both are symmetric to the bit).
        for (std::size_t i = 0; i < n; ++i) {
            double* __restrict ri = r + i * n;
            double* __restrict wi = var_r + i * n;
            for (std::size_t j = i; j < n; ++j) {
                ri[j] = x[i] * x[j];
                wi[j] = x2[i] * x2[j];
            }
            for (std::size_t b = 1; b < B; ++b) {
                const double* __restrict xb = x + b * n;
                const double* __restrict x2b = x2 + b * n;
                const double xi = xb[i], x2i = x2b[i];
                for (std::size_t j = i; j < n; ++j) {
                    ri[j] += xi * xb[j];
                    wi[j] += x2i * x2b[j];
                }
            }
        }
        const double coefficient = Bd / static_cast<double>((B - 1) * (B - 1) * (B - 1));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i; j < n; ++j) {
                const double rij = r[i * n + j] / B1;
                // t is the mean over the segments of the products x_bi x_bj, so the bracket below
                // is the sum of their squared deviations from that mean. The coefficient B / (B -
                // 1)^3 turns it into the variance of r_ij; for B = 5 it is 5 / 64.
                const double t = rij * B1 / Bd;
                r[i * n + j] = r[j * n + i] = rij;
                var_r[i * n + j] = var_r[j * n + i] = coefficient * (var_r[i * n + j] - Bd * (t * t));
            }
        }
        // The off-diagonal sums run in order: numpy's boolean index of a
        // stack of matrices lays the selection out box-minor, so its row
        // sums are not pairwise.
        double top = 0.0, bottom = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                if (i != j) top += var_r[i * n + j];
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                if (i != j) bottom += r[i * n + j] * r[i * n + j];
            }
        }
        // The intensity is the summed variance of the off-diagonal correlations over their summed
        // squares. With 0.2 over 0.8 it is 0.25, and a correlation of 0.6 shrinks to 0.45.
        double lam = np_clip(top / bottom, 0.0, 1.0);
        // With one lag, or with no correlation at all, the ratio is 0 / 0; the full shrinkage of 1
        // then leaves the diagonal alone.
        if (!std::isfinite(lam)) lam = 1.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::isfinite(sd[j])) sd[j] = 0.0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const double rij = r[i * n + j];
                const double outer = sd[i] * sd[j];
                const double shrunk = i == j ? 1.0 : rij * (1.0 - lam);
                // cov takes the shrunk correlations and serves for the weights; sample keeps the
                // unshrunk ones, which sandwich later takes as S.
                cov[i * n + j] = shrunk * outer / Bd;
                sample[i * n + j] = rij * outer / Bd;
            }
        }
        return lam;
    }

    // --- The model ---------------------------------------------------------

    // out = (F(p) / F(w0))^2 at every lag for D. A D met a moment ago
    // takes its row again: the same arithmetic on the same arrays gives the
    // same bits.
    void decay(double D, double* out) {
        const std::size_t n = n_;
        for (std::size_t c = 0; c < w_.decay_rows; ++c) {
            // Comparing bits lets a NaN match itself and keeps 0.0 apart from -0.0. When residual
            // steps only N or g, D comes back with the same bits and its row may be found here,
            // sparing the erf and expm1 calls.
            if (std::bit_cast<uint64_t>(w_.decay_D[c]) == std::bit_cast<uint64_t>(D)) {
                std::copy_n(w_.decays.data() + c * n, n, out);
                return;
            }
        }
        compute_decay(D, out);
        const std::size_t c = w_.decay_next;
        w_.decay_D[c] = D;
        std::copy_n(out, n, w_.decays.data() + c * n);
        // The rows form a ring: once it is full, the oldest row is replaced.
        w_.decay_next = (c + 1) % BoxFitWork::kDecays;
        w_.decay_rows = std::min(w_.decay_rows + 1, BoxFitWork::kDecays);
    }

    // For p = sqrt(4 D tau + w0^2) and q = a / p, F is a erf(q) + p / sqrt(pi) (exp(-q^2) - 1).
    // With 4 D tau = 0.16 and w0 = 0.3, p is 0.5, and a = 0.1 then gives q = 0.2.
    void compute_decay(double D, double* out) {
        const std::size_t n = n_;
        const double* tau = s_.tau.data();
        const double w0w0 = s_.w0 * s_.w0, a = s_.a;
        const double sqrt_pi = std::sqrt(std::numbers::pi);
        double *p = w_.p.data(), *q = w_.q.data(), *e = w_.e.data(), *m = w_.m.data();
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = std::sqrt(4.0 * D * tau[i] + w0w0);
            q[i] = a / p[i];
        }
        math_.erf(q, e, n);
        for (std::size_t i = 0; i < n; ++i) m[i] = -q[i] * q[i];
        // expm1 keeps the digits that exp(-q^2) - 1 would lose for small q. It runs in place, so
        // each FitMath has to allow the same array for input and output.
        math_.expm1(m, m, n);
        for (std::size_t i = 0; i < n; ++i) {
            const double F = a * e[i] + p[i] / sqrt_pi * m[i];
            const double ratio = F / s_.overlap_w0;
            out[i] = ratio * ratio;
        }
    }

    // out *= (1 + 4 D tau / psf_z^2)^-1/2.
    void axial(double D, double* out) {
        const double wz2 = s_.psf_z * s_.psf_z;
        // Where 4 D tau is three times psf_z^2 the factor is 1 / sqrt(4) = 0.5.
        for (std::size_t i = 0; i < n_; ++i) out[i] = out[i] * (1.0 / std::sqrt(1.0 + 4.0 * D * s_.tau[i] / wz2));
    }

    // The one-component shape the start is searched on.
    void shape(double D, double* out) {
        // The factor for three_d goes onto the copy in out after decay has stored its row, so a
        // remembered row never contains it.
        decay(D, out);
        if (s_.model == FitModel::three_d) axial(D, out);
    }

    // G - 1 at every lag for the model's parameters v.
    void curve(const double* v, double* out) {
        const std::size_t n = n_;
        const double N = v[roles_.N], g = v[roles_.g];
        switch (s_.model) {
            case FitModel::two_d:
            case FitModel::three_d:
                shape(v[roles_.D], out);
                for (std::size_t i = 0; i < n; ++i) out[i] = g + out[i] / N;
                return;
            case FitModel::two_d2: {
                // The second shape lives in tmp, so a caller must not keep anything in tmp across
                // a call for two_d2. For shapes 0.8 and 0.4 with F2 = 0.25, N = 2 and g = 0, the
                // mix is 0.7 and the result 0.35.
                double* second = w_.tmp.data();
                decay(v[roles_.D], out);
                decay(v[roles_.D2], second);
                const double F2 = v[roles_.F2];
                for (std::size_t i = 0; i < n; ++i) {
                    const double mixed = (1.0 - F2) * out[i] + F2 * second[i];
                    out[i] = g + mixed / N;
                }
                return;
            }
        }
    }

    void values(const double* theta, double* v) {
        // All parameters start from the fixed values, and the free ones are then overwritten from
        // theta. A log parameter comes out as exp(theta) and so not negative; a logit one lies
        // between 0 and 1, with theta = 0 giving 0.5.
        for (std::size_t j = 0; j < P_; ++j) v[j] = s_.fixed[j];
        for (std::size_t c = 0; c < k_; ++c) {
            const auto j = static_cast<std::size_t>(s_.free[c]);
            switch (s_.transforms[j]) {
                case Transform::log: math_.exp(&theta[c], &v[j], 1); break;
                case Transform::logit: {
                    const double minus = -theta[c];
                    double e = 0.0;
                    math_.exp(&minus, &e, 1);
                    v[j] = 1.0 / (1.0 + e);
                    break;
                }
                case Transform::linear: v[j] = theta[c]; break;
            }
        }
    }

    // The whitened residual W (y - f(theta)) into r and the whitened
    // Jacobian (n x k) by forward differences into Jw.
    void residual(const double* theta, double* r, double* Jw) {
        const std::size_t n = n_, k = k_;
        double *v = w_.values.data(), *f = w_.f.data(), *fs = w_.fs.data(), *J = w_.mat.data();
        values(theta, v);
        curve(v, f);
        double* shifted = w_.shifted.data();
        for (std::size_t c = 0; c < k; ++c) {
            const auto j = static_cast<std::size_t>(s_.free[c]);
            double step = 0.0;
            if (s_.transforms[j] != Transform::linear) {
                // The step follows the size of theta but is at least 1e-6: theta = -5 gives 5e-6.
                step = 1e-6 * np_max(1.0, std::abs(theta[c]));
            } else {
                double top = std::abs(f[0]);
                for (std::size_t i = 1; i < n; ++i) top = np_max(top, std::abs(f[i]));
                // A linear parameter is stepped relative to the largest |f| of the curve, since
                // its own value may be 0: a peak of 0.02 gives 2e-8. The floor makes the step
                // 1e-18 for a curve of zeros, so the division below is never by zero.
                step = 1e-6 * np_max(top, 1e-12);
            }
            // The copy is renewed for each column, so only one parameter is displaced at a time.
            for (std::size_t i = 0; i < k; ++i) shifted[i] = theta[i];
            shifted[c] += step;
            values(shifted, v);
            curve(v, fs);
            for (std::size_t i = 0; i < n; ++i) J[i * k + c] = (fs[i] - f[i]) / step;
        }
        const double* y = box_.y.data();
        const double* W = w_.W.data();
        if (s_.weights != FitWeights::segments) {
            for (std::size_t i = 0; i < n; ++i) {
                r[i] = W[i] * (y[i] - f[i]);
                for (std::size_t c = 0; c < k; ++c) Jw[i * k + c] = W[i] * J[i * k + c];
            }
            return;
        }
        // r = W (y - f) and Jw = W J, each sum over j in order, as
        // whole columns of W' at a time.
        for (std::size_t i = 0; i < n; ++i) fs[i] = y[i] - f[i];
        const double* WT = w_.WT.data();
        double* JwT = w_.JwT.data();
        axpy_rows(WT, fs, 1, r, n, n);
        // J + c with stride k walks down column c of the row-major J. The products come out as
        // rows of JwT and are turned into the n x k layout below.
        for (std::size_t c = 0; c < k; ++c) axpy_rows(WT, J + c, k, JwT + c * n, n, n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < k; ++c) Jw[i * k + c] = JwT[c * n + i];
        }
    }

    double squares(const double* r) {
        double* t = w_.tmp.data();
        for (std::size_t i = 0; i < n_; ++i) t[i] = r[i] * r[i];
        return row_sum(t, n_);
    }

    // J' J (k x k) of the whitened n x k J, each sum over the lags in order.
    void normal(const double* J, double* JTJ) {
        const std::size_t n = n_, k = k_;
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = 0; b < k; ++b) {
                // The sum starts from the first product rather than from 0, so at least one lag is
                // required; lm and sandwich start their sums the same way.
                double sum = J[a] * J[b];
                for (std::size_t i = 1; i < n; ++i) sum += J[i * k + a] * J[i * k + b];
                JTJ[a * k + b] = sum;
            }
        }
    }

    // --- The start ---------------------------------------------------------

    // The sums of linear_two that hold for every shape: w and w y.
    void linear_two_sums(const double* y, double& Sw, double& Sy) {
        const std::size_t n = n_;
        const double* w = w_.wt.data();
        double* t = w_.tmp.data();
        Sw = row_sum(w, n);
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * y[i];
        Sy = row_sum(t, n);
    }

    // Weighted least squares y = g + A s: A, g, chi2; Sw and Sy from
    // linear_two_sums.
    void linear_two(const double* y, const double* s, double Sw, double Sy, double& A, double& g, double& c2) {
        const std::size_t n = n_;
        const double* w = w_.wt.data();
        double* t = w_.tmp.data();
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * s[i];
        const double SR = row_sum(t, n);
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * s[i] * s[i];
        const double SRR = row_sum(t, n);
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * s[i] * y[i];
        const double SRy = row_sum(t, n);
        // These are the 2 x 2 normal equations solved by determinants. With unit weights, s = {1,
        // 0} and y = {3, 1}: Sw = 2, SR = 1, SRR = 1, Sy = 4, SRy = 3, hence det = 1, A = 2 and g
        // = 1. A zero determinant gives a chi^2 that is not finite, which start rejects.
        const double det = Sw * SRR - SR * SR;
        A = (Sw * SRy - SR * Sy) / det;
        g = (SRR * Sy - SR * SRy) / det;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = y[i] - g - A * s[i];
            t[i] = w[i] * (d * d);
        }
        c2 = row_sum(t, n);
    }

    // Weighted least squares y = A s: A, chi2.
    void linear_one(const double* y, const double* s, double& A, double& c2) {
        const std::size_t n = n_;
        const double* w = w_.wt.data();
        double* t = w_.tmp.data();
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * s[i] * y[i];
        const double top = row_sum(t, n);
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * s[i] * s[i];
        // With unit weights, s = {1, 0.5} and y = {2, 1}, A is 2.5 / 1.25 = 2.
        A = top / row_sum(t, n);
        for (std::size_t i = 0; i < n; ++i) {
            const double d = y[i] - A * s[i];
            t[i] = w[i] * (d * d);
        }
        c2 = row_sum(t, n);
    }

    void start() {
        const std::size_t n = n_, G = s_.grid.size();
        // The caller's shapes where it made them, else this fit's own.
        const bool shared = s_.shapes.size() == G * n;
        const double* shapes = shared ? s_.shapes.data() : w_.shapes.data();
        const double* y = box_.y.data();
        const bool g_fixed = is_fixed(roles_.g);
        const double g_value = s_.fixed[static_cast<std::size_t>(roles_.g)];
        double* yy = w_.rt.data();  // free until the fit
        // A fixed g is taken off the data first, so that only the amplitude is left to solve for.
        for (std::size_t i = 0; i < n; ++i) yy[i] = g_fixed ? y[i] - g_value : y[i];
        const double scale = s_.a * s_.a + s_.w0 * s_.w0;
        double best = kInf, startD = 1.0, startN = 1.0, startg = 0.0;
        double Sw = 0.0, Sy = 0.0;
        if (!g_fixed) linear_two_sums(yy, Sw, Sy);
        for (std::size_t t = 0; t < G; ++t) {
            const double D = scale / (4.0 * s_.grid[t]);
            const double* s = shapes + t * n;
            w_.grid_D[t] = D;
            if (!shared) shape(D, &w_.shapes[t * n]);
            double A = 0.0, g = g_value, c2 = 0.0;
            if (g_fixed) {
                linear_one(yy, s, A, c2);
            } else {
                linear_two(yy, s, Sw, Sy, A, g, c2);
            }
            // The amplitude has to be positive because N is its reciprocal and may be fitted as a
            // logarithm. On equal chi^2 the earlier grid time stays.
            if (std::isfinite(c2) && A > 0.0 && c2 < best) {
                best = c2;
                startD = D;
                startN = 1.0 / A;
                startg = g;
            }
        }
        // With no usable grid time D stays 1 and N comes from the first lag: y = 0.02 gives 50,
        // and the floor limits N to a million.
        if (!std::isfinite(best)) startN = 1.0 / np_max(std::abs(y[0]), 1e-6);
        double* v = w_.values.data();
        v[roles_.D] = startD;
        v[roles_.N] = startN;
        v[roles_.g] = startg;
        if (s_.model == FitModel::two_d2) {
            // These defaults, together with the one-component D and N already in v, remain if no
            // pair of shapes below fits with two positive amplitudes, or if the grid has fewer
            // than three times.
            double startD2 = startD / 10.0, startF2 = 0.5, best2 = kInf;
            const double* w = w_.wt.data();
            double* r = w_.r.data();
            double* t = w_.tmp.data();
            for (std::size_t i = 0; i < n; ++i) r[i] = yy[i] - (g_fixed ? 0.0 : startg);
            // Each shape's own sums, w s s and w s r, once: the values numpy
            // computes again for every pair the shape is in.
            w_.mat.resize(std::max(w_.mat.size(), G * n));  // free until the fit
            w_.sums.resize(2 * G);
            double* ws = w_.mat.data();
            double* Mss = w_.sums.data();
            double* bs = Mss + G;
            const double* D_of = w_.grid_D.data();
            for (std::size_t a = 0; a < G; ++a) {
                const double* sa = shapes + a * n;
                for (std::size_t i = 0; i < n; ++i) ws[a * n + i] = w[i] * sa[i];
                for (std::size_t i = 0; i < n; ++i) t[i] = ws[a * n + i] * sa[i];
                Mss[a] = row_sum(t, n);
                for (std::size_t i = 0; i < n; ++i) t[i] = ws[a * n + i] * r[i];
                bs[a] = row_sum(t, n);
            }
            for (std::size_t a = 0; a < G; ++a) {
                const double* s1 = shapes + a * n;
                const double* ws1 = ws + a * n;
                // Neighbouring grid times are skipped: shapes that are nearly proportional bring
                // the determinant below close to zero.
                for (std::size_t b = a + 2; b < G; ++b) {
                    const double* s2 = shapes + b * n;
                    const double M11 = Mss[a], M22 = Mss[b], b1 = bs[a], b2 = bs[b];
                    for (std::size_t i = 0; i < n; ++i) t[i] = ws1[i] * s2[i];
                    const double M12 = row_sum(t, n);
                    const double det = M11 * M22 - M12 * M12;
                    const double A1 = (M22 * b1 - M12 * b2) / det, A2 = (M11 * b2 - M12 * b1) / det;
                    for (std::size_t i = 0; i < n; ++i) {
                        const double d = r[i] - A1 * s1[i] - A2 * s2[i];
                        t[i] = w[i] * (d * d);
                    }
                    const double c2 = row_sum(t, n);
                    if (std::isfinite(c2) && A1 > 0.0 && A2 > 0.0 && c2 < best2) {
                        best2 = c2;
                        v[roles_.D] = D_of[a];
                        startD2 = D_of[b];
                        // The two amplitudes translate into the model's terms (1 - F2) / N and F2
                        // / N: A1 = 3 and A2 = 1 give F2 = 0.25 and N = 0.25.
                        startF2 = A2 / (A1 + A2);
                        v[roles_.N] = 1.0 / (A1 + A2);
                    }
                }
            }
            v[roles_.D2] = startD2;
            // Keeping F2 off 0 and 1 keeps its logit finite.
            v[roles_.F2] = np_clip(startF2, 0.02, 0.98);
        }
        for (std::size_t j = 0; j < P_; ++j) {
            // The search writes to v without asking what is fixed, so the fixed values have to be
            // put back before theta is formed.
            if (is_fixed(static_cast<int>(j))) v[j] = s_.fixed[j];
        }
        for (std::size_t c = 0; c < k_; ++c) {
            const auto j = static_cast<std::size_t>(s_.free[c]);
            double& theta = w_.theta[c];
            switch (s_.transforms[j]) {
                case Transform::log: math_.log(&v[j], &theta, 1); break;
                case Transform::logit: {
                    const double minus = -v[j];
                    double l = 0.0, l1 = 0.0;
                    math_.log(&v[j], &l, 1);
                    math_.log1p(&minus, &l1, 1);
                    // This is the inverse of the logit branch in values: log(v) - log(1 - v),
                    // which is 0 for v = 0.5.
                    theta = l - l1;
                    break;
                }
                case Transform::linear: theta = v[j]; break;
            }
        }
    }

    bool is_fixed(int j) const {
        for (const int32_t c : s_.free) {
            if (c == j) return false;
        }
        return true;
    }

    // --- Levenberg-Marquardt -------------------------------------------------

    // M^-1 b for a positive definite k x k M into x (NaN where it is not).
    void spd_solve(const double* M, const double* b, double* x) {
        const std::size_t k = k_;
        double* L = w_.L.data();
        double* z = w_.z.data();
        // Solves L z = b downwards and then L' x = z upwards. A failed factorisation leaves NaN in
        // L and so in x, which lm turns into a step of 0.
        cholesky(M, k, L, w_.tmp.data());
        for (std::size_t i = 0; i < k; ++i) {
            double t = b[i];
            for (std::size_t p = 0; p < i; ++p) t -= L[i * k + p] * z[p];
            z[i] = t / L[i * k + i];
        }
        for (std::size_t i = k; i-- > 0;) {
            double t = z[i];
            for (std::size_t p = i + 1; p < k; ++p) t -= L[p * k + i] * x[p];
            x[i] = t / L[i * k + i];
        }
    }

    void lm(BoxFitOut& out) {
        const std::size_t k = k_, n = n_;
        double *theta = w_.theta.data(), *trial = w_.trial.data(), *grad = w_.grad.data();
        double *JTJ = w_.JTJ.data(), *M = w_.M.data(), *delta = w_.delta.data();
        std::vector<double>& r = w_.r;
        std::vector<double>& J = w_.J;
        std::vector<double>& rt = w_.rt;
        std::vector<double>& Jt = w_.Jt;
        // The grid search knows nothing of the bounds, so the start is brought inside them before
        // the first residual.
        for (std::size_t c = 0; c < k; ++c) theta[c] = np_clip(theta[c], s_.lo[c], s_.hi[c]);
        double lam = 1e-3;
        bool done = false, failed = false;
        residual(theta, r.data(), J.data());
        double chi2 = squares(r.data());
        // The fixed size limits the free parameters to eight; evidence has arrays of the same
        // size.
        double t[8];
        for (int iteration = 0; iteration < s_.iterations && !done && !failed; ++iteration) {
            normal(J.data(), JTJ);
            for (std::size_t a = 0; a < k; ++a) {
                double sum = J[a] * r[0];
                for (std::size_t i = 1; i < n; ++i) sum += J[i * k + a] * r[i];
                grad[a] = sum;
            }
            for (std::size_t a = 0; a < k; ++a) {
                const double diag = JTJ[a * k + a] + 1e-300;
                // The damping scales each diagonal entry: with lam = 1e-3 an entry of 4 becomes
                // 4.004. The 1e-300 leaves a parameter without any effect on the curve a pivot
                // above zero.
                for (std::size_t b = 0; b < k; ++b) M[a * k + b] = JTJ[a * k + b] + lam * (diag * (a == b ? 1.0 : 0.0));
            }
            spd_solve(M, grad, delta);
            for (std::size_t c = 0; c < k; ++c) {
                const double step = std::isfinite(delta[c]) ? delta[c] : 0.0;
                trial[c] = np_clip(theta[c] + step, s_.lo[c], s_.hi[c]);
            }
            residual(trial, rt.data(), Jt.data());
            const double c2 = squares(rt.data());
            // A chi^2 that is not finite counts as a rejected step, while an equal one is
            // accepted.
            const bool better = std::isfinite(c2) && c2 <= chi2;
            const double gain = chi2 - (better ? c2 : chi2);
            double moved = std::abs(trial[0] - theta[0]);
            for (std::size_t c = 1; c < k; ++c) moved = np_max(moved, std::abs(trial[c] - theta[c]));
            double* taken = w_.shifted.data();
            // The step is measured again after the clipping, since a bound may have shortened it.
            for (std::size_t c = 0; c < k; ++c) taken[c] = trial[c] - theta[c];
            for (std::size_t c = 0; c < k; ++c) t[c] = taken[c] * grad[c];
            const double linear = row_sum(t, k);
            double* quad = w_.tmp.data();
            for (std::size_t a = 0; a < k; ++a) {
                for (std::size_t b = 0; b < k; ++b) quad[a * k + b] = taken[a] * JTJ[a * k + b] * taken[b];
            }
            // This is the fall in chi^2 the linearised model predicts for the step taken, from |r
            // - J d|^2 = chi^2 - 2 d' J' r + d' J' J d.
            const double promised = 2.0 * linear - row_sum(quad, k * k);
            // A rejected step that promised next to nothing means the minimum is reached to
            // rounding, so it counts as convergence rather than as a failure.
            const bool flat = !better && (promised <= 1e-10 * chi2 + 1e-300);
            const bool small = (better && ((gain <= 1e-10 * chi2 + 1e-300) || (moved < 1e-9))) || flat;
            if (better) {
                for (std::size_t c = 0; c < k; ++c) theta[c] = trial[c];
                chi2 = c2;
                // Swapping keeps w_.r and w_.J at the accepted theta without copying; sandwich
                // reads w_.J after the loop.
                r.swap(rt);
                J.swap(Jt);
            }
            lam = better ? lam / 10.0 : lam * 10.0;
            if (small) done = true;
            // Each rejection multiplies the damping by ten, so from its first value about sixteen
            // in a row end the fit as failed, even if the last one also looked small.
            if (lam > 1e12) failed = true;
        }
        // The covariance (J' J)^-1, inverted scaled to a unit diagonal.
        normal(J.data(), JTJ);
        double* d = w_.delta.data();
        for (std::size_t a = 0; a < k; ++a) d[a] = std::sqrt(JTJ[a * k + a]);
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = 0; b < k; ++b) {
                const double outer = d[a] * d[b];
                // Scaling to a unit diagonal evens out parameters of very different sensitivity. A
                // parameter with no effect gives a zero row, the factorisation fails, and the
                // whole covariance is reported as infinite.
                M[a * k + b] = outer > 0.0 ? JTJ[a * k + b] / outer : 0.0;
            }
        }
        double* L = w_.L.data();
        const bool ok = cholesky(M, k, L, w_.tmp.data());
        double* X = w_.z.data();
        lower_inverse(L, k, X, w_.tmp.data());
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = 0; b < k; ++b) {
                // The inverse of L L' is X' X with X = L^-1; dividing by d_a d_b afterwards undoes
                // the scaling.
                double sum = X[a] * X[b];
                for (std::size_t p = 1; p < k; ++p) sum += X[p * k + a] * X[p * k + b];
                const double c = sum / (d[a] * d[b]);
                out.cov[a * k + b] = ok && std::isfinite(c) ? c : kInf;
            }
        }
        bool finite = true;
        for (std::size_t c = 0; c < k; ++c) {
            out.theta[c] = theta[c];
            finite = finite && std::isfinite(theta[c]);
        }
        out.chi2 = chi2;
        out.converged = done && !failed && finite;
    }

    // The log of the model's evidence by Laplace's approximation (fit.py).
    void evidence(BoxFitOut& out) {
        const std::size_t k = k_;
        double var[8], logs[8], t[8];
        bool positive = true;
        for (std::size_t a = 0; a < k; ++a) {
            var[a] = out.cov[a * k + a];
            positive = positive && var[a] > 0.0;
        }
        double* R = w_.M.data();
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = 0; b < k; ++b) R[a * k + b] = out.cov[a * k + b] / std::sqrt(var[a] * var[b]);
        }
        double* L = w_.L.data();
        const bool sign = cholesky(R, k, L, w_.tmp.data());
        for (std::size_t a = 0; a < k; ++a) t[a] = L[a * k + a];
        math_.log(t, logs, k);
        // The determinant of the correlation matrix is the square of the product of its factor's
        // diagonal, hence twice the sum of the logs. An infinite covariance makes R NaN, the
        // factorisation fails and the evidence is -inf.
        const double logdet = 2.0 * row_sum(logs, k);
        for (std::size_t a = 0; a < k; ++a) t[a] = 2.0 * std::numbers::pi * var[a];
        math_.log(t, logs, k);
        // A parameter contributes log(sqrt(2 pi var)) less the log of its allowed width, capped at
        // 0, so one that the data hardly determine earns no bonus.
        for (std::size_t a = 0; a < k; ++a) t[a] = np_min(0.5 * logs[a] - s_.log_width[a], 0.0);
        const double occam = row_sum(t, k) + np_min(logdet, 0.0) / 2.0;
        out.log_evidence = sign && positive && std::isfinite(occam) ? -0.5 * out.chi2 + occam : -kInf;
    }

    // With segments: the parameters' covariance A J' C^-1 S C^-1 J A and
    // chi^2's expectation tr(M (1 - H)), M = W S W'.
    void sandwich(BoxFitOut& out) {
        const std::size_t n = n_, k = k_;
        const double *W = w_.W.data(), *S = w_.sample.data(), *Jw = w_.J.data();
        double* WS = w_.mat.data();
        double* Mn = WS + n * n;
        double* hat = Mn + n * n;
        product(W, S, WS, n, n, n);
        product(WS, w_.WT.data(), Mn, n, n, n);
        // w_.cov has done its work in whitening and is reused for cov J', which is needed both for
        // the new covariance and for H.
        double* bread = w_.cov.data();  // k x n
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t j = 0; j < n; ++j) {
                double sum = out.cov[a * k] * Jw[j * k];
                for (std::size_t p = 1; p < k; ++p) sum += out.cov[a * k + p] * Jw[j * k + p];
                bread[a * n + j] = sum;
            }
        }
        double* bM = w_.tmp.data();  // k x n
        product(bread, Mn, bM, k, n, n);
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = 0; b < k; ++b) {
                double sum = bM[a * n] * bread[b * n];
                for (std::size_t p = 1; p < n; ++p) sum += bM[a * n + p] * bread[b * n + p];
                // The inner sums no longer need out.cov, as bread already holds its product with
                // J'; only now can it be overwritten.
                out.cov[a * k + b] = sum;
            }
        }
        product(Jw, bread, hat, n, k, n);
        for (std::size_t i = 0; i < n; ++i) {
            // Multiplying H entry by entry with the transpose of M makes the sum of all entries
            // the trace of H M, without forming that product.
            for (std::size_t j = 0; j < n; ++j) hat[i * n + j] = hat[i * n + j] * Mn[j * n + i];
        }
        // The stride n + 1 walks the diagonal of M. If S equalled C with all lags fitted, M would
        // be the identity and the result n - k: 20 lags and 3 parameters give 17.
        out.expected = row_sum(Mn, n, n + 1) - row_sum(hat, n * n);
    }

    // out = sum_j M[j] c[j * stride] over the n rows M[j] of m values
    // each: out[i] = M[0][i] c[0] + M[1][i] c[stride] + ... in order.
    static void axpy_rows(const double* __restrict M, const double* __restrict c, std::size_t stride,
                          double* __restrict out, std::size_t n, std::size_t m) {
        const double c0 = c[0];
        // The first row is assigned, not added, so out needs no clearing but n must be at least 1.
        // out must not overlap M or c.
        for (std::size_t i = 0; i < m; ++i) out[i] = M[i] * c0;
        for (std::size_t j = 1; j < n; ++j) {
            const double cj = c[j * stride];
            const double* __restrict row = M + j * m;
            for (std::size_t i = 0; i < m; ++i) out[i] += row[i] * cj;
        }
    }

    // C = A B (rows x inner, inner x cols), each sum over the inner index
    // in order, a row of C at a time.
    static void product(const double* A, const double* B, double* C, std::size_t rows, std::size_t inner,
                        std::size_t cols) {
        // Row i of A supplies the coefficients for the rows of B, so C has to be separate from
        // both.
        for (std::size_t i = 0; i < rows; ++i) axpy_rows(B, A + i * inner, 1, C + i * cols, inner, cols);
    }

    const BoxFitSetup& s_;
    const FitMath& math_;
    const BoxData& box_;
    BoxFitWork& w_;
    std::size_t n_, k_, P_;
    Roles roles_;
};

}  // namespace

FitMath libm_fit_math() {
    return {{libm_call<c_exp>, nullptr},
            {libm_call<c_expm1>, nullptr},
            {libm_call<c_log>, nullptr},
            {libm_call<c_log1p>, nullptr},
            {libm_call<c_erf>, nullptr}};
}

double pairwise_sum(const double* a, std::size_t n, std::size_t stride) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i * stride];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
        std::size_t i = 8;
        // Eight running sums take every eighth value each; they are joined in pairs, and the n % 8
        // values left over are added one by one at the end.
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    std::size_t n2 = n / 2;
    // The split is rounded down to a multiple of 8: 200 values become 96 and 104. Moving it would
    // change the order of the additions and with it the bits.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Nothing carries over from one call to the next except the allocated memory, so one workspace can
// serve box after box, but not two threads at once.
void fit_box(const BoxFitSetup& setup, const FitMath& math, const BoxData& box, BoxFitWork& work, BoxFitOut& out) {
    BoxFit(setup, math, box, work).run(out);
}

void fit_grid_shapes(const BoxFitSetup& setup, const FitMath& math, BoxFitWork& work, std::span<double> out) {
    BoxFitSetup own = setup;
    own.shapes = {};
    // The shapes depend on the setup alone, so an empty box will do. start uses them in place of
    // its own once setup.shapes holds grid x lags values.
    BoxFit(own, math, BoxData{}, work).grid_shapes(out);
}

}  // namespace xop
