"""The parameters of the map, the fit and the simulation: one table of their
defaults, options and help, and one check for each, in the words of the
option the user typed.

A check raises errors.ParameterError(name, value, reason); the commands
print it as "stackcorr: --OPTION VALUE: reason". The checks that need the
stack (its frames, its frame size, its samples) take what the reader found.
"""
import math
import numbers
import os
import re

import numpy as np
from collections import namedtuple

from .errors import BackgroundClipWarning, ParameterError, shown

INT32_MAX = 2**31 - 1

class Parameter(namedtuple("Parameter", ["name", "default", "type", "unit", "choices", "metavar", "help"])):
    """One parameter: its keyword `name`, `default`, the `type` a command
    line value is read as, its `unit` ("" for counts of things), the
    `choices` it has when they are few (None: any value of its type), the
    `metavar` and `help` of its option."""
    __slots__ = ()


def _background_text(text):
    """A command line's background: a number or auto."""
    return text if text == "auto" else float(text)


# The map's parameters (image_correlation's keywords, `python3 -m stackcorr
# map` and `batch`'s options, the summary's columns).
MAP = {p.name: p for p in (
    Parameter("box", 1, int, "pixels", None, "N", "box side in pixels"),
    Parameter("shift", (0, 0), int, "pixels", None, ("DY", "DX"),
              "the partner box's offset in pixels (0 0: the autocorrelation)"),
    Parameter("m", 16, int, "lags", None, "M", "lags on the first level, even, at least 2"),
    Parameter("levels", None, int, "", None, "L",
              "levels (default: the most whose last level has a product for every lag)"),
    Parameter("mode", "exact", str, "", ("exact", "error"), None,
              "exact: tif_program's exact sums; error: tif_program_s's, with their errors"),
    Parameter("channel", None, int, "", None, "C", "the channel of a hyperstack, from 1, as ImageJ counts "
                                                   "(needed where it has several)"),
    Parameter("slice", None, int, "", None, "Z", "the slice of a hyperstack, from 1 (needed where it has several)"),
    Parameter("first", 1, int, "frame", None, "F", "first frame (time point), from 1"),
    Parameter("last", None, int, "frame", None, "L", "last frame (default: the stack's last)"),
    Parameter("background", "auto", _background_text, "counts", None, "B",
              "subtracted from every sample; auto: the smallest sample of the frames used, so that nothing clips "
              "(float stacks: nothing is clipped, a sample below it goes negative)"),
    Parameter("sd", None, str, "", (None, "blocking"), None,
              "blocking: write the blocking standard error of G as err (the fit weights by it)"),
    Parameter("bleach", "none", str, "", ("none", "exp", "exp2", "poly", "window"), None,
              "bleach correction of every box's trace before it is correlated (in double precision): a single "
              "(exp) or double (exp2) exponential decay or a polynomial (poly) fitted and taken out, keeping the "
              "fluctuations' amplitude; window: segments of --bleach-window frames, their correlations averaged"),
    Parameter("bleach_order", 4, int, "", None, "N", "the order of the polynomial of --bleach poly, 1 to 8"),
    Parameter("bleach_window", None, int, "frames", None, "F",
              "the frames of a segment of --bleach window (at least m)"),
)}

