"""The blocking standard error of G in numpy: the reference the module's
C++ blocking error (image_correlation(..., sd="blocking")) is tested
against, and the window of frames as the plug-ins subtract the background.
"""
import numpy as np


def blocking_sem(values, min_blocks=16):
    """The standard error of the mean of each row of correlated samples, by
    blocking (Flyvbjerg and Petersen).

    Each row is averaged in pairs again and again (an odd last sample
    dropped), the standard error sqrt(var / (n - 1)) (var the population
    variance of the level's n blocks) taken at each level of at least
    min_blocks blocks, and the first level whose estimate, plus its own
    uncertainty se / sqrt(2 (n - 1)), reaches every later one is the
    plateau. Neighbouring samples that are correlated make the plain
    standard error of the level of single samples too small; blocks longer
    than the correlation are independent.

    Parameters
    ----------
    values : array_like, shape (rows, n)
        The series, one a row, all of n samples.
    min_blocks : int, optional
        The fewest blocks a level is estimated on (default 16, as the
        module's blocking error takes it).

    Returns
    -------
    sem : ndarray of float64, shape (rows,)
        The plateau's standard error of each row's mean, in the units of the
        values; NaN for every row when n is below max(min_blocks, 2), which
        leaves no level to estimate on.

    References
    ----------
    H. Flyvbjerg and H. G. Petersen, "Error estimates on averages of
    correlated data", J. Chem. Phys. 91, 461 (1989).

    Examples
    --------
    Values each held for 8 samples: the plain standard error understates the
    error of the mean about sqrt(8) times.

    >>> import numpy as np
    >>> from stackcorr import fcs
    >>> held = np.repeat(np.random.default_rng(0).normal(size=(2, 512)), 8, axis=1)    # (2, 4096)
    >>> plain = held.std(axis=1) / np.sqrt(held.shape[1] - 1)
    >>> (fcs.blocking_sem(held) / plain).round(1)
    array([3.2, 3. ])
    >>> fcs.blocking_sem(held[:, :15])
    array([nan, nan])
    """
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
    """Frames first .. first + frames - 1 (counted from 1) of a stack with
    the background subtracted as the plug-ins subtract it: the difference
    truncated toward zero and clamped to 0 .. 65535.

    Built a chunk of frames at a time, so no float64 copy of the whole
    window is held.

    Parameters
    ----------
    stack : ndarray of uint16, shape (stack frames, height, width)
        The stack, as read_stack returns it.
    first : int
        The window's first frame, from 1.
    frames : int
        The window's frames, last - first + 1.
    background : float
        Counts subtracted from every sample.
    chunk : int, optional
        Frames converted at a time (default 256).

    Returns
    -------
    ndarray of int32, shape (frames, height, width)
        The samples after the background, in counts.

    Examples
    --------
    >>> import numpy as np
    >>> from stackcorr import fcs
    >>> stack = np.array([[[100, 99]], [[250, 7]]], np.uint16)      # 2 frames of 1 x 2 pixels
    >>> fcs.window(stack, 1, 2, 99.5)[:, 0]
    array([[  0,   0],
           [150,   0]], dtype=int32)
    """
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
    """The blocking standard error of every slot of every box's G, in the box
    map's layout.

    Each slot's products x(t) y(t + tau) are those of its level (the traces
    binned by two as the correlator bins them, an odd last bin dropped).
    G = <x y> / (<x> <y>) is a ratio, and the slow fluctuations of the
    products and of the two means largely cancel in it, so the series
    blocked (blocking_sem, at least 16 blocks a level) is G's
    linearisation, sample by sample: x y / (<x> <y>) - G (x / <x> + y /
    <y>), whose mean's standard error is G's to first order in the three
    sums. Blocking the raw products and dividing by the means instead
    overstates the scatter of G. The boxes go a chunk at a time.

    This is the reference in numpy: image_correlation(..., sd="blocking")
    computes the same (kernels/blocking_error, with the correlation, from the
    same traces, sums in double in sample order), and the tests hold the two
    together.

    Parameters
    ----------
    stack_frames : ndarray of integers, shape (frames, height, width)
        The window of frames after the background (window's output), in
        counts.
    box : int
        The box side in pixels.
    shape : (int, int)
        The map's (rows, cols), at most (height // box, width // box).
    shift : (int, int)
        The partner box's offset (dy, dx) in pixels.
    m : int
        Lags on the first level (even, as the map takes it).
    levels : int
        The map's levels.
    chunk_elements : int, optional
        About how many samples of traces a chunk of boxes holds (default
        2^20).

    Returns
    -------
    sd : ndarray of float32, shape (rows, cols, (levels - 1) * m // 2 + m)
        The standard error of G of every slot, in the units of G; NaN for a
        slot with fewer than 16 products, a box whose partner leaves the
        frame, and a box of zero mean.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import stackcorr
    >>> from stackcorr import fcs
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 500, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)
    >>> run = stackcorr.map_run(path, box=2, sd="blocking")
    >>> frames = fcs.window(stackcorr.read_stack(path), 1, run.frames, run.background)
    >>> sd = fcs.blocking_sd(frames, 2, run.mean.shape, (0, 0), 16, run.levels)
    >>> sd.shape, bool(np.allclose(sd, run.result.err, rtol=1e-6, atol=0, equal_nan=True))
    ((8, 8, 48), True)
    """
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


