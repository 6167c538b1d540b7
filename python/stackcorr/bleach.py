"""Bleach correction of box traces: the intensity decay of every trace
fitted (a single or double exponential, or a polynomial) and taken out
with the correction that keeps the fluctuations' amplitude,

    F_corr(t) = F(t) / sqrt(f(t) / f(0)) + f(0) (1 - sqrt(f(t) / f(0))),

f the fitted decay, so that G(tau) and N stay those of the first frame's
intensity; or the trace cut into segments of a few frames, each correlated
on its own and the correlations averaged ("window").

Every trace is fitted on its own, by the same arithmetic whichever traces
it is fitted with (sums along each row, never across rows), so a map's
values do not depend on its bands or threads.
"""
from collections import namedtuple

import numpy as np

METHODS = ("none", "exp", "exp2", "poly", "window")

# The points of the coarse sampling of every trace and its decay kept in the
# result (the figures draw them), and the bins a decay is fitted on.
SAMPLES = 100
FIT_BINS = 200

Bleach = namedtuple("Bleach", ["method", "order", "window", "names", "params", "bleached", "frames", "trace",
                               "decay"])
Bleach.__doc__ = """The bleach correction of a map, as MapRun.bleach holds it.

Attributes
----------
method : str
    "exp", "exp2", "poly" or "window".
order : int
    The polynomial's order ("poly"; 0 for the others).
window : int
    The segments' frames ("window"; 0 for the others).
names : tuple of str
    The names of the decay's parameters, by the last axis of params: exp
    (A, k) for f(t) = A exp(-k t); exp2 (A1, k1, A2, k2) for A1 exp(-k1 t) +
    A2 exp(-k2 t); poly (c0, .., cN) for f = sum c_j x^j, x = 2 t / (frames
    - 1) - 1; none for "window". t is the frame from the first, from 0; A
    and c in counts (the box's sum), k per frame.
params : ndarray of float64, shape (rows, cols, len(names))
    Each box's decay parameters (of its own trace; NaN for a box whose
    trace has no decay to take out: see bleached).
bleached : ndarray of float64, shape (rows, cols)
    The fraction bleached over the frames, 1 - f(last) / f(first), the
    larger of the box's and its partner's (the same for the
    autocorrelation); for "window" from the first and last segments' mean
    intensities. NaN for a trace whose decay is not positive everywhere (a
    dark box) or rises above twice its first value (a fit that starts far
    below the trace, no bleaching decay): such a trace is correlated as it
    is.
frames : ndarray of float64, shape (samples,)
    The frame (from the map's first frame, counted from 1) at the centre
    of each bin of the coarse sampling.
trace : ndarray of float32, shape (rows, cols, samples)
    Each box's trace, its mean over each bin (counts a frame, the box's
    sum less the background).
decay : ndarray of float32, shape (rows, cols, samples)
    The fitted decay at the bins' centres (for "window": the mean of the
    segment holding the centre).
"""

NAMES = {"exp": ("A", "k"), "exp2": ("A1", "k1", "A2", "k2"), "window": ()}


def names(method, order):
    """The decay parameters' names of a method."""
    return NAMES[method] if method != "poly" else tuple(f"c{j}" for j in range(order + 1))


def parameter_count(method, order):
    return len(names(method, order))


def _bins(N, bins):
    """Edges of up to `bins` bins of whole frames over 0 .. N."""
    return np.unique(np.linspace(0, N, min(bins, N) + 1).astype(np.int64))


def binned(traces, edges):
    """Each row's mean over each bin [edges[i], edges[i + 1]), and the bins'
    centre frames (from 0)."""
    sums = np.add.reduceat(traces, edges[:-1], axis=1)
    widths = np.diff(edges)
    return sums / widths, (edges[:-1] + edges[1:] - 1) / 2.0


def _rowsum(a):
    return a.sum(axis=-1)