# The fit's (fit_step; `python3 -m stackcorr fit` and `batch`): the first
# three have no default.
FIT = {p.name: p for p in (
    Parameter("pixel_size", None, float, "um", None, "UM", "pixel side in object space, um"),
    Parameter("psf_sigma", None, float, "um", None, "UM",
              "the PSF's standard deviation in object space, um (w0 = 2 sigma)"),
    Parameter("frame_time", None, float, "s", None, "S", "time from frame to frame, s"),
    Parameter("weights", "auto", str, "", ("auto", "none"), None,
              "auto: by the covariance of the map's segments (map --sd blocking), or its blocking error; "
              "none: unweighted"),
    Parameter("fit_lags", None, str, "lags", None, "FIRST:LAST",
              "the lag numbers fitted, slot 0 being tau = 0 (default: from 1 to the last the covariance reaches)"),
    Parameter("fix", None, str, "", None, "NAME=VALUE",
              "hold a parameter at a value, e.g. g_inf=0 (repeat, or join with commas)"),
    Parameter("model", "2d", str, "", None, "MODEL",
              "2d (free 2-D diffusion), 2d2 (two species: D, D2, F2), 3d (SPIM-FCS, needs --psf-z), 2d-flow "
              "(diffusion and a flow vx, vy; a shifted map), or several joined by commas (2d,2d2): each box gets "
              "each model's probability. A map of --shift DY DX is fitted with the cross-correlation of its "
              "two boxes (2d, 3d, 2d-flow)"),
    Parameter("psf_z", None, float, "um", None, "UM", "the light sheet's axial 1/e^2 half-width, um (model 3d)"),
    Parameter("max_bleach", 0.5, float, "", None, "F",
              "a box whose fraction bleached (from the map) is above this is 'bleached beyond the limit'"),
)}
FIT_REQUIRED = ("pixel_size", "psf_sigma", "frame_time")

# The simulation's (`python3 -m stackcorr simulate`; fcs.simulate takes the
# same keywords).
SIMULATE = {p.name: p for p in (
    Parameter("width", 32, int, "pixels", None, None, "pixels a row"),
    Parameter("height", 32, int, "pixels", None, None, "rows"),
    Parameter("frames", 8000, int, "", None, None, "frames"),
    Parameter("D", 4.0, float, "um^2/s", None, None, "diffusion coefficient, um^2/s"),
    Parameter("psf_sigma", 0.08, float, "um", None, "UM", "PSF standard deviation, um"),
    Parameter("pixel_size", 0.1, float, "um", None, "UM", "pixel side, um"),
    Parameter("frame_time", 1e-3, float, "s", None, "S", "time from frame to frame, s"),
    Parameter("particles", 100, int, "", None, None, "particles on the field"),
    Parameter("brightness", 50.0, float, "photons", None, None, "photons a particle gives a frame"),
    Parameter("background", 100, int, "counts", None, None, "camera offset"),
    Parameter("seed", 0, int, "", None, None, "seed of the random numbers"),
    Parameter("bleach", 0.0, float, "", None, "FRACTION",
              "the fraction of the particles that bleach over the recording, 0 .. below 1"),
    Parameter("bleach_decay", "exp", str, "", ("exp", "exp2"), None,
              "the bleaching's decay: exp (single exponential) or exp2 (double: half five times faster)"),
    Parameter("domain_radius", None, float, "um", None, "UM",
              "permeable domains: discs of this radius on a square lattice (default: none, free diffusion)"),
    Parameter("domain_spacing", None, float, "um", None, "UM", "the domains' lattice period (4 radii)"),
    Parameter("domain_entry", 1.0, float, "", None, "P", "the probability a step into a domain is taken"),
    Parameter("domain_exit", 1.0, float, "", None, "P", "the probability a step out of a domain is taken"),
)}

# The values a parameter may take, where they are few.
CHOICES = {p.name: p.choices for table in (MAP, FIT) for p in table.values() if p.choices is not None}


def option(name):
    """The command-line option of a parameter: --pixel-size for pixel_size."""
    return "--" + name.replace("_", "-")


# --- Checks that need nothing but the value ----------------------------------------


def integer(value, name, low=None, high=INT32_MAX):
    """`value` as an int in low .. high (None: no bound; high defaults to
    2^31 - 1).

    Raises
    ------
    ParameterError
        For a bool, a fraction or anything but an integer, or one outside
        low .. high.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ParameterError(name, value, "must be a whole number")
    value = int(value)
    if low is not None and value < low:
        raise ParameterError(name, value, f"must be {low} or more")
    if high is not None and value > high:
        raise ParameterError(name, value, f"must be {high} or less")
    return value


def positive(value, name):
    """`value` as a float, finite and above 0 (the fit's and the simulation's
    sizes in um and times in s).

    Raises
    ------
    ParameterError
        For a bool or a non-number, a non-finite number, or one of 0 or less.
    """
    number = real(value, name)
    if not number > 0:
        raise ParameterError(name, value, "must be above 0")
    return number


def real(value, name):
    """`value` as a float: a finite real number (bools refused).

    Raises
    ------
    ParameterError
        For a bool, a non-number, NaN or an infinity.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ParameterError(name, value, "must be a number")
    number = float(value)
    if not math.isfinite(number):
        raise ParameterError(name, value, "must be a finite number")
    return number


