"""The map and fit steps as `python3 -m stackcorr map`, `fit` and `batch` run
them: what each step saves in its .npz (arrays and parameters), its figure,
and the writing of both together, under their final names only when whole."""
import os
import zipfile

import numpy as np

from . import _image_correlation, _threads, fcs, parameters
from .errors import FileRefusal
from .figures import plot_fit, plot_map
from .outputs import file_input, replacing

# The suffixes each kind of output is written with; the first is added to a
# path without one.
NPZ_SUFFIXES = (".npz",)
FIGURE_SUFFIXES = (".png", ".pdf", ".svg")

# What a map's .npz must hold for the fit.
MAP_ARRAYS = ("tau", "g", "err", "box")


def map_arguments(given):
    """The map's parameters: `given` over the defaults, checked."""
    return parameters.map_arguments(given)


def fit_arguments(given):
    """The fit's parameters: `given` over the defaults, checked."""
    return parameters.fit_arguments(given)


def map_step(stack, map_args, threads=None, progress=False):
    """The box map of `stack`: (MapRun, the arrays and parameters the map's
    .npz holds). The background saved is the one subtracted (auto's value
    when asked for); background_rule says which."""
    args = map_arguments(map_args)
    run = _image_correlation(stack, m=args["m"], levels=args["levels"], box=args["box"], shift=args["shift"],
                             mode=args["mode"], first=args["first"], last=args["last"],
                             background=args["background"], threads=threads, progress=progress, sd=args["sd"])
    tau, g, err = run.result
    saved = {"tau": tau, "g": g, "err": np.empty((0,), np.float32) if err is None else err, "mean": run.mean,
             "stack": os.fspath(stack), "box": args["box"], "shift": np.array(args["shift"]), "m": args["m"],
             "levels": run.levels, "mode": args["mode"], "first": args["first"],
             "last": args["first"] + run.frames - 1, "background": run.background,
             "background_rule": "auto" if args["background"] == "auto" else "given", "threads": _threads(threads),
             "sd": args["sd"] or "", "stack_shape": np.array(run.stack_shape)}
    return run, saved


def map_params(saved):
    """The parameters plot_map titles the figure with."""
    return {name: saved[name] for name in ("box", "m", "levels", "mode", "first", "last")} | {
        "shift": tuple(int(v) for v in saved["shift"])}


def load_map(path, what="map"):
    """The arrays of a map's .npz that the fit needs, read whole. A file that
    is not such a map (not an .npz, damaged, or without its arrays) raises
    FileRefusal."""
    path = file_input(path, what)
    not_a_map = "is not a map written by 'stackcorr map'"
    if not zipfile.is_zipfile(path):
        raise FileRefusal(what, path, f"{not_a_map}: not an .npz file")
    try:
        with np.load(path, allow_pickle=False) as stored:
            missing = [name for name in MAP_ARRAYS if name not in stored.files]
            if missing:
                raise FileRefusal(what, path, f"{not_a_map}: it lacks {', '.join(missing)}")
            saved = {name: stored[name] for name in MAP_ARRAYS}
            saved["sd"] = str(stored["sd"]) if "sd" in stored.files else ""
    except FileRefusal:
        raise
    except (OSError, ValueError, EOFError, KeyError, zipfile.BadZipFile, zipfile.LargeZipFile) as failure:
        raise FileRefusal(what, path, f"{not_a_map} ({type(failure).__name__}: {failure})") from None
    g, tau, err = saved["g"], saved["tau"], saved["err"]
    if g.ndim != 3 or tau.shape != g.shape[2:] or saved["box"].shape != () or err.shape not in ((0,), g.shape):
        raise FileRefusal(what, path, f"{not_a_map}: its arrays do not fit together")
    return saved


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
    saved = {**fit._asdict(), "result": source, "pixel_size": args["pixel_size"], "psf_sigma": args["psf_sigma"],
             "frame_time": args["frame_time"], "box": box, "a": a, "w0": w0,
             "weights": "blocking" if weighted else "none",
             "status_names": np.array([fcs.STATUS[k] for k in sorted(fcs.STATUS)])}
    return fit, saved


def draw_map(path, saved_map):
    """The map's figure into `path` (a temporary name: see write_outputs)."""
    err = saved_map["err"]
    result = (saved_map["tau"], saved_map["g"], err if err.shape == saved_map["g"].shape else None)
    plot_map(path, result, saved_map["mean"], map_params(saved_map))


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
