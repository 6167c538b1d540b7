"""The files a map or a fit is written to besides its .npz, chosen by the
suffix of each --out:

    .tif, .tiff   float32 maps, one labelled slice a map, that ImageJ opens
                  calibrated: the map's pixel (box x pixel size, um) as its
                  resolution and unit
    .ome.tif      the same maps as OME-TIFF, PhysicalSizeX/Y the map's pixel,
                  one named channel a map
    .csv          one row a box and lag: row, col, lag (frames), tau_s, g,
                  err and, after a fit, model; a fit's also NAME.boxes.csv,
                  one row a box with its results

A map whose pixel size is not known is calibrated in the stack's pixels
(unit "pixel", the map's pixel box of them); a lag whose frame time is not
known has an empty tau_s. Empty cells are values that are not numbers
(NaN): a box without partner, an err the mode has not, a model outside the
lags fitted.
"""
import os

import numpy as np

from .fit import FITTED, STATUS
from .outputs import OWN_SOFTWARE

# The Software tag of every TIFF written here: outputs.output replaces such
# a file (a result, not a stack) where it refuses any other TIFF.
SOFTWARE = OWN_SOFTWARE

DATA_SUFFIXES = (".npz", ".tif", ".tiff", ".csv")


def kind(path):
    """What an --out path writes, by its suffix: npz, ome, tiff or csv."""
    name = os.fspath(path).lower()
    if name.endswith((".ome.tif", ".ome.tiff")):
        return "ome"
    return {".npz": "npz", ".tif": "tiff", ".tiff": "tiff", ".csv": "csv"}[os.path.splitext(name)[1]]


def boxes_csv(path):
    """The per-box table written beside a fit's curves: FIT.csv -> FIT.boxes.csv."""
    stem, suffix = os.path.splitext(os.fspath(path))
    return stem + ".boxes" + suffix


def stack_calibration(path):
    """(pixel size in um, frame time in s) from a TIFF stack's ImageJ
    calibration, each None where the stack does not say it (or is not a
    TIFF tifffile reads): the resolution when its unit is um or micron, and
    finterval."""
    try:
        import tifffile
        with tifffile.TiffFile(os.fspath(path)) as tif:
            meta = tif.imagej_metadata or {}
            page = tif.pages[0]
            resolution = page.tags.get("XResolution")
            xres = resolution.value if resolution is not None else None
    except Exception:  # noqa: BLE001 -- any stack tifffile does not read simply has no calibration
        return None, None
    pixel = None
    if str(meta.get("unit", "")).lower() in ("um", "micron", "\u00b5m", "microns") and xres:
        numerator, denominator = xres
        if numerator > 0 and denominator > 0:
            pixel = denominator / numerator
    frame_time = meta.get("finterval")
    try:
        frame_time = float(frame_time) if frame_time is not None and float(frame_time) > 0 else None
    except (TypeError, ValueError):
        frame_time = None
    return pixel, frame_time


def known(value):
    """A calibration value as saved (NaN when unknown) as a float or None."""
    if value is None:
        return None
    value = float(value)
    return value if np.isfinite(value) and value > 0 else None


def amplitude(tau, g):
    """G(tau_1) - 1 at the first lag above 0, a (rows, cols) float64 map."""
    first = int(np.flatnonzero(np.asarray(tau) > 0)[0])
    return np.asarray(g[:, :, first], np.float64) - 1.0


# --- The maps a TIFF holds ------------------------------------------------------

def map_planes(saved_map):
    """[(label, (rows, cols) map)] of a map's .npz arrays: the amplitude and
    the mean intensity."""
    return [("amplitude G(tau1)-1", amplitude(saved_map["tau"], saved_map["g"])),
            ("mean intensity (counts)", np.asarray(saved_map["mean"], np.float64))]


def fit_planes(saved_map, saved_fit):
    """[(label, map)] of a fit: D, N, g_inf, chi2, status, then the map's
    amplitude and mean intensity (where the map holds them), then D_err and
    N_err."""
    planes = [("D (um^2/s)", saved_fit["D"]), ("N", saved_fit["N"]), ("g_inf", saved_fit["g_inf"]),
              ("chi2", saved_fit["chi2"]), ("status (0 fitted)", saved_fit["status"]),
              ("amplitude G(tau1)-1", amplitude(saved_map["tau"], saved_map["g"]))]
    if "mean" in saved_map:
        planes.append(("mean intensity (counts)", saved_map["mean"]))
    planes += [("D_err (um^2/s)", saved_fit["D_err"]), ("N_err", saved_fit["N_err"])]
    return [(label, np.asarray(values, np.float64)) for label, values in planes]


