"""The imaging FCS fit of every box of a map: Levenberg-Marquardt on the
model of model.py, weighted by the blocking standard error when the map
carries it.

Units: lengths in um, times in s, D in um^2/s.
"""
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import parameters
from .model import box_overlap, box_overlap_slope
from .progress import reporter

FitMap = namedtuple("FitMap", ["D", "N", "g_inf", "chi2", "status", "D_err", "N_err", "lag_max"])
FitMap.__doc__ = """The fit of every box of a map, as fit_map returns it: one map (rows,
cols) a field, float64 but for status. A box whose status is "too few
finite points" holds NaN in every float field.

Attributes
----------
D : ndarray of float64, shape (rows, cols)
    The diffusion coefficient, um^2/s.
N : ndarray of float64, shape (rows, cols)
    The mean number of particles in the observation area
    (observation_area(a, w0); see imfcs_model).
g_inf : ndarray of float64, shape (rows, cols)
    The offset of G - 1 at long lags.
chi2 : ndarray of float64, shape (rows, cols)
    The reduced chi^2 over the lags of the second pass: the weighted sum of
    squared residuals over points - 3 (at least 1); in an unweighted fit
    the plain sum of squared residuals of G - 1 over the same.
status : ndarray of int8, shape (rows, cols)
    The box's status, a key of STATUS: 0 fitted, 1 not converged, 2 too few
    finite points, 3 no correlation (see fit_map).
D_err, N_err : ndarray of float64, shape (rows, cols)
    The standard errors of D (um^2/s) and N from the fit's covariance (the
    covariance scaled by chi2 when the fit is unweighted).
lag_max : ndarray of float64, shape (rows, cols)
    The longest lag fitted, s.
"""

# The status of a box's fit.
FITTED, NOT_CONVERGED, TOO_FEW_POINTS, NO_CORRELATION = 0, 1, 2, 3
STATUS = {FITTED: "fitted", NOT_CONVERGED: "not converged", TOO_FEW_POINTS: "too few finite points",
          NO_CORRELATION: "no correlation (amplitude or D not determined)"}


def _model_parts(tau, D, a, w0):
    """R = (F(p) / F(w0))^2 and dR/dD for tau (n,) and D (boxes,)."""
    p = np.sqrt(4.0 * D[:, None] * tau[None, :] + w0 * w0)
    F0 = box_overlap(np.float64(w0), a)
    F = box_overlap(p, a)
    R = (F / F0) ** 2
    dR = 2.0 * F * box_overlap_slope(p, a) / (F0 * F0) * (2.0 * tau[None, :] / p)
    return R, dR


def _linear_amplitudes(y, w, R):
    """The weighted least squares g_inf + A R for each row: (A, g_inf, chi2)."""
    Sw, SR, SRR = w.sum(1), (w * R).sum(1), (w * R * R).sum(1)
    Sy, SRy = (w * y).sum(1), (w * R * y).sum(1)
    det = Sw * SRR - SR * SR
    with np.errstate(divide="ignore", invalid="ignore"):
        A = (Sw * SRy - SR * Sy) / det
        g = (SRR * Sy - SR * SRy) / det
    chi2 = (w * (y - g[:, None] - A[:, None] * R) ** 2).sum(1)
    return A, g, chi2


