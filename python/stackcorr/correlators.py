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

from . import native
from .outputs import file_input


class Correlation(NamedTuple):
    """A correlation and its lag times, as multi_tau, eight_lag, linear and
    image_correlation return them; it unpacks as ``tau, g, err = result``.

    Attributes
    ----------
    tau : ndarray of float64, shape (slots,)
        The lag of every slot, in frames: multiply by the frame time (s) for
        seconds. NaN for the slots an odd m leaves uncomputed (multi_tau).
    g : ndarray of float32, shape (pairs, slots), or (rows, cols, slots) for a box map (float64 in double precision)
        G(tau) = <a(t) b(t + tau)> / (<a> <b>) of every pair, near 1 for
        uncorrelated traces (nothing is subtracted); NaN for a lag without
        products or a box whose partner leaves the frame, 0.0 in the slots an
        odd m leaves uncomputed, as in the plug-ins' files.
    err : ndarray shaped like g and of its dtype, or None
        In multi_tau's "error" mode, tif_program_s's error: the population
        standard deviation of the lag's n products over the product of the
        two means, divided by sqrt(n). That would be G's standard error if the
        products were independent; those of neighbouring frames are not, so
        it is much smaller than the scatter of G. In a BlockingCorrelation
        (`sd` "blocking") the blocking standard error of G instead. None
        otherwise (the exact mode, eight_lag, linear).
    sd : None or str
        A class attribute, not a field: what err holds beside the mode's own
        errors, "blocking" in a BlockingCorrelation, else None.
    arithmetic : str
        A class attribute, not a field: "exact" for the plug-ins' arithmetic
        (exact integer traces, the mode's sums as tif_program and
        tif_program_s form them, float32 values), "double" for a map of
        float or 32-bit samples in double precision (image_correlation;
        float64 values).
    shift : (int, int)
        The partner's offset (dy, dx) in pixels of a box map
        (image_correlation's shift), by which fit_map chooses the model's
        form; (0, 0) for an autocorrelation and for the correlators of
        traces.
    """
    tau: np.ndarray
    g: np.ndarray
    err: Optional[np.ndarray]
    # What err holds beside the mode's own errors: None, or "blocking".
    sd = None
    # How the values were computed: "exact" or "double".
    arithmetic = "exact"
    # The partner's offset of a box map, pixels (an instance's own in the
    # Shifted classes).
    shift = (0, 0)


class BlockingCorrelation(Correlation):
    """A Correlation whose err is the blocking standard error of G, as
    image_correlation(..., sd="blocking") returns it; its `sd` is
    "blocking", by which fit_map weights by err."""
    __slots__ = ()
    sd = "blocking"


class DoubleCorrelation(Correlation):
    """A Correlation computed in double precision (image_correlation of a
    stack of float or 32-bit samples): g and err float64, `arithmetic`
    "double"."""
    __slots__ = ()
    arithmetic = "double"


class DoubleBlockingCorrelation(BlockingCorrelation):
    """A BlockingCorrelation computed in double precision."""
    __slots__ = ()
    arithmetic = "double"


# The classes of a map of partners shifted apart: each instance holds its
# own `shift` (no __slots__, so an instance has a __dict__).
class ShiftedCorrelation(Correlation):
    """A Correlation of a map whose partners sit `shift` = (dy, dx) pixels
    away."""


class ShiftedBlockingCorrelation(BlockingCorrelation):
    """A BlockingCorrelation of a map whose partners sit `shift` away."""


class ShiftedDoubleCorrelation(DoubleCorrelation):
    """A DoubleCorrelation of a map whose partners sit `shift` away."""


class ShiftedDoubleBlockingCorrelation(DoubleBlockingCorrelation):
    """A DoubleBlockingCorrelation of a map whose partners sit `shift`
    away."""


def map_correlation(tau, g, err, sd, arithmetic, shift=(0, 0)):
    """The Correlation of a map: its class by its sd (None or "blocking"),
    arithmetic ("exact" or "double") and shift (dy, dx) pixels, which a
    map of partners shifted apart holds."""
    blocking, double, shifted = sd == "blocking", arithmetic == "double", tuple(shift) != (0, 0)
    kind = {(False, False, False): Correlation, (True, False, False): BlockingCorrelation,
            (False, True, False): DoubleCorrelation, (True, True, False): DoubleBlockingCorrelation,
            (False, False, True): ShiftedCorrelation, (True, False, True): ShiftedBlockingCorrelation,
            (False, True, True): ShiftedDoubleCorrelation,
            (True, True, True): ShiftedDoubleBlockingCorrelation}[blocking, double, shifted]
    result = kind(tau, g, err)
    if shifted:
        result.shift = (int(shift[0]), int(shift[1]))
    return result


