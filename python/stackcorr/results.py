"""The .npz files of the map and of the fit: what each holds, in which
unit, under which layout version, and the reader of a map for the fit.

A map's .npz holds MAP_FIELDS, a fit's FIT_FIELDS (and, from a batch, the
map's too, with `batch` and `seconds`); both hold `layout_version` and
`units`, a JSON object of each field's unit ("" for a pure number or a
count of things). Strings are stored as numpy unicode scalars, so np.load
reads every file without pickle.

Layout versions: 1, the maps of 8- and 16-bit stacks (float32 g and err);
2 adds `arithmetic`, "exact" or "double" (float64 g and err, the map of a
stack of float or 32-bit samples). A map of layout 1 reads as "exact";
3 adds the map's calibration, `pixel_size` (um) and `frame_time` (s), each
NaN where not known, and `tau_s`, the lags in seconds (empty without a
frame time); 4 adds the bleach correction (`bleach` and the fields after
it: empty arrays, and bleach "none", for a map without it). Every field of
an earlier layout is still there, in its unit.
"""
import json
import os
import zipfile

import numpy as np

from .errors import FileRefusal
from .fit import MODEL_NAMES, STATUS
from .outputs import file_input

LAYOUT_VERSION = 4

# field: (unit, what it is)
MAP_FIELDS = {
    "tau": ("frames", "the lag of every slot"),
    "tau_s": ("s", "the lag of every slot, tau x frame_time; empty when the frame time is not known"),
    "pixel_size": ("um", "the stack's pixel side in object space; NaN when not known"),
    "frame_time": ("s", "time from frame to frame; NaN when not known"),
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
    "segments": ("", "with sd blocking: G's deviations over the record's segments, rows x cols x segments x slots "
                     "(NaN beyond a segment's length), what the fit's covariance is estimated from"),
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
    "weights": ("", "covariance (the segments'), blocking (the blocking error alone) or none"),
    "D2": ("um^2/s", "model 2d2: the slower component's D"),
    "F2": ("", "model 2d2: the fraction of the particles of the slower component"),
    "D2_err": ("um^2/s", "standard error of D2"),
    "F2_err": ("", "standard error of F2"),
    "g_inf_err": ("", "standard error of g_inf"),
    "lag_min": ("s", "shortest lag fitted"),
    "dof": ("", "lags fitted less the free parameters"),
    "p_value": ("", "the probability of a chi^2 at least as large under the model"),
    "shrinkage": ("", "the shrinkage of the box's covariance toward its diagonal, 0 .. 1"),
    "p_2d": ("", "the probability of model 2d given the box's data (of the models fitted)"),
    "p_2d2": ("", "the probability of model 2d2"),
    "p_3d": ("", "the probability of model 3d"),
    "p_2d_flow": ("", "the probability of model 2d-flow"),
    "vx": ("um/s", "model 2d-flow: the flow velocity to the right"),
    "vy": ("um/s", "model 2d-flow: the flow velocity down"),
    "vx_err": ("um/s", "standard error of vx"),
    "vy_err": ("um/s", "standard error of vy"),
    "shift": ("pixels", "the map's partner offset (dy, dx); (0, 0) for an autocorrelation"),
    "model": ("", "the model each box's values are of: 0 2d, 1 2d2, 2 3d, 3 2d-flow, -1 none (model_names)"),
    "bleached": ("", "the fraction bleached of every box, from the map (NaN without)"),
    "fit_lags": ("lags", "the lag numbers fitted, FIRST:LAST, or empty for the default"),
    "fix": ("", "the parameters held fixed, NAME=VALUE,..."),
    "models": ("", "the models fitted, joined by commas"),
    "psf_z": ("um", "the light sheet's axial 1/e^2 half-width (NaN without)"),
    "max_bleach": ("", "the fraction bleached above which a box is bleached beyond the limit"),
    "model_names": ("", "the name of every model, by its number"),
    "status_names": ("", "the name of every status, by its number"),
}

# What a map's .npz must hold for the fit, and what the fit's outputs take
# from it where it holds them.
FIT_NEEDS = ("tau", "g", "err", "box")
FIT_TAKES = ("mean", "pixel_size", "frame_time", "shift")


def _units(fields):
    return json.dumps({name: unit for name, (unit, _) in fields.items()}, sort_keys=True)


def map_arrays(run, args, stack, threads, pixel_size=None, frame_time=None):
    """The arrays a map's .npz holds: maps.MapRun `run` of the checked map
    parameters `args` on `stack`, with `threads` threads; pixel_size (um)
    and frame_time (s) where known, else None."""
    tau, g, err = run.result
    frame_time = float("nan") if frame_time is None else float(frame_time)
    tau_s = tau * frame_time if frame_time == frame_time else np.empty((0,), np.float64)
    return {"layout_version": LAYOUT_VERSION, "units": _units(MAP_FIELDS), "tau": tau, "g": g,
            "tau_s": tau_s, "pixel_size": float("nan") if pixel_size is None else float(pixel_size),
            "frame_time": frame_time,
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


def fit_arrays(fit, args, source, box, a, w0, weights, shift=(0, 0)):
    """The arrays a fit's .npz holds: fit.FitMap `fit` of the map `source`
    (of partners `shift` pixels away) with the checked fit parameters
    `args`, weighted by `weights` ("covariance", "blocking" or "none")."""
    fix = args["fix"]
    fix = "" if fix is None else fix if isinstance(fix, str) else ",".join(fix) if isinstance(fix, (list, tuple)) \
        else ",".join(f"{k}={v:g}" for k, v in dict(fix).items())
    fit_lags = args["fit_lags"]
    fit_lags = "" if fit_lags is None else fit_lags if isinstance(fit_lags, str) else ":".join(map(str, fit_lags))
    return {**fit._asdict(), "layout_version": LAYOUT_VERSION, "units": _units(FIT_FIELDS), "result": source,
            "pixel_size": args["pixel_size"], "psf_sigma": args["psf_sigma"], "frame_time": args["frame_time"],
            "box": box, "a": a, "w0": w0, "weights": weights, "shift": np.array(shift, np.int64),
            "status_names": np.array([STATUS[k] for k in sorted(STATUS)]), "fit_lags": fit_lags, "fix": fix,
            "models": str(args["model"]), "psf_z": np.nan if args["psf_z"] is None else float(args["psf_z"]),
            "max_bleach": float(args["max_bleach"]), "model_names": np.array(MODEL_NAMES)}


def load_map(path, what="map"):
    """The arrays of a map's .npz that the fit needs (and FIT_TAKES where
    it holds them), read whole, with its sd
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
            saved = {name: stored[name] for name in FIT_NEEDS + FIT_TAKES if name in stored.files}
            saved["sd"] = str(stored["sd"]) if "sd" in stored.files else ""
            for optional in ("segments", "bleached"):
                if optional in stored.files:
                    saved[optional] = stored[optional]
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
    if "mean" in saved and saved["mean"].shape != g.shape[:2]:
        del saved["mean"]
    if "shift" in saved and (saved["shift"].shape != (2,) or saved["shift"].dtype.kind not in "iu"):
        raise FileRefusal(what, path, f"{not_a_map}: its shift is not two whole numbers")
    return saved
