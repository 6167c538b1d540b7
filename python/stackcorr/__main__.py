"""stackcorr map STACK.tif --out RESULT.npz [--out RESULT.tif ...] [--plot RESULT.png] [options]
stackcorr fit RESULT.npz --pixel-size UM --psf-sigma UM --frame-time S --out FIT.npz [--out FIT.csv ...]
                         [--plot FIT.png]
stackcorr cross STACK.tif (--channel C1 --cross-channel C2 | --split horizontal|vertical [--split-offset DY DX])
                         --out CC.npz [--out CC.csv ...] [--plot CC.png] [map options]
stackcorr msd RESULT.npz --pixel-size UM --psf-sigma UM --frame-time S --out MSD.npz [--out MSD.tif ...]
                         [--plot MSD.png]
stackcorr nb STACK.tif --offset O [--gain S --read-noise R] [--bleach exp ...] --out NB.npz [--out NB.tif ...]
                         [--plot NB.png]
stackcorr difflaw STACK.tif --bins 1 2 3 4 5 --pixel-size UM --psf-sigma UM --frame-time S [--out T.csv]
                             [--plot F.png] [--json R.json]
stackcorr psf STACK.tif --D D --bins 1 2 3 4 5 --pixel-size UM --frame-time S [--plot F.png] [--json R.json]
stackcorr simulate STACK.tif --width W --height H --frames F --D D ... [options]
stackcorr batch FOLDER_OR_GLOB --out DIR [map and fit options] [--formats tif ome.tif csv] [--scheduler ADDRESS]
                [--workers N] [--threads T] [--resume] [--analyses nb msd cross difflaw [their options]]

(`stackcorr` is the command `pip install .` puts on the path; `python3 -m
stackcorr` runs the same from the build tree.)

map: the box map of a stack (stackcorr.image_correlation) written to each
--out by its suffix (.npz with every parameter, .tif / .ome.tif maps, .csv
curves: stackcorr.exports), and optionally drawn: the mean image, the amplitude
G(tau_1) - 1 at the first non-zero lag, and G(tau) of a few boxes.
fit: the imaging FCS fit of every box of a map (stackcorr.fit_map): the maps
of D, N, g_inf, chi^2 and the status, optionally drawn.
cross: the two-colour cross-correlation of every box, both autocorrelations
and the bound fractions (stackcorr.cross_correlation, co_diffusion).
msd: the mean square displacement of every box of a map from its
autocorrelation, its slope D and exponent alpha (stackcorr.msd).
nb: number and brightness of every pixel (stackcorr.number_brightness),
optionally with the map's bleach correction of every pixel's trace.
cross, msd and nb write each --out by its suffix as map does (.tif maps of
their results, .csv a row a pixel or box, and for cross and msd a row a
box and lag with NAME.boxes.csv a row a box).
difflaw: the FCS diffusion law, tau_D against the observation area over bin
sizes, its slope 1 / (4 D_eff) and intercept tau0 (stackcorr.difflaw).
psf: the PSF's sigma from a sample of known D over bin sizes
(stackcorr.psf_calibration).
simulate: a stack of particles diffusing in 2-D (stackcorr.simulate).
batch: map (and fit) every stack of a folder, one Dask task a stack, on a
local cluster or a running scheduler (stackcorr.batch).

Every parameter and every file is checked before any work starts; outputs
are written under temporary names and renamed when whole, and never onto an
input or an existing stack.

Exit status: 0 done; 1 refused (one line on standard error, "stackcorr:
PATH: reason" or "stackcorr: --OPTION VALUE: reason"; for batch, a line for
each stack that failed); 2 usage; 130 interrupted (the interrupted step's
outputs removed; a batch goes on with --resume).
"""
import argparse
import os
import sys
import warnings

import numpy as np

from . import exports, fcs, outputs, parameters, results, steps
from .errors import StackError
from .errors import FileRefusal, ParameterError, shown
from .parameters import FIT, MAP, option
from .version import __version__

# What --out writes, by suffix (.ome.tif is a .tif); --plot's figures.
OUT_SUFFIXES = exports.DATA_SUFFIXES


