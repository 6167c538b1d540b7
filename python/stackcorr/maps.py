"""The box map of a stack: every box's trace correlated with its partner's,
on every core, each parameter checked first against itself, then against
the stack, then against the frames' samples. Stacks of 8- and 16-bit samples
are mapped with the plug-ins' exact arithmetic, stacks of float or 32-bit
samples (arrays, and TIFF files the plug-ins refuse) in double precision."""
import warnings
from collections import namedtuple

import numpy as np

from . import bleach as bleaching
from . import native, parameters
from .correlators import kind_code, lag_times, map_correlation
from .errors import BackgroundClipWarning, ParameterError, StackError
from .outputs import stack_input
from .progress import reporter
from .stacks import DoubleStack, double_sample_dtype, planes, read_double_stack, samples_in_memory, stack_call


class MapRun(namedtuple("MapRun", ["result", "mean", "levels", "frames", "stack_shape", "background",
                                   "clip_warning", "workers", "channel", "slice", "bleach", "segments"],
                        defaults=(None, None))):
    __slots__ = ()

    @property
    def bleached(self):
        """The fraction bleached of every box (rows, cols), bleach.bleached;
        None for a map without bleach correction."""
        return None if self.bleach is None else self.bleach.bleached


MapRun.__doc__ = """A box map with what map_run found and used beside its Correlation.

Attributes
----------
result : Correlation or BlockingCorrelation
    What image_correlation returns: tau (float64, (slots,), frames), g and
    err ((rows, cols, slots), err None unless asked for; float32, float64 in
    double precision), its `arithmetic` "exact" or "double".
mean : ndarray of float64, shape (rows, cols)
    Each box's mean sample a pixel over the frames used, in counts after
    the background is subtracted (also for a box without partner).
levels : int
    The levels correlated: those asked for, or the default rule's choice.
frames : int
    The frames correlated, last - first + 1.
stack_shape : tuple of int
    The whole stack's (frames, height, width).
background : float
    The background subtracted, in counts: auto's value (the window's
    smallest sample) when "auto" was asked for.
clip_warning : str or None
    The text of the BackgroundClipWarning issued for an explicit background
    above some samples, or None.
workers : int
    The worker threads that started, or 1 when the calling thread did the
    work; at most `threads`, and fewer for a map of few boxes (with bleach
    correction: the threads asked for).
channel, slice : int
    The hyperstack's channel and slice read, from 1 (1 and 1 for a plain
    stack).
bleach : bleach.Bleach or None
    The bleach correction (bleach= other than "none"): the method and its
    parameters, every box's decay parameters, its fraction bleached and the
    coarse sampling of its trace and decay; None without correction. Its
    `bleached` (rows, cols) is also the run's `bleached`.
segments : ndarray of float32, shape (rows, cols, blocks, slots), or None
    With segments= asked for: every box's deviations of G over the record's
    segments (fcs.blocking_segments' values, computed with the correlation
    from the same traces), what fit_map takes as `segments`; else None.
"""


