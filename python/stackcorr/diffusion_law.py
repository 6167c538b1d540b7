"""The FCS diffusion law of a stack and the PSF calibration from it: the
box map at several bin sizes, each fitted, and the correlation time of
each bin size against its observation area.

For free diffusion the correlation time of a box is tau_D = A_eff / (4 D),
A_eff the box's observation area under the PSF (observation_area); the
diffusion law (Wawrezinieck et al. 2005, Biophys. J. 89:4029; for imaging
FCS, Ng et al. 2015, Biophys. J. 109:2078, and Bag et al. 2016)
measures tau_D over several areas and fits

    tau_D = tau0 + A_eff / (4 D_eff).

Free diffusion passes through the origin (tau0 = 0, D_eff = D); diffusion
among domains that hold the particles for a while (partitioning into
rafts) gives tau0 > 0, a meshwork of barriers that they hop across
tau0 < 0.

Every bin size b is the map of b x b pixel boxes (map_run with the
blocking error, map_segments), fitted by fit_map with the covariance of
the segments. A box counts when its fit has converged within bounds and
is determined (status "fitted" or "chi^2 too high"): its tau_D is
A_eff / (4 D), and a bin size's tau_D and its error are the mean over its
boxes and the standard error of that mean. The line is fitted by weighted
least squares (weights 1 / err^2), the parameters' errors from the
covariance of the line scaled by the reduced chi^2 when that is above 1
(the boxes of a map share particles with their neighbours, so their
spread may understate the error; the scatter of the bin sizes about the
line then says so).

PSF calibration: with D known, the PSF's sigma is the one whose fits give
that D at every bin size: the sigma minimising the misfit S(sigma) =
sum over bin sizes of (mean D(sigma) - D)^2 / err(sigma)^2, the mean D
and its standard error over the boxes fitted with w0 = 2 sigma. The
small boxes carry most of it (a box much larger than the PSF gives D
whatever sigma). Its error is that of one parameter fitted by least
squares, 1 / sqrt(sum k_b^2 / err_b^2) with k_b = d mean D / d sigma at
the minimum, scaled by the square root of S / (bin sizes - 1) when that
is above 1 (the slopes by a step of 1 % in sigma). The search: the
boxes' correlation times change little with sigma, so one fit at the
start (the pixel size, or the first of a grid a factor 2 apart from
pixel_size / 10 where every bin size has boxes fitted) predicts the sigma
whose observation areas turn them into D; Gauss-Newton steps on the bin
sizes' residuals (mean D - D) / err refine it, each refit, until a step
is below 0.1 % of sigma.

Units: lengths in um, times in s, D in um^2/s.
"""
import json
import math
from collections import namedtuple

import numpy as np

from . import parameters
from .errors import ParameterError

# The statuses a box counts with: converged within bounds and determined.
_USED = (0, 5)  # fit.FITTED, fit.CHI2_HIGH

DiffusionLaw = namedtuple("DiffusionLaw", [
    "D_eff", "D_eff_err", "tau0", "tau0_err", "slope", "slope_err", "chi2", "dof", "bins", "a", "A_eff", "tau_D",
    "tau_D_err", "D", "D_err", "boxes", "fitted", "w0"])
DiffusionLaw.__doc__ = """The diffusion law of a stack, as difflaw returns it.

Attributes
----------
D_eff, D_eff_err : float
    The effective diffusion coefficient 1 / (4 slope) and its standard
    error, um^2/s (NaN for a slope not above 0).
tau0, tau0_err : float
    The intercept of the line at A_eff = 0 and its standard error, s.
slope, slope_err : float
    The line's slope, 1 / (4 D_eff), and its standard error, s / um^2.
chi2 : float
    The weighted sum of squared residuals of the bin sizes about the line.
dof : int
    The bin sizes the line was fitted on less 2.
bins : ndarray of int64, (bin sizes,)
    The bin sizes, pixels, as given.
a, A_eff : ndarray of float64
    Each bin size's box side (um) and observation area (um^2).
tau_D, tau_D_err : ndarray of float64
    Each bin size's mean tau_D over its boxes and the standard error of the
    mean, s (NaN with fewer than 2 boxes fitted).
D, D_err : ndarray of float64
    Each bin size's apparent D, A_eff / (4 tau_D), and its error, um^2/s.
boxes, fitted : ndarray of int64
    Each bin size's boxes and those that count.
w0 : float
    The PSF's 1/e^2 radius the fits took, um (2 psf_sigma).
"""

