"""The imaging FCS fit of every box of a map: generalised least squares
with the covariance of G across lags estimated from the record's segments
(blocking_segments) and shrunk toward its diagonal, Levenberg-Marquardt
on every box: natively, box by box on every thread, for the models that have
a native fit (kernels/box_fit.h, the same arithmetic), and through numpy
over every box of a chunk at once for the others.

Units: lengths in um, times in s, D in um^2/s.
"""
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.special import chdtrc

from . import parameters
from .errors import ParameterError
from .model import box_overlap, box_overlap_shifted, box_overlap_slope

from .progress import reporter

FIELDS = ("D", "N", "g_inf", "chi2", "status", "D_err", "N_err", "lag_max", "D2", "F2", "D2_err", "F2_err",
          "g_inf_err", "lag_min", "dof", "p_value", "shrinkage", "p_2d", "p_2d2", "p_3d", "model", "bleached",
          "vx", "vy", "vx_err", "vy_err", "p_2d_flow")
# The models by their number in FitMap.model.
MODEL_NAMES = ("2d", "2d2", "3d", "2d-flow")
FitMap = namedtuple("FitMap", FIELDS)
FitMap.__doc__ = """The fit of every box of a map, as fit_map returns it: one map (rows,
cols) a field, float64 but for status. A box whose status is "too few
finite points" holds NaN in every float field; a parameter the model does
not have (D2 and F2 of "2d" and "3d") is NaN everywhere, and a parameter
held fixed has its value and an error of 0.

Attributes
----------
D : ndarray of float64, shape (rows, cols)
    The diffusion coefficient, um^2/s (of the first, faster-decaying...
    that is the smaller correlation time's, component of "2d2": D >= D2).
N : ndarray of float64, shape (rows, cols)
    The mean number of particles in the observation area
    (observation_area(a, w0); see imfcs_model).
g_inf : ndarray of float64, shape (rows, cols)
    The offset of G - 1 at long lags.
chi2 : ndarray of float64, shape (rows, cols)
    The reduced chi^2: the generalised sum of squared residuals r' C^-1 r
    over dof; unweighted, the plain sum of squares of G - 1 over dof.
status : ndarray of int8, shape (rows, cols)
    The box's status, a key of STATUS (see fit_map).
D_err, N_err : ndarray of float64, shape (rows, cols)
    The standard errors of D (um^2/s) and N from the GLS covariance of the
    parameters, (J' C^-1 J)^-1 (scaled by chi2 when unweighted).
lag_max, lag_min : ndarray of float64, shape (rows, cols)
    The longest and the shortest lag fitted, s.
D2, F2, D2_err, F2_err : ndarray of float64, shape (rows, cols)
    The second component of "2d2": its D (um^2/s, the slower) and its
    fraction of the particles, with their standard errors.
g_inf_err : ndarray of float64, shape (rows, cols)
    The standard error of g_inf.
dof : ndarray of float64, shape (rows, cols)
    The lags fitted less the free parameters.
p_value : ndarray of float64, shape (rows, cols)
    The probability of a chi^2 at least this large for a right model.
shrinkage : ndarray of float64, shape (rows, cols)
    The shrinkage intensity of the box's covariance toward its diagonal
    (0: the estimate as it is, 1: the diagonal); NaN without segments.
p_2d, p_2d2, p_3d, p_2d_flow : ndarray of float64, shape (rows, cols)
    The probability of each model given the box's data, when several are
    fitted (model="2d,2d2"): their evidences (Laplace's approximation)
    normalised over the models fitted, each model equally likely a priori;
    1 for the one model fitted, NaN for a model not fitted and for a box
    without a weighted fit.
model : ndarray of int8, shape (rows, cols)
    The model whose values the other fields hold, by its number in
    MODEL_NAMES ("2d" 0, "2d2" 1, "3d" 2, "2d-flow" 3): the most probable
    of those fitted; -1 for a box not fitted.
bleached : ndarray of float64, shape (rows, cols)
    The fraction of the box's fluorescence bleached over the record, as the
    map gives it (NaN when it does not).
vx, vy, vx_err, vy_err : ndarray of float64, shape (rows, cols)
    The flow velocity of "2d-flow" (um/s; x to the right, y down, as the
    map's shift) with its standard errors; NaN for the other models.
"""

# The status of a box's fit.
FITTED, NOT_CONVERGED, TOO_FEW_POINTS, NO_CORRELATION, AT_BOUND, CHI2_HIGH, BLEACHED = 0, 1, 2, 3, 4, 5, 6
STATUS = {FITTED: "fitted", NOT_CONVERGED: "not converged", TOO_FEW_POINTS: "too few finite points",
          NO_CORRELATION: "no correlation (amplitude or D not determined)", AT_BOUND: "at a bound",
          CHI2_HIGH: "chi^2 too high", BLEACHED: "bleached beyond the limit"}

# The fraction bleached above which a box is "bleached beyond the limit".
MAX_BLEACH = 0.5

# The most boxes of one native fit call when no progress is reported: the
# arrays of a call, a few doubles a box and slot, stay within tens of MB.
NATIVE_SPAN = 65536

# The most threads a model without a native fit runs on, whatever `threads`
# asks (see fit_map).
FIT_THREADS = 2

# A fit whose chi^2 a right model would exceed less often than this is
# "chi^2 too high".
CHI2_P_LIMIT = 1e-3


def _decay(tau, D, a, w0):
    """(F(p) / F(w0))^2 for tau (n,) and D (boxes,): the lateral decay."""
    p = np.sqrt(4.0 * D[:, None] * tau[None, :] + w0 * w0)
    return (box_overlap(p, a) / box_overlap(np.float64(w0), a)) ** 2


def _model_parts(tau, D, a, w0):
    """R = (F(p) / F(w0))^2 and dR/dD for tau (n,) and D (boxes,): the
    one-component shape and its slope (the benchmark builds its curves from
    them)."""
    p = np.sqrt(4.0 * D[:, None] * tau[None, :] + w0 * w0)
    F0 = box_overlap(np.float64(w0), a)
    F = box_overlap(p, a)
    return (F / F0) ** 2, 2.0 * F * box_overlap_slope(p, a) / (F0 * F0) * (2.0 * tau[None, :] / p)


def _lateral(tau, D, geometry, vy=None, vx=None):
    """The lateral decay of the boxes of `geometry` for tau (n,) and D
    (boxes,): (F(p) / F(w0))^2 of a box with itself; of two boxes shift =
    (dy, dx) um apart, with a flow (vy, vx) (boxes,) when given,
    F(p, dy - vy tau) F(p, dx - vx tau) / F(w0)^2."""
    a, w0 = geometry["a"], geometry["w0"]
    dy, dx = geometry.get("shift", (0.0, 0.0))
    if dy == 0 and dx == 0 and vy is None:
        return _decay(tau, D, a, w0)
    p = np.sqrt(4.0 * D[:, None] * tau[None, :] + w0 * w0)
    ey = dy if vy is None else dy - vy[:, None] * tau[None, :]
    ex = dx if vx is None else dx - vx[:, None] * tau[None, :]
    F0 = box_overlap(np.float64(w0), a)
    return box_overlap_shifted(p, a, ey) * box_overlap_shifted(p, a, ex) / (F0 * F0)


def _curve_2d(tau, v, geometry):
    return v["g_inf"][:, None] + _lateral(tau, v["D"], geometry) / v["N"][:, None]


def _curve_2d2(tau, v, geometry):
    a, w0 = geometry["a"], geometry["w0"]
    F2 = v["F2"][:, None]
    mixed = (1.0 - F2) * _decay(tau, v["D"], a, w0) + F2 * _decay(tau, v["D2"], a, w0)
    return v["g_inf"][:, None] + mixed / v["N"][:, None]


def _axial(tau, D, wz):
    return 1.0 / np.sqrt(1.0 + 4.0 * D[:, None] * tau[None, :] / (wz * wz))