class Records(NamedTuple):
    """A file the plug-ins write, read back by read_records: one row per
    pair.

    Attributes
    ----------
    tau : ndarray of float64, shape (values,)
        The lag of every value, in frames (multiply by the frame time for
        seconds), as lag_times gives it; for a trace file the frame offsets
        0 .. frames - 1.
    values : ndarray of float32, shape (pairs, values), or int32 (pairs, frames) for a trace file
        The records, one a row, in the order of the file: G (or its error)
        for a correlation (or error) file; for a trace file the frame by
        frame sums of each pair's second box or region (the low 32 bits of
        the exact sum).
    """
    tau: np.ndarray
    values: np.ndarray


KINDS = ("multi_tau", "eight_lag", "linear")
_INT32_MAX = 2**31 - 1


def kind_code(kind):
    """The extension's enum of a kind of lag scale."""
    return getattr(native.Kind, kind)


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
    chosen = native.auto_levels(kind_code(kind), m, frames)
    if chosen == 0:
        raise ValueError(f"traces of {frames} frames are too short for m = {m} lags on the first level")
    return chosen


def lag_times(kind, m, levels):
    """The lag of every slot of a correlator's record, in frames, as "Lag
    times" in docs/plugins.md gives them.

    Slot j < m is lag j. With h = m // 2, level k = 1 .. levels - 1 works on
    the traces binned k times by two (bins of 2^k frames) and its slot i is
    lag (h + i) 2^k frames: i = 0 .. h - 1 for "multi_tau", 0 .. 7 for
    "eight_lag". Multiply by the frame time (s) for seconds.

    Parameters
    ----------
    kind : {"multi_tau", "eight_lag", "linear"}
        "multi_tau": tif_program's and tif_program_s's scale, (levels - 1) *
        m // 2 + m slots (the product halved, truncating); the last
        (levels - 1) // 2 slots, which an odd m leaves uncomputed, are NaN.
        "eight_lag": randomshape_program's, m + 8 (levels - 1) slots.
        "linear": linear_acf_random's and linear_acf's, `levels` lags 0 ..
        levels - 1 one frame apart.
    m : int
        Lags on the first level, at least 1; unused (and unchecked) for
        "linear".
    levels : int
        Levels, at least 1; for "linear", the number of lags.

    Returns
    -------
    tau : ndarray of float64, shape (slots,)
        The lag of every slot, in frames. For "eight_lag" with m below 16 the
        levels overlap, so tau is not increasing.

    Raises
    ------
    ValueError
        For an unknown kind, or m or levels not an integer of at least 1 and
        below 2^31.

    Examples
    --------
    >>> import stackcorr
    >>> stackcorr.lag_times("multi_tau", 8, 3)
    array([ 0.,  1.,  2.,  3.,  4.,  5.,  6.,  7.,  8., 10., 12., 14., 16., 20., 24., 28.])
    >>> stackcorr.lag_times("eight_lag", 16, 2)[14:]
    array([14., 15., 16., 18., 20., 22., 24., 26., 28., 30.])
    >>> stackcorr.lag_times("multi_tau", 3, 3)          # an odd m: the last slot is never computed
    array([ 0.,  1.,  2.,  2.,  4., nan])
    >>> stackcorr.lag_times("linear", None, 4) * 1e-3   # seconds, for frames of 1 ms
    array([0.   , 0.001, 0.002, 0.003])
    """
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
    """The box functions' multi-tau correlation of a (leading) with b, bit
    for bit what tif_program (mode "exact") or tif_program_s ("error")
    writes for the same traces.

    Level 0 has m lags, 0 .. m - 1 frames. Each later level k = 1 .. L - 1
    works on the traces of the level before binned by two (a bin is the sum
    of two; an odd last one is dropped) and has h = m // 2 lags from h bins
    on: lags (h + i) 2^k frames, i = 0 .. h - 1 (lag_times("multi_tau", m,
    L)). Every slot is G(tau) = <a(t) b(t + tau)> / (<a> <b>) over the n
    bins of its level that overlap at that lag.

    Parameters
    ----------
    a : array_like of non-negative integers, shape (frames,) or (pairs, frames)
        The leading traces, in counts a frame: one trace, or one a row. Any
        integer dtype, or floats that hold whole numbers; each row sums to
        less than 2^63.
    b : array_like, shape of a, optional
        The delayed traces: row p is correlated with row p of a. None (the
        default) correlates a with itself, the autocorrelation.
    m : int, optional
        Lags on the first level, at least 1 (default 16). An odd m is taken as
        the plug-ins take it: the last (L - 1) // 2 slots are never computed.
    levels : int, optional
        The number of levels L, at least 1. None (the default) takes the
        largest L whose last level still has a product for every slot it
        computes, frames // 2^(L - 1) >= 2 (m // 2) (and at least one bin),
        for traces of at least m frames. A larger L is computed as asked; its
        lags without products are NaN.
    mode : {"exact", "error"}, optional
        "exact" (the default): tif_program's G from exact integer sums, no
        error. "error": tif_program_s's G from 32-bit float running sums
        (rounded after every addition, so it can differ from the exact G on
        long or bright traces), with its error in err.

    Returns
    -------
    Correlation
        The named tuple (tau, g, err):
    tau : ndarray of float64, shape (slots,)
        The lag of every slot in frames, slots = (L - 1) * m // 2 + m:
        multiply by the frame time for seconds. NaN where an odd m leaves a
        slot uncomputed.
    g : ndarray of float32, shape (pairs, slots)
        G of every pair, a row a pair also for one 1-D trace; NaN for a lag
        without products, 0.0 in an uncomputed slot.
    err : ndarray of float32, shape (pairs, slots), or None
        In the "error" mode tif_program_s's error of every slot (see
        Correlation: it is not the standard error of G); None in the exact
        mode.

    Raises
    ------
    ValueError
        For a mode other than "exact" or "error"; m or levels not an integer
        of at least 1 and below 2^31; traces not 1-D or 2-D, not non-negative
        integers, or a row summing to 2^63 or more; a and b of different
        shapes; levels=None with traces shorter than m frames.

    See Also
    --------
    image_correlation : the same correlation for every box of a stack.

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> trace = np.arange(40) % 7                     # counts a frame, 40 frames
    >>> tau, g, err = stackcorr.multi_tau(trace, m=4)
    >>> tau                                           # frames; times the frame time for seconds
    array([ 0.,  1.,  2.,  3.,  4.,  6.,  8., 12., 16., 24.])
    >>> g.shape, g.dtype, err
    ((1, 10), dtype('float32'), None)
    >>> g[0, :4].round(3)
    array([1.467, 1.13 , 0.898, 0.776], dtype=float32)

    Two pairs in the error mode, on one level more than the traces fill:

    >>> pairs = stackcorr.multi_tau(np.stack([trace, trace[::-1]]), m=4, levels=5, mode="error")
    >>> pairs.err.shape, pairs.tau[-2:], pairs.g[0, -2:]
    ((2, 12), array([32., 48.]), array([nan, nan], dtype=float32))
    """
    if mode not in ("exact", "error"):
        raise ValueError(f"mode must be 'exact' or 'error', not {mode!r}")
    m = _count(m, "m")
    a, b = _pair(a, b)
    levels = _levels("multi_tau", m, levels, a.shape[1])
    g, err = native.correlate(native.Kind.multi_tau, a, b, m, levels, mode == "error")
    return Correlation(lag_times("multi_tau", m, levels), g, err)


