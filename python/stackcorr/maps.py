"""The box map of a stack: every box's trace correlated with its partner's,
on every core, each parameter checked first against itself, then against
the stack, then against the frames' samples."""
import warnings
from collections import namedtuple

from . import _stackcorr, parameters
from .correlators import BlockingCorrelation, Correlation, kind_code, lag_times
from .errors import BackgroundClipWarning
from .outputs import stack_input
from .progress import reporter
from .stacks import stack_call


MapRun = namedtuple("MapRun", ["result", "mean", "levels", "frames", "stack_shape", "background", "clip_warning",
                               "workers"])
MapRun.__doc__ = """What a map gives beside its Correlation: the mean sample a box (float64,
rows x cols), the levels and frames used, the stack's (frames, height,
width), the background subtracted (auto's value, when asked for), the
warning of samples clipped by an explicit background (or None) and the
threads that worked."""


def map_run(stack, m=16, levels=None, box=1, shift=(0, 0), mode="exact", first=1, last=None,
                       background="auto", threads=None, progress=False, sd=None):
    """image_correlation, returning MapRun. Every parameter is checked before
    the stack is read, then against the stack (frames, frame size) before its
    window is loaded, then the background against the window's samples."""
    args = parameters.map_arguments({"m": m, "levels": levels, "box": box, "shift": shift, "mode": mode,
                                     "first": first, "last": last, "background": background, "sd": sd})
    threads = parameters.thread_count(threads)
    path = stack_input(stack)
    opened = stack_call(path, _stackcorr.MapStack, path)
    height, width = opened.height, opened.width
    first, last = parameters.check_frames(args, opened.frames)
    parameters.check_box(args["box"], height, width)
    parameters.check_partner(args["shift"], args["box"], height, width)
    m, levels = args["m"], parameters.check_levels(args["levels"], args["m"], first, last)
    frames = last - first + 1
    if levels is None:
        levels = _stackcorr.auto_levels(kind_code("multi_tau"), m, frames)
    lowest, highest = stack_call(path, opened.window, first, last)
    explicit = args["background"] != "auto"
    below = opened.samples_below(args["background"]) if explicit and args["background"] > lowest else 0
    background, clipped = parameters.check_window_background(args["background"], lowest, highest, below,
                                                             frames * height * width, first, last)
    if clipped:
        warnings.warn(clipped, BackgroundClipWarning, stacklevel=3)
    dy, dx = args["shift"]
    request = _stackcorr.BoxMapRequest(m, levels, args["box"], dy, dx, args["mode"] == "error",
                                        args["sd"] == "blocking")
    arrays = opened.correlate(request, background, threads, reporter(progress, "correlating", "boxes"))
    tau = lag_times("multi_tau", m, levels)
    result = (BlockingCorrelation(tau, arrays.g, arrays.sd) if args["sd"] == "blocking" else
              Correlation(tau, arrays.g, arrays.err))
    return MapRun(result, arrays.mean, levels, frames, (opened.frames, height, width), background, clipped,
                  arrays.workers)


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
    return map_run(stack, m, levels, box, shift, mode, first, last, background, threads, progress, sd).result