def map_pixel(box, pixel_size):
    """(side of a map's pixel, unit): box x pixel size in um, or box stack
    pixels when the pixel size is not known."""
    pixel_size = known(pixel_size)
    return (int(box) * pixel_size, "um") if pixel_size is not None else (float(int(box)), "pixel")


def write_tiff(path, planes, box, pixel_size):
    """The maps as an ImageJ TIFF at exactly `path`: float32 slices, each
    labelled, the map's pixel as resolution and unit."""
    import tifffile
    side, unit = map_pixel(box, pixel_size)
    data = np.stack([values for _, values in planes]).astype(np.float32)
    tifffile.imwrite(path, data, imagej=True, resolution=(1.0 / side, 1.0 / side), software=SOFTWARE,
                     metadata={"axes": "ZYX", "unit": unit, "Labels": [label for label, _ in planes]})


def write_ome(path, planes, box, pixel_size):
    """The maps as an OME-TIFF at exactly `path`: one channel a map, named by
    its label, PhysicalSizeX/Y the map's pixel."""
    import tifffile
    side, unit = map_pixel(box, pixel_size)
    unit = "\u00b5m" if unit == "um" else unit
    data = np.stack([values for _, values in planes]).astype(np.float32)
    tifffile.imwrite(path, data, ome=True, photometric="minisblack", software=SOFTWARE,
                     metadata={"axes": "CYX", "PhysicalSizeX": side, "PhysicalSizeXUnit": unit,
                               "PhysicalSizeY": side, "PhysicalSizeYUnit": unit,
                               "Channel": {"Name": [label for label, _ in planes]}})


# --- CSV --------------------------------------------------------------------------

def _cells(values):
    """Each value as CSV text that reads back to the same value of its dtype
    (9 digits for float32, the shortest exact text for float64), empty for
    NaN."""
    values = np.asarray(values)
    if values.dtype.kind in "iub":
        return [str(v) for v in values.tolist()]
    if values.dtype == np.float32:
        return ["" if v != v else f"{v:.9g}" for v in values.tolist()]
    return ["" if v != v else repr(v) for v in np.asarray(values, np.float64).tolist()]


def _write_table(path, header, columns):
    with open(path, "x", encoding="utf-8", newline="") as stream:
        stream.write(",".join(header) + "\n")
        rows = zip(*columns)
        while True:
            chunk = [",".join(row) for _, row in zip(range(65536), rows)]
            if not chunk:
                break
            stream.write("\n".join(chunk) + "\n")
        stream.flush()
        os.fsync(stream.fileno())


def write_curves(path, tau, g, err, frame_time, model=None):
    """G(tau) of every box at exactly `path`: a row a box and slot, boxes in
    row-major order and slots in lag order; row, col, lag (frames), tau_s
    (empty without a frame time), g, err (empty without one) and model when
    given (shaped like g)."""
    err = np.full(g.shape, np.nan, g.dtype) if err is None or np.shape(err) != g.shape else err
    curves = [("g", g), ("err", err)]
    if model is not None:
        curves.append(("model", np.asarray(model, np.float64)))
    write_lag_table(path, tau, frame_time, curves)


def write_lag_table(path, tau, frame_time, curves):
    """Curves of every box at exactly `path`: a row a box and slot (boxes
    row-major, slots in lag order) with row, col, lag (frames), tau_s (empty
    without a frame time), then a column a (name, (rows, cols, slots)
    array) of `curves`."""
    rows, cols, slots = curves[0][1].shape
    row, col, slot = (a.ravel() for a in np.meshgrid(np.arange(rows), np.arange(cols), np.arange(slots),
                                                     indexing="ij"))
    tau = np.asarray(tau, np.float64)
    frame_time = known(frame_time)
    tau_s = tau * frame_time if frame_time is not None else np.full_like(tau, np.nan)
    lags = tau[slot]
    columns = [_cells(row), _cells(col), _cells(lags.astype(np.int64)) if np.all(lags == np.round(lags))
               else _cells(lags), _cells(tau_s[slot])]
    columns += [_cells(np.asarray(values).ravel()) for _, values in curves]
    _write_table(path, ["row", "col", "lag", "tau_s", *(name for name, _ in curves)], columns)


