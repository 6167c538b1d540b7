"""stackcorr for Python: the plug-ins' TIFF stack reader and correlators.

Every value is computed by the same code the plug-ins run (the extension
stackcorr._stackcorr binds the library), so it is bit for bit what
tif_program, tif_program_s, randomshape_program and linear_acf_random write
for the same traces. Nothing here prints.

    read_stack(path)                                  uint16 (frames, height, width)
    multi_tau(a, b=None, m=16, levels=None, mode="exact")
    eight_lag(a, b=None, m=16, levels=None)
    linear(a, b=None, lags=100)
    lag_times(kind, m, levels)
    image_correlation(stack, m=16, levels=None, box=1, shift=(0, 0), ...)
    read_records(path, kind, m, levels, frames=None)

Imaging FCS (stackcorr.fcs):

    simulate(path, width, height, frames, D, psf_sigma, pixel_size, ...)
    imfcs_model(tau, D, N, g_inf, a, w0)
    image_correlation(stack, ..., sd="blocking")      the blocking standard error
    fit_map(result, a, w0, frame_time, weights="auto", threads=None)

Many stacks (stackcorr.batches, through dask.distributed):

    batch(paths, out_dir, map_args, fit_args=None, client=None, progress=True)
"""
import numbers
import os
import warnings
from collections import namedtuple

import numpy as np

from . import _stackcorr
from .errors import BackgroundClipWarning, FileRefusal, ParameterError, StackError, stack_refusal
from .outputs import file_input, opening_failure, stack_input
from . import parameters
from .progress import reporter

__all__ = ["StackError", "ParameterError", "FileRefusal", "BackgroundClipWarning", "Correlation", "Records", "read_stack", "multi_tau", "eight_lag", "linear",
           "lag_times", "image_correlation", "read_records", "simulate", "imfcs_model", "observation_area",
           "fit_map", "FitMap", "STATUS", "batch"]

Correlation = namedtuple("Correlation", ["tau", "g", "err"])
Correlation.__doc__ = """tau: the lag of every slot in frames (float64); g: float32, one row per
pair (rows x cols x slots for a box map); err: its standard errors in the
error mode, else None."""

Correlation.sd = None


class BlockingCorrelation(Correlation):
    """A Correlation whose err is the blocking standard error of G."""
    __slots__ = ()
    sd = "blocking"


Records = namedtuple("Records", ["tau", "values"])
Records.__doc__ = """tau: the lag of every value in frames (for a trace file the frame offset
0 .. frames - 1); values: one row per pair (float32, or int32 for traces)."""

KINDS = ("multi_tau", "eight_lag", "linear")
_KIND_CODE = {kind: code for code, kind in enumerate(KINDS)}
_INT32_MAX = 2**31 - 1


def _stack_call(path, function, *args):
    """function(*args) on the stack at `path`, a refusal of the reader raised
    as StackError with the user's reason."""
    try:
        return function(*args)
    except _stackcorr._StackRefusal as refusal:
        code, detail = refusal.args
        try:
            size = os.path.getsize(path)
        except OSError:
            size = None
        if code == 9001 and os.path.exists(path):
            detail = opening_failure(path)
        raise stack_refusal(code, detail, path, size) from None


def _count(value, name, low=1):
    """An integer parameter of at least `low`, within int32."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    value = int(value)
    if value < low:
        raise ValueError(f"{name} is {value}; it must be {low} or more")
    if value > _INT32_MAX:
        raise ValueError(f"{name} is {value}; it must be below 2^31")
    return value


def _traces(t, name):
    """Traces as a C-contiguous int64 array (pairs, frames); 1-D is one trace."""
    t = np.asarray(t)
    if t.ndim not in (1, 2):
        raise ValueError(f"{name} must be one trace (1-D) or one trace a row (2-D), not {t.ndim}-D")
    if t.dtype.kind == "b" or t.dtype.kind not in "iuf":
        raise ValueError(f"{name} must hold non-negative integers, not {t.dtype}")
    if t.size:
        if t.dtype.kind == "f":
            if not np.all(np.isfinite(t)) or np.any(t != np.floor(t)):
                raise ValueError(f"{name} must hold non-negative integers; it holds a fraction or a non-finite value")
        if t.min() < 0:
            raise ValueError(f"{name} must hold non-negative integers; it holds {t.min()}")
        if t.max() > np.iinfo(np.int64).max:
            raise ValueError(f"{name} holds a value of 2^63 or more")
    return np.ascontiguousarray(np.atleast_2d(t), dtype=np.int64)


def _pair(a, b):
    a = _traces(a, "a")
    b = a if b is None else _traces(b, "b")
    if a.shape != b.shape:
        raise ValueError(f"a and b differ in shape: {a.shape} and {b.shape}")
    return a, b


def _levels(kind, m, levels, frames):
    if levels is not None:
        return _count(levels, "levels")
    chosen = _stackcorr.auto_levels(_KIND_CODE[kind], m, frames)
    if chosen == 0:
        raise ValueError(f"traces of {frames} frames are too short for m = {m} lags on the first level")
    return chosen


def lag_times(kind, m, levels):
    """The lag of every slot, in frames (float64), as "Lag times" in
    docs/plugins.md gives them: "multi_tau" (tif_program, tif_program_s; the slots an odd m
    leaves uncomputed are NaN), "eight_lag" (randomshape_program) or
    "linear" (linear_acf_random, linear_acf: `levels` lags, m unused)."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")
    levels = _count(levels, "levels")
    if kind == "linear":
        return np.arange(levels, dtype=np.float64)
    m = _count(m, "m")
    h = m // 2
    per_level = h if kind == "multi_tau" else 8
    slots = (levels - 1) * m // 2 + m if kind == "multi_tau" else m + 8 * (levels - 1)
    tau = np.full(slots, np.nan)
    tau[:m] = np.arange(m)
    for k in range(1, levels):
        start = m + (k - 1) * per_level
        tau[start:start + per_level] = (h + np.arange(per_level)) * 2.0**k
    return tau


