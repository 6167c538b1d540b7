"""Batches of stacks: the map (and the fit) of every stack of a study, one
Dask task a stack, on a local cluster of worker processes or on a running
Dask scheduler's workers.

    batch(paths, out_dir, map_args, fit_args=None, client=None, progress=True)

Every task writes <name>.png, then <name>.npz, each under a temporary name
renamed when whole, so a stack's outputs are complete when its .npz is
there. The .npz holds what `python3 -m stackcorr map` saves and, when
fitted, what `fit` saves, with `batch`, the parameters and stack it was
made from, and `seconds`. A stack the reader refuses, or one whose worker
dies more often than Dask allows, fails alone; the summary says why.
"""
import csv
import glob
import json
import os
import sys
import time
import uuid
import warnings

import numpy as np

from . import exports, fcs, report, steps
from .errors import StackError
from .parameters import FIT, MAP, thread_count
from .errors import BackgroundClipWarning, FileRefusal, ParameterError, shown
from .outputs import file_ids, output, output_folder, path_text, replacing

# The parameters as the summary's columns: the table's, the shift in two.
PARAMETER_COLUMNS = tuple(column for name in MAP
                          for column in (("shift_dy", "shift_dx") if name == "shift" else (name,))) + tuple(FIT)
COLUMNS = ("path", "name", "status", "error_code", "error", "stack_frames", "height", "width", "bytes", "frames",
           "arithmetic", *PARAMETER_COLUMNS, "boxes", "boxes_fitted", "boxes_not_converged", "boxes_too_few_points",
           "boxes_no_correlation", "boxes_at_bound", "boxes_chi2_high", "boxes_bleached", "D_median", "D_q25",
           "D_q75", "N_median", "N_q25", "N_q75", "seconds", "worker")

# A box's fit status as the summary counts it.
_STATUS_COLUMNS = {fcs.FITTED: "boxes_fitted", fcs.NOT_CONVERGED: "boxes_not_converged",
                   fcs.TOO_FEW_POINTS: "boxes_too_few_points", fcs.NO_CORRELATION: "boxes_no_correlation",
                   fcs.AT_BOUND: "boxes_at_bound", fcs.CHI2_HIGH: "boxes_chi2_high", fcs.BLEACHED: "boxes_bleached"}

STACK_SUFFIXES = (".tif", ".tiff")

# The exports a batch may write beside each stack's .npz (formats=): name ->
# suffix.
FORMATS = {"tif": ".tif", "ome.tif": ".ome.tif", "csv": ".csv"}


def export_paths(out_dir, name, formats, fitted, analyses=None):
    """The files the formats add for stack `name` (a fit's .csv brings its
    .boxes.csv), and those of the analyses (analysis_paths)."""
    paths = [os.path.join(out_dir, name + FORMATS[f]) for f in formats]
    if fitted and "csv" in formats:
        paths.append(exports.boxes_csv(os.path.join(out_dir, name + ".csv")))
    for analysis in analyses or ():
        paths += analysis_paths(out_dir, name, analysis, formats)
    return paths


# The analyses a batch may run beside each stack's map (analyses=), in the
# order they run: name -> (their options and defaults, the summary's columns).
ANALYSES = {
    "nb": ({"offset": None, "gain": 1.0, "read_noise": 0.0}, ("epsilon_median", "n_median")),
    "msd": ({"r_low": 0.2}, ("msd_D_median", "msd_alpha_median")),
    "cross": ({"cross_channel": None, "split": None, "split_offset": (0, 0), "lags": 3},
              ("bound_a_median", "bound_b_median")),
    "difflaw": ({"bins": (1, 2, 3, 4, 5)}, ("D_eff", "D_eff_err", "tau0", "tau0_err")),
}


def analysis_paths(out_dir, name, analysis, formats):
    """The files of one analysis of stack `name`: NAME.ANALYSIS.npz and .png,
    and the formats' exports (a .csv of msd or cross brings its
    .boxes.csv); the diffusion law's NAME.difflaw.csv, .json and .png."""
    stem = os.path.join(out_dir, f"{name}.{analysis}")
    if analysis == "difflaw":  # a table a bin size, the line's figures, the figure; no maps
        return [stem + ".csv", stem + ".json", stem + ".png"]
    paths = [stem + ".npz", stem + ".png"] + [stem + FORMATS[f] for f in formats]
    if analysis != "nb" and "csv" in formats:
        paths.append(exports.boxes_csv(stem + ".csv"))
    return paths