def choice(value, name):
    """`value` itself when it is one of CHOICES[name] (mode, sd, weights).

    Raises
    ------
    ParameterError
        For any other value, naming the choices.
    """
    if value not in CHOICES[name]:
        raise ParameterError(name, value, "must be one of " + ", ".join("none" if c is None else c
                                                                        for c in CHOICES[name]))
    return value


def check_m(m):
    """The map's m, as an int: even and at least 2, since each level after
    the first halves the bins and keeps m / 2 lags (the correlators on
    arrays also take an odd m, as the plug-ins do).

    Raises
    ------
    ParameterError
        For m not a whole number, odd, or below 2.

    Examples
    --------
    >>> from stackcorr import parameters
    >>> parameters.check_m(16)
    16
    """
    m = integer(m, "m", low=None)
    if m < 2 or m % 2:
        raise ParameterError("m", m, "must be even and at least 2: each level after the first halves the bins "
                                     "and keeps m / 2 lags")
    return m


def check_shift(shift):
    """The partner's offset (dy, dx) in pixels, as a tuple of two ints of
    magnitude below 2^31 (down and right positive).

    Raises
    ------
    ParameterError
        For anything but two whole numbers.
    """
    try:
        dy, dx = shift
    except (TypeError, ValueError):
        raise ParameterError("shift", shift, "must be two whole numbers, dy and dx") from None
    return integer(dy, "shift", low=-INT32_MAX), integer(dx, "shift", low=-INT32_MAX)


def check_background(background):
    """The background in counts: "auto", or a number finite and not
    negative, as a float. The bound of the exact path's 16-bit samples is
    check_exact_background, the check against the window's samples
    check_window_background.

    Raises
    ------
    ParameterError
        For another string, a non-number, or a number not finite or
        negative.
    """
    if isinstance(background, str):
        if background == "auto":
            return background
        raise ParameterError("background", background, "must be a number or auto")
    value = real(background, "background")
    if value < 0:
        raise ParameterError("background", background, "must not be negative")
    return value


def check_exact_background(background):
    """A checked background (check_background) for a stack of 8- or 16-bit
    samples, which the exact path subtracts as the plug-ins do: below 65536
    (every sample is below it). The double-precision path takes any.

    Raises
    ------
    ParameterError
        For a number of 65536 or more.
    """
    if background != "auto" and background >= 65536:
        raise ParameterError("background", background, "must be below 65536, above every 16-bit sample")
    return background


def check_threads(threads):
    """None (every core), or a thread count of 1 .. 4096.

    Raises
    ------
    ParameterError
        For a count that is not a whole number in 1 .. 4096.
    """
    return None if threads is None else integer(threads, "threads", low=1, high=4096)


_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kmgt]?)\s*$", re.IGNORECASE)
_UNITS = {"": 1, "k": 10**3, "m": 10**6, "g": 10**9, "t": 10**12}


def check_memory(memory):
    """None (a quarter of the machine's memory), or the bytes a map may hold:
    a whole number, or a size such as "1.5G" (K, M, G, T: 10^3, 10^6, 10^9,
    10^12 bytes).

    Raises
    ------
    ParameterError
        For anything else, or below 1 MiB.
    """
    if memory is None:
        return None
    if isinstance(memory, str):
        found = _SIZE.match(memory)
        if not found:
            raise ParameterError("memory", memory, "must be a number of bytes or a size such as 1.5G")
        value = int(float(found.group(1)) * _UNITS[found.group(2).lower()])
    elif isinstance(memory, (int, np.integer)) and not isinstance(memory, (bool, np.bool_)):
        value = int(memory)
    else:
        raise ParameterError("memory", memory, "must be a number of bytes or a size such as 1.5G")
    if value < 10**6:
        raise ParameterError("memory", memory, "must be at least 1M")
    return value


