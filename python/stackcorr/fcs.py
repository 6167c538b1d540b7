"""Imaging FCS on a box map: simulated stacks of known truth, the model of
free 2-D diffusion seen through a box, the blocking standard error of G and
the fit of every box.

Units: lengths in um, times in s, D in um^2/s.
"""
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.special import erf

from . import outputs, parameters
from .progress import reporter

_SQRT_PI = np.sqrt(np.pi)

FitMap = namedtuple("FitMap", ["D", "N", "g_inf", "chi2", "status", "D_err", "N_err", "lag_max"])
FitMap.__doc__ = """Maps (rows x cols) of the fit of every box: D (um^2/s), N (mean number of
particles in the observation area, see imfcs_model), g_inf (the offset of
G - 1), chi2 (reduced chi^2 over the lags fitted), status (see STATUS),
D_err and N_err (standard errors from the fit's covariance) and lag_max
(the longest lag fitted, s)."""

# The status of a box's fit.
FITTED, NOT_CONVERGED, TOO_FEW_POINTS, NO_CORRELATION = 0, 1, 2, 3
STATUS = {FITTED: "fitted", NOT_CONVERGED: "not converged", TOO_FEW_POINTS: "too few finite points",
          NO_CORRELATION: "no correlation (amplitude or D not determined)"}


# --------------------------------------------------------------------------
# Simulation


def _pixel_weights(x, edges, sigma, length):
    """The fraction of a Gaussian spot of standard deviation sigma centred on
    each x that falls in each pixel [edges[i], edges[i + 1]) of a periodic
    field of the given length: (..., pixels)."""
    x = x[..., None]
    total = 0.0
    for image in (-length, 0.0, length):
        cdf = 0.5 * (1.0 + erf((edges - x - image) / (np.sqrt(2.0) * sigma)))
        total = total + np.diff(cdf, axis=-1)
    return total


def simulate(path, width, height, frames, D, psf_sigma, pixel_size, frame_time, particles, brightness,
             background=100, seed=0, chunk=256):
    """Writes a 16-bit TIFF stack (little-endian, uncompressed, one frame a
    page) of `particles` point particles diffusing freely on the field of
    width x height square pixels of side pixel_size (um), taken as a torus
    (periodic boundaries; a spot near one edge also lights the other).
    Every frame each coordinate moves by an exact Gaussian step N(0, 2 D
    frame_time) (D in um^2/s, frame_time in s). Each particle is imaged
    through a Gaussian PSF of standard deviation psf_sigma (um) integrated
    over each pixel; a pixel's expected count is brightness (photons a
    particle gives a frame) times its share of every spot, drawn from a
    Poisson law, plus the constant camera offset `background` (an integer).
    Deterministic for a seed (numpy's default Generator). Returns the mean
    number of particles per um^2. The stack is written under a temporary
    name and renamed when whole; `path` may not be an existing stack."""
    width, height, frames = (parameters.integer(v, n, low=1) for v, n in ((width, "width"), (height, "height"),
                                                                          (frames, "frames")))
    particles = parameters.integer(particles, "particles", low=0)
    background = parameters.integer(background, "background", low=0, high=65535)
    seed = parameters.integer(seed, "seed", low=0, high=None)
    psf_sigma, pixel_size, frame_time = (parameters.positive(v, n) for v, n in (
        (psf_sigma, "psf_sigma"), (pixel_size, "pixel_size"), (frame_time, "frame_time")))
    for value, name in ((D, "D"), (brightness, "brightness")):
        if parameters.real(value, name) < 0:
            raise parameters.ParameterError(name, value, "must be 0 or more")
    path = outputs.output(path, "path", (".tif", ".tiff"))
    import tifffile

    rng = np.random.default_rng(seed)
    size = np.array([width * pixel_size, height * pixel_size])
    edges_x = np.arange(width + 1) * pixel_size
    edges_y = np.arange(height + 1) * pixel_size
    position = rng.uniform(0.0, 1.0, (particles, 2)) * size
    step = np.sqrt(2.0 * D * frame_time)
    stack = np.empty((frames, height, width), np.uint16)
    for start in range(0, frames, chunk):
        count = min(chunk, frames - start)
        moves = rng.normal(0.0, step, (count, particles, 2))
        moves[0] = 0.0 if start == 0 else moves[0]
        track = np.mod(position + np.cumsum(moves, axis=0), size)
        position = track[-1]
        wx = _pixel_weights(track[..., 0], edges_x, psf_sigma, size[0])  # (count, particles, width)
        wy = _pixel_weights(track[..., 1], edges_y, psf_sigma, size[1])
        expected = brightness * np.matmul(wy.transpose(0, 2, 1), wx)
        counts = rng.poisson(expected) + background
        stack[start:start + count] = np.minimum(counts, 65535)
    with outputs.replacing(path) as part:
        tifffile.imwrite(part, stack, byteorder="<", photometric="minisblack", compression=None, metadata=None)
    return particles / (size[0] * size[1])


# --------------------------------------------------------------------------
# The model