def columns(analyses=None):
    """The summary's columns: COLUMNS, then those of the analyses run."""
    return COLUMNS + tuple(column for analysis in analyses or () for column in ANALYSES[analysis][1])


def analysis_arguments(analyses, map_args, fit_args):
    """The analyses to run, checked against the map's and the fit's
    parameters before any task: None or a sequence of names (each with its
    defaults) or a dict of name -> its options (ANALYSES). Returns None for
    none, else a dict of name -> its checked options, in ANALYSES' order."""
    if analyses is None or len(analyses) == 0:
        return None
    given = dict(analyses) if isinstance(analyses, dict) else {name: {} for name in analyses}
    for name in given:
        if name not in ANALYSES:
            raise ParameterError("analyses", name, "must be among " + ", ".join(ANALYSES))
    checked = {}
    for name in (n for n in ANALYSES if n in given):
        defaults = ANALYSES[name][0]
        options = dict(given[name] or {})
        unknown = sorted(set(options) - set(defaults))
        if unknown:
            raise ParameterError(unknown[0], options[unknown[0]],
                                 f"is not an option of the {name} analysis; it takes {', '.join(defaults)}")
        checked[name] = _analysis_check(name, {**defaults, **options}, map_args, fit_args)
    return checked



def _needs_fitted_autocorrelation(name, what, takes, map_args, fit_args):
    """Refuses analysis `name` (`what`) in a batch without the fit's geometry or on a shifted map."""
    if fit_args is None:
        raise ParameterError("analyses", name, f"{what} needs the fit's --pixel-size, --psf-sigma and --frame-time")
    if any(map_args["shift"]):
        raise ParameterError("analyses", name, f"{what} {takes}: no --shift")

def _analysis_check(name, args, map_args, fit_args):
    from . import parameters
    if name == "nb":
        if args["offset"] is None:
            raise ParameterError("offset", None, "the nb analysis needs the camera offset, --offset")
        args["offset"] = parameters.real(args["offset"], "offset")
        args["gain"] = parameters.positive(args["gain"], "gain")
        args["read_noise"] = parameters.real(args["read_noise"], "read_noise")
        if args["read_noise"] < 0:
            raise ParameterError("read_noise", args["read_noise"], "must be 0 or more")
    elif name == "msd":
        _needs_fitted_autocorrelation(name, "the MSD", "takes an autocorrelation", map_args, fit_args)
        args["r_low"] = parameters.real(args["r_low"], "r_low")
        if not 0 < args["r_low"] < 1:
            raise ParameterError("r_low", args["r_low"], "must be above 0 and below 1")
    elif name == "difflaw":
        from . import diffusion_law as laws
        _needs_fitted_autocorrelation(name, "the diffusion law", "maps autocorrelations", map_args, fit_args)
        args["bins"] = [int(b) for b in laws.check_bins(args["bins"], 3)]
        laws.check_options(*_law_options(map_args, fit_args))
    else:
        from .cross import SPLITS
        if (args["cross_channel"] is None) == (args["split"] is None):
            raise ParameterError("cross_channel", args["cross_channel"], "the cross analysis needs "
                                 "--cross-channel (with the map's --channel) or --split, one of them")
        if args["split"] is not None:
            if args["split"] not in SPLITS:
                raise ParameterError("split", args["split"], "must be one of horizontal, vertical")
            if map_args["channel"] is not None:
                raise ParameterError("split", args["split"], "splits a plain stack; a hyperstack's channels are "
                                                             "given with --channel and --cross-channel instead")
            offset = parameters.check_shift(args["split_offset"])
            args["split_offset"] = [int(offset[0]), int(offset[1])]
        else:
            if tuple(args["split_offset"]) != (0, 0):
                raise ParameterError("split_offset", tuple(args["split_offset"]), "applies to --split only")
            args["cross_channel"] = parameters.integer(args["cross_channel"], "cross_channel", low=1)
            if map_args["channel"] is None or map_args["channel"] == args["cross_channel"]:
                raise ParameterError("cross_channel", args["cross_channel"], "needs the map's --channel, another "
                                                                             "channel")
            args["split_offset"] = [0, 0]
        args["lags"] = parameters.integer(args["lags"], "lags", low=1)
    return args


