"""Number and brightness: per-pixel maps of the apparent number and
brightness from the mean and variance of each pixel over a frame window,
and the molecular number and brightness with the camera's offset, gain and
read noise taken out (Digman et al. 2008, Biophys. J. 94:2320; Dalal et
al. 2008, Microsc. Res. Tech. 71:69).

A pixel's counts I = S k + offset + r: k photoelectrons (Poisson shot noise
of the particles in the pixel, each giving epsilon_ph photons a frame on
average, their number n Poisson too), S counts a photoelectron (the gain),
r the read noise (variance sigma0^2 counts^2). Then

    <I> - offset = S n epsilon_ph
    var(I)       = S^2 n epsilon_ph + S^2 n epsilon_ph^2 + sigma0^2

so that with epsilon = S epsilon_ph (counts a particle a frame)

    epsilon = (var - sigma0^2) / (<I> - offset) - S
    n       = (<I> - offset)^2 / (var - sigma0^2 - S (<I> - offset))

and the apparent values, of the offset-corrected intensity,

    B = var / (<I> - offset),  N = (<I> - offset)^2 / var.

An immobile pixel (no number fluctuation) has B = S + sigma0^2 / (<I> -
offset) and epsilon = 0. The variance is the sample variance (divided by
frames - 1) of the window.

Bleaching lowers the particles over the recording: the trend of the mean
adds to the variance and makes the brightness too high. With bleach "exp",
"exp2" or "poly" each pixel's trace less the offset has its decay fitted and
taken out as the map takes it out of a box's trace (stackcorr.bleach), so
that the corrected trace keeps the first frame's mean and fluctuations: the
mean and variance are the corrected trace's, and the read noise, which the
correction scales by sqrt(f(0) / f(t)), is taken out with its variance
times the mean of f(0) / f(t). With "window" the trace is cut into segments
of bleach_window frames: the variance is the mean of the segments' sample
variances and the mean the segments' mean (the frames after the last whole
segment left out).
"""
from collections import namedtuple

import numpy as np

from . import bleach as bleaching
from . import parameters
from .errors import ParameterError, StackError
from .frames import Frames

NumberBrightness = namedtuple("NumberBrightness", ["N", "B", "n", "epsilon", "mean", "variance", "frames",
                                                   "channel", "slice", "bleached"], defaults=(None,))
NumberBrightness.__doc__ = """Number and brightness maps of a stack, each (height, width) float64.

Attributes
----------
N, B : ndarray
    The apparent number (<I> - offset)^2 / var and brightness var / (<I> -
    offset), counts.
n, epsilon : ndarray
    The molecular number of particles and their brightness in counts a
    particle a frame, the camera's gain and read noise taken out; NaN where
    <I> - offset or var - sigma0^2 - S (<I> - offset) is not above 0 (n),
    or where <I> - offset is not above 0 (epsilon).
mean, variance : ndarray
    Each pixel's mean counts (the offset not subtracted) and sample
    variance, counts^2.
frames, channel, slice : int
    The frames reduced, and the hyperstack's channel and slice read, from 1.
bleached : ndarray or None
    With a bleach correction, every pixel's fraction bleached over the
    frames, 1 - f(last) / f(first) (NaN where the trace has no bleaching
    decay and stays as it is; for "window" from the first and last
    segments' means); None without.
"""

# The most a band of corrected pixel traces holds, float64: the stack is
# read once a band.
BAND_BYTES = 256 * 2**20


def _sums(stack, channel, slice_, first, last):
    """Each pixel's mean and sample variance over the window, from float64
    sums over chunks of frames, each pixel shifted by its first sample so
    that the sums do not cancel."""
    frames = Frames(stack)
    channel, slice_, first, last = frames.window(channel, slice_, first, last)
    count = last - first + 1
    if count < 2:
        raise ParameterError("last", last, "the variance needs at least 2 frames")
    shift = s1 = s2 = None
    done = first
    for chunk in frames.chunks(channel, slice_, first, last):
        if not np.isfinite(chunk).all():
            _nonfinite(frames, chunk, done)
        done += len(chunk)
        if shift is None:
            shift = chunk[0].copy()
            s1 = np.zeros_like(shift)
            s2 = np.zeros_like(shift)
        chunk -= shift
        s1 += chunk.sum(axis=0)
        s2 += np.einsum("kij,kij->ij", chunk, chunk)
    mean_shifted = s1 / count
    variance = (s2 - s1 * mean_shifted) / (count - 1)
    return shift + mean_shifted, np.maximum(variance, 0.0), count, channel, slice_