def memory_budget(memory):
    """The bytes a map may hold, an int: `memory` checked (check_memory), or
    for None a quarter of the machine's memory."""
    value = check_memory(memory)
    if value is not None:
        return value
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4
    except (ValueError, OSError, AttributeError):
        return 2**30


def thread_count(threads):
    """The threads a call runs on, an int: `threads` checked (check_threads),
    or for None every core this process may use (its CPU affinity)."""
    if threads is None:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return check_threads(threads)


def map_arguments(given):
    """The map's parameters: `given` (a dict, a subset of MAP) over the
    defaults, each checked as far as it can be without the stack.

    Returns a new dict of every name of MAP: box (pixels, at least 1), shift
    (dy, dx) in pixels, m (even, at least 2), levels (None or 1 .. 62),
    mode, first (from 1), last (None or first .. 2^31 - 1), background
    ("auto" or a float, counts, 0 or more) and sd.

    Raises
    ------
    ParameterError
        For a name that is not the map's, or a value its check refuses.

    Examples
    --------
    >>> from stackcorr import parameters
    >>> args = parameters.map_arguments({"box": 2, "shift": (0, 2)})
    >>> args["box"], args["shift"], args["m"], args["levels"], args["background"]
    (2, (0, 2), 16, None, 'auto')
    """
    args = _merged(given, MAP, "map")
    args["box"] = integer(args["box"], "box", low=1)
    args["shift"] = check_shift(args["shift"])
    args["m"] = check_m(args["m"])
    if args["levels"] is not None:
        args["levels"] = integer(args["levels"], "levels", low=1, high=62)
    choice(args["mode"], "mode")
    for name in ("channel", "slice"):
        if args[name] is not None:
            args[name] = integer(args[name], name, low=1)
    args["first"] = integer(args["first"], "first", low=1)
    if args["last"] is not None:
        args["last"] = integer(args["last"], "last", low=1)
        if args["last"] < args["first"]:
            raise ParameterError("last", args["last"], f"comes before --first {args['first']}")
    args["background"] = check_background(args["background"])
    choice(args["sd"], "sd")
    choice(args["bleach"], "bleach")
    args["bleach_order"] = integer(args["bleach_order"], "bleach_order", low=1, high=8)
    if args["bleach_window"] is not None:
        if args["bleach"] != "window":
            raise ParameterError("bleach_window", args["bleach_window"], "applies to --bleach window only")
        args["bleach_window"] = integer(args["bleach_window"], "bleach_window", low=2)
    elif args["bleach"] == "window":
        raise ParameterError("bleach_window", None, "--bleach window needs the frames of a segment, "
                                                    "--bleach-window F")
    return args


def check_bleach(args, first, last):
    """The bleach correction against the window of frames first .. last:
    the decays' parameters need at least twice as many frames (and one
    more); a segment of --bleach window lies inside the window and holds at
    least m frames. Returns the frames a correlation runs over: the
    window's, or a segment's.

    Raises
    ------
    ParameterError
        On bleach for a window too short for its decay; on bleach_window
        for a segment longer than the window or shorter than m.
    """
    frames = last - first + 1
    method = args["bleach"]
    if method == "window":
        window = args["bleach_window"]
        if window > frames:
            raise ParameterError("bleach_window", window, f"is longer than frames {first}..{last} ({frames} frames)")
        if window < args["m"]:
            raise ParameterError("bleach_window", window, f"is shorter than the m {args['m']} lags of the first "
                                                          f"level")
        return window
    count = {"none": 0, "exp": 2, "exp2": 4, "poly": args["bleach_order"] + 1}[method]
    if frames < 2 * count + 1:
        raise ParameterError("bleach", method, f"frames {first}..{last} ({frames} frames) are too few for the "
                                               f"decay's {count} parameters: it needs {2 * count + 1}")
    return frames


