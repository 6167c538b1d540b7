"""Two-colour cross-correlation (FCCS) of a box map: the trace of every box
in one channel correlated with the trace of the same box in the other, and
both channels' autocorrelations, in the map's exact integer arithmetic; and
the fraction of co-diffusing particles of each box from the three
amplitudes.

The two channels are two channels of a hyperstack (channel, cross_channel),
or the two halves of a camera chip in a plain stack (split "horizontal":
the left half is channel a, the right half channel b; "vertical": the top
half a, the bottom half b), the second half's pixels split_offset = (dy,
dx) pixels from where they would lie were the halves aligned.

Amplitudes: with N_a the particles carrying colour a in a box's
observation area (the free ones and the complexes), N_b likewise and N_ab
the complexes, G_a(0) - 1 = 1 / N_a, G_b(0) - 1 = 1 / N_b and G_x(0) - 1 =
N_ab / (N_a N_b), so that

    bound_b = N_ab / N_b = (G_x(0) - 1) / (G_a(0) - 1)   (of the b particles)
    bound_a = N_ab / N_a = (G_x(0) - 1) / (G_b(0) - 1)   (of the a particles)

(Schwille et al. 1997, Biophys. J. 72:1878; for camera data Krieger et al.
2015, Nat. Protoc. 10:1948), for equal observation areas in both channels
and no crosstalk. The amplitude G(0) - 1 is taken as the mean of G - 1 over
the first `lags` lags above 0 (the lag 0 holds the shot noise), which
holds where the free and the bound particles diffuse alike over those lags.
"""
import warnings
from collections import namedtuple

import numpy as np

from . import native, parameters
from .correlators import kind_code, lag_times, multi_tau
from .errors import BackgroundClipWarning, ParameterError, StackError
from .frames import Frames

CrossCorrelation = namedtuple("CrossCorrelation", ["tau", "g", "g_a", "g_b", "mean_a", "mean_b", "background_a",
                                                   "background_b", "levels", "frames", "origin"])
CrossCorrelation.__doc__ = """The two-colour map of a stack.

Attributes
----------
tau : ndarray of float64, (slots,)
    The lags, frames.
g : ndarray of float32, (rows, cols, slots)
    G_x: every box of channel a leading the same box of channel b.
g_a, g_b : ndarray of float32, (rows, cols, slots)
    Each channel's autocorrelation of the box.
mean_a, mean_b : ndarray of float64, (rows, cols)
    Each box's mean sample a pixel over the frames, background subtracted.
background_a, background_b : float
    The background subtracted from each channel, counts.
levels, frames : int
    The levels correlated and the frames, last - first + 1.
origin : (int, int)
    The pixel (row, column) of channel a's image where the boxes start (the
    top-left of the field both halves of a split chip cover; (0, 0) for a
    hyperstack).
"""

SPLITS = ("horizontal", "vertical")


def _fields(frames, split, offset, box):
    """The channel a and channel b field of a frame, as (row slice, column
    slice) of the frame: all of it twice for a hyperstack, the overlap of
    the two halves for a split chip."""
    height, width = frames.height, frames.width
    everything = (slice(0, height), slice(0, width))
    if split is None:
        return everything, everything, (0, 0)
    dy, dx = offset
    if split == "horizontal":
        half = width // 2
        rows = (max(0, -dy), min(height, height - dy))
        cols = (max(0, -dx), min(half, width - half - dx))
        a = (slice(*rows), slice(*cols))
        b = (slice(rows[0] + dy, rows[1] + dy), slice(half + cols[0] + dx, half + cols[1] + dx))
    else:
        half = height // 2
        rows = (max(0, -dy), min(half, height - half - dy))
        cols = (max(0, -dx), min(width, width - dx))
        a = (slice(*rows), slice(*cols))
        b = (slice(half + rows[0] + dy, half + rows[1] + dy), slice(cols[0] + dx, cols[1] + dx))
    size = (rows[1] - rows[0], cols[1] - cols[0])
    if min(size) < box:
        raise ParameterError("split_offset", tuple(offset), f"leaves the two halves of the {width} x {height} "
                                                            f"frame no common {box} x {box} box")
    return a, b, (rows[0], cols[0])