def _analysis_files(analysis, args, path, name, out_dir, map_args, fit_args, saved_map, formats, threads):
    """One analysis of a stack: (its summary columns, its (path, write)
    pairs), its .npz last."""
    stem = os.path.join(out_dir, f"{name}.{analysis}")
    outs = [stem + FORMATS[f] for f in formats] + [stem + ".npz"]
    pixel_size = None if fit_args is None else fit_args["pixel_size"]
    if analysis == "nb":
        nb_args = {**args, **{k: map_args[k] for k in ("first", "last", "channel", "slice", "bleach",
                                                          "bleach_order", "bleach_window")}}
        nb, _, files = steps.nb_step(path, nb_args, pixel_size=pixel_size, threads=threads)
        summary = {"epsilon_median": _median(nb.epsilon), "n_median": _median(nb.n)}
    elif analysis == "msd":
        found, _, files = steps.msd_step(saved_map, fit_args, name + ".npz", r_low=args["r_low"], threads=threads)
        summary = {"msd_D_median": _median(found.D), "msd_alpha_median": _median(found.alpha)}
    elif analysis == "difflaw":
        from . import diffusion_law as laws
        map_options, fit_options = _law_options(map_args, fit_args)
        law = laws.difflaw(path, args["bins"], fit_args["pixel_size"], fit_args["psf_sigma"], fit_args["frame_time"],
                           threads=threads, map_options=map_options, fit_options=fit_options)
        summary = {k: float(getattr(law, k)) for k in ANALYSES["difflaw"][1]}
        return summary, [(stem + ".png", lambda part: laws.plot_law(part, law, title=f"{name}: FCS diffusion law")),
                         (stem + ".csv", lambda part: laws.write_table(part, law)),
                         (stem + ".json", lambda part: laws.write_json(part, laws.law_summary(law)))]
    else:
        given = {k: map_args[k] for k in ("channel", "box", "m", "levels", "slice", "first", "last", "background")}
        given |= {k: args[k] for k in ("cross_channel", "split")}
        given["split_offset"] = tuple(args["split_offset"])
        frame_time = None if fit_args is None else fit_args["frame_time"]
        (_, both), _, files = steps.cross_step(path, given, args["lags"], pixel_size, frame_time)
        summary = {"bound_a_median": _median(both.bound_a), "bound_b_median": _median(both.bound_b)}
    return summary, files(outs, [stem + ".png"])


def _law_options(map_args, fit_args):
    """The map's and the fit's options that the diffusion law takes from the
    batch's (its box sizes are its own)."""
    from . import diffusion_law as laws
    return ({k: map_args[k] for k in laws.MAP_OPTIONS if k in map_args},
            {k: fit_args[k] for k in laws.FIT_OPTIONS if k in fit_args})


def _median(values):
    finite = np.asarray(values, np.float64)
    finite = finite[np.isfinite(finite)]
    return float(np.median(finite)) if finite.size else float("nan")


def stack_paths(*patterns):
    """The stacks a command names, as `python3 -m stackcorr batch` takes them.

    Parameters
    ----------
    *patterns : str or os.PathLike
        Each a folder, which gives its .tif and .tiff files (any case, not
        those of its subfolders); a glob pattern ('**' crosses folders),
        which gives the files it matches (any suffix); or a file.

    Returns
    -------
    list of str
        The files, each pattern's sorted, in the order of the patterns, each
        file once (where first named).

    Raises
    ------
    stackcorr.FileRefusal
        For a folder without a .tif or .tiff file, a pattern that matches no
        file, a path that does not exist, or one that is not a path or holds
        a NUL character.

    Examples
    --------
    >>> import os, tempfile
    >>> from stackcorr.batches import stack_paths
    >>> folder = tempfile.mkdtemp()
    >>> for name in ("b.tif", "a.TIFF", "notes.txt"):
    ...     open(os.path.join(folder, name), "w").close()
    >>> [os.path.basename(p) for p in stack_paths(folder, os.path.join(folder, "b.tif"))]
    ['a.TIFF', 'b.tif']
    """
    found = []
    for pattern in patterns:
        pattern = path_text(pattern, "")
        if os.path.isdir(pattern):
            names = [os.path.join(pattern, n) for n in os.listdir(pattern)
                     if os.path.splitext(n)[1].lower() in STACK_SUFFIXES]
            if not any(os.path.isfile(n) for n in names):
                raise FileRefusal("", pattern, "the folder holds no .tif or .tiff file")
        elif glob.has_magic(pattern):
            names = glob.glob(pattern, recursive=True)
            if not any(os.path.isfile(n) for n in names):
                raise FileRefusal("", pattern, "matches no file")
        elif os.path.exists(pattern):
            names = [pattern]
        else:
            raise FileRefusal("", pattern, "no such file or folder")
        found += sorted(n for n in names if os.path.isfile(n))
    return list(dict.fromkeys(found))