def _lm(tau, y, w, a, w0, D, A, g, iterations=200):
    """Levenberg-Marquardt on (log D, log A, g_inf) for every row at once.
    Returns D, A, g, chi2, converged, covariance (rows, 3, 3) of (log D,
    log A, g_inf)."""
    theta = np.stack([np.log(D), np.log(A), g], axis=1)
    rows = theta.shape[0]
    lam = np.full(rows, 1e-3)
    done = np.zeros(rows, bool)
    failed = np.zeros(rows, bool)

    def evaluate(th, yy, ww):
        Dv, Av = np.exp(th[:, 0]), np.exp(th[:, 1])
        R, dR = _model_parts(tau, Dv, a, w0)
        r = yy - th[:, 2:3] - Av[:, None] * R
        J = np.stack([Av[:, None] * dR * Dv[:, None], Av[:, None] * R, np.ones_like(R)], axis=2)
        return (ww * r * r).sum(1), r, J

    chi2, r, J = evaluate(theta, y, w)
    for _ in range(iterations):
        active = ~(done | failed)
        if not active.any():
            break
        Ja, wa, ra = J[active], w[active], r[active]
        JTJ = np.einsum("bnk,bn,bnl->bkl", Ja, wa, Ja, optimize=False)
        grad = np.einsum("bnk,bn,bn->bk", Ja, wa, ra, optimize=False)
        diag = np.einsum("bkk->bk", JTJ) + 1e-300
        M = JTJ + lam[active, None, None] * (diag[:, :, None] * np.eye(3))
        try:
            delta = np.linalg.solve(M, grad[:, :, None])[:, :, 0]
        except np.linalg.LinAlgError:
            delta = np.stack([np.linalg.lstsq(Mi, gi, rcond=None)[0] for Mi, gi in zip(M, grad)])
        trial = theta[active] + delta
        trial[:, :2] = np.clip(trial[:, :2], -700.0, 700.0)
        c2, rt, Jt = evaluate(trial, y[active], wa)
        better = np.isfinite(c2) & (c2 <= chi2[active])
        idx = np.flatnonzero(active)
        gain = chi2[active] - np.where(better, c2, chi2[active])
        small = better & ((gain <= 1e-10 * chi2[active] + 1e-300) | (np.abs(delta).max(1) < 1e-9))
        theta[idx[better]] = trial[better]
        chi2[idx[better]] = c2[better]
        r[idx[better]] = rt[better]
        J[idx[better]] = Jt[better]
        lam[idx] = np.where(better, lam[idx] / 10.0, lam[idx] * 10.0)
        done[idx[small]] = True
        failed[idx[lam[idx] > 1e12]] = True
    JTJ = np.einsum("bnk,bn,bnl->bkl", J, w, J, optimize=False)
    with np.errstate(all="ignore"):
        cov = np.linalg.pinv(JTJ)
    converged = done & ~failed & np.all(np.isfinite(theta), axis=1)
    return np.exp(theta[:, 0]), np.exp(theta[:, 1]), theta[:, 2], chi2, converged, cov