def multi_tau(a, b=None, m=16, levels=None, mode="exact"):
    """The box functions' multi-tau correlation of a (leading) with b: m lags
    on the first level, m / 2 on each later one. mode "exact" gives
    tif_program's values, "error" tif_program_s's with their errors.
    levels=None takes the largest L whose last level has a product for every
    slot. Returns Correlation(tau, g, err)."""
    if mode not in ("exact", "error"):
        raise ValueError(f"mode must be 'exact' or 'error', not {mode!r}")
    m = _count(m, "m")
    a, b = _pair(a, b)
    levels = _levels("multi_tau", m, levels, a.shape[1])
    g, err = _stackcorr.correlate(0, a, b, m, levels, mode == "error")
    return Correlation(lag_times("multi_tau", m, levels), g, err)


def eight_lag(a, b=None, m=16, levels=None):
    """randomshape_program's correlation: m lags on the first level, eight on
    each later one. Returns Correlation(tau, g, None)."""
    m = _count(m, "m")
    a, b = _pair(a, b)
    levels = _levels("eight_lag", m, levels, a.shape[1])
    g, _ = _stackcorr.correlate(1, a, b, m, levels, False)
    return Correlation(lag_times("eight_lag", m, levels), g, None)


def linear(a, b=None, lags=100):
    """linear_acf_random's correlation on `lags` lags one frame apart.
    Returns Correlation(tau, g, None)."""
    lags = _count(lags, "lags")
    a, b = _pair(a, b)
    g, _ = _stackcorr.correlate(2, a, b, 1, lags, False)
    return Correlation(lag_times("linear", 1, lags), g, None)


def read_stack(path):
    """The stack as the plug-ins read it: a C-contiguous uint16 array
    (frames, height, width). A file the reader refuses raises StackError."""
    path = stack_input(path)
    return _stack_call(path, _stackcorr.read_stack, path)


def _threads(threads):
    if threads is None:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return parameters.check_threads(threads)


MapRun = namedtuple("MapRun", ["result", "mean", "levels", "frames", "stack_shape", "background", "clip_warning",
                               "workers"])
MapRun.__doc__ = """What a map gives beside its Correlation: the mean sample a box (float64,
rows x cols), the levels and frames used, the stack's (frames, height,
width), the background subtracted (auto's value, when asked for), the
warning of samples clipped by an explicit background (or None) and the
threads that worked."""


def _image_correlation(stack, m=16, levels=None, box=1, shift=(0, 0), mode="exact", first=1, last=None,
                       background="auto", threads=None, progress=False, sd=None):
    """image_correlation, returning MapRun. Every parameter is checked before
    the stack is read, then against the stack (frames, frame size) before its
    window is loaded, then the background against the window's samples."""
    args = parameters.map_arguments({"m": m, "levels": levels, "box": box, "shift": shift, "mode": mode,
                                     "first": first, "last": last, "background": background, "sd": sd})
    threads = _threads(threads)
    path = stack_input(stack)
    opened = _stack_call(path, _stackcorr.MapStack, path)
    height, width = opened.height, opened.width
    first, last = parameters.check_frames(args, opened.frames)
    parameters.check_box(args["box"], height, width)
    parameters.check_partner(args["shift"], args["box"], height, width)
    m, levels = args["m"], parameters.check_levels(args["levels"], args["m"], first, last)
    frames = last - first + 1
    if levels is None:
        levels = _stackcorr.auto_levels(_KIND_CODE["multi_tau"], m, frames)
    lowest, highest = _stack_call(path, opened.window, first, last)
    explicit = args["background"] != "auto"
    below = opened.samples_below(args["background"]) if explicit and args["background"] > lowest else 0
    background, clipped = parameters.check_window_background(args["background"], lowest, highest, below,
                                                             frames * height * width, first, last)
    if clipped:
        warnings.warn(clipped, BackgroundClipWarning, stacklevel=3)
    dy, dx = args["shift"]
    request = _stackcorr._BoxMapRequest(m, levels, args["box"], dy, dx, args["mode"] == "error",
                                        args["sd"] == "blocking")
    g, err, mean, blocking, workers = opened.correlate(request, background, threads,
                                                       reporter(progress, "correlating", "boxes"))
    tau = lag_times("multi_tau", m, levels)
    result = BlockingCorrelation(tau, g, blocking) if args["sd"] == "blocking" else Correlation(tau, g, err)
    return MapRun(result, mean, levels, frames, (opened.frames, height, width), background, clipped, workers)