def _traces(frames, series, first, last, fields, box, background):
    """Every box's trace of each field, (boxes, frames) int64, and its
    channel's background: the samples less the background, truncated
    toward zero and clamped to 0 .. 65535 as the map subtracts it."""
    (channel_a, channel_b), slice_ = series
    count = last - first + 1
    out = []
    for name, channel, (rows, cols) in zip("ab", (channel_a, channel_b), fields):
        r = (rows.stop - rows.start) // box
        c = (cols.stop - cols.start) // box
        lowest, highest, below = np.inf, -np.inf, 0
        for chunk in frames.chunks(channel, slice_, first, last):
            field = chunk[:, rows, cols]
            lowest, highest = min(lowest, float(field.min())), max(highest, float(field.max()))
            if background != "auto":
                below += int(np.count_nonzero(field < background))
        level, clipped = parameters.check_window_background(background, int(lowest), int(highest), below,
                                                            count * field[0].size, first, last)
        if clipped:
            warnings.warn(f"channel {name}: {clipped}", BackgroundClipWarning, stacklevel=3)
        traces = np.empty((r * c, count), np.int64)
        done = 0
        for chunk in frames.chunks(channel, slice_, first, last):
            part = chunk[:, rows.start:rows.start + r * box, cols.start:cols.start + c * box]
            part = np.clip(np.trunc(part - level), 0, 65535).astype(np.int64)
            sums = part.reshape(len(part), r, box, c, box).sum(axis=(2, 4))
            traces[:, done:done + len(part)] = sums.reshape(len(part), r * c).T
            done += len(part)
        out.append((traces, (r, c), level))
    return out


