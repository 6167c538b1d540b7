"""The plug-ins' correlators on traces given as arrays, their lag times, and
the files the plug-ins write read back.

Every value is computed by the same code the plug-ins run, so it is bit for
bit what tif_program, tif_program_s, randomshape_program and
linear_acf_random write for the same traces.
"""
import numbers
import os
from typing import NamedTuple, Optional

import numpy as np

from . import _stackcorr
from .outputs import file_input


class Correlation(NamedTuple):
    """A correlation and its lag times.

    tau : float64 (slots,)
        The lag of every slot, in frames (multiply by the frame time for s).
    g : float32 (pairs, slots), or (rows, cols, slots) for a box map
        G(tau) of every pair; NaN for a lag without products or a box
        without partner.
    err : float32 shaped like g, or None
        The error mode's standard errors, or the blocking standard error
        when `sd` is "blocking"; None in the exact mode.
    """
    tau: np.ndarray
    g: np.ndarray
    err: Optional[np.ndarray]
    # What err holds beside the mode's own errors: None, or "blocking".
    sd = None


class BlockingCorrelation(Correlation):
    """A Correlation whose err is the blocking standard error of G."""
    __slots__ = ()
    sd = "blocking"


class Records(NamedTuple):
    """A file the plug-ins write, one row per pair.

    tau : float64
        The lag of every value in frames; for a trace file the frame
        offsets 0 .. frames - 1.
    values : float32 (pairs, values), or int32 for traces
    """
    tau: np.ndarray
    values: np.ndarray


KINDS = ("multi_tau", "eight_lag", "linear")
_INT32_MAX = 2**31 - 1


def kind_code(kind):
    """The extension's enum of a kind of lag scale."""
    return getattr(_stackcorr.Kind, kind)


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
    chosen = _stackcorr.auto_levels(kind_code(kind), m, frames)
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
    g, err = _stackcorr.correlate(_stackcorr.Kind.multi_tau, a, b, m, levels, mode == "error")
    return Correlation(lag_times("multi_tau", m, levels), g, err)


def eight_lag(a, b=None, m=16, levels=None):
    """randomshape_program's correlation: m lags on the first level, eight on
    each later one. Returns Correlation(tau, g, None)."""
    m = _count(m, "m")
    a, b = _pair(a, b)
    levels = _levels("eight_lag", m, levels, a.shape[1])
    g, _ = _stackcorr.correlate(_stackcorr.Kind.eight_lag, a, b, m, levels, False)
    return Correlation(lag_times("eight_lag", m, levels), g, None)


def linear(a, b=None, lags=100):
    """linear_acf_random's correlation on `lags` lags one frame apart.
    Returns Correlation(tau, g, None)."""
    lags = _count(lags, "lags")
    a, b = _pair(a, b)
    g, _ = _stackcorr.correlate(_stackcorr.Kind.linear, a, b, 1, lags, False)
    return Correlation(lag_times("linear", 1, lags), g, None)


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