def _lm(model, p, u, y, iterations=100):
    """Levenberg-Marquardt on every row at once: model(p, u) -> (f, J) with
    f (rows, n) and J (rows, n, k). Returns the parameters and whether each
    row's fit ended with a finite cost."""
    rows, k = p.shape
    lam = np.full(rows, 1e-3)
    f, J = model(p, u)
    cost = _rowsum((y - f) ** 2)
    active = np.isfinite(cost)
    eye = np.eye(k)
    for _ in range(iterations):
        if not active.any():
            break
        idx = np.flatnonzero(active)
        Ja, ra = J[idx], (y - f)[idx]
        JTJ = np.empty((idx.size, k, k))
        for a in range(k):
            for b in range(k):
                JTJ[:, a, b] = _rowsum(Ja[:, :, a] * Ja[:, :, b])
        JTr = np.stack([_rowsum(Ja[:, :, a] * ra) for a in range(k)], axis=1)
        A = JTJ + lam[idx, None, None] * (JTJ * eye + 1e-12 * eye)
        with np.errstate(all="ignore"):
            try:
                step = np.linalg.solve(A, JTr[:, :, None])[:, :, 0]
            except np.linalg.LinAlgError:
                step = np.stack([_solve_one(A[i], JTr[i]) for i in range(idx.size)])
            trial = p[idx] + step
            ft, Jt = model(trial, u)
            ct = _rowsum((y[idx] - ft) ** 2)
        better = np.isfinite(ct) & (ct <= cost[idx])
        small = better & (cost[idx] - ct <= 1e-9 * cost[idx])
        good = idx[better]
        p[good], f[good], J[good] = trial[better], ft[better], Jt[better]
        cost[good] = ct[better]
        lam[good] /= 10.0
        lam[idx[~better]] *= 10.0
        tiny = better & (np.abs(step) <= 1e-7 * (np.abs(p[idx]) + 1e-7)).all(axis=1)
        stop = small | tiny | (lam[idx] > 1e8)
        active[idx[stop]] = False
    return p, np.isfinite(cost)


def _solve_one(A, b):
    try:
        return np.linalg.solve(A, b)
    except np.linalg.LinAlgError:
        return np.zeros_like(b)


def _exp(p, u):
    e = np.exp(-p[:, 1:2] * u)
    return p[:, 0:1] * e, np.stack([e, -p[:, 0:1] * u * e], axis=2)


def _exp2(p, u):
    e1, e2 = np.exp(-p[:, 1:2] * u), np.exp(-p[:, 3:4] * u)
    f = p[:, 0:1] * e1 + p[:, 2:3] * e2
    return f, np.stack([e1, -p[:, 0:1] * u * e1, e2, -p[:, 2:3] * u * e2], axis=2)


def _fit_exp(u, y):
    """A exp(-k u) on each row of y (normalised to a mean of about 1)."""
    logs = np.log(np.maximum(y, 1e-3))
    um, lm = u.mean(), _rowsum(logs) / u.size
    slope = _rowsum((u - um) * (logs - lm[:, None])) / ((u - um) ** 2).sum()
    p = np.stack([np.exp(lm - slope * um), -slope], axis=1)
    return _lm(_exp, p, u, y)


def _fit_exp2(u, y):
    single, _ = _fit_exp(u, y.copy())
    k = np.maximum(single[:, 1], 0.0)
    k1, k2 = 3.0 * k + 1.0, k / 3.0
    # The amplitudes for these rates, by linear least squares.
    e1, e2 = np.exp(-k1[:, None] * u), np.exp(-k2[:, None] * u)
    s11, s12, s22 = _rowsum(e1 * e1), _rowsum(e1 * e2), _rowsum(e2 * e2)
    b1, b2 = _rowsum(e1 * y), _rowsum(e2 * y)
    det = s11 * s22 - s12 * s12
    with np.errstate(all="ignore"):
        a1 = np.where(det > 0, (s22 * b1 - s12 * b2) / det, 0.5 * single[:, 0])
        a2 = np.where(det > 0, (s11 * b2 - s12 * b1) / det, 0.5 * single[:, 0])
    p = np.stack([a1, k1, a2, k2], axis=1)
    p, ok = _lm(_exp2, p, u, y)
    # A bleaching decay is a sum of two decays that each give light: where
    # the fit took one amplitude negative (the difference of two
    # exponentials, which can start near 0 and blow the correction up), the
    # single exponential stands in, as two equal halves.
    negative = ~((p[:, 0] > 0) & (p[:, 2] > 0))
    half = 0.5 * single[negative, 0]
    p[negative] = np.stack([half, single[negative, 1], half, single[negative, 1]], axis=1)
    return p, ok


def _fit_poly(x, y, order):
    """The least-squares polynomial of `order` in x on every row."""
    V = x[None, :] ** np.arange(order + 1)[:, None]  # (order + 1, n)
    VTV = np.array([[(V[a] * V[b]).sum() for b in range(order + 1)] for a in range(order + 1)])
    inverse = np.linalg.inv(VTV)
    VTy = [_rowsum(V[a] * y) for a in range(order + 1)]
    # Each row's coefficients by its own sums, whatever rows come with it.
    coefficients = [sum(inverse[j, a] * VTy[a] for a in range(order + 1)) for j in range(order + 1)]
    return np.stack(coefficients, axis=1), np.ones(y.shape[0], bool)