def _curve_3d(tau, v, geometry):
    shape = _lateral(tau, v["D"], geometry) * _axial(tau, v["D"], geometry["psf_z"])
    return v["g_inf"][:, None] + shape / v["N"][:, None]


def _curve_flow(tau, v, geometry):
    return v["g_inf"][:, None] + _lateral(tau, v["D"], geometry, v["vy"], v["vx"]) / v["N"][:, None]


# The maps a model fits: an autocorrelation (shift (0, 0)) and a map of
# partners shifted apart.
AUTOCORRELATION, SHIFTED = "autocorrelation", "shifted"
Model = namedtuple("Model", ["parameters", "curve", "shape", "help", "maps"])
# The models: their parameters in fit order, G - 1, the one-component
# shape a start is searched on, what each is, and the maps it fits. On a
# shifted map the lateral decay is that of the two boxes (imfcs_cross_model).
MODELS = {
    "2d": Model(("D", "N", "g_inf"), _curve_2d, lambda tau, D, g: _lateral(tau, D, g),
                "free 2-D diffusion seen through a box (imfcs_model), or through two boxes shifted apart "
                "(imfcs_cross_model)", (AUTOCORRELATION, SHIFTED)),
    "2d2": Model(("D", "D2", "F2", "N", "g_inf"), _curve_2d2, lambda tau, D, g: _decay(tau, D, g["a"], g["w0"]),
                 "two species of equal brightness diffusing in 2-D: D, D2 and the fraction F2 of the second",
                 (AUTOCORRELATION,)),
    "3d": Model(("D", "N", "g_inf"), _curve_3d,
                lambda tau, D, g: _lateral(tau, D, g) * _axial(tau, D, g["psf_z"]),
                "3-D diffusion through a box under a Gaussian axial profile of 1/e^2 half-width psf_z (SPIM-FCS)",
                (AUTOCORRELATION, SHIFTED)),
    "2d-flow": Model(("D", "vx", "vy", "N", "g_inf"), _curve_flow, lambda tau, D, g: _lateral(tau, D, g),
                     "free 2-D diffusion with a uniform flow (vx, vy), um/s, through two boxes shifted apart "
                     "(imfcs_cross_model)", (SHIFTED,)),
}
# How each parameter is fitted: on its log (D, D2, N above 0), its logit (F2
# in 0 .. 1), as it is with a step scaled to G (g_inf) or as it is with a
# step scaled to itself (the velocities).
_TRANSFORM = {"D": "log", "D2": "log", "N": "log", "F2": "logit", "g_inf": "linear", "vx": "plain", "vy": "plain"}
# The models the native fit (stackcorr.native.fit_boxes, kernels/box_fit.h)
# has, by its number there, with their parameters in its order: the same
# fit in C++, box by box on every thread. A model not named here fits
# through numpy.
_NATIVE_MODELS = {"2d": (0, ("D", "N", "g_inf")), "2d2": (1, ("D", "D2", "F2", "N", "g_inf")),
                  "3d": (2, ("D", "N", "g_inf"))}
_NATIVE_TRANSFORMS = {"log": 0, "logit": 1, "linear": 2}
_NATIVE_WEIGHTS = {None: 0, "errors": 1, "segments": 2}


def _exp_of(x):
    """numpy's exp of x as float64, computed in place in a copy: numpy's
    SIMD loop whatever the array's size and place. Out of place, numpy takes
    its scalar loop, which rounds some values otherwise, for an output the
    allocator has put within 64 bytes of the input, as it may a small
    array's: the values of a box fitted last, alone, would depend on the
    heap."""
    out = np.array(x, np.float64)
    return np.exp(out, out=out)


def _log_of(x):
    """numpy's log of x as float64, in place in a copy (see _exp_of)."""
    out = np.array(x, np.float64)
    return np.log(out, out=out)


def _to_free(name, value):
    kind = _TRANSFORM[name]
    with np.errstate(all="ignore"):
        if kind == "log":
            return _log_of(value)
        if kind == "logit":
            return _log_of(value) - np.log1p(-value)
    return value


def _from_free(name, theta):
    # A contiguous copy: numpy's exp of a strided column rounds some values
    # differently from its exp of the same values in a row, so a box's
    # parameters would depend on the boxes beside it in memory.
    theta = np.ascontiguousarray(theta)
    kind = _TRANSFORM[name]
    if kind == "log":
        return _exp_of(theta)
    if kind == "logit":
        return 1.0 / (1.0 + _exp_of(-theta))
    return theta


def _slope(name, value):
    """d value / d theta at value."""
    kind = _TRANSFORM[name]
    return value if kind == "log" else value * (1.0 - value) if kind == "logit" else np.ones_like(value)


def _mm(a, b):
    """a @ b of stacks of matrices (boxes, i, j) (boxes, j, k), summed over j
    in order, one elementwise product at a time: each box's product the same
    whichever boxes share the call (BLAS's and einsum's kernels round one
    matrix differently by its place in memory), so that any chunk and any
    thread count give the same bits."""
    out = a[:, :, 0, None] * b[:, None, 0, :]
    for j in range(1, a.shape[2]):
        out += a[:, :, j, None] * b[:, None, j, :]
    return out


def shrunk_covariance(segments):
    """The covariance of G across lags from a box's segment deviations, shrunk
    toward its diagonal by the intensity of Schafer and Strimmer (2005,
    target "D": unequal variances, no correlation).

    Parameters
    ----------
    segments : ndarray, shape (boxes, blocks, n)
        d of blocking_segments over the n lags, finite.

    Returns
    -------
    cov : ndarray of float64, shape (boxes, n, n)
        The shrunk covariance of G: the sample covariance S =
        blocks / (blocks - 1) sum_b d_bi d_bj with its correlations times
        1 - lambda.
    lam : ndarray of float64, shape (boxes,)
        The shrinkage intensity lambda, 0 .. 1.
    sample : ndarray of float64, shape (boxes, n, n)
        S itself, unbiased but singular for n above blocks - 1.
    """
    d = np.asarray(segments, np.float64)
    B = d.shape[1]
    u = d * B  # one observation of G's deviation a segment: its mean is G's
    u = u - u.mean(axis=1, keepdims=True)
    var = (u * u).sum(axis=1) / (B - 1)
    sd = np.sqrt(np.where(var > 0, var, np.nan))
    x = u / sd[:, None, :]
    x = np.where(np.isfinite(x), x, 0.0)
    r = _mm(x.transpose(0, 2, 1), x) / (B - 1)
    w2 = _mm((x * x).transpose(0, 2, 1), x * x)
    # Var(r_ij) = B / (B - 1)^3 sum_k (w_kij - mean w_ij)^2, w_kij = x_ki x_kj.
    var_r = B / (B - 1) ** 3 * (w2 - B * (r * (B - 1) / B) ** 2)
    off = ~np.eye(d.shape[2], dtype=bool)
    with np.errstate(invalid="ignore", divide="ignore"):
        lam = np.clip(var_r[:, off].sum(1) / (r[:, off] ** 2).sum(1), 0.0, 1.0)
    lam = np.where(np.isfinite(lam), lam, 1.0)
    shrunk = r * (1.0 - lam[:, None, None])
    shrunk[:, ~off] = 1.0
    sd = np.where(np.isfinite(sd), sd, 0.0)
    outer = sd[:, :, None] * sd[:, None, :]
    return shrunk * outer / B, lam, r * outer / B