PSFCalibration = namedtuple("PSFCalibration", [
    "psf_sigma", "psf_sigma_err", "misfit", "dof", "D", "bins", "a", "D_fitted", "D_fitted_err", "D_slope", "boxes",
    "fitted", "scan_sigma", "scan_misfit"])
PSFCalibration.__doc__ = """The PSF's sigma from a sample of known D, as psf_calibration returns it.

Attributes
----------
psf_sigma, psf_sigma_err : float
    The PSF's standard deviation in object space and its standard error,
    um (w0 = 2 psf_sigma).
misfit : float
    S at psf_sigma: sum over bin sizes of (mean D - D)^2 / err^2.
dof : int
    The bin sizes with boxes fitted less 1.
D : float
    The known D, um^2/s.
bins, a : ndarray
    The bin sizes (pixels) and their box sides (um).
D_fitted, D_fitted_err : ndarray of float64
    Each bin size's mean D over its boxes at psf_sigma and its standard
    error, um^2/s.
D_slope : ndarray of float64
    Each bin size's d mean D / d sigma at psf_sigma, um^2/s a um.
boxes, fitted : ndarray of int64
    Each bin size's boxes and those that count, at psf_sigma.
scan_sigma, scan_misfit : ndarray of float64
    Every sigma tried (um), in order, and its S.
"""


def check_bins(bins, fewest):
    """The bin sizes as a tuple of ints: whole numbers of 1 or more, each
    once, at least `fewest` of them."""
    if isinstance(bins, (str, bytes)) or not hasattr(bins, "__iter__"):
        raise ParameterError("bins", bins, "must be a list of bin sizes in pixels, e.g. 1 2 3 4 5")
    given = list(bins)
    out = []
    for value in given:
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ParameterError("bins", value, "a bin size must be a whole number of pixels, 1 or more")
        if int(value) in out:
            raise ParameterError("bins", int(value), "is given twice; give each bin size once")
        out.append(int(value))
    if len(out) < fewest:
        why = ": a line and its error" if fewest > 2 else ""
        raise ParameterError("bins", tuple(out), f"needs at least {fewest} bin sizes{why}")
    return tuple(out)