def image_correlation(stack, m=16, levels=None, box=1, shift=(0, 0), mode="exact", first=1, last=None,
                      background="auto", threads=None, progress=False, sd=None):
    """The box map of a stack file: the stack cut into box x box boxes
    (height // box rows, width // box columns), the trace of the box at (r, c)
    over frames first .. last (background subtracted) correlated with that of
    the box shift = (dy, dx) pixels away, as tif_program (mode "exact") or
    tif_program_s ("error") correlate that pair. Returns Correlation(tau, g,
    err) with g (rows, cols, slots); a box whose partner leaves the frame
    holds NaN. threads=None uses every core; any thread count gives the same
    values. progress=True reports on standard error (a bar on a terminal,
    a line every ten per cent elsewhere).

    m is even and at least 2; levels at most what the frames allow
    (parameters.most_levels); the shift leaves at least one box a partner.
    background="auto" subtracts the smallest sample of frames first .. last,
    so that nothing clips; a number (finite, 0 or more, below the largest
    sample) is subtracted as given, with a BackgroundClipWarning when it lies
    above some samples. A parameter that cannot be raises ParameterError
    (a ValueError), a stack the reader refuses StackError.

    sd="blocking" returns in err, in place of the mode's, the blocking
    standard error of every slot (the lag's products at its level, blocked
    by two until the standard error of their mean stops growing, over the
    two means; computed with the correlation, from the same traces, by the
    workers; fcs.blocking_sd is its reference in numpy), float32 shaped like
    g, NaN where G has fewer than 16 products to block or a box is dark; the result is then a
    BlockingCorrelation, whose sd is
    "blocking" (fit_map weights by it)."""
    return _image_correlation(stack, m, levels, box, shift, mode, first, last, background, threads, progress,
                              sd).result


_RECORD_KINDS = {
    "multi_tau": "multi_tau", "tif_program": "multi_tau", "tif_program_s": "multi_tau",
    "eight_lag": "eight_lag", "randomshape_program": "eight_lag",
    "linear": "linear", "linear_acf": "linear", "linear_acf_random": "linear",
}


def read_records(path, kind, m, levels, frames=None):
    """A file the plug-ins write, one row per pair, with its lag times.

    kind "multi_tau" (or "tif_program", "tif_program_s": correlation and
    error files), "eight_lag" (or "randomshape_program"), "linear" (or
    "linear_acf", "linear_acf_random"; m unused): float32 records of the
    layout lag_times(kind, m, levels) gives. kind "trace": the trace file of
    any of them, `frames` int32 values a pair, tau the frame offsets. A file
    whose size is not a whole number of records raises ValueError."""
    data = np.fromfile(file_input(path, "path"), dtype=np.uint8)
    if kind == "trace":
        if frames is None:
            raise ValueError("a trace file needs frames, the number of frames of each trace")
        frames = _count(frames, "frames")
        tau, dtype, length = np.arange(frames, dtype=np.float64), "<i4", frames
    elif kind in _RECORD_KINDS:
        tau = lag_times(_RECORD_KINDS[kind], m, levels)
        dtype, length = "<f4", tau.size
    else:
        raise ValueError(f"kind must be 'trace' or one of {', '.join(sorted(_RECORD_KINDS))}, not {kind!r}")
    record = 4 * length
    if data.size % record:
        raise ValueError(f"{os.fspath(path)} holds {data.size} bytes, not a whole number of records of "
                         f"{record} bytes ({length} values)")
    values = data.view(np.dtype(dtype)).reshape(data.size // record, length)
    return Records(tau, values.astype(np.int32 if kind == "trace" else np.float32))


from . import fcs  # noqa: E402
from .fcs import FitMap, STATUS, fit_map, imfcs_model, observation_area, simulate  # noqa: E402
from .batches import batch  # noqa: E402
