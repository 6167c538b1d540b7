"""The mean square displacement of every box from its autocorrelation: the
imaging FCS transform of G(tau) into MSD(tau) for a square box under a
Gaussian PSF, and the slope of MSD against tau (free, hindered, directed).

For particles whose displacement over tau is Gaussian of variance MSD(tau)
/ 2 a coordinate (2-D; free diffusion: MSD = 4 D tau), the correlation of
a box of side a under a Gaussian PSF of 1/e^2 radius w0 is (see
imfcs_model)

    G(tau) - 1 - g_inf = (1 / N) (F(p) / F(w0))^2,   p^2 = w0^2 + MSD(tau),
    F(p) = a erf(a / p) + (p / sqrt(pi)) (exp(-a^2 / p^2) - 1).

F falls with p from F(0) = a, so each lag's ratio r = N (G(tau) - 1 -
g_inf) in 0 .. (a / F(w0))^2 gives one p, F(p) = F(w0) sqrt(r), found by
bisection, and MSD(tau) = p^2 - w0^2. This is the inversion of Shusterman
et al. (2004, Phys. Rev. Lett. 92:048303) for the imaging FCS observation
profile (the box integrated over a Gaussian PSF; Bag et al. 2016, Methods
Appl. Fluoresc. 4:034003, and Wohland's Imaging FCS). N and g_inf come
from the fit of free diffusion (fit_map) unless given: the MSD then
shows where and how the data leave free diffusion.

The slope: MSD = Gamma tau^alpha fitted on a log-log scale over the lags
whose ratio r is between r_low and 1 (G still well above g_inf, so the MSD
is not noise), and the slope of MSD = 4 D tau through the origin on the
same lags, each lag weighted by 1 / tau^2 (equal relative errors), which
makes D the mean of MSD / (4 tau) over them. alpha
below 0.9 is "hindered" (anomalous subdiffusion, obstacles, confinement),
above 1.1 "directed" (flow, transport), else "free".
"""
import warnings
from collections import namedtuple

import numpy as np

from . import parameters
from .errors import ParameterError
from .model import box_overlap

FREE, HINDERED, DIRECTED, TOO_FEW = 0, 1, 2, 3
MOTION = {FREE: "free", HINDERED: "hindered", DIRECTED: "directed", TOO_FEW: "too few lags"}

MSDMap = namedtuple("MSDMap", ["tau", "msd", "D", "alpha", "motion", "lags_used"])
MSDMap.__doc__ = """The MSD of every box.

Attributes
----------
tau : ndarray of float64, (slots,)
    The lags, s.
msd : ndarray of float64, (rows, cols, slots)
    MSD(tau), um^2; NaN where the ratio r is outside 0 .. (a / F(w0))^2
    (and at tau 0).
D : ndarray of float64, (rows, cols)
    The slope of MSD = 4 D tau over the lags used (the mean of MSD / (4
    tau)), um^2/s.
alpha : ndarray of float64, (rows, cols)
    The exponent of MSD = Gamma tau^alpha over the lags used.
motion : ndarray of int8, (rows, cols)
    0 free, 1 hindered, 2 directed, 3 too few lags (fewer than 3 used;
    D and alpha NaN); MOTION names them.
lags_used : ndarray of int32, (rows, cols)
    The lags the slope was fitted on.
"""


def _invert(target, a, lo, hi, steps=80):
    """p with F(p) = target for every element, F falling from a at p = 0:
    bisection on log p between lo and hi."""
    lo = np.full(target.shape, np.log(lo))
    hi = np.full(target.shape, np.log(hi))
    for _ in range(steps):
        mid = 0.5 * (lo + hi)
        above = box_overlap(np.exp(mid), a) > target  # p too small
        lo = np.where(above, mid, lo)
        hi = np.where(above, hi, mid)
    return np.exp(0.5 * (lo + hi))