def _box_overlap(p, a):
    """F(p) = a erf(a / p) + p / sqrt(pi) (exp(-a^2 / p^2) - 1): the integral
    over [0, a]^2 of a Gaussian of u - u' with 2 var = p^2."""
    q = a / p
    return a * erf(q) + p / _SQRT_PI * np.expm1(-q * q)


def _box_overlap_dp(p, a):
    """dF/dp = (exp(-a^2 / p^2) - 1) / sqrt(pi)."""
    q = a / p
    return np.expm1(-q * q) / _SQRT_PI


def observation_area(a, w0):
    """The observation area of a box of side a under a PSF of 1/e^2 radius w0,
    A = a^4 / F(w0)^2 (um^2): pi w0^2 for a point, a^2 for a box much larger
    than the PSF. N of imfcs_model is the mean number of particles in it."""
    return a**4 / _box_overlap(np.float64(w0), a) ** 2


def imfcs_model(tau, D, N, g_inf, a, w0):
    """G(tau) - 1 of free 2-D diffusion seen through a square box of side a
    (object space) under a Gaussian PSF of 1/e^2 radius w0 (sigma = w0 / 2):

        G(tau) - 1 = g_inf + (1 / N) (F(p_tau) / F(w0))^2,
        F(p) = a erf(a / p) + (p / sqrt(pi)) (exp(-a^2 / p^2) - 1),
        p_tau = sqrt(4 D tau + w0^2).

    Derivation: the box's intensity is the sum over particles of the PSF
    integrated over the box; for Poisson particles of density c its
    covariance at lag tau is c times the overlap, the integral over the box
    twice of the two PSFs and the diffusion propagator. The Gaussians convolve
    into one whose per-axis variance is 2 (w0 / 2)^2 + 2 D tau = p_tau^2 / 2,
    and each axis separates into F(p_tau) = int_0^a int_0^a of that Gaussian
    of u - u'. The mean is c a^2, so G - 1 = F(p_tau)^2 / (c a^4), and with
    N = c A, A = a^4 / F(w0)^2 (observation_area), G(0) - 1 = 1 / N."""
    tau = np.asarray(tau, dtype=np.float64)
    p = np.sqrt(4.0 * D * tau + w0 * w0)
    return g_inf + (_box_overlap(p, a) / _box_overlap(np.float64(w0), a)) ** 2 / N


# --------------------------------------------------------------------------
# The blocking standard error


def blocking_sem(values, min_blocks=16):
    """The standard error of the mean of each row of correlated samples
    (rows, n) by blocking: the row is averaged in pairs again and again, the
    standard error sqrt(var / (n - 1)) taken at each level, and the first
    level whose estimate, plus its own uncertainty, reaches every later one
    (of at least min_blocks blocks) is the plateau. Rows of too few samples
    take the largest estimate."""
    values = np.asarray(values, dtype=np.float64)
    estimates, spreads = [], []
    while values.shape[1] >= max(min_blocks, 2):
        n = values.shape[1]
        se = np.sqrt(values.var(axis=1) / (n - 1))
        estimates.append(se)
        spreads.append(se / np.sqrt(2.0 * (n - 1)))
        half = n // 2
        values = 0.5 * (values[:, 0:2 * half:2] + values[:, 1:2 * half:2])
    if not estimates:
        return np.full(values.shape[0], np.nan)
    se = np.array(estimates)  # (levels, rows)
    reach = se + spreads
    later_max = np.maximum.accumulate(se[::-1], axis=0)[::-1]  # max over this level and the later ones
    ok = reach >= later_max
    first = np.argmax(ok, axis=0)
    return se[first, np.arange(se.shape[1])]


def window(stack, first, frames, background, chunk=256):
    """Frames first .. first + frames - 1 (from 1) of a uint16 stack with the
    background subtracted as the plug-ins subtract it (the difference
    truncated toward zero and clamped to 0 .. 65535), as int32: built a chunk
    of frames at a time, so no float64 copy of the whole window is held."""
    out = np.empty((frames,) + stack.shape[1:], np.int32)
    for start in range(0, frames, chunk):
        part = stack[first - 1 + start:first - 1 + min(start + chunk, frames)].astype(np.float64)
        out[start:start + part.shape[0]] = np.clip(np.trunc(part - background), 0, 65535)
    return out


def _box_traces(stack, box, rows, cols, dy, dx):
    """The traces of every box (first) and of its partner dy, dx pixels away
    (second, the same array for no shift) as int64 (boxes, frames); partners
    outside the frame are marked in `inside`."""
    frames, height, width = stack.shape
    sums = stack[:, :rows * box, :cols * box].reshape(frames, rows, box, cols, box).sum(axis=(2, 4))
    first = sums.reshape(frames, -1).T
    r = np.arange(rows)[:, None] * box + dy
    c = np.arange(cols)[None, :] * box + dx
    inside = ((r >= 0) & (r + box <= height) & (c >= 0) & (c + box <= width)).ravel()
    if dy == 0 and dx == 0:
        second = first
    else:
        second = np.zeros_like(first)
        cum = np.zeros((frames, height + 1, width + 1), np.int64)
        cum[:, 1:, 1:] = stack.cumsum(axis=1).cumsum(axis=2)
        rr = np.broadcast_to(r, (rows, cols)).ravel()[inside]
        cc = np.broadcast_to(c, (rows, cols)).ravel()[inside]
        second[inside] = (cum[:, rr + box, cc + box] - cum[:, rr, cc + box] - cum[:, rr + box, cc]
                          + cum[:, rr, cc]).T
    return first, second, inside