def _cholesky(M):
    """The lower Cholesky factor of each matrix of a stack (boxes, n, n) and
    whether each is positive definite, by columns, every sum in order: the
    same bits for a box whichever boxes share the call (LAPACK's kernels
    round one matrix differently by its place in memory). A matrix that is
    not positive definite gets a factor of NaN."""
    n = M.shape[1]
    L = np.zeros_like(M)
    ok = np.ones(M.shape[0], bool)
    for j in range(n):
        column = M[:, j:, j].copy()
        for p in range(j):
            column -= L[:, j:, p] * L[:, j, p, None]
        pivot = column[:, 0]
        ok &= pivot > 0
        root = np.sqrt(np.where(pivot > 0, pivot, np.nan))
        L[:, j, j] = root
        L[:, j + 1:, j] = column[:, 1:] / root[:, None]
    return L, ok


def _lower_inverse(L):
    """L^-1 of each lower-triangular matrix of a stack, by forward
    substitution in order."""
    n = L.shape[1]
    X = np.zeros_like(L)
    for i in range(n):
        row = (np.arange(n) == i).astype(L.dtype)[None, :] - np.zeros((L.shape[0], 1))
        for p in range(i):
            row -= L[:, i, p, None] * X[:, p, :]
        X[:, i, :] = row / L[:, i, i, None]
    return X


def _spd_solve(M, b):
    """M^-1 b for a stack of positive definite M (boxes, k, k) and b (boxes,
    k); NaN for a box whose M is not."""
    L, _ = _cholesky(M)
    k = M.shape[1]
    z = np.zeros_like(b)
    for i in range(k):
        t = b[:, i].copy()
        for p in range(i):
            t -= L[:, i, p] * z[:, p]
        z[:, i] = t / L[:, i, i]
    x = np.zeros_like(b)
    for i in reversed(range(k)):
        t = z[:, i].copy()
        for p in range(i + 1, k):
            t -= L[:, p, i] * x[:, p]
        x[:, i] = t / L[:, i, i]
    return x


def _whitening(cov):
    """L^-1 of the Cholesky factor of each covariance (boxes, n, n); a box
    whose covariance is not positive definite falls back to its diagonal."""
    L, ok = _cholesky(cov)
    if not ok.all():
        diagonal = np.sqrt(np.abs(np.einsum("bii->bi", cov[~ok]))) + 1e-300
        L[~ok] = diagonal[:, :, None] * np.eye(cov.shape[1])
    return _lower_inverse(L)


class _Problem:
    """The boxes of a chunk, their data and noise, and the model with its
    fixed values."""

    def __init__(self, tau, y, W, model, geometry, fixed, bounds):
        self.tau, self.y, self.W, self.model, self.geometry = tau, y, W, MODELS[model], geometry
        self.fixed, self.bounds = fixed, bounds
        self.free = [p for p in self.model.parameters if p not in fixed]

    def values(self, theta):
        rows = theta.shape[0]
        v = {name: np.full(rows, float(value)) for name, value in self.fixed.items()}
        for k, name in enumerate(self.free):
            v[name] = _from_free(name, theta[:, k])
        return v

    def residual(self, theta, rows=slice(None)):
        """W (y - f(theta)) of `rows` and the Jacobian of f in theta,
        whitened: (boxes, n), (boxes, n, k)."""
        W, y = self.W[rows], self.y[rows]
        v = self.values(theta)
        f = self.model.curve(self.tau, v, self.geometry)
        J = np.empty(f.shape + (len(self.free),))
        for k, name in enumerate(self.free):
            step = 1e-6 * np.maximum(1.0, np.abs(theta[:, k])) if _TRANSFORM[name] != "linear" else \
                1e-6 * np.maximum(np.abs(f).max(1), 1e-12)
            shifted = theta.copy()
            shifted[:, k] += step
            J[:, :, k] = (self.model.curve(self.tau, self.values(shifted), self.geometry) - f) / step[:, None]
        if W.ndim == 2:  # a diagonal whitening, one weight a lag
            return W * (y - f), W[:, :, None] * J
        r = _mm(W, (y - f)[:, :, None])[:, :, 0]
        Jw = _mm(W, J)
        return r, Jw


def _lm(problem, theta, iterations=500):
    """Levenberg-Marquardt on the free parameters of every box at once, each
    held within its bounds. Returns theta, chi2 (r' r), converged, the
    covariance of theta (J' J)^-1 and the whitened Jacobian J."""
    rows, k = theta.shape
    lo, hi = problem.bounds
    theta = np.clip(theta, lo, hi)
    lam = np.full(rows, 1e-3)
    done = np.zeros(rows, bool)
    failed = np.zeros(rows, bool)
    r, J = problem.residual(theta)
    chi2 = (r * r).sum(1)
    for _ in range(iterations):
        active = np.flatnonzero(~(done | failed))
        if active.size == 0:
            break
        Ja, ra = J[active], r[active]
        JTJ = _mm(Ja.transpose(0, 2, 1), Ja)
        grad = _mm(Ja.transpose(0, 2, 1), ra[:, :, None])[:, :, 0]
        diag = np.einsum("bkk->bk", JTJ) + 1e-300
        M = JTJ + lam[active, None, None] * (diag[:, :, None] * np.eye(k))
        delta = _spd_solve(M, grad)
        delta = np.where(np.isfinite(delta), delta, 0.0)
        trial = np.clip(theta[active] + delta, lo[active], hi[active])
        rt, Jt = problem.residual(trial, active)
        c2 = (rt * rt).sum(1)
        better = np.isfinite(c2) & (c2 <= chi2[active])
        gain = chi2[active] - np.where(better, c2, chi2[active])
        moved = np.abs(trial - theta[active]).max(1)
        # At the minimum every step is refused: done when the step the
        # linearised model promises gains next to nothing.
        taken = trial - theta[active]  # the step within the bounds
        promised = 2.0 * (taken * grad).sum(1) - (taken[:, :, None] * JTJ * taken[:, None, :]).sum(axis=(1, 2))
        flat = ~better & (promised <= 1e-10 * chi2[active] + 1e-300)
        small = (better & ((gain <= 1e-10 * chi2[active] + 1e-300) | (moved < 1e-9))) | flat
        take = active[better]
        theta[take], chi2[take], r[take], J[take] = trial[better], c2[better], rt[better], Jt[better]
        lam[active] = np.where(better, lam[active] / 10.0, lam[active] * 10.0)
        done[active[small]] = True
        failed[active[lam[active] > 1e12]] = True
    JTJ = _mm(J.transpose(0, 2, 1), J)
    # Inverted scaled to a unit diagonal, so that a parameter the data barely
    # touch (a tiny column of J beside g_inf's) keeps its large variance
    # rather than losing it to the pseudo-inverse's cut; a parameter they do
    # not touch at all has an infinite one.
    with np.errstate(all="ignore"):
        d = np.sqrt(np.einsum("bkk->bk", JTJ))
        outer = d[:, :, None] * d[:, None, :]
        L, ok = _cholesky(np.where(outer > 0, JTJ / outer, 0.0))
        inverse = _lower_inverse(L)
        cov = _mm(inverse.transpose(0, 2, 1), inverse) / outer
        cov = np.where(ok[:, None, None] & np.isfinite(cov), cov, np.inf)
    converged = done & ~failed & np.all(np.isfinite(theta), axis=1)
    return theta, chi2, converged, cov, J


def _linear_two(y, w, s):
    """Weighted least squares y = g + A s for each row (w the weights): A,
    g, chi2."""
    Sw, SR, SRR = w.sum(1), (w * s).sum(1), (w * s * s).sum(1)
    Sy, SRy = (w * y).sum(1), (w * s * y).sum(1)
    det = Sw * SRR - SR * SR
    with np.errstate(divide="ignore", invalid="ignore"):
        A = (Sw * SRy - SR * Sy) / det
        g = (SRR * Sy - SR * SRy) / det
    return A, g, (w * (y - g[:, None] - A[:, None] * s) ** 2).sum(1)


def _linear_one(y, w, s):
    """Weighted least squares y = A s: A, chi2."""
    with np.errstate(divide="ignore", invalid="ignore"):
        A = (w * s * y).sum(1) / (w * s * s).sum(1)
    return A, (w * (y - A[:, None] * s) ** 2).sum(1)