def output_names(paths):
    """Each stack's name, the stem of its file; two stacks of one name would
    write the same outputs, so they raise ValueError."""
    names = {}
    for path in paths:
        name = os.path.splitext(os.path.basename(os.fspath(path)))[0]
        if name in names:
            raise ValueError(f"{names[name]} and {os.fspath(path)} would both write {name}.npz; "
                             f"give them different names or batch them into different folders")
        names[name] = os.fspath(path)
    return list(names)


def batch(paths, out_dir, map_args, fit_args=None, client=None, progress=True, resume=False, workers=None,
          threads=None, formats=(), analyses=None):
    """Maps, and fits when fit_args is given, every stack of `paths`: one
    Dask task a stack, writing <name>.npz and <name>.png into out_dir.

    <name> is the stem of the stack's file. Each task writes both outputs
    under temporary names and renames them when whole, the .npz last, so a
    stack's outputs are complete when its .npz is there. The .npz holds what
    `python3 -m stackcorr map` saves and, when fitted, what `fit` saves,
    with `batch` (the stack file and parameters it was made from) and
    `seconds`. A stack the reader refuses, or one whose worker dies more
    often than Dask allows, fails alone; its row says why.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The stacks (stack_paths gives them from folders and patterns); no two
        of one name.
    out_dir : str or os.PathLike
        The folder of the outputs, created when its parent exists. It records
        the parameters in stackcorr-batch.json, so that its results always
        share one set.
    map_args : dict
        image_correlation's parameters, a subset of box, shift, m, levels,
        mode, first, last, background and sd (pixels, frames and counts as
        there); the others take their defaults.
    fit_args : dict, optional
        The fit's: pixel_size and psf_sigma (um, object space) and
        frame_time (s), required, and weights ("auto", the default, or
        "none"). Each box is fitted with a = box x pixel_size and w0 = 2
        psf_sigma. None (the default): no fit.
    client : distributed.Client, optional
        A client of a running Dask scheduler, whose workers take the
        stacks. None (the default) starts a LocalCluster of `workers` worker
        processes, one stack at a time each, closed at the end.
    progress : bool, optional
        Stacks done, failed and remaining on standard error (default True).
    resume : bool, optional
        True: a stack whose outputs are complete, made from the same stack
        file (path, size, modification time) and parameters, is not redone.
    workers : int, optional
        The local cluster's worker processes; None (the default):
        default_workers, as many as the cores, the stacks and the memory
        allow. Not with a client.
    threads : int, optional
        The module's threads a stack, 1 .. 4096; None (the default): the
        worker's host's cores over the stacks that host runs at once.
    formats : sequence of str, optional
        Exports written beside each .npz, any of "tif", "ome.tif" and "csv"
        (FORMATS; stackcorr.exports writes them); none by default.
    analyses : sequence of str or dict, optional
        Analyses run on each stack beside its map, any of "nb" (number and
        brightness, with the map's frames, channel, slice and bleach
        correction), "msd" (of the map; needs fit_args) and "cross" (the
        two-colour map with the map's box, m, levels, background, channel
        and slice): names, or a dict of name -> its options (ANALYSES: nb
        offset, required, gain and read_noise; msd r_low; cross
        cross_channel or split and split_offset, and lags). Each writes
        NAME.ANALYSIS.npz and .png, and the formats' exports, and adds its
        columns to the summary (the median epsilon and n; the median D and
        alpha of the MSD; the median bound fractions). None by default.

    Besides summary.csv, out_dir gets report.html (stackcorr.report): a row
    a stack with its thumbnails, status counts and links to its files.

    Returns
    -------
    list of dict
        One row a stack, in the order of `paths`, with the COLUMNS (and
        those of the analyses run: columns(analyses)), also
        written to out_dir/summary.csv: its status ("done", "resumed",
        "failed" with the error, and the error_code of a stack the reader
        refuses, or "not run" when the batch was stopped), the stack's
        shape, the parameters, the boxes of each fit status and the median
        and quartiles of D (um^2/s) and N over the fitted boxes.

    Raises
    ------
    stackcorr.ParameterError
        Before any task starts, for parameters that no stack could take (an
        unknown name, a value out of range, a fit without pixel_size,
        psf_sigma or frame_time), or workers given with a client.
    stackcorr.FileRefusal
        Before any task starts, for an output folder that cannot be made or
        written, an output that would land on an input or an existing stack,
        or a folder whose results were made with other parameters (recorded
        in out_dir/stackcorr-batch.json).
    ValueError
        For two stacks of one name, which would write the same outputs.
    KeyboardInterrupt
        Stopped (Ctrl-C): the tasks not ended are cancelled and the summary
        marks each stack as it stands.
    """
    paths = [path_text(p, "") for p in paths]
    names = output_names(paths)
    map_args = steps.map_arguments(map_args)
    map_args["shift"] = [int(v) for v in map_args["shift"]]
    fit_args = None if fit_args is None else steps.fit_arguments(fit_args)
    threads = None if threads is None else thread_count(threads)
    formats = list(dict.fromkeys(formats))
    for f in formats:
        if f not in FORMATS:
            raise ParameterError("formats", f, "must be among " + ", ".join(FORMATS))
    if workers is not None and client is not None:
        raise ParameterError("workers", workers, "sets the size of the local cluster; it does not apply to a "
                                                 "given client")
    analyses = analysis_arguments(analyses, map_args, fit_args)
    out_dir = output_folder(out_dir, "out_dir")
    _check_outputs(out_dir, paths, names, formats, fit_args is not None, analyses)
    _claim_folder(out_dir, map_args, fit_args, analyses)

    own_cluster = None
    if not paths:
        _write_summary(summary_path(out_dir), [], analyses)
        report.write_report(report_path(out_dir), [], out_dir)
        return []
    if client is None:
        workers = workers if workers is not None else default_workers(paths)
        own_cluster, client = local_cluster(workers)
    rows = [None] * len(paths)
    try:
        _run(client, paths, names, out_dir, map_args, fit_args, threads, resume, progress, rows, formats, analyses)
    finally:
        if own_cluster is not None:
            # Its workers end with it, so no task of theirs writes after the
            # summary has said how each stack stands; the parts those it
            # stopped were writing go with them.
            client.close()
            own_cluster.close()
            _remove_parts(out_dir, names)
        for k, row in enumerate(rows):
            if row is None:
                rows[k] = _as_it_stands(paths[k], names[k], out_dir, map_args, fit_args, formats, analyses)
        _write_summary(summary_path(out_dir), rows, analyses)
        report.write_report(report_path(out_dir), rows, out_dir)
    return rows


