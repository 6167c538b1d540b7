"""The .npz files of the map and of the fit: what each holds, in which
unit, under which layout version, and the reader of a map for the fit.

A map's .npz holds MAP_FIELDS, a fit's FIT_FIELDS (and, from a batch, the
map's too, with `batch` and `seconds`); both hold `layout_version` and
`units`, a JSON object of each field's unit ("" for a pure number or a
count of things). Strings are stored as numpy unicode scalars, so np.load
reads every file without pickle.

Layout versions: 1, the maps of 8- and 16-bit stacks (float32 g and err);
2 adds `arithmetic`, "exact" or "double" (float64 g and err, the map of a
stack of float or 32-bit samples); 3 adds the bleach correction (`bleach`
and the fields after it: empty arrays, and bleach "none", for a map without
it). A map of layout 1 reads as "exact".
"""
import json
import os
import zipfile

import numpy as np

from .errors import FileRefusal
from .fit import STATUS
from .outputs import file_input

LAYOUT_VERSION = 3

# field: (unit, what it is)
MAP_FIELDS = {
    "tau": ("frames", "the lag of every slot"),
    "g": ("", "G(tau) of every box, rows x cols x slots; NaN without partner or products"),
    "arithmetic": ("", "exact (the plug-ins' integer traces, float32 values) or double (float64 throughout)"),
    "err": ("", "the mode's standard errors or the blocking error, shaped like g; empty in the exact mode"),
    "mean": ("counts", "every box's mean sample a pixel, background subtracted"),
    "stack": ("", "the stack's path"),
    "stack_shape": ("", "the stack's frames, height and width"),
    "box": ("pixels", "box side"),
    "shift": ("pixels", "the partner box's offset (dy, dx)"),
    "m": ("lags", "lags on the first level"),
    "levels": ("", "levels"),
    "mode": ("", "exact or error"),
    "channel": ("", "the hyperstack's channel read, from 1 (1 for a plain stack)"),
    "slice": ("", "the hyperstack's slice read, from 1 (1 for a plain stack)"),
    "first": ("frame", "first frame, from 1"),
    "last": ("frame", "last frame"),
    "background": ("counts", "the background subtracted"),
    "background_rule": ("", "auto (the smallest sample of the frames) or given"),
    "threads": ("", "threads asked for"),
    "sd": ("", "blocking when err is the blocking error, else empty"),
    "bleach": ("", "the bleach correction of the traces: none, exp, exp2, poly or window"),
    "bleach_order": ("", "the polynomial's order of bleach poly (0 for the others)"),
    "bleach_window": ("frames", "the segments' frames of bleach window (0 for the others)"),
    "bleached": ("", "the fraction of the fluorescence bleached over the frames, 1 - f(last) / f(first), per box "
                     "(the larger of the box's and its partner's), rows x cols; NaN where nothing was corrected"),
    "bleach_names": ("", "the names of the decay's parameters, by the last axis of bleach_params"),
    "bleach_params": ("", "every box's decay parameters, rows x cols x parameters (A and c in counts, k per frame; "
                          "see stackcorr.bleach.Bleach)"),
    "bleach_frames": ("frame", "the centre frame of every bin of the coarse sampling of the traces"),
    "bleach_trace": ("counts", "every box's trace (its sum a frame) averaged over each bin, rows x cols x bins"),
    "bleach_decay": ("counts", "the fitted decay at the bins' centres, rows x cols x bins"),
}
FIT_FIELDS = {
    "D": ("um^2/s", "diffusion coefficient of every box"),
    "N": ("", "mean number of particles in the observation area"),
    "g_inf": ("", "offset of G - 1"),
    "chi2": ("", "reduced chi^2 over the lags fitted"),
    "status": ("", "the fit's status of every box (status_names)"),
    "D_err": ("um^2/s", "standard error of D"),
    "N_err": ("", "standard error of N"),
    "lag_max": ("s", "longest lag fitted"),
    "result": ("", "the map fitted"),
    "pixel_size": ("um", "pixel side in object space"),
    "psf_sigma": ("um", "the PSF's standard deviation"),
    "frame_time": ("s", "time from frame to frame"),
    "box": ("pixels", "box side"),
    "a": ("um", "box side in object space"),
    "w0": ("um", "the PSF's 1/e^2 radius, 2 psf_sigma"),
    "weights": ("", "blocking or none"),
    "status_names": ("", "the name of every status, by its number"),
}