def fit_arguments(given):
    """The fit's parameters: `given` over the defaults, checked; pixel_size
    and psf_sigma (um) and frame_time (s) are required, finite and above 0;
    weights is "auto" (the default) or "none". Returns a new dict.

    Raises
    ------
    ParameterError
        For a name that is not the fit's, a required one missing (its value
        None), or a value its check refuses.
    """
    args = _merged(given, FIT, "fit")
    missing = [name for name in FIT_REQUIRED if args[name] is None]
    if missing:
        raise ParameterError(missing[0], None, "the fit needs " + ", ".join(option(n) for n in missing))
    for name in FIT_REQUIRED:
        args[name] = positive(args[name], name)
    choice(args["weights"], "weights")
    # The texts are read here, so that a command refuses them before any
    # work; the fit checks the values against the map and the models.
    if isinstance(args["fit_lags"], str):
        fit_lags_text(args["fit_lags"])
    fix = args["fix"]
    if isinstance(fix, str) or (isinstance(fix, (list, tuple)) and all(isinstance(t, str) for t in fix)):
        fix_text(args["fix"])
    if args["psf_z"] is not None:
        args["psf_z"] = positive(args["psf_z"], "psf_z")
    args["max_bleach"] = real(args["max_bleach"], "max_bleach")
    if not 0.0 <= args["max_bleach"] <= 1.0:
        raise ParameterError("max_bleach", args["max_bleach"], "must be a fraction, 0 .. 1")
    return args


def _merged(given, table, what):
    given = dict(given or {})
    unknown = sorted(set(given) - set(table))
    if unknown:
        raise ParameterError(unknown[0], given[unknown[0]],
                             f"is not a {what} parameter; the {what} takes {', '.join(table)}")
    return {name: given.get(name, p.default) for name, p in table.items()}


# --- Checks against the stack --------------------------------------------------


def check_plane(name, value, count, what):
    """A hyperstack's channel or slice (`count` of them, `what` their name):
    required where there are several; returns the one to read, from 1."""
    if value is None:
        if count > 1:
            raise ParameterError(name, None, f"the stack is a hyperstack of {count} {what}: choose one, 1 to "
                                             f"{count}")
        return 1
    if value > count:
        raise ParameterError(name, value, f"the stack has {count} {what}")
    return value


def check_frames(args, stack_frames):
    """first .. last (last None: the stack's last) inside the stack's
    `stack_frames` frames; returns (first, last), frames counted from 1.

    Raises
    ------
    ParameterError
        For a first or last beyond the stack's last frame.
    """
    first, last = args["first"], args["last"]
    if first > stack_frames:
        raise ParameterError("first", first, f"the stack has {stack_frames} frames")
    if last is None:
        last = stack_frames
    elif last > stack_frames:
        raise ParameterError("last", last, f"the stack has {stack_frames} frames")
    return first, last


def check_box(box, height, width):
    """The box side in pixels, when a box x box box fits in the width x height
    frame.

    Raises
    ------
    ParameterError
        For a box larger than the frame's shorter side.
    """
    if box > min(height, width):
        raise ParameterError("box", box, f"a {box} x {box} box does not fit in the {width} x {height} frame")
    return box