def blocking_sd(stack_frames, box, shape, shift, m, levels, chunk_elements=1 << 20):
    """The blocking standard error of every slot of every box's G (rows, cols,
    slots, float32) for the windowed frames (frames, height, width, integers
    after the background) and the box map's layout. Each slot's products
    x(t) y(t + tau) are those of its level (the traces binned by two as the
    correlator bins them). G = <x y> / (<x> <y>) is a ratio, and the slow
    fluctuations of the products and of the two means largely cancel in it,
    so the series blocked is G's linearisation, sample by sample:
    x y / (<x> <y>) - G (x / <x> + y / <y>), whose mean's standard error is
    G's to first order in the three sums. The boxes go a chunk at a time.

    This is the reference in numpy: image_correlation(..., sd="blocking")
    computes the same (core/blocking_error, with the correlation, from the
    same traces), and the tests hold the two together."""
    rows, cols = shape
    dy, dx = shift
    h = m // 2
    slots = (levels - 1) * m // 2 + m
    sd = np.full((rows * cols, slots), np.nan)
    x_all, y_all, inside = _box_traces(stack_frames, box, rows, cols, dy, dx)
    frames = x_all.shape[1]
    step = max(1, chunk_elements // max(frames, 1))

    with np.errstate(divide="ignore", invalid="ignore"):  # a box of zero mean: NaN
        for start in range(0, rows * cols, step):
            index = np.arange(start, min(start + step, rows * cols))
            index = index[inside[index]]
            if index.size == 0:
                continue
            x, y = x_all[index].astype(np.float64), y_all[index].astype(np.float64)
            for k in range(levels):
                if k:
                    half = x.shape[1] // 2
                    x = x[:, 0:2 * half:2] + x[:, 1:2 * half:2]
                    y = y[:, 0:2 * half:2] + y[:, 1:2 * half:2]
                lags = range(m) if k == 0 else range(h, 2 * h)
                for i, lag in enumerate(lags):
                    slot = i if k == 0 else m + (k - 1) * h + i
                    n = x.shape[1] - lag
                    if n <= 1:
                        continue
                    a, b = x[:, :n], y[:, lag:lag + n]
                    ma, mb = a.mean(axis=1)[:, None], b.mean(axis=1)[:, None]
                    G = (a * b).mean(axis=1)[:, None] / (ma * mb)
                    # G's error to first order in the three sums: the products over
                    # the two means, less G times the two traces over their means.
                    sd[index, slot] = blocking_sem(a * b / (ma * mb) - G * (a / ma + b / mb))
    return sd.reshape(rows, cols, slots).astype(np.float32)


# --------------------------------------------------------------------------
# The fit


def _model_parts(tau, D, a, w0):
    """R = (F(p) / F(w0))^2 and dR/dD for tau (n,) and D (boxes,)."""
    p = np.sqrt(4.0 * D[:, None] * tau[None, :] + w0 * w0)
    F0 = _box_overlap(np.float64(w0), a)
    F = _box_overlap(p, a)
    R = (F / F0) ** 2
    dR = 2.0 * F * _box_overlap_dp(p, a) / (F0 * F0) * (2.0 * tau[None, :] / p)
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
    """Fits imfcs_model (G - 1 against the lag times in seconds, tau = 0 left
    out) to every box of an image_correlation result. a: the box side in um
    (box x pixel size), w0: the PSF's 1/e^2 radius in um (2 sigma),
    frame_time in s. weights "auto" weights by the blocking standard error
    when the result carries it (image_correlation(..., sd="blocking")) and
    fits unweighted otherwise; "none" never weights; an array shaped like g
    gives the standard errors.

    Each box is fitted by Levenberg-Marquardt on log D, log (1 / N) and
    g_inf (so D > 0 and N > 0), started from the best of a grid of
    correlation times across the lags, twice: over every finite lag, then
    over the lags where the fitted curve is still above `cutoff` of its
    amplitude (and at least the first min_points). Status: fitted, not
    converged, too few finite points (fewer than min_points), or no
    correlation (converged, but 1 / N is not two standard errors above 0,
    D's standard error is above half of D, or the correlation time
    (a^2 + w0^2) / (4 D) lies outside the lags fitted). The boxes go in fixed chunks
    to `threads` workers, so any thread count gives the same values.
    Returns FitMap."""
    from . import _threads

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
    with ThreadPoolExecutor(max_workers=_threads(threads)) as pool:
        for start, stop, (out, st) in pool.map(work, starts):
            for key in fields:
                fields[key][start:stop] = out[key]
            status[start:stop] = st
            done += stop - start
            if callback:
                callback(done, rows * cols)
    shaped = {k: v.reshape(rows, cols) for k, v in fields.items()}
    return FitMap(status=status.reshape(rows, cols), **shaped)