# The record of the parameters a folder's results are made with.
PARAMETERS_FILE = "stackcorr-batch.json"


def summary_path(out_dir):
    return os.path.join(os.fspath(out_dir), "summary.csv")


def report_path(out_dir):
    return os.path.join(os.fspath(out_dir), "report.html")


def _check_outputs(out_dir, paths, names, formats=(), fitted=False, analyses=None):
    """Every file the batch writes, checked as a command checks its outputs:
    never an input, an existing stack or a folder, nor one file of two
    stacks (a stack's analysis named as another stack is)."""
    inputs = file_ids(paths)
    output(summary_path(out_dir), "summary", (".csv",), inputs)
    output(report_path(out_dir), "report", (".html",), inputs)
    output(os.path.join(out_dir, PARAMETERS_FILE), "parameters", (".json",), inputs)
    owners = {}
    for path, name in zip(paths, names):
        output(os.path.join(out_dir, name + ".npz"), "output", steps.NPZ_SUFFIXES, inputs)
        output(os.path.join(out_dir, name + ".png"), "figure", steps.FIGURE_SUFFIXES, inputs)
        for written in export_paths(out_dir, name, formats, fitted, analyses):
            suffixes = steps.FIGURE_SUFFIXES if written.endswith(".png") else (".json",) \
                if written.endswith(".json") else exports.DATA_SUFFIXES
            output(written, "output", suffixes, inputs)
        if analyses:
            for written in [name + ".npz", name + ".png"] + export_paths("", name, formats, fitted, analyses):
                if written in owners:
                    raise ValueError(f"{owners[written]} and {path} would both write {written}; give them "
                                     f"different names or batch them into different folders")
                owners[written] = path