def check_partner(shift, box, height, width):
    """`shift` when at least one box of the map has its partner, `shift`
    away, inside the frame: the partner of the box at row r lies inside when
    0 <= r box + dy and r box + dy + box <= height (columns likewise).

    Raises
    ------
    ParameterError
        For a shift that leaves no box a partner inside the frame.
    """
    dy, dx = shift
    rows, cols = height // box, width // box

    def reachable(d, count, side):
        # Some r in 0 .. count - 1 with 0 <= r box + d <= side - box.
        low, high = max(0, -(d // box)), min(count - 1, (side - box - d) // box)
        return low <= high

    if not (reachable(dy, rows, height) and reachable(dx, cols, width)):
        raise ParameterError("shift", shift, f"leaves no {box} x {box} box a partner inside the {width} x {height} "
                                             f"frame")
    return shift


def most_levels(m, frames):
    """The most levels a window of `frames` frames gives products on every
    level, at most 62: level k (k >= 1) holds frames // 2^k bins and its
    shortest lag is m / 2 bins, so it needs frames // 2^k >= m / 2 + 1.

    This bounds an explicit `levels` of the map; levels=None takes the most
    whose last level has a product for every lag, which may be fewer.

    Examples
    --------
    >>> from stackcorr import parameters
    >>> parameters.most_levels(16, 500)
    6
    """
    half = m // 2
    levels = 1
    while levels < 62 and (frames >> levels) >= half + 1:
        levels += 1
    return levels


def check_levels(levels, m, first, last, segment=None):
    """levels against the window of frames first .. last, or with `segment`
    against a segment of that many frames (bleach "window"): None stays
    None (the default rule); returns the levels to ask for.

    Raises
    ------
    ParameterError
        On m, for a window of fewer than m frames; on levels, for more than
        most_levels(m, frames).
    """
    frames = last - first + 1
    if frames < m:
        raise ParameterError("m", m, f"frames {first}..{last} are {frames}, fewer than the m lags of the first level")
    if levels is not None:
        most = most_levels(m, segment or frames)
        if levels > most:
            what = (f"a segment of {segment} frames (--bleach-window) with m {m} gives" if segment else
                    f"frames {first}..{last} ({frames} frames) with m {m} give")
            raise ParameterError("levels", levels, f"{what} products on at most {most} levels")
    return levels


def check_window_background(background, lowest, highest, below, samples, first, last, arithmetic="exact"):
    """The background against the window's samples (lowest and highest,
    `below` of `samples` below `background`): returns (the background to
    subtract, in counts, and the warning text or None). "auto" gives the
    lowest; on the exact path one above some samples gives the warning's
    text, which the map warns with as a BackgroundClipWarning. The
    double-precision path ("double") clips nothing: a sample below the
    background becomes negative, and no warning is given.

    Raises
    ------
    ParameterError
        For a background at or above every sample (every difference would be
        0, or 0 and below on the double-precision path).
    """
    if background == "auto":
        return float(lowest), None
    if background >= highest:
        below_zero = " or below" if arithmetic == "double" else ""
        raise ParameterError("background", background, f"every sample of frames {first}..{last} would be "
                                                       f"0{below_zero}: the largest is {shown(highest)}")
    if below and arithmetic == "exact":
        percent = 100.0 * below / samples
        return background, (f"background {background:g} lies above {percent:.3g} % of the samples of frames "
                            f"{first}..{last} (the smallest is {lowest}); they are clipped to 0 "
                            f"(--background auto takes {lowest})")
    return background, None


__all__ = ["BackgroundClipWarning", "CHOICES", "FIT", "FIT_REQUIRED", "MAP", "Parameter", "ParameterError",
           "check_background", "check_bleach", "check_box", "check_exact_background", "check_frames", "check_levels", "check_m",
           "check_partner", "check_plane", "check_shift", "check_threads", "thread_count", "check_memory",
           "memory_budget", "check_window_background", "fit_arguments", "integer",
           "map_arguments", "most_levels", "option", "positive", "real"]


def fit_lags_text(text):
    """FIRST:LAST of --fit-lags as two whole numbers."""
    parts = str(text).split(":")
    if len(parts) != 2:
        raise ParameterError("fit_lags", text, "must be two lag numbers, FIRST:LAST")
    try:
        return tuple(int(p) for p in parts)
    except ValueError:
        raise ParameterError("fit_lags", text, "must be two lag numbers, FIRST:LAST") from None


def fix_text(texts):
    """NAME=VALUE[,NAME=VALUE...] of --fix (one text, or several from a
    repeated option) as {name: value}."""
    out = {}
    for text in [texts] if isinstance(texts, str) else texts:
        for item in str(text).split(","):
            name, equals, value = item.strip().partition("=")
            if not equals or not name:
                raise ParameterError("fix", text, "must be NAME=VALUE, e.g. g_inf=0")
            try:
                out[name.strip()] = float(value)
            except ValueError:
                raise ParameterError("fix", item, f"{value.strip()!r} is not a number") from None
    return out