def _start(problem, w, tau_D_grid):
    """Starting values of the free parameters (boxes, k): the best of a grid
    of correlation times for one component, amplitude and offset solved
    linearly (weighted by the inverse variances w); for "2d2" the best pair
    of the grid, the two amplitudes linear."""
    y, geometry, fixed = problem.y, problem.geometry, problem.fixed
    rows = y.shape[0]
    g_fixed = "g_inf" in fixed
    yy = y - fixed["g_inf"] if g_fixed else y
    scale = geometry["a"] ** 2 + geometry["w0"] ** 2
    shapes, best, start = [], np.full(rows, np.inf), {"D": np.ones(rows), "N": np.ones(rows), "g_inf": np.zeros(rows)}
    for t in tau_D_grid:
        D = np.full(rows, scale / (4.0 * t))
        s = problem.model.shape(problem.tau, D, geometry)
        shapes.append((D, s))
        if g_fixed:
            A, c2 = _linear_one(yy, w, s)
            g = np.full(rows, float(fixed["g_inf"]))
        else:
            A, g, c2 = _linear_two(yy, w, s)
        take = np.isfinite(c2) & (A > 0) & (c2 < best)
        best[take] = c2[take]
        start["D"][take], start["N"][take], start["g_inf"][take] = D[take], 1.0 / A[take], g[take]
    start["N"] = np.where(np.isfinite(best), start["N"], 1.0 / np.maximum(np.abs(y[:, 0]), 1e-6))
    if "D2" in problem.model.parameters:
        start["D2"], start["F2"] = start["D"] / 10.0, np.full(rows, 0.5)
        best2 = np.full(rows, np.inf)
        for i, (D1, s1) in enumerate(shapes):
            for D2, s2 in shapes[i + 2:]:
                # y - g = A1 s1 + A2 s2, g from the one-component start.
                r = yy - (0.0 if g_fixed else start["g_inf"][:, None])
                M11, M12, M22 = (w * s1 * s1).sum(1), (w * s1 * s2).sum(1), (w * s2 * s2).sum(1)
                b1, b2 = (w * s1 * r).sum(1), (w * s2 * r).sum(1)
                det = M11 * M22 - M12 * M12
                with np.errstate(all="ignore"):
                    A1, A2 = (M22 * b1 - M12 * b2) / det, (M11 * b2 - M12 * b1) / det
                    c2 = (w * (r - A1[:, None] * s1 - A2[:, None] * s2) ** 2).sum(1)
                take = np.isfinite(c2) & (A1 > 0) & (A2 > 0) & (c2 < best2)
                best2[take] = c2[take]
                start["D"][take], start["D2"][take] = D1[take], D2[take]
                start["F2"][take] = A2[take] / (A1[take] + A2[take])
                start["N"][take] = 1.0 / (A1[take] + A2[take])
        start["F2"] = np.clip(start["F2"], 0.02, 0.98)
    if "vx" in problem.model.parameters:
        start["vy"], start["vx"] = _flow_start(problem, w, yy, g_fixed, start, tau_D_grid)
    for name, value in fixed.items():
        start[name] = np.full(rows, float(value))
    return np.stack([_to_free(name, start[name]) for name in problem.free], axis=1)


def _flow_start(problem, w, yy, g_fixed, start, tau_D_grid):
    """Starting velocities (vy, vx) (boxes,) of "2d-flow": the best of a
    grid of flows along the shift, from 0 to a passage from box to box in
    every time of the grid both ways, at the start's D, the amplitude and
    offset solved linearly."""
    geometry = problem.geometry
    dy, dx = geometry["shift"]
    length = np.hypot(dy, dx)
    rows = yy.shape[0]
    speeds = np.concatenate([[0.0], length / tau_D_grid, -length / tau_D_grid])
    best, along = np.full(rows, np.inf), np.zeros(rows)
    for speed in speeds:
        vy, vx = np.full(rows, speed * dy / length), np.full(rows, speed * dx / length)
        s = _lateral(problem.tau, start["D"], geometry, vy, vx)
        if g_fixed:
            A, c2 = _linear_one(yy, w, s)
        else:
            A, _, c2 = _linear_two(yy, w, s)
        take = np.isfinite(c2) & (A > 0) & (c2 < best)
        best[take], along[take] = c2[take], speed
    return along * dy / length, along * dx / length


def _bounds(problem, tau):
    """The free parameters' bounds (boxes, k) each: D and D2 with a
    correlation time from a hundredth of the first lag fitted to a hundred
    times the last, N 1e-6 .. 1e9, F2 within logit +-7 (0.1 % .. 99.9 %),
    g_inf free, each velocity within the shift, the box and w0 over the
    first lag fitted (a flow faster crosses to the partner before the first
    lag: what the lags do not resolve)."""
    geometry = problem.geometry
    scale = (geometry["a"] ** 2 + geometry["w0"] ** 2) / 4.0
    limits = {"D": (_log_of(scale / (100.0 * tau.max())), _log_of(100.0 * scale / tau.min())),
              "N": (_log_of(1e-6), _log_of(1e9)), "F2": (-7.0, 7.0), "g_inf": (-np.inf, np.inf)}
    limits["D2"] = limits["D"]
    speed = (np.hypot(*geometry.get("shift", (0.0, 0.0))) + geometry["a"] + geometry["w0"]) / tau.min()
    limits["vx"] = limits["vy"] = (-speed, speed)
    lo = np.array([limits[name][0] for name in problem.free])
    hi = np.array([limits[name][1] for name in problem.free])
    return lo, hi


def _fit_numpy(problem, f, sd, seg, grid, width):
    """The fit of the rows of problem (f the lags fitted, sd or the masked
    segments seg as the weights ask) by numpy, all rows at once: theta, chi2
    (r' r), converged, the parameters' covariance (with segments the
    sandwich), the log of the evidence, the shrinkage and chi^2's
    expectation (None without segments)."""
    n = problem.tau.size
    eye = np.eye(n)
    both = f[:, :, None] & f[:, None, :]
    lam, expected = None, None
    if seg is not None:
        cov, lam, sample = shrunk_covariance(seg)
        cov = np.where(both, cov, eye)
        sample = np.where(both, sample, 0.0)
    elif sd is not None:
        cov = np.where(both, eye * np.where(f, sd, 1.0)[:, None, :] ** 2, eye)
    else:
        cov = np.broadcast_to(eye, both.shape).copy()
    # The whitening W (W C W' = 1): a matrix with segments, else the inverse
    # standard errors, one a lag (the lags out of the fit weigh 0).
    W = _whitening(cov) * f[:, None, :] if seg is not None else \
        np.where(f, 1.0 / np.sqrt(np.einsum("bii->bi", cov)), 0.0)
    problem.W = W
    w = np.where(f, 1.0 / np.einsum("bii->bi", cov), 0.0)
    theta = _start(problem, w, grid)
    theta, chi2, converged, cov_theta, Jw = _lm(problem, theta)
    # The evidence of the model by Laplace's approximation, each free
    # parameter uniform a priori over its bounds: log p(y | M) = -chi2 / 2 +
    # the Occam factor. A parameter the data leave undetermined has a
    # Gaussian posterior wider than its prior, where Laplace's approximation
    # fails: its factor sqrt(2 pi var) / width is held at 1 at most, and the
    # parameters' correlations give log det R / 2 <= 0.
    with np.errstate(all="ignore"):
        var = np.einsum("bkk->bk", cov_theta)
        L_r, sign = _cholesky(cov_theta / np.sqrt(var[:, :, None] * var[:, None, :]))
        logdet_r = 2.0 * _log_of(np.einsum("bii->bi", L_r)).sum(axis=1)
        occam = np.minimum(0.5 * _log_of(2.0 * np.pi * var) - _log_of(width), 0.0).sum(axis=1) \
            + np.minimum(logdet_r, 0.0) / 2.0
        log_evidence = np.where(sign & np.all(var > 0, axis=1) & np.isfinite(occam), -0.5 * chi2 + occam, -np.inf)
    if seg is not None:
        # The shrunk C weights the fit but is not G's covariance: the
        # parameters' covariance is the sandwich A J' C^-1 S C^-1 J A (A =
        # (J' C^-1 J)^-1) with the sample covariance S, and chi^2 is
        # reduced by its expectation tr(M (1 - H)) (M = W S W', H the
        # whitened hat matrix) in place of the degrees of freedom.
        M = _mm(_mm(W, sample), W.transpose(0, 2, 1))
        bread = _mm(cov_theta, Jw.transpose(0, 2, 1))
        cov_theta = _mm(_mm(bread, M), bread.transpose(0, 2, 1))
        hat = _mm(Jw, bread)
        expected = np.diagonal(M, axis1=1, axis2=2).sum(axis=1) - (hat * M.transpose(0, 2, 1)).sum(axis=(1, 2))
    return theta, chi2, converged, cov_theta, log_evidence, lam, expected