def msd(result, a, w0, frame_time, N=None, g_inf=None, r_low=0.2, threads=None):
    """The MSD of every box of a map (formulas in the module's docstring).

    Parameters
    ----------
    result : Correlation or (tau, g, err)
        An autocorrelation map (image_correlation with shift (0, 0)); tau in
        frames.
    a : float
        The box side in object space, um (box x pixel size).
    w0 : float
        The PSF's 1/e^2 radius, um (2 sigma).
    frame_time : float
        Time from frame to frame, s.
    N, g_inf : array_like (rows, cols), optional
        Each box's number of particles and offset of G - 1; None (the
        default): from fit_map of free diffusion, with its weights="auto"
        (by the blocking error where the result carries it).
    r_low : float, optional
        The lowest ratio r = N (G - 1 - g_inf) whose lag the slope is
        fitted on, 0 < r_low < 1 (default 0.2).
    threads : int, optional
        The fit's threads (every core).

    Returns
    -------
    MSDMap

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> tau = np.array([0.0, 1.0, 2.0, 4.0])                      # frames
    >>> g = 1.0 + stackcorr.imfcs_model(tau * 1e-3, 2.0, 1.5, 0.0, 0.2, 0.16)
    >>> found = stackcorr.msd((tau, g.reshape(1, 1, 4), None), 0.2, 0.16, 1e-3, N=1.5, g_inf=0.0)
    >>> (found.msd[0, 0, 1:] / (4 * 2.0 * tau[1:] * 1e-3)).round(6)          # MSD / 4 D tau
    array([1., 1., 1.])
    >>> print(round(float(found.D[0, 0]), 4), round(float(found.alpha[0, 0]), 4), stackcorr.msd_motion(found)[0][0])
    2.0 1.0 free
    """
    a, w0, frame_time = (parameters.positive(v, n) for v, n in ((a, "a"), (w0, "w0"), (frame_time, "frame_time")))
    r_low = parameters.real(r_low, "r_low")
    if not 0 < r_low < 1:
        raise ParameterError("r_low", r_low, "must be above 0 and below 1")
    tau, g = np.asarray(result[0], np.float64), np.asarray(result[1], np.float64)
    err = result[2] if len(result) > 2 else None
    if g.ndim != 3 or tau.shape != g.shape[2:]:
        raise ParameterError("result", f"g of shape {g.shape}", "must be a map: (rows, cols, slots) with a lag a "
                                                                "slot")
    if (N is None) != (g_inf is None):
        raise ParameterError("N" if N is None else "g_inf", None, "give both N and g_inf, or neither")
    shift = tuple(getattr(result, "shift", (0, 0)))
    if shift != (0, 0):
        raise ParameterError("result", f"shift {shift}", "is a map of partners shifted apart: the MSD is that of "
                                                        "an autocorrelation (shift (0, 0))")
    if N is None:
        from .fit import fit_map
        fitted = fit_map(result, a, w0, frame_time, threads=threads)
        N, g_inf = fitted.N, fitted.g_inf
    N = np.broadcast_to(np.asarray(N, np.float64), g.shape[:2])
    g_inf = np.broadcast_to(np.asarray(g_inf, np.float64), g.shape[:2])
    ratio = N[..., None] * (g - 1.0 - g_inf[..., None])
    f_w0 = box_overlap(np.float64(w0), a)
    top = (a / f_w0) ** 2
    good = np.isfinite(ratio) & (ratio > 0) & (ratio < top) & (tau > 0)
    target = np.where(good, f_w0 * np.sqrt(np.where(good, ratio, 1.0)), f_w0)
    p = _invert(target, a, 1e-6 * (a + w0), 1e6 * (a + w0))
    square = np.where(good, p * p - w0 * w0, np.nan)
    tau_s = tau * frame_time
    use = good & (ratio >= r_low) & (ratio < 1.0) & (square > 0)
    D, alpha, motion, count = _slopes(tau_s, square, use)
    return MSDMap(tau_s, square, D, alpha, motion, count)


def _slopes(tau_s, square, use):
    """Each box's D (the mean of MSD / (4 tau)) and alpha (log MSD = log Gamma +
    alpha log tau) by least squares over the lags `use` marks."""
    count = use.sum(axis=2).astype(np.int32)
    w = use.astype(np.float64)
    enough = count >= 3

    def line(x, y):
        x = np.broadcast_to(x, y.shape)
        y = np.where(use, y, 0.0)
        n = np.maximum(count, 1)
        mx = (w * x).sum(axis=2) / n
        my = (w * y).sum(axis=2) / n
        sxx = (w * (x - mx[..., None]) ** 2).sum(axis=2)
        sxy = (w * (x - mx[..., None]) * (y - my[..., None])).sum(axis=2)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(enough & (sxx > 0), sxy / sxx, np.nan)

    with np.errstate(divide="ignore", invalid="ignore"):
        D = np.where(enough, (np.where(use, square, 0.0) / np.where(tau_s > 0, tau_s, 1.0)).sum(axis=2) / np.maximum(count, 1),
                     np.nan) / 4.0
        alpha = line(np.log(np.where(tau_s > 0, tau_s, 1.0)), np.log(np.where(use, square, 1.0)))
    motion = np.full(count.shape, TOO_FEW, np.int8)
    motion[enough & (alpha < 0.9)] = HINDERED
    motion[enough & (alpha > 1.1)] = DIRECTED
    motion[enough & (alpha >= 0.9) & (alpha <= 1.1)] = FREE
    return D, alpha, motion, count


def msd_motion(found):
    """The name of every box's motion (MOTION), a nested list (rows, cols)."""
    return [[MOTION[int(k)] for k in row] for row in found.motion]


def plot_msd(path, found, title="MSD of the boxes"):
    """The figure: MSD against tau (log-log) of the median over the boxes
    and its spread (the 10th to 90th percentile), with the line 4 D tau of
    the median D; and the histogram of alpha with the thresholds."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(10, 3.8))
    flat = found.msd.reshape(-1, found.msd.shape[2])
    above = found.tau > 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an all-NaN lag
        low, median, high = (np.nanpercentile(flat, q, axis=0) for q in (10, 50, 90))
    axes[0].loglog(found.tau[above], median[above], "o-", ms=3, label="median MSD")
    axes[0].fill_between(found.tau[above], low[above], high[above], alpha=0.3, label="10th - 90th percentile")
    fitted = np.isfinite(found.D)
    if fitted.any():
        D = float(np.median(found.D[fitted]))
        alpha = float(np.median(found.alpha[fitted]))
        axes[0].loglog(found.tau[above], 4 * D * found.tau[above], "k--",
                       label=f"4 D tau, D = {D:.3g} um^2/s (alpha {alpha:.2f})")
        axes[1].hist(found.alpha[fitted], bins=30)
    axes[0].set_xlabel("tau (s)")
    axes[0].set_ylabel("MSD (um^2)")
    axes[0].set_title(title)
    axes[0].legend(fontsize=8)
    for x in (0.9, 1.1):
        axes[1].axvline(x, color="k", ls=":")
    axes[1].set_xlabel("alpha (hindered < 0.9 < free < 1.1 < directed)")
    axes[1].set_ylabel("boxes")
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)