def cross_correlation(stack, channel=None, cross_channel=None, split=None, split_offset=(0, 0), box=1, m=16,
                      levels=None, slice=None, first=1, last=None, background="auto"):
    """The two-colour box map: every box of channel a leading the same box
    of channel b, and both autocorrelations, by the multi-tau correlator in
    the exact mode (multi_tau): each box's traces are the exact sums of its
    samples less the background, so that the values are the bits
    multi_tau(trace_a, trace_b) gives, and g_a the bits image_correlation
    gives for channel a alone.

    Parameters
    ----------
    stack : str, os.PathLike or numpy.ndarray
        A stack of 8- or 16-bit samples: a file or a (frames, height, width)
        array; a hyperstack file for channel / cross_channel.
    channel, cross_channel : int, optional
        Channels a and b of a hyperstack, from 1 (both, and different); not
        with split.
    split : {"horizontal", "vertical"}, optional
        The two halves of a camera chip in a plain stack: "horizontal", left
        (a) and right (b); "vertical", top (a) and bottom (b); an odd last
        column or row is in neither.
    split_offset : (int, int), optional
        (dy, dx) pixels of channel b's half against channel a's (default 0,
        0); the boxes cover the field both halves share.
    box, m, levels, slice, first, last, background
        As image_correlation takes them ("auto": each channel's smallest
        sample of the frames used; a number: subtracted from both).

    Returns
    -------
    CrossCorrelation

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> stack = stackcorr.fcs.simulate_two_colour(None, 8, 8, 600, 1.0, 0.08, 0.1, 1e-3, 4, 4, 4, 40.0, 40.0,
    ...                                           layout="horizontal", seed=1)
    >>> stack.shape                                        # the two 8 x 8 halves side by side
    (600, 8, 16)
    >>> cc = stackcorr.cross_correlation(stack, split="horizontal", box=2)
    >>> cc.g.shape, cc.g_a.shape, cc.origin
    ((4, 4, 56), (4, 4, 56), (0, 0))
    """
    box = parameters.integer(box, "box", low=1)
    m = parameters.check_m(m)
    if levels is not None:
        levels = parameters.integer(levels, "levels", low=1, high=62)
    first = parameters.integer(first, "first", low=1)
    if last is not None:
        last = parameters.integer(last, "last", low=1)
        if last < first:
            raise ParameterError("last", last, f"comes before --first {first}")
    background = parameters.check_background(background)
    if split is not None:
        if split not in SPLITS:
            raise ParameterError("split", split, "must be one of horizontal, vertical")
        if channel is not None or cross_channel is not None:
            raise ParameterError("split", split, "splits a plain stack; a hyperstack's channels are given with "
                                                 "--channel and --cross-channel instead")
        offset = parameters.check_shift(split_offset)
        offset = (int(offset[0]), int(offset[1]))
    else:
        if channel is None or cross_channel is None:
            raise ParameterError("cross_channel", cross_channel, "the cross-correlation needs --channel and "
                                                                 "--cross-channel, or --split")
        channel = parameters.integer(channel, "channel", low=1)
        cross_channel = parameters.integer(cross_channel, "cross_channel", low=1)
        if channel == cross_channel:
            raise ParameterError("cross_channel", cross_channel, "must differ from --channel")
        offset = (0, 0)
    frames = Frames(stack)
    if frames.dtype not in (np.uint8, np.uint16):
        reason = f"holds {frames.dtype} samples: the cross-correlation takes 8- or 16-bit samples"
        if frames.path is None:
            raise ParameterError("stack", f"an array of {frames.dtype}", reason)
        raise StackError(9035, reason, frames.path)
    if split is None:
        b = parameters.check_plane("cross_channel", cross_channel, frames.layout.channels, "channels")
        a, slice_, first, last = frames.window(channel, slice, first, last)
    else:
        if frames.layout.channels > 1:
            raise ParameterError("split", split, f"the stack is a hyperstack of {frames.layout.channels} channels: "
                                                 f"give --channel and --cross-channel instead")
        a, slice_, first, last = frames.window(None, slice, first, last)
        b = a
    fields = _fields(frames, split, offset, box)
    if split is None:
        parameters.check_box(box, frames.height, frames.width)
    levels = parameters.check_levels(levels, m, first, last)
    count = last - first + 1
    if levels is None:
        levels = native.auto_levels(kind_code("multi_tau"), m, count)
    (ta, shape, bg_a), (tb, _, bg_b) = _traces(frames, ((a, b), slice_), first, last, fields[:2], box, background)
    tau = lag_times("multi_tau", m, levels)
    g = multi_tau(ta, tb, m, levels).g
    g_a = multi_tau(ta, None, m, levels).g
    g_b = multi_tau(tb, None, m, levels).g
    pixels = box * box * count
    rows, cols = shape
    return CrossCorrelation(tau, g.reshape(rows, cols, -1), g_a.reshape(rows, cols, -1), g_b.reshape(rows, cols, -1),
                            (ta.sum(axis=1) / pixels).reshape(rows, cols), (tb.sum(axis=1) / pixels).reshape(rows, cols),
                            float(bg_a), float(bg_b), int(levels), count, fields[2])


CoDiffusion = namedtuple("CoDiffusion", ["bound_a", "bound_b", "amplitude", "amplitude_a", "amplitude_b"])
CoDiffusion.__doc__ = """Every box's fraction of co-diffusing particles (rows, cols), float64.

bound_a: of the particles of colour a, N_ab / N_a = (G_x(0) - 1) / (G_b(0) - 1);
bound_b: of colour b, N_ab / N_b = (G_x(0) - 1) / (G_a(0) - 1);
amplitude, amplitude_a, amplitude_b: G_x(0) - 1, G_a(0) - 1, G_b(0) - 1.
NaN where an autocorrelation's amplitude is not above 0.
"""