def write_map_table(path, maps):
    """Maps at exactly `path`, a row a pixel or box (row-major): row, col,
    then a column a (name, (rows, cols) array) of `maps` (numbers, or text
    without commas)."""
    rows, cols = np.shape(maps[0][1])
    row, col = (a.ravel() for a in np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij"))
    columns = [_cells(row), _cells(col)]
    for _, values in maps:
        values = np.asarray(values)
        columns.append(values.ravel().tolist() if values.dtype.kind == "U" else _cells(values.ravel()))
    _write_table(path, ["row", "col", *(name for name, _ in maps)], columns)


BOX_COLUMNS = ("row", "col", "D", "D_err", "N", "N_err", "g_inf", "chi2", "status", "status_name", "lag_max_s",
               "amplitude", "mean")


def write_boxes(path, saved_map, saved_fit):
    """The fit of every box at exactly `path`, a row a box (row-major): the
    BOX_COLUMNS, D and D_err in um^2/s, lag_max_s in s, amplitude G(tau1) - 1
    and mean (counts) from the map."""
    status = np.asarray(saved_fit["status"])
    rows, cols = status.shape
    row, col = (a.ravel() for a in np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij"))
    mean = saved_map["mean"] if "mean" in saved_map else np.full(status.shape, np.nan)
    columns = [_cells(row), _cells(col)]
    columns += [_cells(np.asarray(saved_fit[k], np.float64).ravel())
                for k in ("D", "D_err", "N", "N_err", "g_inf", "chi2")]
    columns += [_cells(status.ravel().astype(np.int64)), [STATUS[int(s)] for s in status.ravel()],
                _cells(np.asarray(saved_fit["lag_max"], np.float64).ravel()),
                _cells(amplitude(saved_map["tau"], saved_map["g"]).ravel()),
                _cells(np.asarray(mean, np.float64).ravel())]
    _write_table(path, BOX_COLUMNS, columns)


def fitted_model(saved_map, saved_fit):
    """G of the fitted curve, 1 + each box's model (imfcs_model for "2d" of
    an autocorrelation, imfcs_cross_model for a shifted map), at every slot
    of every fitted box over the lags fitted (0 < tau_s <= lag_max), NaN
    elsewhere."""
    from .fit import MODEL_NAMES, MODELS
    tau_s = np.asarray(saved_map["tau"], np.float64) * float(saved_fit["frame_time"])
    g = saved_map["g"]
    model = np.full(g.shape, np.nan)
    status = np.asarray(saved_fit["status"])
    psf_z = float(saved_fit.get("psf_z", np.nan))
    shift = saved_fit.get("shift", (0, 0))
    geometry = {"a": float(saved_fit["a"]), "w0": float(saved_fit["w0"]),
                "psf_z": psf_z if np.isfinite(psf_z) else None,
                "shift": tuple(float(v) * float(saved_fit["pixel_size"]) for v in shift)}
    numbers = np.asarray(saved_fit["model"]) if "model" in saved_fit else np.zeros(status.shape, np.int8)
    for number, name in enumerate(MODEL_NAMES):
        fitted = (status == FITTED) & (numbers == number)
        if not fitted.any():
            continue
        values = {k: np.asarray(saved_fit[k], np.float64)[fitted] for k in MODELS[name].parameters}
        lag_max = np.asarray(saved_fit["lag_max"], np.float64)[fitted][:, None]
        with np.errstate(all="ignore"):
            curves = 1.0 + MODELS[name].curve(tau_s, values, geometry)
        model[fitted] = np.where((tau_s[None, :] > 0) & (tau_s[None, :] <= lag_max), curves, np.nan)
    return model


# --- One step's outputs --------------------------------------------------------------

def _by_suffix(outs, save, planes, box, pixel_size, tables):
    """[(path, write(part))] of every --out path by its suffix, the .npz
    files last (so that a whole .npz means whole exports too): `save` for
    .npz, the `planes` ([(label, map)]) for .tif / .ome.tif, and tables(path)
    the (path, write) pairs of a .csv."""
    found, last = [], []
    for path in outs:
        what = kind(path)
        if what == "npz":
            last.append((path, save))
        elif what in ("tiff", "ome"):
            write = write_ome if what == "ome" else write_tiff
            found.append((path, lambda part, write=write: write(part, planes, box, pixel_size)))
        else:
            found += tables(path)
    return found + last


def writers(outs, saved_map, saved_fit=None, save_npz=None, arrays=None):
    """[(path, write(part))] for the --out paths `outs` of a map (saved_fit
    None) or a fit: every file the step writes, the .npz files last. A
    fit's .csv adds its boxes table."""
    source = saved_fit or saved_map
    images = any(kind(path) in ("tiff", "ome") for path in outs)
    planes = None if not images else fit_planes(saved_map, saved_fit) if saved_fit is not None else \
        map_planes(saved_map)
    frame_time = saved_fit["frame_time"] if saved_fit is not None else saved_map.get("frame_time")
    model = fitted_model(saved_map, saved_fit) if saved_fit is not None and any(
        kind(path) == "csv" for path in outs) else None

    def tables(path):
        found = [(path, lambda part: write_curves(part, saved_map["tau"], saved_map["g"], saved_map["err"],
                                                  frame_time, model))]
        if saved_fit is not None:
            found.append((boxes_csv(path), lambda part: write_boxes(part, saved_map, saved_fit)))
        return found
    return _by_suffix(outs, lambda part: save_npz(part, arrays), planes, source["box"], source.get("pixel_size"),
                      tables)


# --- The analyses' outputs -------------------------------------------------------------

def nb_planes(saved):
    """[(label, map)] of number and brightness: N, B, n, epsilon, the mean
    intensity."""
    return [("N (apparent)", saved["N"]), ("B (counts, apparent)", saved["B"]), ("n (particles)", saved["n"]),
            ("epsilon (counts/particle/frame)", saved["epsilon"]), ("mean intensity (counts)", saved["mean"])]


def nb_table(saved):
    """The columns of a number and brightness .csv, a row a pixel."""
    names = ["N", "B", "n", "epsilon", "mean", "variance"]
    if np.size(saved.get("bleached", ())):
        names.append("bleached")
    return [(name, saved[name]) for name in names]


def cross_planes(saved):
    """[(label, map)] of a two-colour map: the three amplitudes, the bound
    fractions and both channels' mean intensities."""
    return [("amplitude G_x(0)-1", saved["amplitude"]), ("amplitude G_a(0)-1", saved["amplitude_a"]),
            ("amplitude G_b(0)-1", saved["amplitude_b"]), ("bound fraction of a", saved["bound_a"]),
            ("bound fraction of b", saved["bound_b"]), ("mean intensity a (counts)", saved["mean_a"]),
            ("mean intensity b (counts)", saved["mean_b"])]


def cross_table(saved):
    return [(name, saved[name]) for name in ("amplitude", "amplitude_a", "amplitude_b", "bound_a", "bound_b",
                                             "mean_a", "mean_b")]


def msd_planes(saved):
    """[(label, map)] of the MSD: D, alpha, the motion and the lags used."""
    return [("D (um^2/s)", saved["D"]), ("alpha", saved["alpha"]),
            ("motion (0 free, 1 hindered, 2 directed, 3 too few lags)", saved["motion"]),
            ("lags used", saved["lags_used"])]


def msd_table(saved, names):
    """The columns of the MSD's per-box table; `names` the motions' names by
    their codes."""
    motion = np.asarray(saved["motion"])
    return [("D", saved["D"]), ("alpha", saved["alpha"]), ("motion", motion),
            ("motion_name", np.asarray(names)[motion]), ("lags_used", saved["lags_used"])]


def analysis_writers(outs, arrays, planes, table, box, pixel_size, save_npz, curves=None):
    """[(path, write(part))] for the --out paths of an analysis, the .npz
    files last: .npz `arrays`, .tif / .ome.tif the `planes` ([(label,
    map)]), .csv the `table` ([(name, map)], a row a pixel or box) or, with
    `curves` (tau in frames, frame time, [(name, (rows, cols, slots))]), the
    curves, a row a box and lag, with the table at NAME.boxes.csv."""
    planes = [(label, np.asarray(values, np.float64)) for label, values in planes]

    def tables(path):
        if curves is None:
            return [(path, lambda part: write_map_table(part, table))]
        return [(path, lambda part: write_lag_table(part, *curves)),
                (boxes_csv(path), lambda part: write_map_table(part, table))]
    return _by_suffix(outs, lambda part: save_npz(part, arrays), planes, box, pixel_size, tables)