def _claim_folder(out_dir, map_args, fit_args, analyses=None):
    """Records the parameters in out_dir, or refuses a folder whose results
    were made with others, naming those that differ: one folder's outputs
    and summary always describe one set of parameters."""
    record = os.path.join(out_dir, PARAMETERS_FILE)
    wanted = {"map": map_args, "fit": fit_args} | ({} if analyses is None else {"analyses": analyses})
    if os.path.exists(record):
        try:
            with open(record, encoding="utf-8") as stream:
                before = json.load(stream)
            before = {"map": dict(before["map"]), "fit": None if before["fit"] is None else dict(before["fit"])} | (
                {"analyses": dict(before["analyses"])} if before.get("analyses") is not None else {})
        except (OSError, ValueError, KeyError, TypeError):
            raise FileRefusal("out_dir", out_dir, f"its {PARAMETERS_FILE} cannot be read; remove it to batch "
                                                  f"into this folder again") from None
        if json.dumps(before, sort_keys=True) == json.dumps(wanted, sort_keys=True):
            return
        raise FileRefusal("out_dir", out_dir, "holds results made with other parameters ("
                          + _differences(before, wanted) + "); give another folder")
    with replacing(record) as part:
        with open(part, "x", encoding="utf-8") as stream:
            json.dump(wanted, stream, sort_keys=True, indent=1)


def _differences(before, wanted):
    said = []
    old, new = before.get("analyses"), wanted.get("analyses")
    if json.dumps(old, sort_keys=True) != json.dumps(new, sort_keys=True):
        said.append(f"analyses {_analyses_text(old)} there, {_analyses_text(new)} here")
    for step in ("map", "fit"):
        old, new = before[step], wanted[step]
        if old is None or new is None:
            if old != new:
                said.append(f"fit {'none' if old is None else 'given'} there, {'none' if new is None else 'given'} "
                            f"here")
            continue
        for name in sorted(set(old) | set(new)):
            if old.get(name) != new.get(name):
                said.append(f"{name} {_cell_text(old.get(name))} there, {_cell_text(new.get(name))} here")
    return "; ".join(said)


def _analyses_text(analyses):
    if not analyses:
        return "none"
    return " ".join(name + ("(" + ", ".join(f"{k} {_cell_text(v)}" for k, v in sorted(options.items())) + ")")
                    for name, options in analyses.items())


def _cell_text(value):
    return "none" if value is None else shown(value)


def _remove_parts(out_dir, names):
    """Removes the temporary files of the outputs of `names` (outputs.part_name)."""
    stems = [""] + [f".{a}" for a in ANALYSES]
    for name in names:
        for stem in (s + kind for s in stems for kind in ("", ".ome", ".boxes")):
            for part in glob.glob(os.path.join(glob.escape(out_dir), f".{glob.escape(name)}{stem}.part.*")):
                try:
                    os.unlink(part)
                except OSError:
                    pass


def _as_it_stands(path, name, out_dir, map_args, fit_args, formats=(), analyses=None):
    """The row of a stack whose task did not report: done when its outputs
    are complete (it ended as the batch stopped), else not run."""
    row = _row(path, name, map_args, fit_args, analyses)
    try:
        saved = _complete_outputs(os.path.join(out_dir, name + ".npz"), os.path.join(out_dir, name + ".png"),
                                  _made_from(path, map_args, fit_args, analyses),
                                  export_paths(out_dir, name, formats, fit_args is not None, analyses))
    except OSError:
        saved = None
    if saved is not None:
        return row | _outcome(saved, worker=False) | {"status": "done"}
    return row | {"status": "not run", "error": "the batch was stopped"}


# A worker's peak over one stack, from `make bench-batch`: the process, and
# the file's bytes three times over (the stack, its traces, the maps).
WORKER_BASE = 200 << 20
WORKER_FACTOR = 3