def eight_lag(a, b=None, m=16, levels=None):
    """randomshape_program's correlation of a (leading) with b, bit for bit
    what it writes for the same traces: m lags on the first level, eight on
    each later one.

    Level 0 has lags 0 .. m - 1 frames; each later level k = 1 .. L - 1 bins
    the traces of the level before by two (an odd last bin dropped) and has
    the eight lags (m // 2 + i) 2^k frames, i = 0 .. 7 (lag_times("eight_lag",
    m, L)). For m = 16 the levels join without gap (0 .. 15, 16, 18 .. 30,
    32, 36 .. 60, ...); for a smaller m they overlap. G is computed from exact
    integer sums, as by multi_tau's exact mode.

    Parameters
    ----------
    a : array_like of non-negative integers, shape (frames,) or (pairs, frames)
        The leading traces, in counts a frame (as for multi_tau).
    b : array_like, shape of a, optional
        The delayed traces; None (the default): the autocorrelation of a.
    m : int, optional
        Lags on the first level, at least 1 (default 16).
    levels : int, optional
        The number of levels L, at least 1. None (the default): the largest L
        whose last level has a product for every lag, frames // 2^(L - 1) >= m
        // 2 + 8, for traces of at least m frames; lags without products are
        NaN.

    Returns
    -------
    Correlation
        The named tuple (tau, g, err):
    tau : ndarray of float64, shape (m + 8 (L - 1),)
        The lag of every value in frames: multiply by the frame time for
        seconds.
    g : ndarray of float32, shape (pairs, m + 8 (L - 1))
        G of every pair; NaN for a lag without products.
    err : None

    Raises
    ------
    ValueError
        As multi_tau: m or levels below 1, traces that are not non-negative
        integers, shapes that differ, levels=None with traces shorter than m.

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> tau, g, err = stackcorr.eight_lag(np.arange(40) % 7)
    >>> tau[14:], g.shape, err
    (array([14., 15., 16., 18., 20., 22., 24., 26., 28., 30.]), (1, 24), None)
    """
    m = _count(m, "m")
    a, b = _pair(a, b)
    levels = _levels("eight_lag", m, levels, a.shape[1])
    g, _ = native.correlate(native.Kind.eight_lag, a, b, m, levels, False)
    return Correlation(lag_times("eight_lag", m, levels), g, None)