def decay_parameters(traces, method, order=4):
    """The fitted decay of every row of `traces` (rows, N), as
    Bleach.names(method) describes it: (params (rows, k), ok (rows,)). The
    fit runs on the traces' means over up to FIT_BINS bins, each row scaled
    to its mean and the time to the window."""
    N = traces.shape[1]
    edges = _bins(N, FIT_BINS)
    y, centre = binned(traces, edges)
    scale = _rowsum(y) / y.shape[1]
    with np.errstate(all="ignore"):
        y = y / scale[:, None]
    usable = np.isfinite(y).all(axis=1) & (scale > 0)
    y = np.where(usable[:, None], y, 1.0)
    span = max(N - 1, 1)
    if method == "poly":
        params, ok = _fit_poly(2.0 * centre / span - 1.0, y, order)
        params = params * scale[:, None]
    else:
        params, ok = (_fit_exp if method == "exp" else _fit_exp2)(centre / span, y)
        params[:, 0::2] *= scale[:, None]
        params[:, 1::2] /= span
    return params, ok & usable


def decay_curve(params, method, t, N):
    """The decay of every row of params at frames t (from 0) of a window of
    N frames: (rows, len(t))."""
    t = np.asarray(t, float)[None, :]
    if method == "exp":
        return params[:, 0:1] * np.exp(-params[:, 1:2] * t)
    if method == "exp2":
        return params[:, 0:1] * np.exp(-params[:, 1:2] * t) + params[:, 2:3] * np.exp(-params[:, 3:4] * t)
    x = 2.0 * t / max(N - 1, 1) - 1.0
    return sum(params[:, j:j + 1] * x ** j for j in range(params.shape[1]))


# The most a decay may rise above its first frame's level: a fit that
# starts far below the trace (a polynomial's end, poorly determined on a
# noisy trace) would divide the trace by a small number; such a trace is
# no bleaching decay and is left as it is.
MOST_RISE = 2.0


def correct(traces, params, ok, method, threads=1):
    """The traces (rows, N), a C-contiguous float64 array, with their decays
    taken out in place where a decay is positive and finite over every frame
    and never rises above MOST_RISE times its first value (other rows stay
    as they are), by native.bleach_correct (kernels/bleach_correction.h);
    and the fraction bleached of each row (NaN where the trace stays)."""
    from . import native
    kind = getattr(native.DecayKind, method)
    params = np.ascontiguousarray(params, dtype=np.float64)
    bleached = native.bleach_correct(traces, kind, params, np.ascontiguousarray(ok, dtype=bool), MOST_RISE, threads)
    return traces, bleached