def _native_fit(model, geometry):
    """The native fit of `model` (_NATIVE_MODELS) as a function of the
    arguments of _fit_numpy and the threads, or None for a model without
    one: the native fit has the autocorrelation's forms only, a shifted map
    fits through numpy."""
    known = _NATIVE_MODELS.get(model)
    if known is None or known[1] != MODELS[model].parameters or tuple(geometry.get("shift", (0, 0))) != (0, 0):
        return None
    from . import native
    from scipy.special import erf

    def fit(problem, f, sd, segments, grid, width, lo, hi, threads):
        """segments: None or (the chunk's segments (boxes, blocks, slots),
        the box of each row of problem, the first slot fitted)."""
        parameters_ = MODELS[model].parameters
        geometry = problem.geometry
        seg, rows, first = (None, None, 0) if segments is None else segments
        weights = "segments" if seg is not None else "errors" if sd is not None else None
        theta, cov, chi2, converged, log_evidence, lam, expected = native.fit_boxes(
            known[0], np.array([_NATIVE_TRANSFORMS[_TRANSFORM[p]] for p in parameters_], np.int32),
            np.array([float(problem.fixed.get(p, np.nan)) for p in parameters_]),
            np.array([parameters_.index(p) for p in problem.free], np.int32), problem.tau, lo, hi, _log_of(width),
            grid, np.array([geometry["a"], geometry["w0"], geometry["psf_z"] or 0.0,
                            box_overlap(np.float64(geometry["w0"]), geometry["a"])]),
            _NATIVE_WEIGHTS[weights], problem.y, np.ascontiguousarray(f).view(np.uint8), sd, seg, rows, first,
            (np.exp, np.expm1, np.log, np.log1p, erf), threads)
        return theta, cov, chi2, converged, log_evidence, lam, expected if seg is not None else None
    return fit


# What _fit_rows gives for every row: the fields of one model's fit.
_ROW_FIELDS = ("D", "N", "g_inf", "chi2", "D_err", "N_err", "lag_max", "D2", "F2", "D2_err", "F2_err", "g_inf_err",
               "lag_min", "dof", "p_value", "shrinkage", "log_evidence", "vx", "vy", "vx_err", "vy_err")


def _floats(values):
    """A map's G or errors as an array of float32 or float64, as they are
    where they are one of those (each is taken to float64 where it is used,
    so a float32 map is not copied whole)."""
    values = np.asarray(values)
    return values if values.dtype in (np.float32, np.float64) else np.asarray(values, np.float64)


def _fit_rows(tau_all, y_all, sd_all, seg_all, lags, model, geometry, fixed, min_points, threads=1):
    """Fits every row of y (rows, slots) over the slots lags[0] .. lags[1]
    with finite data (natively on `threads` threads where the model has a
    native fit); returns the fields of FitMap for these rows."""
    rows = y_all.shape[0]
    sel = slice(lags[0], lags[1] + 1)
    tau, y = tau_all[sel], y_all[:, sel]
    finite = np.isfinite(y) & (tau[None, :] > 0)
    if sd_all is not None:
        sd = sd_all[:, sel].astype(np.float64)
        finite &= np.isfinite(sd) & (sd > 0)
    if seg_all is not None:
        seg = seg_all[:, :, sel]  # as given: float32 from map_segments
        finite &= np.all(np.isfinite(seg), axis=1) & np.any(seg != 0, axis=1)
    free = [p for p in MODELS[model].parameters if p not in fixed]
    out = {k: np.full(rows, np.nan) for k in _ROW_FIELDS}
    status = np.full(rows, TOO_FEW_POINTS, np.int8)
    counts = finite.sum(1)
    enough = counts >= max(min_points, len(free) + 1)
    if not enough.any():
        return out, status
    # Where every row is fitted (a map's usual case) the rows are taken as
    # they are, not copied.
    every = enough.all()
    f = finite if every else finite[enough]
    weighted = sd_all is not None or seg_all is not None
    yv = np.where(f, y if every else y[enough], 0.0)
    sd_fit = None if sd_all is None else sd if every else sd[enough]
    problem = _Problem(tau, yv, None, model, geometry, fixed, None)
    lo, hi = _bounds(problem, tau)
    rows_fit = f.shape[0]
    problem.bounds = (np.broadcast_to(lo, (rows_fit, lo.size)), np.broadcast_to(hi, (rows_fit, hi.size)))
    positive = tau[tau > 0]
    grid = np.geomspace(positive.min() / 10.0, positive.max() * 10.0, 48)
    # The prior width of each free parameter (on its log or logit; g_inf
    # over a width of 1, the same in every model), for the evidence.
    width = np.where(np.isfinite(hi - lo), hi - lo, 1.0)  # (k,): the same for every box
    native = _native_fit(model, geometry)
    if native is not None:
        # The native fit reads the segments where they lie.
        segments = None if seg_all is None else (seg_all, np.flatnonzero(enough), lags[0])
        theta, cov_theta, chi2, converged, log_evidence, lam, expected = native(
            problem, f, sd_fit, segments, grid, width, lo, hi, threads)
    else:
        seg_fit = None if seg_all is None else np.where(f[:, None, :], seg[enough].astype(np.float64), 0.0)
        theta, chi2, converged, cov_theta, log_evidence, lam, expected = _fit_numpy(
            problem, f, sd_fit, seg_fit, grid, width)
    if seg_all is None:
        lam, expected = np.full(rows_fit, np.nan), None
    values = problem.values(theta)
    points = counts if every else counts[enough]
    dof = np.maximum(points - len(free), 1)
    chi2_red = chi2 / dof
    scale = np.ones_like(chi2_red) if weighted else chi2_red
    if expected is not None:
        chi2_red = chi2 / np.where(expected > 0, expected, np.nan)
        chi2 = chi2_red * dof
    errors = {name: np.zeros(rows_fit) for name in fixed}
    for k, name in enumerate(free):
        with np.errstate(invalid="ignore"):
            errors[name] = np.abs(_slope(name, values[name])) * np.sqrt(np.abs(cov_theta[:, k, k]) * scale)
    if "D2" in values:  # D the faster component, D2 the slower
        swap = values["D"] < values["D2"]
        for first, second in (("D", "D2"),):
            for table in (values, errors):
                table[first], table[second] = np.where(swap, table[second], table[first]), \
                    np.where(swap, table[first], table[second])
        values["F2"] = np.where(swap, 1.0 - values["F2"], values["F2"])
    st = np.where(converged, FITTED, NOT_CONVERGED).astype(np.int8)
    if np.all(np.diff(tau) > 0):
        # Lags in increasing order (every multi-tau scale): each row's first
        # and last fitted slot, ten times faster than the NaN reductions.
        lag_min, lag_max = tau[f.argmax(1)], tau[f.shape[1] - 1 - f[:, ::-1].argmax(1)]
    else:
        span = np.where(f, tau[None, :], np.nan)
        lag_min, lag_max = np.nanmin(span, axis=1), np.nanmax(span, axis=1)
    scale_D = (geometry["a"] ** 2 + geometry["w0"] ** 2) / 4.0
    tau_D = scale_D / values["D"]
    inside = (tau_D >= lag_min) & (tau_D <= lag_max)
    determined = (errors["N"] < 0.5 * values["N"]) & (errors["D"] < 0.5 * values["D"]) & inside
    if "D2" in values:
        determined &= errors["D2"] < 0.5 * values["D2"]
    at_bound = np.any((theta <= lo + 1e-6) | (theta >= hi - 1e-6), axis=1)
    p_value = chdtrc(dof, chi2) if weighted else np.full(rows_fit, np.nan)
    st[converged & at_bound] = AT_BOUND
    st[converged & ~at_bound & ~determined] = NO_CORRELATION
    st[converged & ~at_bound & determined & (p_value < CHI2_P_LIMIT)] = CHI2_HIGH
    fields = {"chi2": chi2_red, "lag_min": lag_min, "lag_max": lag_max, "dof": dof.astype(np.float64),
              "p_value": p_value, "shrinkage": lam,
              "log_evidence": log_evidence if weighted else np.full(rows_fit, np.nan)}
    for name in MODELS[model].parameters:
        fields[name] = values[name]
        fields[name + "_err"] = errors[name]
    for key, value in fields.items():
        out[key][enough] = value
    status[enough] = st
    return out, status