def _check_frame(stack, bins):
    """Each bin size against the stack's frame: every one leaves at least 2
    boxes (the standard error of a mean needs two)."""
    from .maps import _open

    opened, _, _ = _open(stack, 1)
    height, width = opened.height, opened.width
    for b in bins:
        if (height // b) * (width // b) < 2:
            raise ParameterError("bins", b, f"leaves fewer than 2 boxes of {b} x {b} in the {width} x {height} "
                                            f"frame")


MAP_OPTIONS = ("m", "levels", "channel", "slice", "first", "last", "background", "bleach", "bleach_order",
                "bleach_window")
FIT_OPTIONS = ("weights", "fit_lags", "fix", "model", "psf_z", "max_bleach")


def check_options(map_options, fit_options):
    """The map's and the fit's options of the diffusion law, checked before
    any work (ParameterError)."""
    for name in map_options:
        if name not in MAP_OPTIONS:
            raise ParameterError(name, map_options[name], f"is not a map option of the diffusion law; it takes "
                                                          f"{', '.join(MAP_OPTIONS)}")
    for name in fit_options:
        if name not in FIT_OPTIONS:
            raise ParameterError(name, fit_options[name], f"is not a fit option of the diffusion law; it takes "
                                                          f"{', '.join(FIT_OPTIONS)}")
    model = fit_options.get("model", "2d")
    if model not in ("2d", "3d"):
        raise ParameterError("model", model, "the diffusion law takes one D a box: 2d or 3d")
    # Every value checked before any work; the lags fitted once the first
    # map gives its lags.
    from .fit import check_fix, check_model

    parameters.map_arguments({"box": 1, **map_options})
    parameters.fit_arguments({"pixel_size": 1.0, "psf_sigma": 1.0, "frame_time": 1.0, **fit_options})
    check_model(model, fit_options.get("psf_z"))
    if "D" in check_fix(fit_options.get("fix"), (model,)):
        raise ParameterError("fix", fit_options["fix"], "the diffusion law fits D: hold only N or g_inf")


def _maps(stack, bins, map_options, fit_lags, threads, progress):
    """Every bin size's map and segments: [(bin, MapRun, segments)]."""
    from .blocking import map_segments
    from .maps import map_run

    out = []
    for b in bins:
        if progress:
            progress(f"bin {b}: the map")
        run = map_run(stack, box=b, sd="blocking", threads=threads, **map_options)
        segments = map_segments(stack, run, box=b, m=map_options.get("m", 16), first=map_options.get("first", 1))
        if not out:
            from .fit import check_fit_lags
            check_fit_lags(fit_lags, run.result.tau, 5, segments is not None)
        out.append((b, run, segments))
    return out


def _fitted_D(maps, pixel_size, w0, frame_time, fit_options, threads):
    """Each bin size's D of the boxes that count, and its boxes: [(D, boxes)]."""
    from .fit import fit_map

    out = []
    for b, run, segments in maps:
        fit = fit_map(run.result, b * pixel_size, w0, frame_time, segments=segments, threads=threads,
                      bleached=run.bleached, **fit_options)
        used = np.isin(fit.status, _USED) & np.isfinite(fit.D)
        out.append((fit.D[used], int(fit.status.size)))
    return out


def _mean(values):
    """The mean and its standard error (NaN, NaN for fewer than 2 values)."""
    if values.size < 2:
        return math.nan, math.nan
    return float(values.mean()), float(values.std(ddof=1) / math.sqrt(values.size))


def law_line(A, tau, err):
    """The weighted least-squares line tau = tau0 + slope A (weights 1 /
    err^2) of the points with finite values: (tau0, slope, their errors,
    chi2, dof), the errors scaled by sqrt(chi2 / dof) when that is above
    1.

    Examples
    --------
    >>> import numpy as np
    >>> from stackcorr.diffusion_law import law_line
    >>> A = np.array([0.1, 0.2, 0.3])
    >>> tau0, slope, tau0_err, slope_err, chi2, dof = law_line(A, 0.01 + A / 4, np.full(3, 1e-3))
    >>> round(tau0, 6), round(slope, 6), dof
    (0.01, 0.25, 1)
    """
    A, tau, err = (np.asarray(v, np.float64) for v in (A, tau, err))
    ok = np.isfinite(A) & np.isfinite(tau) & np.isfinite(err) & (err > 0)
    A, tau, w = A[ok], tau[ok], 1.0 / err[ok] ** 2
    if A.size < 2:
        return (math.nan,) * 5 + (A.size - 2,)
    X = np.stack([np.ones_like(A), A], axis=1)
    normal = X.T @ (w[:, None] * X)
    cov = np.linalg.inv(normal)
    tau0, slope = cov @ (X.T @ (w * tau))
    chi2 = float((w * (tau - tau0 - slope * A) ** 2).sum())
    dof = A.size - 2
    scale = max(1.0, chi2 / dof) if dof > 0 else 1.0
    return float(tau0), float(slope), float(math.sqrt(cov[0, 0] * scale)), float(math.sqrt(cov[1, 1] * scale)), \
        chi2, dof


def _say(progress):
    if progress is True:
        import sys
        return lambda line: print(line, file=sys.stderr)
    return progress or None


def difflaw(stack, bins=(1, 2, 3, 4, 5), pixel_size=None, psf_sigma=None, frame_time=None, threads=None,
            progress=False, map_options=None, fit_options=None):
    """The FCS diffusion law of a stack: tau_D against the observation area
    over bin sizes, and the line tau_D = tau0 + A_eff / (4 D_eff) (formulas
    in the module's docstring).

    Parameters
    ----------
    stack : str, os.PathLike or ndarray
        The stack, as map_run takes it.
    bins : sequence of int, optional
        The bin sizes, pixels: each once, at least 3, each leaving at least
        2 boxes in the frame (default 1 .. 5).
    pixel_size, psf_sigma : float
        The pixel side and the PSF's standard deviation in object space, um
        (w0 = 2 psf_sigma).
    frame_time : float
        The time from frame to frame, s.
    threads : int, optional
        The map's and the fit's threads (every core).
    progress : bool or callable, optional
        True says each bin size's step on standard error; a callable is
        called with the line.
    map_options : dict, optional
        map_run's keywords but box, shift, mode and sd: m, levels, channel,
        slice, first, last, background, bleach, bleach_order, bleach_window.
    fit_options : dict, optional
        fit_map's keywords weights, fit_lags, fix, model ("2d", the
        default, or "3d"), psf_z and max_bleach.

    Returns
    -------
    DiffusionLaw

    Raises
    ------
    stackcorr.ParameterError
        For bins not whole numbers of 1 or more, repeated, fewer than 3, or
        one leaving fewer than 2 boxes in the frame; pixel_size, psf_sigma
        or frame_time missing or not above 0; an option the map or the fit
        refuses, or a model of more than one D.
    ValueError
        When fewer than 3 bin sizes have 2 boxes fitted or more.

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "free.tif")
    >>> _ = stackcorr.simulate(path, 12, 12, 3000, 2.0, 0.08, 0.1, 1e-3, 14, 50.0, seed=2)
    >>> law = stackcorr.difflaw(path, bins=(1, 2, 3), pixel_size=0.1, psf_sigma=0.08, frame_time=1e-3)
    >>> law.bins.tolist(), law.boxes.tolist(), law.A_eff.round(3).tolist()      # pixels, boxes, um^2
    ([1, 2, 3], [144, 36, 16], [0.091, 0.125, 0.184])
    """
    bins = check_bins(bins, 3)
    pixel_size, psf_sigma, frame_time = _calibration(pixel_size, psf_sigma, frame_time)
    map_options, fit_options = dict(map_options or {}), dict(fit_options or {})
    check_options(map_options, fit_options)
    _check_frame(stack, bins)
    say = _say(progress)
    maps = _maps(stack, bins, map_options, fit_options.get("fit_lags"), threads, say)
    if say:
        say("fitting every bin size")
    w0 = 2.0 * psf_sigma
    found = _fitted_D(maps, pixel_size, w0, frame_time, fit_options, threads)
    return _law(bins, pixel_size, w0, found)


def _calibration(pixel_size, psf_sigma, frame_time):
    """The calibration checked: each given and above 0."""
    out = []
    for value, name in ((pixel_size, "pixel_size"), (psf_sigma, "psf_sigma"), (frame_time, "frame_time")):
        if value is None:
            raise ParameterError(name, None, f"needs {parameters.option(name)}")
        out.append(parameters.positive(value, name))
    return tuple(out)


def _law(bins, pixel_size, w0, found):
    from .model import observation_area

    a = np.array(bins, np.float64) * pixel_size
    A = np.asarray(observation_area(a, w0), np.float64)
    tau = np.full(len(bins), np.nan)
    err = np.full(len(bins), np.nan)
    for k, (D, _) in enumerate(found):
        tau[k], err[k] = _mean(A[k] / (4.0 * D))
    usable = int((np.isfinite(tau) & (err > 0)).sum())
    if usable < 3:
        raise ValueError(f"only {usable} of the {len(bins)} bin sizes have 2 boxes fitted or more: the diffusion "
                         f"law needs 3")
    tau0, slope, tau0_err, slope_err, chi2, dof = law_line(A, tau, err)
    with np.errstate(divide="ignore", invalid="ignore"):
        D_bin = A / (4.0 * tau)
        D_bin_err = D_bin * err / tau
    D_eff = 1.0 / (4.0 * slope) if slope > 0 else math.nan
    D_eff_err = D_eff * slope_err / slope if slope > 0 else math.nan
    return DiffusionLaw(D_eff, D_eff_err, tau0, tau0_err, slope, slope_err, chi2, dof, np.array(bins, np.int64), a,
                        A, tau, err, D_bin, D_bin_err, np.array([n for _, n in found], np.int64),
                        np.array([D.size for D, _ in found], np.int64), w0)


def psf_calibration(stack, D, bins=(1, 2, 3, 4, 5), pixel_size=None, frame_time=None, start=None, threads=None,
                    progress=False, map_options=None, fit_options=None):
    """The PSF's sigma from a stack of a sample of known D: the one sigma
    whose fits give D at every bin size together (formulas in the module's
    docstring).

    Parameters
    ----------
    stack : str, os.PathLike or ndarray
        The stack, as map_run takes it.
    D : float
        The sample's diffusion coefficient, um^2/s, above 0.
    bins : sequence of int, optional
        The bin sizes, pixels: each once, at least 2, each leaving at least
        2 boxes in the frame (default 1 .. 5).
    pixel_size, frame_time : float
        The pixel side in object space, um, and the time from frame to
        frame, s.
    start : float, optional
        The sigma to start from, um (default: pixel_size).
    threads, progress, map_options, fit_options
        As difflaw takes them.

    Returns
    -------
    PSFCalibration

    Raises
    ------
    stackcorr.ParameterError
        As difflaw raises them (at least 2 bins here), and for D or start
        not above 0.
    ValueError
        When no sigma tried has 2 boxes fitted or more at every bin size.

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "free.tif")
    >>> _ = stackcorr.simulate(path, 12, 12, 3000, 2.0, 0.08, 0.1, 1e-3, 14, 50.0, seed=2)
    >>> psf = stackcorr.psf_calibration(path, 2.0, bins=(1, 2), pixel_size=0.1, frame_time=1e-3)
    >>> 0.06 < psf.psf_sigma < 0.1, psf.psf_sigma_err > 0                          # true: 0.08 um
    (True, True)
    """
    from scipy.optimize import minimize_scalar

    from .model import observation_area

    bins = check_bins(bins, 2)
    D = parameters.positive(D, "D")
    pixel_size, _, frame_time = _calibration(pixel_size, 1.0, frame_time)
    start = pixel_size if start is None else parameters.positive(start, "start")
    map_options, fit_options = dict(map_options or {}), dict(fit_options or {})
    check_options(map_options, fit_options)
    _check_frame(stack, bins)
    say = _say(progress)
    maps = _maps(stack, bins, map_options, fit_options.get("fit_lags"), threads, say)
    a = np.array(bins, np.float64) * pixel_size
    tried = {}

    def means(sigma):
        """Each bin size's mean D and its error at sigma, its boxes and
        those fitted, and S (inf unless every bin size has 2 boxes)."""
        found = _fitted_D(maps, pixel_size, 2.0 * sigma, frame_time, fit_options, threads)
        m = np.array([_mean(d) for d, _ in found])
        ok = np.isfinite(m).all() and (m[:, 1] > 0).all()
        tried[sigma] = float((((m[:, 0] - D) / m[:, 1]) ** 2).sum()) if ok else math.inf
        if say:
            say(f"sigma {sigma:.4g} um: misfit {tried[sigma]:.4g}")
        return m, found, tried[sigma]

    # A start where every bin size has boxes fitted: the one given, else a
    # grid a factor 2 apart from pixel_size / 10.
    sigma = start
    m, found, S = means(sigma)
    for candidate in pixel_size / 10.0 * 2.0 ** np.arange(7):
        if math.isfinite(S):
            break
        sigma = float(candidate)
        m, found, S = means(sigma)
    if not math.isfinite(S):
        raise ValueError("no sigma tried leaves 2 boxes fitted or more at every bin size: the stack shows no "
                         "diffusion the fit can measure")
    # The correlation times the fits found depend little on sigma: the sigma
    # whose observation areas turn them into D is near the answer.
    tau = observation_area(a, 2.0 * sigma) / (4.0 * m[:, 0])

    def predicted(log_sigma):
        D_b = observation_area(a, 2.0 * np.exp(log_sigma)) / (4.0 * tau)
        return float((((D_b - D) / (m[:, 1] * D_b / m[:, 0])) ** 2).sum())

    guess = minimize_scalar(predicted, bounds=(math.log(sigma / 20.0), math.log(sigma * 20.0)), method="bounded",
                            options={"xatol": 1e-4})
    trial = float(np.exp(guess.x))
    m_trial, found_trial, S_trial = means(trial)
    if S_trial <= S:
        sigma, m, found, S = trial, m_trial, found_trial, S_trial
    # Gauss-Newton on the bin sizes' residuals (mean D - D) / err, with the
    # slopes by a step of 1 % in sigma, each step at most a factor 1.5.
    for _ in range(12):
        h = 0.01 * sigma
        slope = (means(sigma + h)[0][:, 0] - m[:, 0]) / h
        k = slope / m[:, 1]
        information = float((k * k).sum())
        if not (information > 0 and np.isfinite(information)):
            raise ValueError(f"the bin sizes' D does not change with sigma at {sigma:.4g} um: the PSF cannot be "
                             f"calibrated on this stack")
        step = -float((k * (m[:, 0] - D) / m[:, 1]).sum()) / information
        if abs(step) < 1e-3 * sigma:
            break
        trial = float(np.clip(sigma + step, sigma / 1.5, sigma * 1.5))
        m_trial, found_trial, S_trial = means(trial)
        while not S_trial < S and abs(trial - sigma) > 1e-3 * sigma:  # halved until it improves
            trial = 0.5 * (trial + sigma)
            m_trial, found_trial, S_trial = means(trial)
        if not S_trial < S:
            break
        sigma, m, found, S = trial, m_trial, found_trial, S_trial
    else:
        raise ValueError(f"the PSF calibration did not settle within 12 steps (at sigma {sigma:.4g} um)")
    dof = len(bins) - 1
    err = math.sqrt(max(1.0, S / dof) / information)
    order = np.argsort(list(tried))
    return PSFCalibration(sigma, err, S, dof, D, np.array(bins, np.int64), a, m[:, 0], m[:, 1], slope,
                          np.array([n for _, n in found], np.int64), np.array([d.size for d, _ in found], np.int64),
                          np.array(list(tried))[order], np.array(list(tried.values()))[order])


# --- Outputs ---------------------------------------------------------------------


def output_paths(table, plots, summary, inputs):
    """The commands' outputs checked before any work: the table (.csv),
    the figures (.png, .pdf, .svg) and the summary (.json), none twice and
    none onto an input."""
    import os
    from .errors import FileRefusal
    from .outputs import output
    from .steps import FIGURE_SUFFIXES

    table = None if table is None else output(table, "--out", (".csv",), inputs=inputs)
    figures = [output(path, "--plot", FIGURE_SUFFIXES, inputs=inputs) for path in plots or ()]
    summary = None if summary is None else output(summary, "--json", (".json",), inputs=inputs)
    seen = set()
    for what, path in [("--out", table)] + [("--plot", p) for p in figures] + [("--json", summary)]:
        if path is None:
            continue
        key = os.path.realpath(path)
        if key in seen:
            raise FileRefusal(what, path, "is written twice by this command; give each output once")
        seen.add(key)
    return table, figures, summary


def write_outputs(found, table, figures, summary):
    """A DiffusionLaw's or a PSFCalibration's outputs, each under a temporary
    name and all renamed when whole; returns the paths written."""
    from .steps import write_files

    law = isinstance(found, DiffusionLaw)
    draw = plot_law if law else plot_psf
    pairs = [(path, lambda part: draw(part, found)) for path in figures]
    if table is not None:
        pairs.append((table, lambda part: write_table(part, found)))
    if summary is not None:
        content = law_summary(found) if law else psf_summary(found)
        pairs.append((summary, lambda part: write_json(part, content)))
    if pairs:
        write_files(pairs)
    return [path for path, _ in pairs]

TABLE_COLUMNS = ("bin", "a_um", "A_eff_um2", "tau_D_s", "tau_D_err_s", "D", "D_err", "boxes", "fitted")


def write_table(path, law):
    """The per-bin table of a DiffusionLaw as CSV: a row a bin size, the
    columns of TABLE_COLUMNS (D and D_err in um^2/s)."""
    columns = (law.bins, law.a, law.A_eff, law.tau_D, law.tau_D_err, law.D, law.D_err, law.boxes, law.fitted)
    with open(path, "x") as stream:
        stream.write(",".join(TABLE_COLUMNS) + "\n")
        for row in zip(*columns):
            stream.write(",".join(str(int(v)) if isinstance(v, np.integer) else format(float(v), ".10g")
                                  for v in row) + "\n")


def law_summary(law):
    """What difflaw's --json holds: D_eff, D_eff_err (um^2/s), tau0,
    tau0_err (s), and the line's slope, chi2 and dof, w0 and the bins."""
    return {"D_eff": _plain(law.D_eff), "D_eff_err": _plain(law.D_eff_err), "tau0": law.tau0,
            "tau0_err": law.tau0_err, "slope": law.slope, "slope_err": law.slope_err, "chi2": law.chi2,
            "dof": law.dof, "w0": law.w0, "bins": law.bins.tolist(), "units": {
                "D_eff": "um^2/s", "tau0": "s", "slope": "s/um^2", "w0": "um"}}


def psf_summary(psf):
    """What psf's --json holds: psf_sigma, psf_sigma_err (um), w0, the known D,
    the misfit and the bins."""
    return {"psf_sigma": psf.psf_sigma, "psf_sigma_err": psf.psf_sigma_err, "w0": 2.0 * psf.psf_sigma,
            "D": psf.D, "misfit": psf.misfit, "dof": psf.dof, "bins": psf.bins.tolist(),
            "D_fitted": [_plain(v) for v in psf.D_fitted], "D_fitted_err": [_plain(v) for v in psf.D_fitted_err],
            "units": {"psf_sigma": "um", "w0": "um", "D": "um^2/s"}}


def _plain(value):
    """A float for JSON: NaN as null."""
    value = float(value)
    return value if math.isfinite(value) else None


def write_json(path, summary):
    with open(path, "x") as stream:
        json.dump(summary, stream, indent=1, allow_nan=False)
        stream.write("\n")


def plot_law(path, law, title="FCS diffusion law"):
    """tau_D against A_eff with the error bars and the fitted line, and the
    apparent D of each bin size."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(10, 3.8))
    ms = 1e3
    axes[0].errorbar(law.A_eff, law.tau_D * ms, yerr=law.tau_D_err * ms, fmt="o", capsize=3, label="bin sizes")
    for b, x, y in zip(law.bins, law.A_eff, law.tau_D * ms):
        axes[0].annotate(f"{b}", (x, y), textcoords="offset points", xytext=(5, -10), fontsize=8)
    line = np.linspace(0.0, float(np.nanmax(law.A_eff)) * 1.05, 50)
    axes[0].plot(line, (law.tau0 + law.slope * line) * ms, "k--",
                 label=f"tau0 = {law.tau0 * ms:.3g} +/- {law.tau0_err * ms:.2g} ms\n"
                       f"D_eff = {law.D_eff:.3g} +/- {law.D_eff_err:.2g} um^2/s")
    axes[0].axhline(0.0, color="0.7", lw=0.8)
    axes[0].set_xlim(left=0.0)
    axes[0].set_xlabel("A_eff (um^2)")
    axes[0].set_ylabel("tau_D (ms)")
    axes[0].set_title(title)
    axes[0].legend(fontsize=8)
    axes[1].errorbar(law.A_eff, law.D, yerr=law.D_err, fmt="o", capsize=3)
    if np.isfinite(law.D_eff):
        axes[1].axhline(law.D_eff, color="k", ls="--", label="D_eff")
        axes[1].legend(fontsize=8)
    axes[1].set_xlabel("A_eff (um^2)")
    axes[1].set_ylabel("A_eff / (4 tau_D) (um^2/s)")
    axes[1].set_title(f"apparent D of each bin size (w0 {law.w0:g} um)")
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)


def plot_psf(path, psf):
    """The misfit against sigma, and each bin size's mean D at the sigma
    found against the known D."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(10, 3.8))
    sigma = psf.psf_sigma * np.linspace(0.95, 1.05, 101)
    linear = psf.D_fitted[None, :] + psf.D_slope[None, :] * (sigma - psf.psf_sigma)[:, None]
    axes[0].plot(sigma, (((linear - psf.D) / psf.D_fitted_err) ** 2).sum(axis=1), "-",
                 label="S, the fits' D linearised about the answer")
    near = np.isfinite(psf.scan_misfit) & (np.abs(psf.scan_sigma / psf.psf_sigma - 1) <= 0.05)
    axes[0].plot(psf.scan_sigma[near], psf.scan_misfit[near], "o", label="S of the sigmas fitted")
    axes[0].axvline(psf.psf_sigma, color="k", ls="--",
                    label=f"sigma = {psf.psf_sigma:.4g} +/- {psf.psf_sigma_err:.2g} um")
    axes[0].set_xlabel("PSF sigma (um)")
    axes[0].set_ylabel("misfit S")
    axes[0].set_title("PSF calibration")
    axes[0].legend(fontsize=8, loc="upper center")
    axes[1].errorbar(psf.a, psf.D_fitted, yerr=psf.D_fitted_err, fmt="o", capsize=3, label="mean D of the boxes")
    axes[1].axhline(psf.D, color="k", ls="--", label=f"known D = {psf.D:g} um^2/s")
    axes[1].set_xlabel("box side a (um)")
    axes[1].set_ylabel("D (um^2/s)")
    axes[1].set_title(f"D of each bin size at sigma {psf.psf_sigma:.4g} um")
    axes[1].legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)
