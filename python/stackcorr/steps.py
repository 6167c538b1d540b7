"""The map and fit steps as `python3 -m stackcorr map`, `fit` and `batch` run
them: each step's arrays (results.py lays out its .npz), its figure, and
the writing of both together, under their final names only when whole."""
import os

import numpy as np

from . import exports, fcs, parameters, results
from .correlators import BlockingCorrelation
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
    shift = tuple(int(v) for v in saved_map.get("shift", (0, 0)))
    weighted = blocking and args["weights"] == "auto"
    segments = saved_map.get("segments") if weighted else None
    fit = fcs.fit_map((tau, g, err), a, w0, args["frame_time"], weights=err if weighted else "none",
                      threads=threads, progress=progress, fit_lags=args["fit_lags"], fix=args["fix"],
                      model=args["model"], psf_z=args["psf_z"], segments=segments,
                      bleached=_bleached(saved_map), max_bleach=args["max_bleach"], shift=shift,
                      pixel_size=args["pixel_size"])
    kind = "none" if not weighted else "covariance" if segments is not None else "blocking"
    return fit, results.fit_arrays(fit, args, source, box, a, w0, kind, shift)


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
    shift = saved_fit.get("shift", (0, 0))
    offset = tuple(float(v) * float(saved_fit["pixel_size"]) for v in shift)
    geometry = {"a": a, "w0": w0, "psf_z": psf_z if np.isfinite(psf_z) else None, "shift": offset}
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


# --- The analyses beside the map ---------------------------------------------------------

def _calibrated(stack, pixel_size, frame_time):
    """pixel_size and frame_time, each checked, or where None the stack's own
    ImageJ calibration where it has one."""
    if pixel_size is not None:
        pixel_size = parameters.positive(pixel_size, "pixel_size")
    if frame_time is not None:
        frame_time = parameters.positive(frame_time, "frame_time")
    if (pixel_size is None or frame_time is None) and isinstance(stack, (str, os.PathLike)):
        own_pixel, own_frame = exports.stack_calibration(stack)
        pixel_size = own_pixel if pixel_size is None else pixel_size
        frame_time = own_frame if frame_time is None else frame_time
    return pixel_size, frame_time


def _nan(value):
    return float("nan") if value is None else float(value)


def nb_step(stack, nb_args, pixel_size=None, threads=None):
    """Number and brightness of `stack` (nb_args: number_brightness's
    keywords but threads): (NumberBrightness, the .npz's arrays, files),
    files(outs, figures) giving the (path, write) pairs of its --out and
    --plot paths."""
    from . import brightness
    pixel_size, _ = _calibrated(stack, pixel_size, None)
    nb = brightness.number_brightness(stack, **nb_args, threads=threads)
    arrays = brightness.nb_arrays(nb, stack, nb_args["offset"], nb_args.get("gain", 1.0),
                                  nb_args.get("read_noise", 0.0), nb_args.get("first", 1))
    arrays |= {"bleach": nb_args.get("bleach", "none"), "bleach_order": nb_args.get("bleach_order", 4),
               "bleach_window": nb_args.get("bleach_window") or 0,
               "bleached": np.empty((0,)) if nb.bleached is None else nb.bleached, "pixel_size": _nan(pixel_size)}

    def files(outs, figures):
        return [(path, lambda part: brightness.plot_number_brightness(part, nb)) for path in figures] + \
            exports.analysis_writers(outs, arrays, exports.nb_planes(arrays), exports.nb_table(arrays), 1, pixel_size,
                                     save_npz)
    return nb, arrays, files


def cross_step(stack, cross_args, lags=3, pixel_size=None, frame_time=None):
    """The two-colour map of `stack` (cross_args: cross_correlation's
    keywords) and its bound fractions over `lags` lags: ((CrossCorrelation,
    CoDiffusion), the .npz's arrays, files) as nb_step gives them."""
    from . import cross
    lags = parameters.integer(lags, "lags", low=1)
    pixel_size, frame_time = _calibrated(stack, pixel_size, frame_time)
    cc = cross.cross_correlation(stack, **cross_args)
    both = cross.co_diffusion(cc, lags)
    arrays = cross.cross_arrays(cc, both, stack, {**cross_args, "lags": lags})
    arrays |= {"pixel_size": _nan(pixel_size), "frame_time": _nan(frame_time),
               "tau_s": cc.tau * frame_time if frame_time is not None else np.empty((0,))}
    curves = (cc.tau, frame_time, [("g", cc.g), ("g_a", cc.g_a), ("g_b", cc.g_b)])

    def files(outs, figures):
        return [(path, lambda part: cross.plot_cross(part, cc, both)) for path in figures] + \
            exports.analysis_writers(outs, arrays, exports.cross_planes(arrays), exports.cross_table(arrays),
                                     int(cross_args["box"]), pixel_size, save_npz, curves)
    return (cc, both), arrays, files


def msd_step(saved_map, fit_args, source, r_low=0.2, threads=None):
    """The MSD of every box of a map (the arrays a map's .npz holds, an
    autocorrelation), fit_args the fit's pixel_size, psf_sigma and
    frame_time: (MSDMap, the .npz's arrays, files) as nb_step gives them.
    `source` names the map in the saved `result`."""
    from . import displacement
    args = fit_arguments({name: fit_args[name] for name in parameters.FIT_REQUIRED})
    err = saved_map["err"] if np.shape(saved_map["err"]) == np.shape(saved_map["g"]) else None
    box = int(saved_map["box"])
    a, w0 = box * args["pixel_size"], 2.0 * args["psf_sigma"]
    # A BlockingCorrelation, so that the fit of N and g_inf weights by the
    # blocking error as msd's weights="auto" does for the map it returns.
    blocking = err is not None and str(saved_map["sd"]) == "blocking"
    result = BlockingCorrelation(saved_map["tau"], saved_map["g"], err) if blocking else \
        (saved_map["tau"], saved_map["g"], None)
    found = displacement.msd(result, a, w0, args["frame_time"], r_low=r_low, threads=threads)
    names = np.array([displacement.MOTION[k] for k in sorted(displacement.MOTION)])
    arrays = {**found._asdict(), "tau_s": found.tau, "result": source, "a": a, "w0": w0, "box": box,
              "frame_time": args["frame_time"], "pixel_size": args["pixel_size"], "r_low": r_low,
              "motion_names": names}
    del arrays["tau"]
    curves = (saved_map["tau"], args["frame_time"], [("msd", found.msd)])

    def files(outs, figures):
        return [(path, lambda part: displacement.plot_msd(part, found)) for path in figures] + \
            exports.analysis_writers(outs, arrays, exports.msd_planes(arrays), exports.msd_table(arrays, names),
                                     box, args["pixel_size"], save_npz, curves)
    return found, arrays, files