def default_fit_lags(tau, segments):
    """The lags fitted by default: from the first lag above 0 to the last
    slot with segments (the segments reach a segment's length, about a
    128th of the record); without segments, to the last lag within a 32nd
    of the longest (about a 64th of the record, as the multi-tau map's
    levels reach half of it), and at least the first level: beyond, G holds
    little of the decay, and errors correlated from lag to lag that a fit
    without their covariance overweights."""
    lagged = np.flatnonzero(np.isfinite(tau) & (tau > 0))
    if segments:
        return int(lagged[0]), int(lagged[-1])
    first_level = np.flatnonzero(np.asarray(tau) == np.arange(np.shape(tau)[0]))
    reach = np.flatnonzero(np.isfinite(tau) & (tau > 0) & (tau <= np.nanmax(tau) / 32.0))
    last = max(int(reach[-1]) if reach.size else 0, int(first_level[-1]))
    return int(lagged[0]), min(last, int(lagged[-1]))


def check_fit_lags(fit_lags, tau, min_points, segments=True):
    """(first, last) slot numbers, checked against the map's slots."""
    slots = np.shape(tau)[0]
    if fit_lags is None:
        return default_fit_lags(tau, segments)
    if isinstance(fit_lags, str):
        fit_lags = parameters.fit_lags_text(fit_lags)
    try:
        first, last = fit_lags
    except (TypeError, ValueError):
        raise ParameterError("fit_lags", fit_lags, "must be two lag numbers, FIRST:LAST") from None
    first = parameters.integer(first, "fit_lags", low=1)
    last = parameters.integer(last, "fit_lags", low=1)
    if last > slots - 1:
        raise ParameterError("fit_lags", f"{first}:{last}", f"the map's lags are 0 .. {slots - 1}")
    if last - first + 1 < min_points:
        raise ParameterError("fit_lags", f"{first}:{last}", f"must span at least {min_points} lags, FIRST <= LAST")
    return first, last


def check_fix(fix, models):
    """{parameter: value} of the parameters held fixed, checked against the
    models' parameters (a name of any model fitted; each model holds the
    ones it has) and their ranges."""
    models = (models,) if isinstance(models, str) else tuple(models)
    if fix is None:
        return {}
    if isinstance(fix, str) or (isinstance(fix, (list, tuple)) and all(isinstance(t, str) for t in fix)):
        fix = parameters.fix_text(fix)
    try:
        items = dict(fix).items()
    except (TypeError, ValueError):
        raise ParameterError("fix", fix, "must be NAME=VALUE pairs, e.g. g_inf=0") from None
    names = [p for m in models for p in MODELS[m].parameters]
    out = {}
    for name, value in items:
        if name not in names:
            raise ParameterError("fix", f"{name}={value}", f"{name} is not a parameter of model "
                                 f"{','.join(models)} ({', '.join(dict.fromkeys(names))})")
        value = parameters.real(value, "fix")
        if (name in ("D", "D2", "N") and not value > 0) or (name == "F2" and not 0 < value < 1):
            raise ParameterError("fix", f"{name}={value:g}", "must be above 0" if name != "F2" else
                                 "must lie between 0 and 1")
        out[name] = value
    for m in models:
        if all(p in out for p in MODELS[m].parameters):
            raise ParameterError("fix", ",".join(out), f"leaves no parameter of model {m} to fit")
    return out


def check_model(model, psf_z, shift=(0, 0)):
    """The models' names (a tuple: one, or several for model choice) and
    psf_z (um) where one needs it, each model checked against the map's
    shift (dy, dx) pixels: a model without the form of that map is
    refused."""
    names = model.split(",") if isinstance(model, str) else list(model) if model is not None else []
    names = [str(n).strip() for n in names]
    if not names or any(n not in MODELS for n in names) or len(set(names)) != len(names):
        shown_model = model if isinstance(model, str) else ",".join(map(str, names))
        raise ParameterError("model", shown_model, f"must be one of {', '.join(MODELS)}, or several "
                                                   f"joined by commas (e.g. 2d,2d2), each once")
    shifted = tuple(shift) != (0, 0)
    kind = SHIFTED if shifted else AUTOCORRELATION
    for name in names:
        if kind not in MODELS[name].maps:
            fitting = ", ".join(n for n, m in MODELS.items() if kind in m.maps)
            if shifted:
                raise ParameterError("model", name, f"has no form for a map of partners "
                                                    f"{tuple(int(v) for v in shift)} pixels away, only for an "
                                                    f"autocorrelation; a shifted map is fitted with {fitting}")
            raise ParameterError("model", name, f"fits a map of partners shifted apart (map --shift DY DX), "
                                                f"not an autocorrelation, whose flow has no direction; an "
                                                f"autocorrelation is fitted with {fitting}")
    if "3d" in names:
        if psf_z is None:
            raise ParameterError("psf_z", None, "the 3d model needs --psf-z, the axial 1/e^2 half-width, um")
        return tuple(names), parameters.positive(psf_z, "psf_z")
    return tuple(names), None if psf_z is None else parameters.positive(psf_z, "psf_z")


def check_shift(result, shift, pixel_size):
    """The map's shift (dy, dx), pixels (given, else the result's own, else
    (0, 0)), and the partner's offset in object space, um: the shift times
    pixel_size, which a shifted map needs."""
    if shift is None:
        shift = getattr(result, "shift", (0, 0))
    shift = parameters.check_shift(shift)
    if pixel_size is not None:
        pixel_size = parameters.positive(pixel_size, "pixel_size")
    if shift == (0, 0):
        return shift, (0.0, 0.0)
    if pixel_size is None:
        raise ParameterError("pixel_size", None, f"the fit of a map of partners {shift} pixels away needs the "
                                                 f"pixel size, um, for the partners' offset in object space")
    return shift, (shift[0] * pixel_size, shift[1] * pixel_size)


def check_bleached(bleached, max_bleach, shape):
    """The map's fraction bleached per box (rows, cols) as float64 or None,
    and max_bleach checked: a fraction 0 .. 1."""
    max_bleach = parameters.real(max_bleach, "max_bleach")
    if not 0.0 <= max_bleach <= 1.0:
        raise ParameterError("max_bleach", max_bleach, "must be a fraction, 0 .. 1")
    if bleached is None:
        return None, max_bleach
    bleached = np.asarray(bleached, np.float64)
    if bleached.shape != shape:
        raise ValueError(f"the fraction bleached is shaped {bleached.shape}, the map's boxes {shape}")
    return bleached, max_bleach