# What a map's .npz must hold for the fit.
FIT_NEEDS = ("tau", "g", "err", "box")


def _units(fields):
    return json.dumps({name: unit for name, (unit, _) in fields.items()}, sort_keys=True)


def map_arrays(run, args, stack, threads):
    """The arrays a map's .npz holds: maps.MapRun `run` of the checked map
    parameters `args` on `stack`, with `threads` threads."""
    tau, g, err = run.result
    return {"layout_version": LAYOUT_VERSION, "units": _units(MAP_FIELDS), "tau": tau, "g": g,
            "arithmetic": run.result.arithmetic, "err": np.empty((0,), g.dtype) if err is None else err,
            "mean": run.mean, "stack": os.fspath(stack),
            "stack_shape": np.array(run.stack_shape), "box": args["box"], "shift": np.array(args["shift"]),
            "m": args["m"], "levels": run.levels, "mode": args["mode"], "channel": run.channel,
            "slice": run.slice, "first": args["first"],
            "last": args["first"] + run.frames - 1, "background": run.background,
            "background_rule": "auto" if args["background"] == "auto" else "given", "threads": threads,
            "sd": args["sd"] or "", **_bleach_arrays(run.bleach, args)}


def _bleach_arrays(bleach, args):
    """The bleach correction's fields of a map's .npz (empty arrays without
    it)."""
    if bleach is None:
        empty = np.empty((0,))
        return {"bleach": "none", "bleach_order": 0, "bleach_window": 0, "bleached": empty,
                "bleach_names": np.array([], dtype="<U1"), "bleach_params": empty, "bleach_frames": empty,
                "bleach_trace": empty.astype(np.float32), "bleach_decay": empty.astype(np.float32)}
    return {"bleach": bleach.method, "bleach_order": bleach.order, "bleach_window": bleach.window,
            "bleached": bleach.bleached, "bleach_names": np.array(bleach.names, dtype="<U8"),
            "bleach_params": bleach.params, "bleach_frames": bleach.frames, "bleach_trace": bleach.trace,
            "bleach_decay": bleach.decay}


def fit_arrays(fit, args, source, box, a, w0, weighted):
    """The arrays a fit's .npz holds: fit.FitMap `fit` of the map `source`
    with the checked fit parameters `args`."""
    return {**fit._asdict(), "layout_version": LAYOUT_VERSION, "units": _units(FIT_FIELDS), "result": source,
            "pixel_size": args["pixel_size"], "psf_sigma": args["psf_sigma"], "frame_time": args["frame_time"],
            "box": box, "a": a, "w0": w0, "weights": "blocking" if weighted else "none",
            "status_names": np.array([STATUS[k] for k in sorted(STATUS)])}


def load_map(path, what="map"):
    """The arrays of a map's .npz that the fit needs, read whole, with its sd
    ("" when it has none) and arithmetic ("exact" for a map of layout 1,
    which has none). A file that is not such a map (not an .npz, damaged, or
    without its arrays) raises FileRefusal."""
    path = file_input(path, what)
    not_a_map = "is not a map written by 'stackcorr map'"
    if not zipfile.is_zipfile(path):
        raise FileRefusal(what, path, f"{not_a_map}: not an .npz file")
    try:
        with np.load(path, allow_pickle=False) as stored:
            missing = [name for name in FIT_NEEDS if name not in stored.files]
            if missing:
                raise FileRefusal(what, path, f"{not_a_map}: it lacks {', '.join(missing)}")
            saved = {name: stored[name] for name in FIT_NEEDS}
            saved["sd"] = str(stored["sd"]) if "sd" in stored.files else ""
            saved["arithmetic"] = str(stored["arithmetic"]) if "arithmetic" in stored.files else "exact"
            bleached = stored["bleached"] if "bleached" in stored.files else None
            saved["bleached"] = bleached if bleached is not None and bleached.shape == saved["g"].shape[:2] else None
    except FileRefusal:
        raise
    except (OSError, ValueError, EOFError, KeyError, zipfile.BadZipFile, zipfile.LargeZipFile) as failure:
        raise FileRefusal(what, path, f"{not_a_map} ({type(failure).__name__}: {failure})") from None
    g, tau, err = saved["g"], saved["tau"], saved["err"]
    if g.ndim != 3 or tau.shape != g.shape[2:] or saved["box"].shape != () or err.shape not in ((0,), g.shape):
        raise FileRefusal(what, path, f"{not_a_map}: its arrays do not fit together")
    return saved