def _fit_rows(tau, y, sd, a, w0, cutoff, min_points):
    """Fits every row of y (rows, n) over its finite lags; returns the fields
    of FitMap for these rows."""
    rows = y.shape[0]
    finite = np.isfinite(y) & (tau[None, :] > 0)
    if sd is not None:
        finite &= np.isfinite(sd) & (sd > 0)
        w_all = np.where(finite, 1.0 / np.where(finite, sd, 1.0) ** 2, 0.0)
    else:
        w_all = finite.astype(np.float64)
    y = np.where(finite, y, 0.0)
    enough = finite.sum(1) >= min_points
    out = {k: np.full(rows, np.nan) for k in ("D", "N", "g_inf", "chi2", "D_err", "N_err", "lag_max")}
    status = np.full(rows, TOO_FEW_POINTS, np.int8)
    if not enough.any():
        return out, status
    yv, wv = y[enough], w_all[enough]
    # Start: a grid of correlation times across the lags, A and g_inf linear.
    positive = tau[tau > 0]
    grid_tau = np.geomspace(positive.min() / 10.0, positive.max() * 10.0, 48)
    best = np.full(yv.shape[0], np.inf)
    D0 = np.ones(yv.shape[0])
    A0 = np.ones(yv.shape[0])
    g0 = np.zeros(yv.shape[0])
    for t in grid_tau:
        D = np.full(yv.shape[0], (w0 * w0 + a * a) / (4.0 * t))
        R, _ = _model_parts(tau, D, a, w0)
        A, g, chi2 = _linear_amplitudes(yv, wv, R)
        take = np.isfinite(chi2) & (A > 0) & (chi2 < best)
        best[take], D0[take], A0[take], g0[take] = chi2[take], D[take], A[take], g[take]
    A0 = np.where(np.isfinite(best), A0, np.maximum(np.abs(yv[:, :1].ravel()), 1e-6))
    D, A, g, chi2, converged, cov = _lm(tau, yv, wv, a, w0, D0, A0, g0)
    # Second pass over the lags where the fitted curve is still above `cutoff`
    # of its amplitude: the long tail carries noise and its correlated errors.
    R, _ = _model_parts(tau, D, a, w0)
    keep = R >= cutoff
    first_lags = np.cumsum(wv > 0, axis=1) <= min_points
    keep |= first_lags
    wk = np.where(keep, wv, 0.0)
    D, A, g, chi2, converged, cov = _lm(tau, yv, wk, a, w0, D, A, g)
    points = (wk > 0).sum(1)
    dof = np.maximum(points - 3, 1)
    chi2_red = chi2 / dof
    scale = np.ones_like(chi2_red) if sd is not None else chi2_red
    with np.errstate(invalid="ignore"):
        rel_D = np.sqrt(np.abs(cov[:, 0, 0]) * scale)
        rel_A = np.sqrt(np.abs(cov[:, 1, 1]) * scale)
    st = np.where(converged, FITTED, NOT_CONVERGED).astype(np.int8)
    # A decay outside the lags fitted does not determine D.
    tau_D = (w0 * w0 + a * a) / (4.0 * D)
    inside = (tau_D >= positive.min()) & (tau_D <= np.where(wk > 0, tau[None, :], 0.0).max(1))
    undetermined = converged & ~((rel_A < 0.5) & (rel_D < 0.5) & inside)
    st[undetermined] = NO_CORRELATION
    lag_max = np.where(wk > 0, tau[None, :], 0.0).max(1)
    for key, value in (("D", D), ("N", 1.0 / A), ("g_inf", g), ("chi2", chi2_red), ("D_err", rel_D * D),
                       ("N_err", rel_A / A), ("lag_max", lag_max)):
        out[key][enough] = value
    status[enough] = st
    return out, status