def fit_map(result, a, w0, frame_time, weights="auto", threads=None, progress=False, fit_lags=None, fix=None,
            model="2d", psf_z=None, segments=None, bleached=None, max_bleach=MAX_BLEACH, min_points=5, chunk=256,
            shift=None, pixel_size=None):
    """Fits a model of imaging FCS to every box of an image_correlation
    result: G - 1 against the lag times in seconds (tau x frame_time) over
    the slots fit_lags[0] .. fit_lags[1] whose G is finite, by generalised
    least squares.

    With segments (blocking_segments, what `map --sd blocking` saves), each
    box's covariance C of G across the lags fitted is its segments'
    batch-means estimate shrunk toward its diagonal, by the intensity of
    Schafer and Strimmer (the neighbouring lags of a multi-tau correlation
    share most of their products, so their errors are strongly correlated),
    and the fit minimises r' C^-1 r. The parameters' covariance is then the
    sandwich A J' C^-1 S C^-1 J A (A = (J' C^-1 J)^-1, S the segments'
    unshrunk estimate), and chi^2 is reduced by its expectation under S.
    Segments are NaN for lags longer than a segment, which are not fitted.
    Without segments, it weights each lag by 1 / err^2 when the result is a
    BlockingCorrelation, and fits unweighted otherwise; the parameters'
    covariance is (J' C^-1 J)^-1 (times chi^2 unweighted).

    Several models (model="2d,2d2") are each fitted, and every box gets the
    probability of each given its data (p_2d, p_2d2, p_3d): their
    evidences by Laplace's approximation with the same C, each free
    parameter uniform over its bounds, normalised over the models; the
    other fields hold the most probable model's values (FitMap.model).

    A map of partners shifted apart (the result's `shift`, or `shift`) is
    fitted with the cross-correlation of the two boxes, shift x pixel_size
    um apart (imfcs_cross_model): "2d" and "3d" take that lateral decay,
    N keeps its meaning of the autocorrelation (the particles in one box's
    observation area: the amplitude at tau 0 is below 1 / N), and
    "2d-flow" adds a uniform flow (vx, vy) um/s, which only a shifted map
    shows the direction of. A flow across a shift along one axis changes
    G only by its square: it is held at 0 (error 0). A model without a form
    for the map ("2d2" on a shifted map, "2d-flow" on an autocorrelation)
    is refused.

    The model's parameters are fitted on their logs (D, D2, N) or logits
    (F2) or as they are (g_inf, vx, vy), by Levenberg-Marquardt, within
    bounds: a correlation time (a^2 + w0^2) / (4 D) from a hundredth of the
    first lag fitted to a hundred times the last, N 1e-6 .. 1e9, F2 0.1 % ..
    99.9 %, a velocity that crosses the shift, the box and w0 in the first
    lag fitted. The start is the best of a grid of 48 correlation times (for
    "2d2", of pairs; for "2d-flow" then of flows along the shift) with the
    amplitudes and g_inf solved linearly. Every sum of a box's fit runs in
    order by its own, so any thread count gives the same values: natively
    (the autocorrelation's "2d", "2d2" and "3d"), the boxes go to the
    threads one by one; through numpy, in fixed chunks.

    The status of a box (STATUS names them): 0 fitted; 1 not converged; 2
    too few finite points (fewer than min_points lags, or than the free
    parameters and one, with finite G and, when weighted, a finite error); 3
    no correlation: converged, but N or D (or D2) with a standard error of
    half its value or more, or the correlation time outside the lags
    fitted; 4 at a bound: converged with a parameter at its bound; 5 chi^2
    too high: a right model with this noise would give a larger chi^2 with
    a probability below CHI2_P_LIMIT (1e-3); never given unweighted; 6
    bleached beyond the limit: the box's fraction bleached (`bleached`, or
    the result's own) above max_bleach, whatever its fit (its values are
    kept), but for too few finite points.

    Parameters
    ----------
    result : Correlation or (tau, g, err)
        A map: tau (slots,) in frames, g (rows, cols, slots), err shaped like
        g or None, as image_correlation returns them.
    a : float
        The box side in object space, um: box x the pixel size.
    w0 : float
        The PSF's 1/e^2 radius in object space, um: 2 sigma.
    frame_time : float
        The time from frame to frame, s.
    weights : "auto", "none", None or array_like, optional
        "auto" (the default): the segments' covariance when given, else
        1 / err^2 of a BlockingCorrelation, else unweighted; "none" or None
        never weights; an array shaped like g gives the standard errors to
        weight by (with segments, the covariance is taken all the same).
    threads : int, optional
        Worker threads, 1 .. 4096 (checked; a model without a native fit
        runs on at most FIT_THREADS, 2, of them); None (the default): every
        core the process may use.
    progress : bool or callable, optional
        True reports on standard error; a callable is called as
        progress(done, total) with the boxes fitted after each chunk.
    fit_lags : (int, int) or "FIRST:LAST", optional
        The first and last slot fitted, slot 0 being tau = 0: 1 .. slots - 1.
        Default: every slot from the first lag above 0 to the last.
    fix : dict or "NAME=VALUE,...", optional
        Parameters held at a value, e.g. {"g_inf": 0}; any of the model's.
    model : str, optional
        "2d" (the default: imfcs_model), "2d2" (two species of equal
        brightness: D, D2 <= D and the fraction F2 of the particles of the
        second) or "3d" (SPIM-FCS: a Gaussian axial profile of 1/e^2
        half-width psf_z, G - 1 = g_inf + (F(p_tau) / F(w0))^2
        (1 + 4 D tau / psf_z^2)^-1/2 / N), on a shifted map their
        cross-correlation forms; "2d-flow" (a shifted map only: D, vx, vy,
        N, g_inf).
    psf_z : float, optional
        The axial 1/e^2 half-width, um; needed by "3d".
    segments : array_like, shape (rows, cols, blocks, slots), optional
        The segments' deviations of G (blocking_segments, map_segments).
    bleached : array_like, shape (rows, cols), optional
        The fraction of each box's fluorescence bleached over the record;
        default: the result's `bleached` when it has one, else none.
    max_bleach : float, optional
        The fraction bleached above which a box is "bleached beyond the
        limit", 0 .. 1 (default MAX_BLEACH, 0.5).
    min_points : int, optional
        The fewest lags a box is fitted on (default 5).
    chunk : int, optional
        Boxes a worker fits at once through numpy (default 256); natively,
        chunk x threads boxes between two progress reports (without
        progress, up to 65,536 boxes a call).
    shift : (int, int), optional
        The map's partner offset (dy, dx), pixels, as image_correlation took
        it; default: the result's `shift` (a map's Correlation holds it),
        else (0, 0).
    pixel_size : float, optional
        The stack's pixel side in object space, um: needed for a shifted
        map, whose partners sit shift x pixel_size um away.

    Returns
    -------
    FitMap
        Each field a (rows, cols) map.

    Raises
    ------
    stackcorr.ParameterError
        For a, w0, frame_time or psf_z not a finite number above 0, threads
        out of range, fit_lags outside the map's slots or spanning fewer than
        min_points, a fixed name that is not a parameter of the models or a
        value out of its range (or fixing every parameter of one), an
        unknown or repeated model, "3d" without psf_z, a model without the
        form of the map (a shifted map and "2d2", an autocorrelation and
        "2d-flow"), a shifted map without pixel_size, or max_bleach outside
        0 .. 1.
    ValueError
        For weights that are neither "auto", "none" nor an array shaped like
        g, segments not shaped (rows, cols, blocks, slots), or a g that is
        not (rows, cols, slots) with tau one lag a slot, or bleached not
        shaped (rows, cols).

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 500, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)   # 0.1 um pixels, sigma 0.08 um
    >>> result = stackcorr.image_correlation(path, box=2, sd="blocking")
    >>> fit = stackcorr.fit_map(result, a=2 * 0.1, w0=2 * 0.08, frame_time=1e-3, fix={"g_inf": 0})
    >>> fit.D.shape, fit.status.dtype, bool(np.all(fit.g_inf[fit.status != 2] == 0))
    ((8, 8), dtype('int8'), True)
    """
    tau, g, err = result[0], _floats(result[1]), result[2]
    if isinstance(weights, str) and weights == "auto":
        sd = err if getattr(result, "sd", None) == "blocking" else None
    elif weights is None or (isinstance(weights, str) and weights == "none"):
        sd, segments = None, None
    elif isinstance(weights, str):
        raise ValueError(f"weights must be 'auto', 'none' or an array, not {weights!r}")
    else:
        sd = weights
    if sd is not None:
        sd = _floats(sd)
        if sd.shape != g.shape:
            raise ValueError(f"the standard errors are shaped {sd.shape}, G {g.shape}")
    a, w0, frame_time = (parameters.positive(v, name) for v, name in ((a, "a"), (w0, "w0"),
                                                                        (frame_time, "frame_time")))
    if g.ndim != 3 or np.shape(tau) != g.shape[2:]:
        raise ValueError(f"a map's g is rows x cols x slots and tau one lag a slot, not {g.shape} and "
                         f"{np.shape(tau)}")
    rows, cols, slots = g.shape
    if segments is not None:
        segments = np.asarray(segments)
        if segments.ndim != 4 or segments.shape[:2] != (rows, cols) or segments.shape[3] != slots \
                or segments.shape[2] < 3:
            raise ValueError(f"segments are rows x cols x blocks x slots, not {segments.shape} for G {g.shape}")
    shift, offset = check_shift(result, shift, pixel_size)
    models, psf_z = check_model(model, psf_z, shift)
    fixed = check_fix(fix, models)
    if "2d-flow" in models:
        # A flow across a shift along one axis moves the boxes' overlap only
        # by its square, its sign unseen: it is held at 0.
        across = "vy" if shift[0] == 0 else "vx" if shift[1] == 0 else None
        if across is not None and across not in fixed:
            fixed = {**fixed, across: 0.0}
            if all(p in fixed for p in MODELS["2d-flow"].parameters):
                raise ParameterError("fix", ",".join(fixed), "leaves no parameter of model 2d-flow to fit")
    if bleached is None:
        bleached = getattr(result, "bleached", None)
    bleached, max_bleach = check_bleached(bleached, max_bleach, (rows, cols))
    lags = check_fit_lags(fit_lags, tau, min_points, segments is not None)
    geometry = {"a": a, "w0": w0, "psf_z": psf_z, "shift": offset}
    tau_s = np.where(np.isfinite(tau), tau, -1.0) * frame_time
    y = np.subtract(g.reshape(-1, slots), 1.0, dtype=np.float64)
    s = None if sd is None else sd.reshape(-1, slots)
    seg = None if segments is None else segments.reshape((rows * cols,) + segments.shape[2:])
    boxes = rows * cols
    threads = parameters.thread_count(threads)
    # The native fit spreads each call's boxes over every thread itself; a
    # model fitted by numpy is many small numpy steps, which beyond two
    # threads wait on the interpreter's lock and on the allocator more than
    # they work (on 15 cores, 16,384 boxes: 2.1 s on one thread, 2.0 s on
    # two, 3.5 s on four).
    native = all(_native_fit(name, geometry) is not None for name in models)
    workers, inner = (1, threads) if native else (min(threads, FIT_THREADS), 1)
    # Natively, without progress reports, one call takes up to NATIVE_SPAN
    # boxes: the numpy steps around each call run on one thread while the
    # cores wait, so fewer calls are faster (any span gives the same values).
    span = (chunk * threads if progress else max(chunk * threads, NATIVE_SPAN)) if native else chunk
    starts = list(range(0, boxes, span))
    per_model = {name: ({k: np.full(boxes, np.nan) for k in _ROW_FIELDS}, np.full(boxes, TOO_FEW_POINTS, np.int8))
                 for name in models}
    callback = reporter(progress, "fitting", "boxes")

    def work(start):
        stop = min(start + span, boxes)
        answers = []
        with np.errstate(all="ignore"):
            for name in models:
                held = {k: v for k, v in fixed.items() if k in MODELS[name].parameters}
                answers.append(_fit_rows(tau_s, y[start:stop], None if s is None else s[start:stop],
                                         None if seg is None else seg[start:stop], lags, name, geometry, held,
                                         min_points, inner))
        return start, stop, answers

    done = 0
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for start, stop, answers in pool.map(work, starts):
            for name, (out, st) in zip(models, answers):
                fields, status = per_model[name]
                for key in fields:
                    fields[key][start:stop] = out[key]
                status[start:stop] = st
            done += stop - start
            if callback:
                callback(done, boxes)
    return _chosen(per_model, models, bleached, max_bleach, rows, cols)