def co_diffusion(result, lags=3):
    """The fraction of co-diffusing particles of every box of a
    CrossCorrelation, from the amplitudes of its three curves, each the mean
    of G - 1 over its first `lags` lags above 0 (see the module's
    docstring).

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> stack = stackcorr.fcs.simulate_two_colour(None, 8, 8, 3000, 1.0, 0.08, 0.1, 1e-3, 0, 0, 6, 40.0, 40.0,
    ...                                           layout="horizontal", seed=2)
    >>> both = stackcorr.co_diffusion(stackcorr.cross_correlation(stack, split="horizontal", box=2))
    >>> 0.8 < float(np.median(both.bound_a)) < 1.2
    True
    """
    lags = parameters.integer(lags, "lags", low=1)
    tau = np.asarray(result.tau)
    above = np.flatnonzero(tau > 0)[:lags]
    if len(above) < lags:
        raise ParameterError("lags", lags, f"the map has {len(above)} lags above 0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a box without products: NaN
        amplitude, amplitude_a, amplitude_b = (np.nanmean(np.asarray(g, np.float64)[:, :, above], axis=2) - 1.0
                                               for g in (result.g, result.g_a, result.g_b))
    with np.errstate(divide="ignore", invalid="ignore"):
        bound_a = np.where(amplitude_b > 0, amplitude / amplitude_b, np.nan)
        bound_b = np.where(amplitude_a > 0, amplitude / amplitude_a, np.nan)
    return CoDiffusion(bound_a, bound_b, amplitude, amplitude_a, amplitude_b)


def cross_arrays(cc, both, stack, args):
    """The arrays of a two-colour .npz: the three maps, the bound fractions
    and the parameters."""
    import json
    units = {"tau": "frames", "g": "", "g_a": "", "g_b": "", "mean_a": "counts", "mean_b": "counts",
             "bound_a": "", "bound_b": "", "amplitude": "", "amplitude_a": "", "amplitude_b": "",
             "background_a": "counts", "background_b": "counts", "box": "pixels", "split_offset": "pixels"}
    return {"tau": cc.tau, "g": cc.g, "g_a": cc.g_a, "g_b": cc.g_b, "mean_a": cc.mean_a, "mean_b": cc.mean_b,
            **both._asdict(), "background_a": cc.background_a, "background_b": cc.background_b,
            "levels": cc.levels, "first": args["first"], "last": args["first"] + cc.frames - 1,
            "origin": np.array(cc.origin), "stack": str(stack), "box": args["box"], "m": args["m"],
            "channel": args["channel"] or 0, "cross_channel": args["cross_channel"] or 0,
            "split": args["split"] or "", "split_offset": np.array(args["split_offset"]), "lags": args["lags"],
            "units": json.dumps(units, sort_keys=True)}


def plot_cross(path, cc, both):
    """The figure: the bound fractions of every box, and the three curves
    (the median over the boxes of G - 1) against the lag."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 3, figsize=(13, 3.8))
    for ax, image, title in ((axes[0], both.bound_a, "bound fraction of a"),
                             (axes[1], both.bound_b, "bound fraction of b")):
        shown = ax.imshow(image, cmap="viridis", vmin=0, vmax=1)
        ax.set_title(f"{title}: median {np.nanmedian(image):.3f}" if np.isfinite(image).any() else title)
        figure.colorbar(shown, ax=ax, shrink=0.8)
    above = cc.tau > 0
    for g, label in ((cc.g_a, "G_a"), (cc.g_b, "G_b"), (cc.g, "G_x (a x b)")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a lag without products: NaN
            curve = np.nanmedian(np.asarray(g, np.float64).reshape(-1, g.shape[2]), axis=0) - 1.0
        axes[2].semilogx(cc.tau[above], curve[above], label=label)
    axes[2].set_xlabel("lag (frames)")
    axes[2].set_ylabel("G - 1 (median over the boxes)")
    axes[2].legend()
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)