# The record is cut into this many segments when it has at least 32 frames a
# segment, and into fewer, down to 16, when it is shorter.
SEGMENTS = 128
FEWEST_SEGMENTS = 16


def segment_count(frames):
    """The segments blocking_segments cuts a record of `frames` frames into
    by default: frames // 32, within FEWEST_SEGMENTS .. SEGMENTS."""
    return int(min(SEGMENTS, max(FEWEST_SEGMENTS, frames // 32)))


def blocking_segments(stack_frames, box, shape, shift, m, levels, blocks=None, chunk_elements=1 << 20,
                      correction=None):
    """The deviations of every box's G over `blocks` segments of the record:
    what the covariance of G across lags is estimated from (fit_map's
    `segments`).

    The record's frames are cut into `blocks` segments of equal length. For
    each slot the series is G's linearisation sample by sample, as
    blocking_sd blocks it (x y / (<x> <y>) - G (x / <x> + y / <y>), on the
    slot's level), each sample in the segment where its first frame lies.
    Segment b of slot i holds d_bi = (S_bi - n_bi z_i) / n_i: the sum of the
    segment's samples less their share of the mean z_i, over all n_i
    samples. The d of one slot sum to 0 and to first order G_i - <G_i> =
    sum_b d_bi, so with segments longer than the correlation

        Cov(G_i, G_j) = blocks / (blocks - 1) sum_b d_bi d_bj

    (the batch-means estimate), the same segments for every lag. Segments,
    not one matrix, are kept, so that the fit can shrink the estimate
    (Schafer and Strimmer) over the lags it fits.

    A product x(t) y(t + tau) shares a frame with the product tau later, so
    the segments' means are independent only for lags within a segment: a
    slot whose lag exceeds a segment's length (frames // blocks) is NaN, and
    the fit leaves it out. Many short segments estimate the covariance
    better than a few long ones (its inverse, which the fit weights by, is
    biased up by about blocks / (blocks - lags)); on simulated stacks 128
    segments give a reduced chi^2 near 1 and errors of D within 15 % of its
    spread.

    Parameters
    ----------
    stack_frames, box, shape, shift, m, levels, chunk_elements
        As blocking_sd takes them.
    blocks : int, optional
        Segments, at least 3; default segment_count(frames): 128 for records
        of 4096 frames or more.

    correction : callable, optional
        Takes a chunk's traces (boxes, frames) as float64 and gives them
        corrected (the map's bleach correction), before the segments.
    Returns
    -------
    ndarray of float32, shape (rows, cols, blocks, slots)
        d of every box, segment and slot, in the units of G; NaN for a slot
        without products or longer than a segment, a box whose partner
        leaves the frame and a box of zero mean.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import stackcorr
    >>> from stackcorr import fcs
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 2000, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)
    >>> run = stackcorr.map_run(path, box=2, sd="blocking")
    >>> frames = fcs.window(stackcorr.read_stack(path), 1, run.frames, run.background)
    >>> d = fcs.blocking_segments(frames, 2, run.mean.shape, (0, 0), 16, run.levels)
    >>> d.shape                                        # 62 segments of 32 frames
    (8, 8, 62, 64)
    >>> int(run.result.tau[np.isfinite(d[0, 0, 0])].max())   # the longest lag kept
    32
    >>> sd = np.sqrt(62 / 61 * (d.astype(np.float64) ** 2).sum(axis=2))   # the segments' standard error
    >>> bool(0.7 < np.nanmedian(sd[..., 1:20] / run.result.err[..., 1:20]) < 1.3)
    True
    """
    rows, cols = shape
    dy, dx = shift
    h = m // 2
    slots = (levels - 1) * m // 2 + m
    frames = stack_frames.shape[0]
    blocks = segment_count(frames) if blocks is None else int(blocks)
    if blocks < 3:
        raise ValueError(f"blocking_segments needs 3 segments or more, not {blocks}")
    out = np.full((rows * cols, blocks, slots), np.nan)
    x_all, y_all, inside = _box_traces(stack_frames, box, rows, cols, dy, dx)
    length = frames // blocks
    step = max(1, chunk_elements // max(frames, 1))
    with np.errstate(divide="ignore", invalid="ignore"):
        for start in range(0, rows * cols, step):
            index = np.arange(start, min(start + step, rows * cols))
            index = index[inside[index]]
            if index.size == 0:
                continue
            x, y = x_all[index].astype(np.float64), y_all[index].astype(np.float64)
            if correction is not None:
                # The traces as the map correlated them: each box's and each
                # partner's with its own fitted decay taken out.
                x = correction(x)
                y = x if y_all is x_all else correction(y)
            for k in range(levels):
                if k:
                    half = x.shape[1] // 2
                    x = x[:, 0:2 * half:2] + x[:, 1:2 * half:2]
                    y = y[:, 0:2 * half:2] + y[:, 1:2 * half:2]
                lags = range(m) if k == 0 else range(h, 2 * h)
                for i, lag in enumerate(lags):
                    slot = i if k == 0 else m + (k - 1) * h + i
                    n = x.shape[1] - lag
                    if n <= 1 or lag << k > length:
                        continue
                    a, b = x[:, :n], y[:, lag:lag + n]
                    ma, mb = _ordered_mean(a), _ordered_mean(b)
                    G = _ordered_mean(a * b) / (ma * mb)
                    z = a * b / (ma * mb) - G * (a / ma + b / mb)
                    # The segment of each sample by its first frame, t 2^k.
                    edges = np.searchsorted((np.arange(n) << k) * blocks // frames, np.arange(blocks + 1))
                    total = np.concatenate([np.zeros((z.shape[0], 1)), np.cumsum(z, axis=1)], axis=1)
                    sums = np.diff(total[:, edges], axis=1)
                    counts = np.diff(edges)
                    mean = total[:, -1:] / n
                    out[index, :, slot] = (sums - counts[None, :] * mean) / n
    return out.reshape(rows, cols, blocks, slots).astype(np.float32)


def _ordered_mean(values):
    """The mean of each row with its terms added one after another in order
    (numpy's mean adds them pairwise): the sums the module's segments are
    formed from, so that the two give the same bits."""
    return np.cumsum(values, axis=1)[:, -1:] / values.shape[1]


def map_segments(stack, run, box=1, shift=(0, 0), m=16, first=1, blocks=None):
    """The segments of a map (blocking_segments), from the stack it was made
    of and its MapRun: what `map --sd blocking` saves and fit_map takes as
    `segments`.

    The frames are those of the map's window, of its channel and slice, with
    the background it subtracted: for a stack of 8- or 16-bit samples as the
    plug-ins subtract it (window), for one of float or 32-bit samples in
    double precision, nothing clipped.

    A run that holds its segments (map_run(..., segments=...)) gives them as
    they are, when blocks asks for none other. For any other map the module
    forms them, a second pass over the stack as map_run's (its bands within
    the default memory budget, every core; a bleach-corrected map's traces
    corrected again, the same decays fitted to the same traces).

    Parameters
    ----------
    stack : str, os.PathLike or ndarray
        The stack mapped, as map_run took it.
    run : MapRun
        map_run's answer for it.
    box, shift, m, first
        The map's parameters, as map_run took them.
    blocks : int, optional
        As blocking_segments takes it.

    Returns
    -------
    ndarray of float32, shape (rows, cols, blocks, slots)
        As blocking_segments returns it; None for a map corrected by
        "window" (its segments are correlated apart).

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> from stackcorr import fcs
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 1000, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)
    >>> run = stackcorr.map_run(path, box=2, sd="blocking")
    >>> fcs.map_segments(path, run, box=2).shape
    (8, 8, 31, 56)
    """
    from .maps import map_run

    bleach = getattr(run, "bleach", None)
    if bleach is not None and bleach.method == "window":
        return None  # segments of segments: the fit weighs by the map's errors instead
    held = getattr(run, "segments", None)
    if held is not None and (blocks is None or int(blocks) == held.shape[2]):
        return held
    correction = {} if bleach is None else {"bleach": bleach.method, "bleach_order": bleach.order or 4}
    again = map_run(stack, m=m, levels=run.levels, box=box, shift=tuple(shift), channel=run.channel,
                    slice=run.slice, first=first, last=first + run.frames - 1, background=run.background,
                    segments=True if blocks is None else int(blocks), **correction)
    return again.segments