def default_workers(paths, available=None):
    """As many workers as there are cores and stacks, and as 80 % of the
    memory available holds at the peak a worker reaches over the largest
    stack; at least one."""
    if available is None:
        import psutil
        available = psutil.virtual_memory().available
    largest = max((os.path.getsize(p) for p in paths if os.path.isfile(p)), default=0)
    peak = WORKER_BASE + WORKER_FACTOR * largest
    return max(1, min(len(paths), thread_count(None), int(0.8 * available) // peak))


# glibc's malloc, in the worker processes: Dask's nannies set
# MALLOC_TRIM_THRESHOLD_, which also stops malloc from raising its mmap
# threshold as large blocks are freed, so every numpy temporary above 128 KiB
# would be a fresh mapping, faulted in page by page (the blocking error and
# the fit took twice as long). Blocks up to 32 MiB come from the heap again.
WORKER_ENVIRONMENT = {"MALLOC_MMAP_THRESHOLD_": 32 << 20}


def local_cluster(workers, **options):
    """A LocalCluster of `workers` worker processes, one Dask thread each,
    with WORKER_ENVIRONMENT, and a Client of it: (cluster, client)."""
    import logging

    import dask
    from distributed import Client, LocalCluster

    settings = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_ENVIRONMENT.items()}
    with dask.config.set(settings):
        cluster = LocalCluster(n_workers=thread_count(workers), threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.ERROR, **options)
    return cluster, Client(cluster)


def _run(client, paths, names, out_dir, map_args, fit_args, threads, resume, progress, rows, formats=(),
         analyses=None):
    """Submits a task a stack and fills `rows` as they end; stopped early
    (Ctrl-C), it cancels the tasks not ended."""
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    slots = _slots_by_host(client)
    tag = uuid.uuid4().hex[:8]
    futures = {}
    for k, (path, name) in enumerate(zip(paths, names)):
        future = client.submit(run_stack, path, name, out_dir, map_args, fit_args, resume, threads, slots,
                               formats, analyses, key=f"stackcorr-{name}-{tag}", pure=False)
        futures[future] = k
    counts = {"done": 0, "resumed": 0, "failed": 0}
    shown = _Progress(len(paths)) if progress else None
    try:
        for future in as_completed(futures):
            k = futures[future]
            try:
                rows[k] = future.result()
            except KilledWorker as death:
                rows[k] = _row(paths[k], names[k], map_args, fit_args, analyses) | {
                    "status": "failed", "error": f"its worker died every time it ran ({death}); the batch went on"}
            except Exception as failure:  # a fault of the task itself, not of the stack: reported, not raised
                rows[k] = _row(paths[k], names[k], map_args, fit_args, analyses) | {
                    "status": "failed", "error": f"{type(failure).__name__}: {failure}"}
            counts[rows[k]["status"]] += 1
            if shown:
                shown(counts)
    finally:
        left = [future for future, k in futures.items() if rows[k] is None]
        if left:
            client.cancel(left)


def _slots_by_host(client):
    """The stacks each host runs at once: the Dask threads of its workers."""
    slots = {}
    for info in client.scheduler_info().get("workers", {}).values():
        slots[info["host"]] = slots.get(info["host"], 0) + int(info.get("nthreads", 1))
    return slots


def _task_threads(threads, slots):
    if threads is not None:
        return threads
    try:
        from distributed import get_worker
        from distributed.comm import get_address_host
        worker = get_worker()
        host, own = get_address_host(worker.address), worker.state.nthreads
    except (ImportError, ValueError, AttributeError):
        host, own = None, 1
    return max(1, thread_count(None) // max(1, slots.get(host, own)))


def run_stack(path, name, out_dir, map_args, fit_args, resume, threads, slots, formats=(), analyses=None):
    """One stack's task: its outputs and its summary row. A refusal of the
    stack or of a parameter, and a failure to write, end in the row."""
    started = time.perf_counter()
    row = _row(path, name, map_args, fit_args, analyses)
    npz, png = os.path.join(out_dir, name + ".npz"), os.path.join(out_dir, name + ".png")
    try:
        made_from = _made_from(path, map_args, fit_args, analyses)
        also = export_paths(out_dir, name, formats, fit_args is not None, analyses)
        if resume:
            saved = _complete_outputs(npz, png, made_from, also)
            if saved is not None:
                return row | _outcome(saved) | {"status": "resumed"}
        threads = _task_threads(threads, slots)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", BackgroundClipWarning)
            calibration = {} if fit_args is None else {"pixel_size": fit_args["pixel_size"],
                                                         "frame_time": fit_args["frame_time"]}
            _, saved_map = steps.map_step(path, map_args, threads=threads, **calibration)
        saved_fit = None
        if fit_args is not None:
            fit, saved_fit = steps.fit_step(saved_map, fit_args, name + ".npz", threads=threads)
            saved = saved_map | saved_fit
            draw = lambda part: steps.draw_fit(part, saved_map, fit, saved_fit)  # noqa: E731
        else:
            saved = saved_map
            draw = lambda part: steps.draw_map(part, saved_map)  # noqa: E731
        pairs = []
        for analysis, options in (analyses or {}).items():
            summary, files = _analysis_files(analysis, options, path, name, out_dir, map_args, fit_args, saved_map,
                                             formats, threads)
            saved |= summary
            pairs += files
        saved |= {"batch": made_from, "seconds": round(time.perf_counter() - started, 3)}
        outs = [os.path.join(out_dir, name + FORMATS[f]) for f in formats] + [npz]
        steps.write_files(pairs + steps.step_files(outs, [png], saved_map, saved_fit, saved, draw))
    except StackError as refusal:
        return row | {"status": "failed", "error_code": refusal.code, "error": refusal.reason,
                      "seconds": round(time.perf_counter() - started, 3)}
    except (ValueError, OSError, MemoryError) as refusal:
        reason = str(refusal) or type(refusal).__name__
        return row | {"status": "failed", "error": reason, "seconds": round(time.perf_counter() - started, 3)}
    return row | _outcome(saved) | {"status": "done"}


def _made_from(path, map_args, fit_args, analyses=None):
    """The stack file (absolute path, size, modification time) and the
    parameters, as one JSON text: outputs made from anything else are redone
    on a resume."""
    info = os.stat(path)
    made = {"stack": os.path.abspath(path), "bytes": info.st_size, "mtime_ns": info.st_mtime_ns, "map": map_args,
            "fit": fit_args}
    if analyses is not None:
        made["analyses"] = analyses
    return json.dumps(made, sort_keys=True)


def _complete_outputs(npz, png, made_from, also=()):
    if not all(os.path.isfile(p) for p in (npz, png, *also)):
        return None
    try:
        with np.load(npz, allow_pickle=False) as stored:
            if "batch" not in stored.files or str(stored["batch"]) != made_from:
                return None
            return {name: stored[name] for name in stored.files}
    except Exception:  # noqa: BLE001 -- any read error (cut, damaged, not an .npz) makes the result missing
        return None


def _row(path, name, map_args, fit_args, analyses=None):
    row = dict.fromkeys(columns(analyses), "")
    row |= {"path": path, "name": name, **{k: _cell(v) for k, v in map_args.items() if k != "shift"},
            "shift_dy": map_args["shift"][0], "shift_dx": map_args["shift"][1]}
    if fit_args is not None:
        row |= {k: _cell(v) for k, v in fit_args.items()}
    try:
        row["bytes"] = os.path.getsize(path)
    except OSError:
        pass
    return row


def _cell(value):
    if isinstance(value, (list, tuple)):
        return ",".join(str(v) for v in value)
    return "" if value is None else value


def _outcome(saved, worker=True):
    """The summary's columns that a stack's saved arrays give."""
    stack_frames, height, width = (int(v) for v in saved["stack_shape"])
    first, last = int(saved["first"]), int(saved["last"])
    g = saved["g"]
    out = {"stack_frames": stack_frames, "height": height, "width": width, "first": first, "last": last,
           "frames": last - first + 1, "arithmetic": str(saved["arithmetic"]) if "arithmetic" in saved else "exact",
           "levels": int(saved["levels"]), "boxes": g.shape[0] * g.shape[1],
           "background": float(saved["background"]), "seconds": round(float(saved["seconds"]), 3)}
    if worker:
        try:
            from distributed import get_worker
            out["worker"] = get_worker().address
        except (ImportError, ValueError):
            pass
    for analysis in ANALYSES.values():
        for column in analysis[1]:
            if column in saved:
                out[column] = float(saved[column])
    if "status" in saved:
        status = saved["status"]
        out |= {column: int(np.count_nonzero(status == code)) for code, column in _STATUS_COLUMNS.items()}
        fitted = status == fcs.FITTED
        for field in ("D", "N"):
            values = saved[field][fitted]
            if values.size:
                q25, median, q75 = np.percentile(values, [25, 50, 75])
                out |= {f"{field}_median": float(median), f"{field}_q25": float(q25), f"{field}_q75": float(q75)}
    return out


def _write_summary(path, rows, analyses=None):
    with replacing(path) as part:
        with open(part, "x", encoding="utf-8", newline="") as stream:
            writer = csv.DictWriter(stream, fieldnames=columns(analyses), lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows)


class _Progress:
    """Stacks done, failed and remaining on standard error: redrawn in place
    on a terminal, else a line each time a tenth of the stacks has ended."""

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = stream if stream is not None else sys.stderr
        isatty = getattr(self.stream, "isatty", None)
        self.terminal = bool(isatty and isatty())
        self.shown = 0

    def __call__(self, counts):
        done = counts["done"] + counts["resumed"]
        remaining = self.total - done - counts["failed"]
        resumed = f" ({counts['resumed']} complete before)" if counts["resumed"] else ""
        line = f"batch: {done} done{resumed}, {counts['failed']} failed, {remaining} remaining"
        if self.terminal:
            self.stream.write("\r" + line + ("\n" if remaining == 0 else ""))
        else:
            tenth = 10 * (self.total - remaining) // self.total if self.total else 10
            if tenth == self.shown and remaining:
                return
            self.shown = tenth
            self.stream.write(line + "\n")
        self.stream.flush()
