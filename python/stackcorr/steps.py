"""The map and fit steps as `python3 -m stackcorr map`, `fit` and `batch` run
them: what each step saves in its .npz (arrays and parameters), its figure,
and the writing of both under their final names only when whole."""
import os
import uuid

import numpy as np

from . import _image_correlation, _threads, fcs
from .figures import plot_fit, plot_map

# The map's parameters with their defaults: image_correlation's keywords.
MAP_DEFAULTS = {"box": 1, "shift": (0, 0), "m": 16, "levels": None, "mode": "exact", "first": 1, "last": None,
                "background": 0.0, "sd": None}
# The fit's: pixel_size, psf_sigma (um) and frame_time (s) have no default.
FIT_DEFAULTS = {"pixel_size": None, "psf_sigma": None, "frame_time": None, "weights": "auto"}
FIT_REQUIRED = ("pixel_size", "psf_sigma", "frame_time")


# The values a parameter may take, where they are few.
CHOICES = {"mode": ("exact", "error"), "sd": (None, "blocking"), "weights": ("auto", "none")}


def _full_args(given, defaults, what, required=()):
    """`given` over `defaults`; a name not among them, a `required` one left
    out, or a value outside its CHOICES raises ValueError."""
    given = dict(given or {})
    unknown = sorted(set(given) - set(defaults))
    if unknown:
        raise ValueError(f"unknown {what} parameter {unknown[0]!r}; known: {', '.join(sorted(defaults))}")
    merged = {**defaults, **given}
    missing = [name for name in required if merged[name] is None]
    if missing:
        raise ValueError(f"the {what} needs {', '.join(missing)}")
    for name, choices in CHOICES.items():
        if name in merged and merged[name] not in choices:
            raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, not {merged[name]!r}")
    return merged


def map_arguments(given):
    """The map's parameters: `given` over MAP_DEFAULTS, checked."""
    return _full_args(given, MAP_DEFAULTS, "map")


def fit_arguments(given):
    """The fit's parameters: `given` over FIT_DEFAULTS, checked."""
    return _full_args(given, FIT_DEFAULTS, "fit", FIT_REQUIRED)


def map_step(stack, map_args, threads=None, progress=False):
    """The box map of `stack`: (Correlation, the arrays and parameters the
    map's .npz holds)."""
    args = map_arguments(map_args)
    shift = tuple(args["shift"])
    result, mean, levels, frames, stack_shape = _image_correlation(
        stack, m=args["m"], levels=args["levels"], box=args["box"], shift=shift, mode=args["mode"],
        first=args["first"], last=args["last"], background=args["background"], threads=threads,
        progress=progress, sd=args["sd"])
    tau, g, err = result
    saved = {"tau": tau, "g": g, "err": np.empty((0,), np.float32) if err is None else err, "mean": mean,
             "stack": os.fspath(stack), "box": args["box"], "shift": np.array(shift), "m": args["m"],
             "levels": levels, "mode": args["mode"], "first": args["first"], "last": args["first"] + frames - 1,
             "background": args["background"], "threads": _threads(threads), "sd": args["sd"] or "",
             "stack_shape": np.array(stack_shape)}
    return result, saved


def map_params(saved):
    """The parameters plot_map titles the figure with."""
    return {name: saved[name] for name in ("box", "m", "levels", "mode", "first", "last")} | {
        "shift": tuple(int(v) for v in saved["shift"])}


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
    err = saved_map["err"]
    result = (saved_map["tau"], saved_map["g"], err if err.shape == saved_map["g"].shape else None)
    with replacing(figure_path(path)) as part:
        plot_map(part, result, saved_map["mean"], map_params(saved_map))


def draw_fit(path, saved_map, fit, saved_fit):
    tau, g, err = saved_map["tau"], saved_map["g"], saved_map["err"]
    blocking = str(saved_map["sd"]) == "blocking" and err.shape == g.shape
    a, w0 = float(saved_fit["a"]), float(saved_fit["w0"])
    title = f"D of the fitted boxes\n(box {int(saved_fit['box'])}: a {a:g} um, w0 {w0:g} um)"
    with replacing(figure_path(path)) as part:
        plot_fit(part, tau * float(saved_fit["frame_time"]), g, err if blocking else None, fit, a, w0, title)


def save_npz(path, arrays):
    """np.savez into `path` (".npz" added when missing, as np.savez does),
    which appears only when whole: the arrays go to a temporary file beside
    it, renamed over `path` once written and synced."""
    path = os.fspath(path)
    if not path.endswith(".npz"):
        path += ".npz"
    with replacing(path) as part:
        with open(part, "xb") as stream:
            np.savez(stream, **arrays)
            stream.flush()
            os.fsync(stream.fileno())


def figure_path(path):
    """The file matplotlib writes for `path`: ".png" added when it has no
    suffix."""
    path = os.fspath(path)
    return path if os.path.splitext(path)[1] else path + ".png"


class replacing:
    """A temporary name in the folder of `path` (the same file system, so the
    rename is atomic); on leaving without an exception it replaces `path`,
    otherwise it is removed. The name starts with '.', holds '.part.' and
    keeps the suffix of `path` (matplotlib chooses the format by it). Every
    name is new, so a part left behind by a process that died is never
    taken for a whole file."""

    def __init__(self, path):
        self.path = os.fspath(path)

    def __enter__(self):
        folder, name = os.path.split(os.path.abspath(self.path))
        stem, suffix = os.path.splitext(name)
        self.part = os.path.join(folder, f".{stem}.part.{uuid.uuid4().hex[:12]}{suffix}")
        return self.part

    def __exit__(self, kind, value, trace):
        if kind is None:
            os.replace(self.part, self.path)
        else:
            try:
                os.unlink(self.part)
            except FileNotFoundError:
                pass
        return False