def _add(parser, p, required=False):
    """The option of parameter `p` (parameters.MAP, FIT or SIMULATE)."""
    default = list(p.default) if isinstance(p.default, tuple) else p.default
    shown_default = f" ({shown(p.default)})" if p.default is not None else ""
    kwargs = {"default": default, "help": p.help + shown_default, "type": _typed(p)}
    if p.metavar is not None:
        kwargs["metavar"] = p.metavar
    if isinstance(p.default, tuple):
        kwargs["nargs"] = len(p.default)
    if p.choices is not None:
        kwargs["choices"] = [c for c in p.choices if c is not None]
    if p.name == "fix":
        kwargs["action"] = "append"
    parser.add_argument(option(p.name), dest=p.name, required=required, **kwargs)


def _typed(p):
    def read(text):
        try:
            return p.type(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a {_TYPE_NAMES.get(p.type, 'number or auto')}") \
                from None
    read.__name__ = p.name
    return read


_TYPE_NAMES = {int: "whole number", float: "number"}


def _add_map_options(parser):
    for p in MAP.values():
        _add(parser, p)


def _add_fit_options(parser, required):
    for p in FIT.values():
        _add(parser, p, required=required and p.name in parameters.FIT_REQUIRED)


def _add_quiet(parser):
    parser.add_argument("--quiet", action="store_true", help="no progress and no lines but warnings and refusals")


def _program():
    """The command's name as the user typed it: stackcorr when installed."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "stackcorr" if name == "stackcorr" else "python3 -m stackcorr"


_OUT_HELP = ("an output, by suffix: .npz (every array and parameter), .tif or .tiff (float32 maps ImageJ opens "
             "calibrated), .ome.tif (the same as OME-TIFF), .csv (a row a box and lag); give it again for more")


def _add_calibration(parser):
    parser.add_argument("--pixel-size", dest="pixel_size", type=_typed(FIT["pixel_size"]), metavar="UM",
                        help="the stack's pixel side in object space, um, for the outputs' calibration "
                             "(default: the stack's ImageJ calibration, else the maps are in pixels)")
    parser.add_argument("--frame-time", dest="frame_time", type=_typed(FIT["frame_time"]), metavar="S",
                        help="time from frame to frame, s, for the lags in seconds (default: the stack's "
                             "ImageJ frame interval, else none)")


def _parser():
    parser = argparse.ArgumentParser(prog=_program(), description="stackcorr: imaging FCS on TIFF stacks, the "
                                     "box map, its fit, simulated stacks and batches of many")
    parser.add_argument("--version", action="version", version=f"stackcorr {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    box_map = commands.add_parser("map", help="the multi-tau correlation map of a stack's boxes",
                                  description="Correlates the trace of every box of a stack with the box SHIFT "
                                              "pixels away, as tif_program (exact) or tif_program_s (error) do.")
    box_map.add_argument("stack", metavar="STACK.tif")
    box_map.add_argument("--out", required=True, action="append", metavar="RESULT.npz", help=_OUT_HELP)
    box_map.add_argument("--plot", action="append", metavar="RESULT.png",
                         help="draw the figure into this file (.png, .pdf, .svg); give it again for more")
    _add_map_options(box_map)
    _add_calibration(box_map)
    box_map.add_argument("--cross-channel", dest="cross_channel", type=int, metavar="C2",
                         help="the two-colour map of --channel with this channel, as 'cross' makes it")
    box_map.add_argument("--split", choices=["horizontal", "vertical"],
                         help="the two-colour map of the halves of the frames, as 'cross' makes it")
    box_map.add_argument("--split-offset", dest="split_offset", type=int, nargs=2, default=[0, 0],
                         metavar=("DY", "DX"), help="with --split: pixels of the second half against the first")
    box_map.add_argument("--threads", type=int, default=None, metavar="T", help="worker threads (every core)")
    box_map.add_argument("--memory", default=None, metavar="SIZE",
                         help="the memory the map may hold, e.g. 1.5G (a quarter of the machine's)")
    _add_quiet(box_map)

    fit = commands.add_parser("fit", help="fit the imaging FCS model to every box of a map",
                              description="Fits free 2-D diffusion through each box to G - 1 of a map written by "
                                          "'map'; weighted by the blocking error when the map carries it.")
    fit.add_argument("result", metavar="RESULT.npz")
    _add_fit_options(fit, required=True)
    fit.add_argument("--out", required=True, action="append", metavar="FIT.npz",
                     help=_OUT_HELP + "; a fit's .csv also writes NAME.boxes.csv, a row a box")
    fit.add_argument("--plot", action="append", metavar="FIT.png",
                     help="draw the figure into this file (.png, .pdf, .svg); give it again for more")
    fit.add_argument("--threads", type=int, default=None, metavar="T", help="worker threads (every core)")
    _add_quiet(fit)

    many = commands.add_parser("batch", help="map, and fit, every stack of a folder through Dask",
                               description="Maps every stack of a folder or a glob pattern, and fits it when "
                                           "--pixel-size, --psf-sigma and --frame-time are given: one Dask task a "
                                           "stack, on a local cluster or on the workers of a running scheduler. "
                                           "Writes NAME.npz and NAME.png a stack, summary.csv and report.html "
                                           "into --out.")
    many.add_argument("stacks", nargs="+", metavar="FOLDER_OR_GLOB")
    many.add_argument("--out", required=True, metavar="DIR", help="the folder of the outputs and summary.csv")
    _add_map_options(many)
    _add_fit_options(many, required=False)
    many.add_argument("--formats", nargs="+", default=[], choices=list(batches_formats()), metavar="FORMAT",
                      help="also write NAME.tif, NAME.ome.tif and / or NAME.csv a stack (tif, ome.tif, csv)")
    many.add_argument("--scheduler", metavar="ADDRESS",
                      help="a running Dask scheduler (tcp://HOST:PORT, or tls://); default: a local cluster")
    many.add_argument("--workers", type=int, default=None, metavar="N",
                      help="worker processes of the local cluster (as many as the cores, the stacks "
                           "and the memory allow)")
    many.add_argument("--threads", type=int, default=None, metavar="T",
                      help="the module's threads a stack (the host's cores over the stacks it runs at once)")
    many.add_argument("--resume", action="store_true",
                      help="skip the stacks whose outputs are complete, from the same file and parameters")
    many.add_argument("--analyses", nargs="+", type=_analyses, action="extend", metavar="ANALYSIS",
                      help="also run these on every stack, writing NAME.ANALYSIS.npz and .png (and the --formats): "
                           "nb (number and brightness, with the map's frames and --bleach; needs --offset), msd "
                           "(needs the fit's options), cross (needs --cross-channel or --split), difflaw (the "
                           "FCS diffusion law over --bins, needs the fit's options; writes NAME.difflaw.csv, "
                           ".json and .png); nb,msd or nb msd")
    many.add_argument("--offset", type=_number, metavar="O", help="nb: the camera offset, counts")
    many.add_argument("--gain", type=_number, metavar="S", help="nb: counts a photoelectron (1)")
    many.add_argument("--read-noise", dest="read_noise", type=_number, metavar="R",
                      help="nb: the read noise's standard deviation, counts (0)")
    many.add_argument("--r-low", dest="r_low", type=_number, metavar="R",
                      help="msd: the lowest N (G - 1 - g_inf) whose lag the slope is fitted on (0.2)")
    many.add_argument("--cross-channel", dest="cross_channel", type=int, metavar="C2",
                      help="cross: channel b of a hyperstack (channel a is --channel)")
    many.add_argument("--split", choices=["horizontal", "vertical"], help="cross: the halves of the frames")
    many.add_argument("--split-offset", dest="split_offset", type=int, nargs=2, metavar=("DY", "DX"),
                      help="cross: pixels of the second half against the first (0 0)")
    many.add_argument("--lags", type=int, metavar="K",
                      help="cross: the lags above 0 whose mean G - 1 is each curve's amplitude (3)")
    many.add_argument("--bins", type=int, nargs="+", metavar="B",
                      help="difflaw: the bin sizes, pixels (1 2 3 4 5)")
    _add_quiet(many)

    cross = commands.add_parser("cross", help="two-colour cross-correlation (FCCS) of a stack's boxes",
                                description="Correlates every box of channel a with the same box of channel b "
                                            "(two channels of a hyperstack, or the halves of a split chip), "
                                            "with both autocorrelations and the fractions of co-diffusing "
                                            "particles.")
    cross.add_argument("stack", metavar="STACK.tif")
    for name in ("channel",):
        _add(cross, MAP[name])
    cross.add_argument("--cross-channel", dest="cross_channel", type=int, metavar="C2",
                       help="channel b of a hyperstack, from 1")
    cross.add_argument("--split", choices=["horizontal", "vertical"],
                       help="the halves of a plain stack's frames: horizontal, left (a) and right (b); vertical, "
                            "top (a) and bottom (b)")
    cross.add_argument("--split-offset", dest="split_offset", type=int, nargs=2, default=[0, 0],
                       metavar=("DY", "DX"), help="pixels of the second half against the first (0 0)")
    for name in ("box", "m", "levels", "slice", "first", "last", "background"):
        _add(cross, MAP[name])
    cross.add_argument("--lags", type=int, default=3, metavar="K",
                       help="the lags above 0 whose mean G - 1 is each curve's amplitude (3)")
    cross.add_argument("--out", required=True, action="append", metavar="CC.npz",
                       help=_OUT_HELP + "; the .csv also writes NAME.boxes.csv, a row a box with its amplitudes and "
                                        "bound fractions")
    _add_calibration(cross)
    cross.add_argument("--plot", action="append", metavar="CC.png",
                       help="draw the figure into this file (.png, .pdf, .svg); give it again for more")
    _add_quiet(cross)

    msd = commands.add_parser("msd", help="the mean square displacement of every box of a map",
                              description="Turns every box's G(tau) of a map written by 'map' into MSD(tau) "
                                          "(box and Gaussian PSF), with N and g_inf from the fit of free "
                                          "diffusion, and fits its slope D and exponent alpha.")
    msd.add_argument("result", metavar="RESULT.npz")
    for name in parameters.FIT_REQUIRED:
        _add(msd, FIT[name], required=True)
    msd.add_argument("--r-low", dest="r_low", type=_number, default=0.2, metavar="R",
                     help="the lowest N (G - 1 - g_inf) whose lag the slope is fitted on (0.2)")
    msd.add_argument("--out", required=True, action="append", metavar="MSD.npz",
                     help=_OUT_HELP + "; the .csv also writes NAME.boxes.csv, a row a box with D, alpha and its "
                                      "motion")
    msd.add_argument("--plot", action="append", metavar="MSD.png",
                     help="draw the figure into this file (.png, .pdf, .svg); give it again for more")
    msd.add_argument("--threads", type=int, default=None, metavar="T", help="the fit's worker threads (every core)")
    _add_quiet(msd)

    nb = commands.add_parser("nb", help="number and brightness maps of a stack's pixels",
                             description="The apparent number and brightness of every pixel from its mean and "
                                         "variance over the frames, and the particles and their brightness with "
                                         "the camera's offset, gain and read noise taken out; with --bleach, "
                                         "of every pixel's trace corrected as the map corrects a box's.")
    nb.add_argument("stack", metavar="STACK.tif")
    nb.add_argument("--offset", type=_number, required=True, metavar="O", help="the camera offset, counts")
    nb.add_argument("--gain", type=_number, default=1.0, metavar="S", help="counts a photoelectron (1)")
    nb.add_argument("--read-noise", dest="read_noise", type=_number, default=0.0, metavar="R",
                    help="the read noise's standard deviation, counts (0)")
    for name in ("channel", "slice", "first", "last", "bleach", "bleach_order"):
        _add(nb, MAP[name])
    nb.add_argument("--bleach-window", dest="bleach_window", type=_typed(MAP["bleach_window"]), metavar="F",
                    help="the frames of a segment of --bleach window, 2 or more")
    nb.add_argument("--pixel-size", dest="pixel_size", type=_typed(FIT["pixel_size"]), metavar="UM",
                    help="the stack's pixel side in object space, um, for the .tif maps' calibration (default: "
                         "the stack's ImageJ calibration, else the maps are in pixels)")
    nb.add_argument("--out", required=True, action="append", metavar="NB.npz",
                    help=_OUT_HELP.replace("a row a box and lag", "a row a pixel"))
    nb.add_argument("--plot", action="append", metavar="NB.png",
                    help="draw the figure into this file (.png, .pdf, .svg); give it again for more")
    nb.add_argument("--threads", type=int, default=None, metavar="T",
                    help="the bleach correction's worker threads (every core)")
    _add_quiet(nb)

    _add_law_commands(commands)

    sim = commands.add_parser("simulate", help="write a simulated stack of particles diffusing in 2-D",
                              description="Point particles diffusing freely on a periodic field, imaged through "
                                          "a Gaussian PSF onto square pixels, with Poisson noise over an offset.")
    sim.add_argument("stack", metavar="STACK.tif")
    for p in parameters.SIMULATE.values():
        _add(sim, p)
    _add_quiet(sim)
    return parser


def _add_law_commands(commands):
    """difflaw and psf: the bin sizes, the calibration, the map's and the
    fit's options they take, and their outputs."""
    from .diffusion_law import FIT_OPTIONS, MAP_OPTIONS

    law = commands.add_parser("difflaw", help="the FCS diffusion law: tau_D against the observation area",
                              description="Maps and fits the stack at every bin size, and fits tau_D = tau0 + "
                                          "A_eff / (4 D_eff) over the observation areas A_eff.")
    psf = commands.add_parser("psf", help="the PSF's sigma from a stack of a sample of known D",
                              description="Maps the stack at every bin size and finds the PSF sigma whose fits "
                                          "give the known D at all of them together.")
    for command in (law, psf):
        command.add_argument("stack", metavar="STACK.tif")
        command.add_argument("--bins", type=int, nargs="+", default=[1, 2, 3, 4, 5], metavar="B",
                             help="the bin sizes, pixels (1 2 3 4 5)")
        if command is psf:
            command.add_argument("--D", dest="D", type=_number, required=True, metavar="D",
                                 help="the sample's diffusion coefficient, um^2/s")
        for name in parameters.FIT_REQUIRED:
            if not (command is psf and name == "psf_sigma"):
                _add(command, FIT[name], required=True)
        for name in MAP_OPTIONS:
            _add(command, MAP[name])
        for name in FIT_OPTIONS:
            _add(command, FIT[name])
        if command is law:
            command.add_argument("--out", metavar="T.csv", help="the table, a row a bin size (.csv)")
        command.add_argument("--plot", action="append", metavar="F.png",
                             help="draw the figure into this file (.png, .pdf, .svg); give it again for more")
        command.add_argument("--json", metavar="R.json", help="the result for scripts (.json)")
        command.add_argument("--threads", type=int, default=None, metavar="T",
                             help="worker threads (every core)")
        _add_quiet(command)


def _law(args):
    """difflaw and psf."""
    from . import diffusion_law as laws

    threads = parameters.check_threads(args.threads)
    stack = outputs.stack_input(args.stack)
    table = getattr(args, "out", None)
    table, figures, summary = laws.output_paths(table, args.plot, args.json, [stack])
    options = {"map_options": {name: getattr(args, name) for name in laws.MAP_OPTIONS},
               "fit_options": {name: getattr(args, name) for name in laws.FIT_OPTIONS},
               "threads": threads, "progress": not args.quiet}
    if args.command == "difflaw":
        found = laws.difflaw(stack, args.bins, args.pixel_size, args.psf_sigma, args.frame_time, **options)
        counts = ", ".join(f"bin {b}: {n} of {t}" for b, n, t in zip(found.bins, found.fitted, found.boxes))
        lines = [f"D_eff {found.D_eff:.4g} +/- {found.D_eff_err:.2g} um^2/s, tau0 {found.tau0:.4g} +/- "
                 f"{found.tau0_err:.2g} s ({counts} boxes fitted)"]
    else:
        found = laws.psf_calibration(stack, args.D, args.bins, args.pixel_size, args.frame_time, **options)
        lines = [f"psf sigma {found.psf_sigma:.4g} +/- {found.psf_sigma_err:.2g} um (w0 {2 * found.psf_sigma:.4g} "
                 f"um), misfit {found.misfit:.3g} over {found.dof + 1} bin sizes"]
    written = laws.write_outputs(found, table, figures, summary)
    for line in lines:
        _say(args, f"{stack}: {line}")
    for path in written:
        _say(args, f"{path}: written")


def _analyses(text):
    """One --analyses word: names, comma-separated."""
    from .batches import ANALYSES
    names = [name for name in text.split(",") if name]
    for name in names:
        if name not in ANALYSES:
            raise argparse.ArgumentTypeError(f"{name!r} is not an analysis (choose from {', '.join(ANALYSES)})")
    return names


# The batch's options of each analysis.
BATCH_ANALYSIS_OPTIONS = {"nb": ("offset", "gain", "read_noise"), "msd": ("r_low",),
                          "cross": ("cross_channel", "split", "split_offset", "lags"), "difflaw": ("bins",)}


def _batch_analyses(args, parser):
    """--analyses and their options as batch takes them; an option of an
    analysis not asked for is a usage error."""
    names = list(dict.fromkeys(name for group in args.analyses or () for name in group))
    chosen = {}
    for name, options in BATCH_ANALYSIS_OPTIONS.items():
        given = {option_name: getattr(args, option_name) for option_name in options
                 if getattr(args, option_name) is not None}
        if name in names:
            chosen[name] = given
        elif given:
            parser.error(f"{option(next(iter(given)))} applies to --analyses {name}")
    return {name: chosen[name] for name in names} or None


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None


def _map_args(args):
    return {name: getattr(args, name) for name in MAP}


def _fit_args(args):
    return {name: getattr(args, name) for name in FIT}


def _say(args, line):
    if not args.quiet:
        print(line, file=sys.stderr)


def batches_formats():
    from .batches import FORMATS
    return FORMATS


def _outputs(args, inputs, boxes=False):
    """The --out and --plot paths, each checked, none given twice (with
    `boxes`, as for a fit, a .csv brings its .boxes.csv)."""
    outs = [outputs.output(path, "--out", OUT_SUFFIXES, inputs=inputs) for path in args.out]
    figures = [outputs.output(path, "--plot", steps.FIGURE_SUFFIXES, inputs=inputs) for path in args.plot or ()]
    written = {}
    for option_name, path in [("--out", p) for p in outs] + [("--plot", p) for p in figures]:
        paths = [path]
        if boxes and option_name == "--out" and exports.kind(path) == "csv":
            paths.append(outputs.output(exports.boxes_csv(path), "--out", OUT_SUFFIXES, inputs=inputs))
        for one in paths:
            key = os.path.realpath(one)
            if key in written:
                raise outputs.FileRefusal(option_name, one, "is written twice by this command; give each output "
                                                            "once")
            written[key] = one
    return outs, figures


def _two_colour_map(args):
    """map with --cross-channel or --split: the two-colour map of 'cross',
    into one --out .npz, for the options both commands have."""
    if tuple(args.shift) != (0, 0):
        raise ParameterError("shift", tuple(args.shift), "the two-colour map pairs the same box in both channels: "
                                                         "no --shift with --cross-channel or --split")
    if args.mode != "exact" or args.sd is not None:
        raise ParameterError("mode" if args.mode != "exact" else "sd", args.mode if args.mode != "exact" else args.sd,
                             "the two-colour map is exact, without errors")
    args.lags = 3
    _cross(args)


def _map(args):
    if args.cross_channel is not None or args.split is not None:
        return _two_colour_map(args)
    map_args = parameters.map_arguments(_map_args(args))
    threads = parameters.check_threads(args.threads)
    parameters.check_memory(args.memory)  # refused before any work; the map gets the size as typed
    stack = outputs.stack_input(args.stack)
    outs, figures = _outputs(args, [stack])
    run, saved = steps.map_step(stack, map_args, threads=threads, progress=not args.quiet, memory=args.memory,
                                pixel_size=args.pixel_size, frame_time=args.frame_time)
    if map_args["background"] == "auto":
        _say(args, f"{stack}: background {run.background:g} (auto: the smallest sample of frames "
                   f"{saved['first']}..{saved['last']})")
    steps.write_files(steps.step_files(outs, figures, saved, None, saved, lambda part: steps.draw_map(part, saved)))
    g = saved["g"]
    for out in outs:
        _say(args, f"{out}: {g.shape[0]} x {g.shape[1]} boxes, {g.shape[2]} lags, {saved['arithmetic']} "
                   f"arithmetic")
    for plot in figures:
        _say(args, f"{plot}: the figure")


def _fit(args):
    fit_args = parameters.fit_arguments(_fit_args(args))
    threads = parameters.check_threads(args.threads)
    source = outputs.file_input(args.result, "")
    outs, figures = _outputs(args, [source], boxes=True)
    saved_map = results.load_map(source, "")
    fit, saved = steps.fit_step(saved_map, fit_args, source, threads=threads, progress=not args.quiet)
    steps.write_files(steps.step_files(outs, figures, saved_map, saved, saved,
                                       lambda part: steps.draw_fit(part, saved_map, fit, saved)))
    fitted = fit.status == fcs.FITTED
    median = float(np.median(fit.D[fitted])) if fitted.any() else float("nan")
    counts = [f"{STATUS_SHOWN[code]} {n}" for code, n in enumerate(np.bincount(fit.status.ravel(),
                                                                              minlength=len(fcs.STATUS))) if n]
    for out in outs:
        _say(args, f"{out}: {fitted.sum()} of {fitted.size} boxes fitted, median D {median:.4g} um^2/s")
        _say(args, f"{out}: status: {', '.join(counts)}")
        if exports.kind(out) == "csv":
            _say(args, f"{exports.boxes_csv(out)}: the fit of every box")
    for plot in figures:
        _say(args, f"{plot}: the figure")


# The statuses as the fit's summary line names them.
STATUS_SHOWN = {code: name.split(" (")[0] for code, name in fcs.STATUS.items()}


def _batch(args, parser):
    from . import batches

    fit_given = [getattr(args, name) is not None for name in parameters.FIT_REQUIRED]
    if any(fit_given) and not all(fit_given):
        parser.error("the fit needs all of --pixel-size, --psf-sigma and --frame-time")
    if args.scheduler and args.workers is not None:
        parser.error("--workers sets the size of the local cluster; it does not apply with --scheduler")
    analyses = _batch_analyses(args, parser)
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise FileRefusal("batch", "dask.distributed", "is not installed (Debian's python3-distributed)") from None
    paths = batches.stack_paths(*args.stacks)
    client = None
    if args.scheduler:
        from distributed import Client
        try:
            client = Client(args.scheduler)
        except (OSError, TimeoutError) as failure:
            raise FileRefusal("--scheduler", args.scheduler, f"cannot be reached: {failure}") from None
    try:
        rows = batches.batch(paths, args.out, _map_args(args), _fit_args(args) if all(fit_given) else None,
                             client=client, progress=not args.quiet, resume=args.resume, workers=args.workers,
                             threads=args.threads, formats=args.formats, analyses=analyses)
    finally:
        if client is not None:
            client.close()
    failed = [row for row in rows if row["status"] == "failed"]
    for row in failed:
        code = f" ({row['error_code']})" if row["error_code"] != "" else ""
        print(f"stackcorr: {row['path']}{code}: {row['error']}", file=sys.stderr)
    _say(args, f"{batches.summary_path(args.out)}: {len(rows) - len(failed)} of {len(rows)} stacks complete")
    _say(args, f"{batches.report_path(args.out)}: the report")
    return 1 if failed else 0


def _cross(args):
    stack = outputs.stack_input(args.stack)
    outs, figures = _outputs(args, [stack], boxes=True)
    given = {name: getattr(args, name) for name in ("channel", "cross_channel", "split", "box", "m", "levels",
                                                    "slice", "first", "last", "background")}
    given["split_offset"] = tuple(args.split_offset)
    parameters.integer(args.lags, "lags", low=1)
    (cc, both), _, files = steps.cross_step(stack, given, args.lags, args.pixel_size, args.frame_time)
    steps.write_files(files(outs, figures))
    medians = [float(np.median(f[np.isfinite(f)])) if np.isfinite(f).any() else float("nan")
               for f in (both.bound_a, both.bound_b)]
    _say(args, f"{', '.join(outs)}: {cc.g.shape[0]} x {cc.g.shape[1]} boxes, {cc.g.shape[2]} lags; median bound "
               f"fraction {medians[0]:.3f} of a, {medians[1]:.3f} of b")
    _said_files(args, outs, figures, True)


def _said_files(args, outs, figures, boxes):
    for out in outs:
        if boxes and exports.kind(out) == "csv":
            _say(args, f"{exports.boxes_csv(out)}: a row a box")
    for plot in figures:
        _say(args, f"{plot}: the figure")


def _msd(args):
    fit_args = parameters.fit_arguments({name: getattr(args, name) for name in parameters.FIT_REQUIRED})
    threads = parameters.check_threads(args.threads)
    source = outputs.file_input(args.result, "")
    outs, figures = _outputs(args, [source], boxes=True)
    saved = results.load_map(source, "")
    with np.load(source, allow_pickle=False) as stored:
        shift = stored["shift"] if "shift" in stored.files else np.zeros(2)
    if np.any(shift != 0):
        raise FileRefusal("", source, f"is a map of partners {tuple(int(v) for v in shift)} pixels away, not an "
                                      f"autocorrelation: map with --shift 0 0 for the MSD")
    found, _, files = steps.msd_step(saved, fit_args, source, r_low=args.r_low, threads=threads)
    steps.write_files(files(outs, figures))
    ok = np.isfinite(found.D)
    D = float(np.median(found.D[ok])) if ok.any() else float("nan")
    alpha = float(np.median(found.alpha[ok])) if ok.any() else float("nan")
    _say(args, f"{', '.join(outs)}: {ok.sum()} of {ok.size} boxes with a slope, median D {D:.4g} um^2/s, median "
               f"alpha {alpha:.3g}")
    _said_files(args, outs, figures, True)


# number_brightness's keywords, as the nb command's options give them.
NB_OPTIONS = ("offset", "gain", "read_noise", "first", "last", "channel", "slice", "bleach", "bleach_order",
              "bleach_window")


def _nb(args):
    threads = parameters.check_threads(args.threads)
    stack = outputs.stack_input(args.stack)
    outs, figures = _outputs(args, [stack])
    nb, _, files = steps.nb_step(stack, {name: getattr(args, name) for name in NB_OPTIONS},
                                 pixel_size=args.pixel_size, threads=threads)
    steps.write_files(files(outs, figures))
    lit = np.isfinite(nb.epsilon)
    median = float(np.median(nb.epsilon[lit])) if lit.any() else float("nan")
    corrected = "" if nb.bleached is None else f", bleach {args.bleach}"
    _say(args, f"{', '.join(outs)}: {nb.N.shape[0]} x {nb.N.shape[1]} pixels, {nb.frames} frames{corrected}, "
               f"median epsilon {median:.4g} counts a particle a frame")
    _said_files(args, outs, figures, False)


def _simulate(args):
    path = outputs.output(args.stack, "", (".tif", ".tiff"))
    density = fcs.simulate(path, **{name: getattr(args, name) for name in parameters.SIMULATE})
    _say(args, f"{path}: {args.frames} frames of {args.width} x {args.height}, {density:.4g} particles/um^2")


# The batch function's keywords that name files, as the command's options.
_API_OPTIONS = {"out_dir": "--out"}


def _refusal_line(refusal):
    """The one line a refusal prints, in the words of the command line."""
    if isinstance(refusal, ParameterError):
        value = "" if refusal.value is None else f" {shown(refusal.value)}"
        return f"{option(refusal.name)}{value}: {refusal.reason}"
    if isinstance(refusal, OSError) and refusal.filename is not None:
        return f"{shown(refusal.filename)}: {refusal.strerror or refusal}"
    if isinstance(refusal, FileRefusal) and refusal.what in _API_OPTIONS:
        return f"{_API_OPTIONS[refusal.what]} {shown(refusal.path)}: {refusal.reason}"
    if isinstance(refusal, MemoryError):
        return "no memory for this step: fewer --threads, a smaller frame window or a larger machine"
    return str(refusal)


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", parameters.BackgroundClipWarning)
            try:
                if args.command == "batch":
                    return _batch(args, parser)
                {"map": _map, "fit": _fit, "cross": _cross, "msd": _msd, "nb": _nb, "simulate": _simulate,
                 "difflaw": _law, "psf": _law}[args.command](args)
            finally:
                for warning in caught:
                    print(f"stackcorr: warning: {warning.message}", file=sys.stderr)
    except KeyboardInterrupt:
        then = " (the batch goes on with --resume)" if args.command == "batch" else ""
        print(f"\nstackcorr: interrupted; this step's outputs were not written{then}", file=sys.stderr)
        return 130
    except (StackError, ValueError, OSError, MemoryError) as refusal:
        print(f"stackcorr: {_refusal_line(refusal)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