def map_run(stack, m=16, levels=None, box=1, shift=(0, 0), mode="exact", channel=None, slice=None, first=1,
            last=None, background="auto", threads=None, progress=False, sd=None, memory=None, bleach="none",
            bleach_order=4, bleach_window=None, segments=None):
    """image_correlation, returning a MapRun: the Correlation with the box
    means, the levels, frames and background used, the stack's shape, the
    clip warning's text and the workers.

    Every parameter is checked before the stack is read, then against the
    stack (its frames, its frame size) before its window is loaded, then the
    background against the window's samples, so that a refusal costs no
    work. The parameters, the errors raised and the warning are those of
    image_correlation, and one more:

    Parameters
    ----------
    segments : None, bool or int, optional
        Also every box's segments (MapRun.segments, what fcs.map_segments
        gives and fit_map takes), computed by the workers in the same pass
        from the same traces: True for fcs.segment_count(frames) segments,
        a number (3 up to the frames) for that many; None or False (the
        default): none. With bleach correction, those of the corrected
        traces; not with bleach="window", whose segments are correlated
        apart.

    Returns
    -------
    MapRun
        The named tuple (result, mean, levels, frames, stack_shape,
        background, clip_warning, workers); result is what
        image_correlation returns.

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 500, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)
    >>> run = stackcorr.map_run(path, box=2)
    >>> run.result.g.shape, run.mean.shape, run.levels, run.frames, run.stack_shape, run.background
    ((8, 8, 48), (8, 8), 5, 500, (500, 16, 16), 100.0)
    """
    args = parameters.map_arguments({"m": m, "levels": levels, "box": box, "shift": shift, "mode": mode,
                                     "channel": channel, "slice": slice, "first": first, "last": last,
                                     "background": background, "sd": sd, "bleach": bleach,
                                     "bleach_order": bleach_order, "bleach_window": bleach_window})
    threads = parameters.thread_count(threads)
    budget = parameters.memory_budget(memory)
    opened, layout, path = _open(stack, threads)
    if opened.arithmetic == "exact":
        parameters.check_exact_background(args["background"])
    height, width = opened.height, opened.width
    channel = parameters.check_plane("channel", args["channel"], layout.channels, "channels")
    slice_ = parameters.check_plane("slice", args["slice"], layout.slices, "slices")
    first, last = parameters.check_frames(args, layout.times)
    parameters.check_box(args["box"], height, width)
    parameters.check_partner(args["shift"], args["box"], height, width)
    correlated = parameters.check_bleach(args, first, last)  # the frames of a segment with bleach="window"
    segment = correlated if args["bleach"] == "window" else None
    m, levels = args["m"], parameters.check_levels(args["levels"], args["m"], first, last, segment)
    frames = last - first + 1
    blocks = _segment_blocks(segments, frames, args["bleach"])
    if levels is None:
        levels = native.auto_levels(kind_code("multi_tau"), m, correlated)
    lowest, highest = stack_call(path, opened.window, first, last, *layout.series(channel, slice_), threads)
    explicit = args["background"] != "auto"
    exact = opened.arithmetic == "exact"
    below = opened.samples_below(args["background"]) if exact and explicit and args["background"] > lowest else 0
    background, clipped = parameters.check_window_background(args["background"], lowest, highest, below,
                                                             frames * height * width, first, last,
                                                             opened.arithmetic)
    if clipped:
        warnings.warn(clipped, BackgroundClipWarning, stacklevel=3)
    dy, dx = args["shift"]
    request = native.BoxMapRequest(m, levels, args["box"], dy, dx, args["mode"] == "error",
                                        args["sd"] == "blocking", blocks)
    tau = lag_times("multi_tau", m, levels)
    if args["bleach"] != "none":
        return _bleach_run(opened, request, args, tau, background, clipped, levels, frames, first, channel, slice_,
                           threads, budget, memory, progress)
    band_rows = (_band_rows(request, width, height, frames, len(tau), args, threads, budget, background, memory,
                            lowest, highest)
                 if opened.arithmetic == "exact" else 0)
    arrays = opened.correlate(request, background, threads, reporter(progress, "correlating", "boxes"), band_rows)
    result = map_correlation(tau, arrays.g, arrays.sd if args["sd"] == "blocking" else arrays.err, args["sd"],
                             opened.arithmetic, args["shift"])
    return MapRun(result, arrays.mean, levels, frames, (opened.frames, height, width), background, clipped,
                  arrays.workers, channel, slice_, None, arrays.segments)


def _segment_blocks(segments, frames, bleach):
    """The segments map_run is asked for: 0 for none."""
    from .blocking import segment_count

    if segments is None or segments is False:
        return 0
    if segments is True:
        blocks = segment_count(frames)
    elif isinstance(segments, (int, np.integer)) and not isinstance(segments, bool):
        blocks = int(segments)
    else:
        raise ParameterError("segments", segments, "must be None, True or False, or a number of segments")
    if not 3 <= blocks <= frames:
        raise ParameterError("segments", segments, f"must be 3 up to the frames correlated ({frames:,})")
    if bleach == "window":
        raise ParameterError("segments", segments,
                             "cannot be had with bleach window, whose segments are correlated apart")
    return blocks