def segment_bleached(traces, window):
    """For "window": 1 - the last segment's mean / the first's, per row
    (NaN where the first's is not above 0)."""
    first, last = traces[:, :window], traces[:, (traces.shape[1] // window - 1) * window:][:, :window]
    a, b = _rowsum(first) / window, _rowsum(last) / window
    with np.errstate(all="ignore"):
        return np.where(a > 0, 1.0 - b / a, np.nan)


def coarse(traces, params, method, window):
    """Each row's trace and decay over SAMPLES bins, and the bins' centres
    (frames from 0)."""
    N = traces.shape[1]
    edges = _bins(N, SAMPLES)
    trace, centre = binned(traces, edges)
    if method == "window":
        segments = N // window
        means = np.add.reduceat(traces[:, :segments * window], np.arange(segments) * window, axis=1) / window
        which = np.minimum((centre // window).astype(np.int64), segments - 1)
        decay = means[:, which]
    else:
        decay = decay_curve(params, method, centre, N)
    return trace.astype(np.float32), decay.astype(np.float32), centre


def _correlate(x, y, request, threads):
    """native.correlate_traces of the rows of x with those of y (y None: x)."""
    from . import native
    return native.correlate_traces(x, x if y is None else y, request.m, request.levels, request.error,
                                   request.blocking, threads, request.segments)


def _segments(x, y, window, request, threads):
    """The correlations of the traces' segments of `window` frames, averaged:
    G the mean over the segments, err and sd the root of the sum of their
    squares over the number of segments (the error of a mean of independent
    estimates)."""
    segments = x.shape[1] // window
    total = None
    for s in range(segments):
        part = slice(s * window, (s + 1) * window)
        parts = _correlate(np.ascontiguousarray(x[:, part]),
                           None if y is None else np.ascontiguousarray(y[:, part]), request, threads)
        if total is None:
            total = [parts[0].copy(), None if parts[1] is None else parts[1] ** 2,
                     None if parts[2] is None else parts[2] ** 2]
        else:
            total[0] += parts[0]
            for i in (1, 2):
                if parts[i] is not None:
                    total[i] += parts[i] ** 2
    g = total[0] / segments
    err, sd = (None if v is None else np.sqrt(v) / segments for v in total[1:])
    return g, err, sd


def _correct_band(x, method, order, window, threads):
    """The band's traces x corrected in place: (x, params, bleached, trace,
    decay, centre), trace and decay the coarse sampling of the traces as
    they came and of their fitted decays."""
    if method == "window":
        params = np.empty((x.shape[0], 0))
        trace, decay, centre = coarse(x, params, method, window)
        return x, params, segment_bleached(x, window), trace, decay, centre
    params, ok = decay_parameters(x, method, order)
    trace, decay, centre = coarse(x, params, method, window)
    x, bleached = correct(x, params, ok, method, threads)
    params[~np.isfinite(bleached)] = np.nan
    return x, params, bleached, trace, decay, centre


def corrected_map(opened, request, background, rows, cols, frames, method, order, window, band_rows, threads,
                  progress=None):
    """The box map of an opened stack (native.MapStack or DoubleStack, its
    window loaded) with every box's trace, and its partner's, bleach
    corrected before it is correlated in double precision: (g, err, sd,
    mean, segments, Bleach), g, err and sd (rows, cols, slots) float64 (err
    None unless request.error, sd None unless request.blocking), mean (rows,
    cols), segments (rows, cols, request.segments, slots) float32 of the
    corrected traces (None without request.segments). The traces are built `band_rows` box rows at a time; Bleach's
    frames count from 0 (the caller adds the first frame)."""
    R = (request.levels - 1) * (request.m // 2) + request.m
    partner = (request.dy, request.dx) != (0, 0)
    outputs = [np.full((rows * cols, R), np.nan), np.full((rows * cols, R), np.nan) if request.error else None,
               np.full((rows * cols, R), np.nan) if request.blocking else None,
               np.full((rows * cols, request.segments, R), np.nan, np.float32) if request.segments else None]
    mean = np.empty(rows * cols)
    k = parameter_count(method, order)
    params = np.full((rows * cols, k), np.nan)
    bleached = np.full(rows * cols, np.nan)
    samples = _bins(frames, SAMPLES).size - 1
    trace = np.empty((rows * cols, samples), np.float32)
    decay = np.empty_like(trace)
    centre = None
    s2 = float(request.box) ** 2
    run = _segments if method == "window" else _plain
    for r0 in range(0, rows, band_rows):
        n = min(band_rows, rows - r0)
        boxes = slice(r0 * cols, (r0 + n) * cols)
        x, y, inside = opened.traces(request, background, r0, n, threads, partner)
        mean[boxes] = _rowsum(x) / frames / s2
        x, params[boxes], b, trace[boxes], decay[boxes], centre = _correct_band(x, method, order, window, threads)
        if y is not None:
            y, _, b_partner, *_ = _correct_band(y, method, order, window, threads)
            b = np.where(inside, np.fmax(b, b_partner), b)
            keep = np.flatnonzero(inside)
            parts = run(np.ascontiguousarray(x[keep]), np.ascontiguousarray(y[keep]), window, request, threads)
        else:
            keep = np.arange(x.shape[0])
            parts = run(x, None, window, request, threads)
        for out, part in zip(outputs, parts):
            if out is not None:
                out[r0 * cols + keep] = part
        bleached[boxes] = b
        del x, y
        if progress is not None:
            progress((r0 + n) * cols, rows * cols)
    g, err, sd = (None if out is None else out.reshape(rows, cols, R) for out in outputs[:3])
    cut = None if outputs[3] is None else outputs[3].reshape(rows, cols, request.segments, R)
    return g, err, sd, mean.reshape(rows, cols), cut, Bleach(
        method, order if method == "poly" else 0, window, names(method, order), params.reshape(rows, cols, k),
        bleached.reshape(rows, cols), centre, trace.reshape(rows, cols, samples), decay.reshape(rows, cols, samples))


def _plain(x, y, window, request, threads):
    return _correlate(x, y, request, threads)