def fit_map(result, a, w0, frame_time, weights="auto", threads=None, progress=False, cutoff=0.05, min_points=5,
            chunk=1024):
    """Fits imfcs_model to every box of an image_correlation result: G - 1
    against the lag times in seconds (tau x frame_time), over the finite
    slots, tau = 0 left out.

    Each box is fitted by Levenberg-Marquardt on log D, log (1 / N) and
    g_inf (so D > 0 and N > 0), all boxes of a chunk at once, started from
    the best of a grid of 48 correlation times from a tenth of the shortest
    lag to ten times the longest (1 / N and g_inf solved linearly for each),
    and fitted twice: over every finite lag, then over the lags where the
    first fit's curve is still above `cutoff` of its amplitude (and at least
    the first min_points lags). The long tail carries little but noise whose
    errors are correlated from lag to lag, and fitting it biases D upwards.
    The boxes go in fixed chunks to `threads` workers, so any thread count
    gives the same values.

    The status of a box (STATUS names them): 0 fitted; 1 not converged; 2
    too few finite points (fewer than min_points lags with finite G and, when
    weighted, a finite standard error above 0); 3 no correlation: converged,
    but 1 / N is not two standard errors above 0, D's standard error is half
    of D or more, or the correlation time (a^2 + w0^2) / (4 D) lies outside
    the lags fitted.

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
        The time from frame to frame, s; the lags tau (frames) are fitted as
        tau x frame_time.
    weights : "auto", "none", None or array_like, optional
        "auto" (the default) weights each lag by 1 / err^2 when the result
        is a BlockingCorrelation (image_correlation(..., sd="blocking")) and
        fits unweighted otherwise (the error mode's err is not G's standard
        error); "none" or None never weights; an array shaped like g gives
        the standard errors to weight by.
    threads : int, optional
        Worker threads, 1 .. 4096; None (the default): every core the
        process may use.
    progress : bool or callable, optional
        True reports on standard error; a callable is called as
        progress(done, total) with the boxes fitted after each chunk.
    cutoff : float, optional
        The second pass keeps the lags where the first fit's decay (F(p_tau)
        / F(w0))^2 is at least `cutoff` (default 0.05, 5 % of the amplitude).
    min_points : int, optional
        The fewest lags a box is fitted on, and the first lags the second
        pass always keeps (default 5).
    chunk : int, optional
        Boxes a worker fits at once (default 1024).

    Returns
    -------
    FitMap
        D (um^2/s), N, g_inf, chi2, status, D_err, N_err and lag_max (s),
        each a (rows, cols) map.

    Raises
    ------
    stackcorr.ParameterError
        For a, w0 or frame_time not a finite number above 0, or threads out
        of range.
    ValueError
        For weights that are neither "auto", "none" nor an array shaped like
        g, or a g that is not (rows, cols, slots) with tau one lag a slot.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 500, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)   # 0.1 um pixels, sigma 0.08 um
    >>> result = stackcorr.image_correlation(path, box=2, sd="blocking")
    >>> fit = stackcorr.fit_map(result, a=2 * 0.1, w0=2 * 0.08, frame_time=1e-3)
    >>> fit.D.shape, fit.status.dtype
    ((8, 8), dtype('int8'))
    >>> sorted(stackcorr.STATUS[s] for s in np.unique(fit.status))
    ['fitted', 'no correlation (amplitude or D not determined)']
    """
    tau, g, err = result[0], np.asarray(result[1], np.float64), result[2]
    if isinstance(weights, str) and weights == "auto":
        sd = err if getattr(result, "sd", None) == "blocking" else None
    elif weights is None or (isinstance(weights, str) and weights == "none"):
        sd = None
    elif isinstance(weights, str):
        raise ValueError(f"weights must be 'auto', 'none' or an array, not {weights!r}")
    else:
        sd = weights
    if sd is not None:
        sd = np.asarray(sd, np.float64)
        if sd.shape != g.shape:
            raise ValueError(f"the standard errors are shaped {sd.shape}, G {g.shape}")
    a, w0, frame_time = (parameters.positive(v, name) for v, name in ((a, "a"), (w0, "w0"),
                                                                        (frame_time, "frame_time")))
    if g.ndim != 3 or np.shape(tau) != g.shape[2:]:
        raise ValueError(f"a map's g is rows x cols x slots and tau one lag a slot, not {g.shape} and "
                         f"{np.shape(tau)}")
    rows, cols, slots = g.shape
    tau_s = np.where(np.isfinite(tau), tau, -1.0) * frame_time
    y = g.reshape(-1, slots) - 1.0
    s = None if sd is None else sd.reshape(-1, slots)
    starts = list(range(0, rows * cols, chunk))
    fields = {k: np.full(rows * cols, np.nan) for k in ("D", "N", "g_inf", "chi2", "D_err", "N_err", "lag_max")}
    status = np.full(rows * cols, TOO_FEW_POINTS, np.int8)
    callback = reporter(progress, "fitting", "boxes")

    def work(start):
        stop = min(start + chunk, rows * cols)
        with np.errstate(all="ignore"):
            return start, stop, _fit_rows(tau_s, y[start:stop], None if s is None else s[start:stop], a, w0,
                                          cutoff, min_points)

    done = 0
    with ThreadPoolExecutor(max_workers=parameters.thread_count(threads)) as pool:
        for start, stop, (out, st) in pool.map(work, starts):
            for key in fields:
                fields[key][start:stop] = out[key]
            status[start:stop] = st
            done += stop - start
            if callback:
                callback(done, rows * cols)
    shaped = {k: v.reshape(rows, cols) for k, v in fields.items()}
    return FitMap(status=status.reshape(rows, cols), **shaped)