def linear(a, b=None, lags=100):
    """linear_acf_random's and linear_acf's correlation of a (leading) with
    b on `lags` lags one frame apart, bit for bit what they write for the
    same traces.

    G(K) = <a(t) b(t + K)> / (<a> <b>) over the frames - K frame pairs that
    overlap at lag K, from exact integer sums; no binning.

    Parameters
    ----------
    a : array_like of non-negative integers, shape (frames,) or (pairs, frames)
        The leading traces, in counts a frame (as for multi_tau).
    b : array_like, shape of a, optional
        The delayed traces; None (the default): the autocorrelation of a.
    lags : int, optional
        The number of lags, 0 .. lags - 1 frames, at least 1 (default 100).
        Lags of frames or more have no products and are NaN.

    Returns
    -------
    Correlation
        The named tuple (tau, g, err):
    tau : ndarray of float64, shape (lags,)
        0 .. lags - 1, in frames: multiply by the frame time for seconds.
    g : ndarray of float32, shape (pairs, lags)
        G of every pair; NaN for a lag without products.
    err : None

    Raises
    ------
    ValueError
        For lags not an integer of at least 1 and below 2^31, traces that are
        not non-negative integers or shapes that differ.

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> tau, g, err = stackcorr.linear(np.arange(6) + 1, lags=8)     # 6 frames
    >>> tau
    array([0., 1., 2., 3., 4., 5., 6., 7.])
    >>> g.round(4)
    array([[1.2381, 1.1667, 1.1111, 1.0667, 1.0303, 1.    ,    nan,    nan]], dtype=float32)
    """
    lags = _count(lags, "lags")
    a, b = _pair(a, b)
    g, _ = native.correlate(native.Kind.linear, a, b, 1, lags, False)
    return Correlation(lag_times("linear", 1, lags), g, None)


_RECORD_KINDS = {
    "multi_tau": "multi_tau", "tif_program": "multi_tau", "tif_program_s": "multi_tau",
    "eight_lag": "eight_lag", "randomshape_program": "eight_lag",
    "linear": "linear", "linear_acf": "linear", "linear_acf_random": "linear",
}


def read_records(path, kind, m, levels, frames=None):
    """A file the plug-ins write, one row per pair, with its lag times.

    The files are raw little-endian records, one a pair, back to back,
    without header, so the layout comes from the call's parameters.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    kind : str
        "multi_tau" (or "tif_program", "tif_program_s": their correlation
        and error files), "eight_lag" (or "randomshape_program"), "linear"
        (or "linear_acf", "linear_acf_random"): float32 records of
        lag_times(kind, m, levels).size values. "trace": the trace file of
        any of them, `frames` int32 values a record (m and levels unused).
    m : int or None
        The call's lags on the first level; unused for "linear" and "trace".
    levels : int or None
        The call's levels (for "linear", its number of lags); unused for
        "trace".
    frames : int, optional
        For "trace" only, and required there: the frames of each trace (last
        - first + 1 of the call).

    Returns
    -------
    Records
        The named tuple (tau, values):
    tau : ndarray of float64, shape (values,)
        The lags in frames, lag_times(kind, m, levels); for "trace" the frame
        offsets 0 .. frames - 1.
    values : ndarray of float32, shape (records, values), or int32 (records, frames) for "trace"
        The file's records, one a row.

    Raises
    ------
    stackcorr.FileRefusal
        For a path that is not a path, holds a NUL character, does not exist
        or is a folder.
    ValueError
        For an unknown kind, m or levels (or frames) not an integer of at
        least 1, "trace" without frames, or a file whose size is not a whole
        number of records.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "corr.bin")
    >>> np.arange(10, dtype="<f4").tofile(path)        # two records of five lags
    >>> tau, values = stackcorr.read_records(path, "linear_acf", None, 5)
    >>> tau, values.shape, values.dtype
    (array([0., 1., 2., 3., 4.]), (2, 5), dtype('float32'))
    """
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
