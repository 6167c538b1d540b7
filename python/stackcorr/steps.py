"""The map and fit steps as `python3 -m stackcorr map`, `fit` and `batch` run
them: each step's arrays (results.py lays out its .npz), its figure, and
the writing of both together, under their final names only when whole."""
import os

import numpy as np

from . import fcs, parameters, results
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


def map_step(stack, map_args, threads=None, progress=False, memory=None):
    """The box map of `stack`: (MapRun, the arrays and parameters the map's
    .npz holds). The background saved is the one subtracted (auto's value
    when asked for); background_rule says which."""
    args = map_arguments(map_args)
    run = map_run(stack, **args, threads=threads, progress=progress, memory=memory)
    return run, results.map_arrays(run, args, stack, parameters.thread_count(threads))


def map_params(saved):
    """The parameters plot_map titles the figure with."""
    return {name: saved[name] for name in ("box", "m", "levels", "mode", "first", "last")} | {
        "shift": tuple(int(v) for v in saved["shift"]), "arithmetic": str(saved.get("arithmetic", "exact"))}


def fit_step(saved_map, fit_args, source, threads=None, progress=False):
    """The fit of every box of a map (the arrays a map's .npz holds): (FitMap,
    the arrays and parameters the fit's .npz holds). `source` names the map
    in the saved `result`."""
    args = fit_arguments(fit_args)
    tau, g, err, box = saved_map["tau"], saved_map["g"], saved_map["err"], int(saved_map["box"])
    blocking = str(saved_map.get("sd", "")) == "blocking" and err.shape == g.shape
    a, w0 = box * args["pixel_size"], 2.0 * args["psf_sigma"]
    weighted = blocking and args["weights"] == "auto"
    fit = fcs.fit_map((tau, g, err), a, w0, args["frame_time"], weights=err if weighted else "none",
                      threads=threads, progress=progress)
    return fit, results.fit_arrays(fit, args, source, box, a, w0, weighted)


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
    plot_fit(path, tau * float(saved_fit["frame_time"]), g, err if blocking else None, fit, a, w0, title)


def save_npz(path, arrays):
    """np.savez into exactly `path` (a temporary name: see write_outputs),
    flushed and synced."""
    with open(path, "xb") as stream:
        np.savez(stream, **arrays)
        stream.flush()
        os.fsync(stream.fileno())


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