def _bleach_run(opened, request, args, tau, background, clipped, levels, frames, first, channel, slice_, threads,
                budget, memory, progress):
    """map_run's map with bleach correction: the traces built, corrected and
    correlated in double precision, a band of box rows at a time."""
    height, width = opened.height, opened.width
    rows, cols = height // args["box"], width // args["box"]
    partner = args["shift"] != (0, 0)
    slots = len(tau)
    outputs = rows * cols * slots * 8 * (1 + (args["mode"] == "error") + (args["sd"] == "blocking")) + \
        rows * cols * (8 * (3 + bleaching.parameter_count(args["bleach"], args["bleach_order"])) +
                       8 * bleaching.SAMPLES) + rows * cols * slots * 4 * request.segments
    # A band's traces: the boxes' and the partners', and what the fit and
    # the correction of a trace set hold beside it (its decay, their ratio
    # and root, the rows taken), each a double a frame; and the fit's
    # Jacobians, a double a bin and parameter.
    row_bytes = cols * 8 * (frames * (6 + 2 * partner) + 3 * bleaching.FIT_BINS * 4)
    room = max(budget - _anonymous_memory() - outputs, 0)
    band_rows = min(rows, min(room, TRACE_BAND_BYTES) // row_bytes) or min(rows, room // row_bytes)
    if band_rows == 0:
        need = _anonymous_memory() + outputs + row_bytes
        raise ParameterError("memory", memory if memory is not None else budget,
                             f"holds no band of one row of boxes: this map needs at least {need:,} bytes")
    g, err, sd, mean, segments, correction = bleaching.corrected_map(
        opened, request, background, rows, cols, frames, args["bleach"], args["bleach_order"],
        args["bleach_window"] or 0, band_rows, threads, reporter(progress, "correlating", "boxes"))
    correction = correction._replace(frames=correction.frames + first)
    result = map_correlation(tau, g, sd if args["sd"] == "blocking" else err, args["sd"], "double", args["shift"])
    return MapRun(result, mean, levels, frames, (opened.frames, height, width), background, clipped, threads,
                  channel, slice_, correction, segments)


# The bytes a band of traces of a bleach-corrected map takes at most, when
# the budget allows: enough rows for the fits to run over many boxes at once.
TRACE_BAND_BYTES = 512 * 2**20

BAND_BYTES = 64 * 2**20


def _anonymous_memory():
    """The memory this process holds (its anonymous resident pages), or 0
    where the system does not say."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _band_rows(request, width, height, frames, slots, args, threads, budget, background, memory, lowest, highest):
    """The box rows of a band of a map whose background is subtracted (0:
    no bands, for a background of 0, which leaves the frames as they are,
    and for one below every sample of the window, which the module takes
    off the box sums):
    as many as fit in `budget` bytes beside the map's arrays and its
    workers' traces."""
    if background == 0:
        return 0
    if native.background_offset(background, lowest, highest) is not None:
        return 0  # the module takes it off the box sums, with no band
    boxes = (height // args["box"]) * (width // args["box"])
    arrays = boxes * slots * 4 * (1 + (args["mode"] == "error") + (args["sd"] == "blocking") + request.segments) + \
        boxes * 8
    # Each worker's traces: at most 64 boxes' or 4 MiB of 64-bit sums, for
    # the leading boxes and their partners, and its correlator's arrays.
    workers = threads * (2 * min(64 * 8 * frames, 4 * 2**20) + 48 * frames)
    held = _anonymous_memory()
    room = max(budget - held - arrays - workers, 0)
    # Bands of up to BAND_BYTES, one buffer reused: fresh pages cost more
    # than reading a band's rows again, and a small band stays in the caches.
    rows, band = native.plan_bands(request, width, height, frames, min(room, BAND_BYTES))
    if rows == 0:
        rows, band = native.plan_bands(request, width, height, frames, room)
    if rows == 0:
        need = held + band + arrays + workers
        raise ParameterError("memory", memory if memory is not None else budget,
                             f"holds no band of one row of boxes: this map needs at least {need:,} bytes")
    return rows


def _open(stack, threads):
    """The stack opened for a map, its layout of planes and its path (None
    for an array): a native.MapStack for the exact path (a file the
    module's reader takes, or 8- or 16-bit samples in memory), a DoubleStack
    for the double-precision path (float32, float64 or uint32 samples, in
    memory or in a TIFF file), whose window `threads` threads load."""
    if isinstance(stack, np.ndarray):
        samples = samples_in_memory(stack)
        if samples.dtype != np.uint16:
            opened = DoubleStack(samples, threads=threads)
        else:
            opened = stack_call(None, native.MapStack, samples)
        return opened, planes(b"", opened.frames), None
    path = stack_input(stack)
    if double_sample_dtype(path) is not None:
        opened = DoubleStack(*read_double_stack(path), path=path, threads=threads)
    else:
        opened = stack_call(path, native.MapStack, path, threads)
    try:
        layout = planes(opened.description, opened.frames)
    except StackError as refusal:
        raise StackError(refusal.code, refusal.reason, path) from None
    return opened, layout, path


def image_correlation(stack, m=16, levels=None, box=1, shift=(0, 0), mode="exact", channel=None, slice=None,
                      first=1, last=None, background="auto", threads=None, progress=False, sd=None, memory=None,
                      bleach="none", bleach_order=4, bleach_window=None, cross_channel=None, split=None,
                      split_offset=(0, 0)):
    """The box map of a stack file: every box's trace correlated with its
    partner's, on every core; or, with cross_channel or split, the
    two-colour map of the same box in two channels (cross_correlation).

    The frame is cut into box x box boxes from the top-left pixel, height //
    box rows and width // box columns (the pixels left over at the right and
    bottom are in no box, though a partner may reach them). The trace of the box at (r, c) is the sum of its
    pixels in each frame first .. last, the background subtracted from every
    sample first; it leads the trace of the box shift = (dy, dx) pixels away
    (down, right), and the pair is correlated by the multi-tau correlator
    (see multi_tau) exactly as tif_program (mode "exact") or tif_program_s
    ("error") correlate it with the same first, last, background, s = box, m
    and L: the same bytes. Any thread count gives the same values.

    A stack of float32, float64 or uint32 samples, which the plug-ins
    refuse, is mapped in double precision (the result's `arithmetic`
    "double", g and err float64): the same boxes, partners, lags and levels,
    every sample less the background as a double (nothing truncated or
    clipped), box traces, bins and sums in double, and per lag of n products
    G = Sxy / (Sx Sy) n, the error mode's err the population standard
    deviation of the products (in two passes) over the two means, divided
    by sqrt(n), and the blocking error of the same traces
    (kernels/multi_tau_double.h).

    Parameters
    ----------
    stack : str, os.PathLike or numpy.ndarray
        The stack file (see read_stack; only its frames first .. last are
        loaded; a file of float32, float64 or uint32 samples is
        memory-mapped with tifffile), or the stack in memory: a (frames,
        height, width) array (a memory map too) of uint8 or uint16 samples,
        which gives the bits the same samples give from a file, or of
        float32, float64 or uint32 samples, mapped in double precision, the
        same values as from a file. A C-contiguous uint16 array is read
        where it is and never changed; a background other than 0 is
        subtracted in bands of box rows, in a buffer that fits memory. A float32, float64 or uint32
        array is read where it is when it is C-contiguous in the machine's
        byte order (else its window is copied), never changed.
    m : int, optional
        Lags on the first level, even and at least 2 (default 16); each later
        level keeps m / 2.
    levels : int, optional
        Levels, 1 .. 62, at most what frames first .. last give products on
        (parameters.most_levels). None (the default): the most whose last
        level has a product for every lag, as multi_tau chooses for traces of
        last - first + 1 frames.
    box : int, optional
        The box side in pixels, 1 (the default) up to the frame's shorter
        side.
    shift : (int, int), optional
        The partner's offset (dy, dx) in pixels; (0, 0) (the default) is the
        autocorrelation. It must leave at least one box a partner inside the
        frame.
    mode : {"exact", "error"}, optional
        tif_program's exact sums (the default) or tif_program_s's float sums
        with their errors in err.
    channel, slice : int, optional
        The channel and the slice of a hyperstack, from 1 as ImageJ counts:
        an ImageJ hyperstack (its description's channels=, slices=,
        frames=) or an OME-TIFF (SizeC, SizeZ, SizeT, DimensionOrder). Each
        is required where the stack has several; first and last then count
        its time points.
    first, last : int, optional
        The frames correlated, counted from 1, both included: first 1 (the
        default) .. last (None, the default: the stack's last). At least m
        frames.
    background : "auto" or float, optional
        Counts subtracted from every sample (the difference truncated toward
        zero and clamped to 0 .. 65535, as the plug-ins subtract it; in
        double precision subtracted as a double, nothing truncated or
        clipped: a sample below it goes negative). "auto" (the default)
        takes the smallest sample of frames first .. last, so that nothing
        clips and no sample goes negative; a number is subtracted as given:
        finite, 0 or more and below the largest sample of those frames (and
        below 65536 for 8- and 16-bit samples).
    threads : int, optional
        Worker threads, 1 .. 4096; None (the default): every core the process
        may use. A worker that cannot be started leaves its share to the
        others, or to the calling thread.
    memory : int or str, optional
        The bytes the map may hold beside the stack's file (which is mapped,
        not read into memory): a number, or a size such as "1.5G" (K, M, G,
        T: 10^3 .. 10^12 bytes); None (the default): a quarter of the
        machine's memory. The memory the process holds already counts. With a background other than 0 the frames are never
        written: the map runs in bands of box rows, each band's samples
        copied less the background, as many rows as the budget holds, so
        that memory does not grow with the stack. The bits are the same for
        any budget.
    progress : bool or callable, optional
        True reports on standard error (a bar on a terminal, a line every ten
        per cent elsewhere); a callable is called as progress(done, total)
        with the boxes done, about every 100 ms; False (the default): nothing.
    sd : {None, "blocking"}, optional
        "blocking" puts in err, in place of the mode's errors, the blocking
        standard error of G of every slot (Flyvbjerg and Petersen): for each
        slot, G's linearisation over the lag's products at its level, x y /
        (<x> <y>) - G (x / <x> + y / <y>), averaged in pairs again and again
        until the standard error of the mean reaches its plateau. The workers
        compute it with the correlation, from the same traces
        (kernels/blocking_error); fcs.blocking_sd is its reference in numpy.
    bleach : {"none", "exp", "exp2", "poly", "window"}, optional
        Bleach correction of every box's trace, and its partner's, before
        it is correlated (stackcorr.bleach): "none" (the default) leaves
        the traces as they are (the plug-ins' arithmetic); "exp", "exp2" and
        "poly" fit a single or double exponential decay or a polynomial f to
        the trace and correlate F / sqrt(f / f(0)) + f(0) (1 - sqrt(f /
        f(0))), which keeps the fluctuations' amplitude of the first frame;
        "window" correlates segments of bleach_window frames each on its
        own and averages their G (levels then count a segment's). A
        corrected map is computed in double precision (`arithmetic`
        "double"), its errors from the corrected traces; map_run keeps the
        correction (MapRun.bleach).
    bleach_order : int, optional
        The polynomial's order of bleach="poly", 1 .. 8 (default 4).
    bleach_window : int, optional
        The frames of a segment of bleach="window" (required there, refused
        elsewhere): at least m, at most the frames first .. last.
    cross_channel : int, optional
        The two-colour map of a hyperstack: each box of `channel` leading
        the same box of this channel, with both autocorrelations
        (cross_correlation), exact, unshifted, without errors or a bleach
        correction.
    split : {"horizontal", "vertical"}, optional
        The two-colour map of the two halves of a split camera chip
        (cross_correlation), as cross_channel.
    split_offset : (int, int), optional
        The pixels (dy, dx) of the second half against the first (with
        split; default (0, 0)).

    Returns
    -------
    Correlation or BlockingCorrelation
        The named tuple (tau, g, err); a BlockingCorrelation, whose sd is
        "blocking" (fit_map weights by it), when sd="blocking". Its
        `arithmetic` is "exact" for 8- and 16-bit samples, "double" for the
        others (a DoubleCorrelation or DoubleBlockingCorrelation). Its
        `shift` is the map's (dy, dx): for a shift other than (0, 0) the
        class is the Shifted twin (ShiftedBlockingCorrelation, ...), and
        fit_map fits the cross-correlation of the two boxes. With
        cross_channel or split, a CrossCorrelation (cross_correlation:
        g, g_a, g_b and the boxes' means of both channels).
    tau : ndarray of float64, shape (slots,)
        The lag of every slot in frames, slots = (levels - 1) * m / 2 + m:
        multiply by the frame time for seconds.
    g : ndarray of float32 (float64 in double precision), shape (rows, cols, slots)
        G of every box, rows = height // box, cols = width // box; NaN for a
        box whose partner leaves the frame and for a lag without products.
    err : ndarray of g's dtype, shape (rows, cols, slots), or None
        The error mode's errors (see Correlation), or with sd="blocking" the
        blocking standard error, NaN where G has fewer than 16 products to
        block, a box is dark or its partner leaves the frame; else None.

    Raises
    ------
    stackcorr.ParameterError
        A ValueError, for a parameter that cannot be, before any work, its
        `name` the keyword: m odd or below 2, levels beyond 62 or what the
        frames give products on, first or last outside the stack or fewer
        than m frames, a box larger than the frame, a shift that leaves no
        box a partner, a background negative, not finite, or at or above
        every sample of the frames, an unknown mode, sd or bleach, a
        bleach_order or bleach_window out of range (bleach_window without
        bleach="window" or missing with it), frames too few for the decay's
        parameters, threads out of range; `name` "stack" for an array of another dtype or shape, or one
        whose frames first .. last hold NaN or an infinity.
    stackcorr.StackError
        For a stack the reader refuses (see read_stack), or a file of float
        samples whose frames first .. last hold NaN or an infinity (code
        9035).
    stackcorr.FileRefusal
        For a stack path that is not a path or holds a NUL character.
    MemoryError
        When the working arrays do not fit.
    KeyboardInterrupt
        On Ctrl-C, which stops the workers.

    Warns
    -----
    stackcorr.BackgroundClipWarning
        When an explicit background lies above some 8- or 16-bit samples of
        the frames, which it clips to 0; the warning gives the fraction
        clipped.

    See Also
    --------
    map_run : the same map with the box means and what was used.
    fit_map : the imaging FCS fit of every box.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 500, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)
    >>> tau, g, err = stackcorr.image_correlation(path, box=2)
    >>> tau.shape, g.shape, g.dtype, err
    ((48,), (8, 8, 48), dtype('float32'), None)
    >>> print(tau[-1] * 1e-3)                          # the longest lag in seconds, for frames of 1 ms
    0.24

    Each 4 x 4 box with the box to its right: the last column has no
    partner.

    >>> pairs = stackcorr.image_correlation(path, box=4, shift=(0, 4), sd="blocking")
    >>> pairs.sd, pairs.err.shape, bool(np.isnan(pairs.g[:, -1]).all())
    ('blocking', (4, 4, 48), True)
    >>> try:
    ...     stackcorr.image_correlation(path, m=7)
    ... except stackcorr.ParameterError as refusal:
    ...     print(refusal.name, refusal.value, "-", refusal.reason)
    m 7 - must be even and at least 2: each level after the first halves the bins and keeps m / 2 lags

    A stack of floats, in double precision:

    >>> floats = stackcorr.read_stack(path).astype(np.float32) * 0.5
    >>> halves = stackcorr.image_correlation(floats, box=2)
    >>> halves.arithmetic, halves.g.dtype, bool(np.allclose(halves.g, g, rtol=1e-5, equal_nan=True))
    ('double', dtype('float64'), True)
    """
    if cross_channel is not None or split is not None:
        from .cross import cross_correlation
        for name, value, plain, why in (
                ("shift", tuple(shift), (0, 0), "the two-colour map pairs the same box in both channels: no shift"),
                ("mode", mode, "exact", "the two-colour map is exact, without errors"),
                ("sd", sd, None, "the two-colour map is exact, without errors"),
                ("bleach", bleach, "none", "the two-colour map is not bleach-corrected")):
            if value != plain:
                raise ParameterError(name, value, why + " (with cross_channel or split)")
        return cross_correlation(stack, channel, cross_channel, split, split_offset, box, m, levels, slice, first,
                                 last, background)
    return map_run(stack, m, levels, box, shift, mode, channel, slice, first, last, background, threads, progress,
                   sd, memory, bleach, bleach_order, bleach_window).result
