"""The map and fit steps as `python3 -m stackcorr map`, `fit` and `batch` run
them: each step's arrays (results.py lays out its .npz), its figure, and
the writing of both together, under their final names only when whole."""
import os

import numpy as np

from . import exports, fcs, parameters, results
from .figures import plot_fit, plot_map
from .maps import map_run
from .outputs import replacing

# The suffixes each kind of output is written with; the first is added to a
# path without one.
NPZ_SUFFIXES = (".npz",)
FIGURE_SUFFIXES = (".png", ".pdf", ".svg")

def map_arguments(given):
    """The map's parameters: `given` over the defaults, checked."""
    return parameters.map_arguments(given)


def fit_arguments(given):
    """The fit's parameters: `given` over the defaults, checked."""
    return parameters.fit_arguments(given)


def map_step(stack, map_args, threads=None, progress=False, memory=None, pixel_size=None, frame_time=None):
    """The box map of `stack`: (MapRun, the arrays and parameters the map's
    .npz holds). The background saved is the one subtracted (auto's value
    when asked for); background_rule says which. pixel_size (um) and
    frame_time (s) calibrate the outputs; where None, the stack's own
    ImageJ calibration gives them when it has one."""
    args = map_arguments(map_args)
    if pixel_size is not None:
        pixel_size = parameters.positive(pixel_size, "pixel_size")
    if frame_time is not None:
        frame_time = parameters.positive(frame_time, "frame_time")
    # The segments come with the correlation, in the same pass (a map
    # corrected by bleach window has none: its segments are correlated apart).
    with_segments = args["sd"] == "blocking" and args.get("bleach", "none") != "window"
    run = map_run(stack, **args, threads=threads, progress=progress, memory=memory, segments=with_segments or None)
    if pixel_size is None or frame_time is None:
        own_pixel, own_frame = exports.stack_calibration(stack) if isinstance(stack, (str, os.PathLike)) \
            else (None, None)
        pixel_size = own_pixel if pixel_size is None else pixel_size
        frame_time = own_frame if frame_time is None else frame_time
    saved = results.map_arrays(run, args, stack, parameters.thread_count(threads), pixel_size, frame_time)
    if args["sd"] == "blocking":
        # What the fit estimates the covariance of G across lags from.
        segments = fcs.map_segments(stack, run, args["box"], args["shift"], args["m"], args["first"])
        if segments is not None:
            saved["segments"] = segments
    return run, saved


def map_params(saved):
    """The parameters plot_map titles the figure with."""
    return {name: saved[name] for name in ("box", "m", "levels", "mode", "first", "last")} | {
        "shift": tuple(int(v) for v in saved["shift"]), "arithmetic": str(saved.get("arithmetic", "exact")),
        "frame_time": float(saved["frame_time"]) if "frame_time" in saved else None}


def fit_step(saved_map, fit_args, source, threads=None, progress=False):
    """The fit of every box of a map (the arrays a map's .npz holds): (FitMap,
    the arrays and parameters the fit's .npz holds). `source` names the map
    in the saved `result`."""
    args = fit_arguments(fit_args)
    tau, g, err, box = saved_map["tau"], saved_map["g"], saved_map["err"], int(saved_map["box"])
    blocking = str(saved_map.get("sd", "")) == "blocking" and err.shape == g.shape
    a, w0 = box * args["pixel_size"], 2.0 * args["psf_sigma"]
    weighted = blocking and args["weights"] == "auto"
    segments = saved_map.get("segments") if weighted else None
    fit = fcs.fit_map((tau, g, err), a, w0, args["frame_time"], weights=err if weighted else "none",
                      threads=threads, progress=progress, fit_lags=args["fit_lags"], fix=args["fix"],
                      model=args["model"], psf_z=args["psf_z"], segments=segments,
                      bleached=_bleached(saved_map), max_bleach=args["max_bleach"])
    kind = "none" if not weighted else "covariance" if segments is not None else "blocking"
    return fit, results.fit_arrays(fit, args, source, box, a, w0, kind)


def _bleached(saved_map):
    """The map's fraction bleached per box, or None for a map without bleach
    correction (its field empty or missing)."""
    bleached = saved_map.get("bleached")
    return None if bleached is None or np.size(bleached) == 0 else bleached


def draw_map(path, saved_map):
    """The map's figure into `path` (a temporary name: see write_outputs)."""
    err = saved_map["err"]
    result = (saved_map["tau"], saved_map["g"], err if err.shape == saved_map["g"].shape else None)
    method = str(saved_map.get("bleach", "none"))
    bleach = None if method == "none" else {name: saved_map[name] for name in (
        "bleach", "bleach_frames", "bleach_trace", "bleach_decay", "bleached")}
    plot_map(path, result, saved_map["mean"], map_params(saved_map), bleach)


def draw_fit(path, saved_map, fit, saved_fit):
    tau, g, err = saved_map["tau"], saved_map["g"], saved_map["err"]
    blocking = str(saved_map["sd"]) == "blocking" and err.shape == g.shape
    a, w0 = float(saved_fit["a"]), float(saved_fit["w0"])
    title = f"D of the fitted boxes\n(box {int(saved_fit['box'])}: a {a:g} um, w0 {w0:g} um)"
    psf_z = float(saved_fit.get("psf_z", np.nan))
    geometry = {"a": a, "w0": w0, "psf_z": psf_z if np.isfinite(psf_z) else None}
    plot_fit(path, tau * float(saved_fit["frame_time"]), g, err if blocking else None, fit, geometry, title,
             str(saved_fit.get("models", "2d")))


def save_npz(path, arrays):
    """np.savez into exactly `path` (a temporary name: see write_outputs),
    flushed and synced."""
    with open(path, "xb") as stream:
        np.savez(stream, **arrays)
        stream.flush()
        os.fsync(stream.fileno())


def write_files(pairs):
    """Every (path, write(part)) of `pairs` written under a temporary name,
    then all renamed in order (so put the .npz last: a whole .npz means
    whole outputs); an error or Ctrl-C leaves the files there before as
    they were."""
    paths = [path for path, _ in pairs]
    with replacing(*paths) as parts:
        parts = [parts] if len(paths) == 1 else parts
        for (_, write), part in zip(pairs, parts):
            write(part)


def step_files(outs, figures, saved_map, saved_fit, arrays, draw):
    """The (path, write) pairs of one map or fit step: its figures, the
    exports of its --out paths, its .npz files last."""
    return [(path, draw) for path in figures] + exports.writers(outs, saved_map, saved_fit, save_npz, arrays)


def write_outputs(npz, arrays, figure=None, draw=None):
    """The .npz of `arrays` at `npz` and, when `figure` is given, draw(part)
    at `figure`: both written under temporary names and renamed when both
    are whole, the .npz last (so a whole .npz means a whole figure), and an
    error or Ctrl-C leaves the files there before as they were."""
    if figure is None:
        with replacing(npz) as part:
            save_npz(part, arrays)
        return
    with replacing(figure, npz) as (figure_part, npz_part):
        save_npz(npz_part, arrays)
        draw(figure_part)