def _chosen(per_model, models, bleached, max_bleach, rows, cols):
    """The FitMap of the models fitted: each box's most probable model's
    fields, the models' probabilities, and the bleached boxes marked."""
    boxes = rows * cols
    log_e = np.stack([per_model[name][0]["log_evidence"] for name in models])  # (models, boxes)
    usable = np.stack([per_model[name][1] != TOO_FEW_POINTS for name in models]) & np.isfinite(log_e)
    with np.errstate(all="ignore"):
        top = np.max(np.where(usable, log_e, -np.inf), axis=0)
        weight = np.where(usable, _exp_of(log_e - top), 0.0)
        p = weight / weight.sum(axis=0)
    p[:, ~usable.any(axis=0)] = np.nan
    if len(models) == 1:
        p = np.where(per_model[models[0]][1] != TOO_FEW_POINTS, 1.0, np.nan)[None, :]
    # Without a weighted fit (no evidence), the first model that has a fit.
    fitted = np.stack([per_model[name][1] != TOO_FEW_POINTS for name in models])
    best = np.where(np.isfinite(p).any(axis=0), np.argmax(np.nan_to_num(p, nan=-1.0), axis=0),
                    np.argmax(fitted, axis=0))
    fields = {k: np.full(boxes, np.nan) for k in FIELDS if k not in ("status", "model")}
    status = np.full(boxes, TOO_FEW_POINTS, np.int8)
    for k, name in enumerate(models):
        out, st = per_model[name]
        take = best == k
        for key in _ROW_FIELDS:
            if key in fields:
                fields[key][take] = out[key][take]
        status[take] = st[take]
        fields["p_" + name.replace("-", "_")] = p[k]
    number = np.array([MODEL_NAMES.index(name) for name in models], np.int8)[best]
    number = np.where(status == TOO_FEW_POINTS, -1, number).astype(np.int8)
    if bleached is not None:
        fields["bleached"] = bleached.ravel()
        status[(status != TOO_FEW_POINTS) & (bleached.ravel() > max_bleach)] = BLEACHED
    shaped = {k: v.reshape(rows, cols) for k, v in fields.items()}
    return FitMap(status=status.reshape(rows, cols), model=number.reshape(rows, cols), **shaped)


def model_curve(model, tau, fit, r, c, geometry):
    """G - 1 of box (r, c) of a FitMap at the lags tau (s), for drawing; for
    several models, the box's own (fit.model)."""
    if isinstance(model, str) and "," in model:
        model = MODEL_NAMES[int(fit.model[r, c])]
    v = {name: np.array([getattr(fit, name)[r, c]]) for name in MODELS[model].parameters}
    return MODELS[model].curve(np.asarray(tau, np.float64), v, geometry)[0]