def _corrected(stack, channel, slice_, first, last, offset, method, order, window, threads):
    """Each pixel's mean and variance over the window from its bleach
    corrected trace (the module's docstring), a band of image rows at a
    time: (mean, variance, read-noise factor, bleached, frames, channel,
    slice), the mean with the offset added back."""
    frames = Frames(stack)
    channel, slice_, first, last = frames.window(channel, slice_, first, last)
    count = last - first + 1
    if count < 2:
        raise ParameterError("last", last, "the variance needs at least 2 frames")
    parameters.check_bleach({"bleach": method, "bleach_order": order, "bleach_window": window, "m": 2}, first, last)
    height, width = frames.height, frames.width
    band = max(1, min(height, BAND_BYTES // (8 * width * count)))
    mean, variance, factor, bleached = (np.empty((height, width)) for _ in range(4))
    for r0 in range(0, height, band):
        rows = slice(r0, min(r0 + band, height))
        n = rows.stop - rows.start
        traces = np.empty((n * width, count))
        done = first
        for chunk in frames.chunks(channel, slice_, first, last):
            if not np.isfinite(chunk).all():
                _nonfinite(frames, chunk, done)
            traces[:, done - first:done - first + len(chunk)] = (chunk[:, rows] - offset).reshape(len(chunk), -1).T
            done += len(chunk)
        m, v, f, b = (_segments if method == "window" else _decays)(traces, method, order, window, threads)
        for out, part in zip((mean, variance, factor, bleached), (m, v, f, b)):
            out[rows] = part.reshape(n, width)
    return mean + offset, np.maximum(variance, 0.0), factor, bleached, count, channel, slice_


def _decays(traces, method, order, window, threads):
    """The traces (pixels, frames) corrected in place by their fitted decays:
    their means, sample variances, the read noise's variance factor (the
    mean of f(0) / f(t); 1 for a trace left as it is) and fractions
    bleached."""
    count = traces.shape[1]
    params, ok = bleaching.decay_parameters(traces, method, order)
    traces, bleached = bleaching.correct(traces, params, ok, method, threads)
    corrected = np.isfinite(bleached)
    factor = np.ones(len(traces))
    if corrected.any():
        decay = bleaching.decay_curve(params[corrected], method, np.arange(count), count)
        factor[corrected] = (decay[:, :1] / decay).mean(axis=1)
    mean = traces.mean(axis=1)
    variance = ((traces - mean[:, None]) ** 2).sum(axis=1) / (count - 1)
    return mean, variance, factor, bleached


def _segments(traces, method, order, window, threads):
    """The traces (pixels, frames) in segments of `window` frames: the mean
    of the segments' means and of their sample variances, a read-noise
    factor of 1 and the fractions bleached."""
    segments = traces.shape[1] // window
    parts = traces[:, :segments * window].reshape(len(traces), segments, window)
    means = parts.mean(axis=2)
    variances = ((parts - means[:, :, None]) ** 2).sum(axis=2) / (window - 1)
    return (means.mean(axis=1), variances.mean(axis=1), np.ones(len(traces)),
            bleaching.segment_bleached(traces, window))


def _nonfinite(frames, chunk, first):
    """Refuses the chunk's first sample that is not finite, frame `first`
    being its first."""
    frame, row, column = (int(k[0]) for k in np.nonzero(~np.isfinite(chunk)))
    value = chunk[frame, row, column]
    name = "NaN" if value != value else ("+inf" if value > 0 else "-inf")
    reason = f"the samples must be finite: frame {first + frame} holds {name} at row {row}, column {column}"
    if frames.path is None:
        raise ParameterError("stack", f"an array of {frames.dtype}", reason)
    raise StackError(9035, reason, frames.path)


def number_brightness(stack, offset, gain=1.0, read_noise=0.0, first=1, last=None, channel=None, slice=None,
                      bleach="none", bleach_order=4, bleach_window=None, threads=None):
    """Number and brightness maps of a stack: every pixel's mean and variance
    over frames first .. last, read a chunk at a time (memory does not grow
    with the stack), and the apparent and molecular numbers and brightness
    from them (formulas in the module's docstring); with a bleach
    correction, of every pixel's corrected trace (a band of rows of traces
    held at a time, at most BAND_BYTES).

    Parameters
    ----------
    stack : str, os.PathLike or numpy.ndarray
        A stack file (8- or 16-bit, or float or 32-bit samples) or a
        (frames, height, width) array, as image_correlation takes it.
    offset : float
        The camera offset, counts: the mean count of a dark pixel.
    gain : float, optional
        S, counts a photoelectron, above 0 (default 1: a photon counter).
    read_noise : float, optional
        The read noise's standard deviation sigma0, counts, 0 or more
        (default 0).
    first, last : int, optional
        The frames (time points) used, from 1, both included (last None: the
        stack's last); at least 2.
    channel, slice : int, optional
        The channel and slice of a hyperstack, from 1, as the map takes them.
    bleach : {"none", "exp", "exp2", "poly", "window"}, optional
        The bleach correction of every pixel's trace, as the map's (default
        "none"): the decay fitted and taken out, or segments of
        bleach_window frames.
    bleach_order : int, optional
        The polynomial's order for "poly", 1 to 8 (default 4).
    bleach_window : int, optional
        The frames of a segment for "window" (required there), 2 or more.
    threads : int, optional
        The correction's threads (every core).

    Returns
    -------
    NumberBrightness

    Raises
    ------
    stackcorr.ParameterError, stackcorr.StackError, stackcorr.FileRefusal
        For a parameter out of range, a stack the reader refuses.

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> stack = stackcorr.fcs.simulate_brightness(None, 16, 16, 2000, [(40.0, 2.0)],
    ...                                           gain=2.0, offset=100, read_noise=3.0, seed=1)
    >>> nb = stackcorr.number_brightness(stack, offset=100, gain=2.0, read_noise=3.0)
    >>> print(round(float(np.median(nb.epsilon)) / (2.0 * 40.0), 1), round(float(np.median(nb.n)), 1))
    1.0 2.0
    """
    offset = parameters.real(offset, "offset")
    gain = parameters.positive(gain, "gain")
    read_noise = parameters.real(read_noise, "read_noise")
    if read_noise < 0:
        raise ParameterError("read_noise", read_noise, "must be 0 or more")
    first = parameters.integer(first, "first", low=1)
    if last is not None:
        last = parameters.integer(last, "last", low=1)
        if last < first:
            raise ParameterError("last", last, f"comes before --first {first}")
    channel = None if channel is None else parameters.integer(channel, "channel", low=1)
    slice = None if slice is None else parameters.integer(slice, "slice", low=1)
    bleach = parameters.map_arguments({"bleach": bleach, "bleach_order": bleach_order,
                                       "bleach_window": bleach_window})
    method, order, window = bleach["bleach"], bleach["bleach_order"], bleach["bleach_window"]
    threads = parameters.thread_count(threads)
    bleached, factor = None, 1.0
    if method == "none":
        mean, variance, count, channel, slice_ = _sums(stack, channel, slice, first, last)
    else:
        mean, variance, factor, bleached, count, channel, slice_ = _corrected(
            stack, channel, slice, first, last, offset, method, order, window, threads)
    signal = mean - offset
    excess = variance - read_noise ** 2 * factor
    with np.errstate(divide="ignore", invalid="ignore"):
        lit = signal > 0
        B = np.where(lit, variance / signal, np.nan)
        N = np.where(lit & (variance > 0), signal ** 2 / variance, np.nan)
        epsilon = np.where(lit, excess / signal - gain, np.nan)
        fluctuation = excess - gain * signal
        n = np.where(lit & (fluctuation > 0), signal ** 2 / fluctuation, np.nan)
    return NumberBrightness(N, B, n, epsilon, mean, variance, count, channel, slice_, bleached)


NB_FIELDS = {
    "N": ("", "apparent number (<I> - offset)^2 / var"),
    "B": ("counts", "apparent brightness var / (<I> - offset)"),
    "n": ("", "particles in the pixel, the camera's gain and read noise taken out"),
    "epsilon": ("counts", "counts a particle gives a frame"),
    "mean": ("counts", "every pixel's mean count, offset not subtracted"),
    "variance": ("counts^2", "every pixel's sample variance"),
}


def nb_arrays(nb, stack, offset, gain, read_noise, first):
    """The arrays of an N&B .npz."""
    import json
    units = {name: unit for name, (unit, _) in NB_FIELDS.items()}
    units.update({"offset": "counts", "gain": "counts/electron", "read_noise": "counts"})
    return {"N": nb.N, "B": nb.B, "n": nb.n, "epsilon": nb.epsilon, "mean": nb.mean, "variance": nb.variance,
            "stack": str(stack), "offset": offset, "gain": gain, "read_noise": read_noise, "first": first,
            "last": first + nb.frames - 1, "channel": nb.channel, "slice": nb.slice,
            "units": json.dumps(units, sort_keys=True)}


def plot_number_brightness(path, nb):
    """The figure of the maps: mean intensity, n, epsilon and the
    brightness-intensity scatter (the pixels of B against <I>)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 4, figsize=(16, 3.8))
    for ax, image, title in ((axes[0], nb.mean, "mean counts"), (axes[1], nb.n, "n (particles)"),
                             (axes[2], nb.epsilon, "epsilon (counts / particle / frame)")):
        shown = ax.imshow(image, cmap="viridis")
        ax.set_title(title)
        figure.colorbar(shown, ax=ax, shrink=0.8)
    axes[3].plot(nb.mean.ravel(), nb.B.ravel(), ".", ms=2)
    axes[3].set_xlabel("<I> (counts)")
    axes[3].set_ylabel("B (counts)")
    axes[3].set_title("brightness against intensity")
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)
