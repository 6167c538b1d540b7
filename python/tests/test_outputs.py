"""The outputs of `python3 -m stackcorr map` and `fit` by suffix: ImageJ and
OME-TIFF maps read back calibrated with tifffile, the .csv read back with
numpy equal to the .npz, figures in every format, and the rules on what an
output may replace."""
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import stackcorr
from stackcorr import exports, fcs, results

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
PIXEL, SIGMA, FRAME = 0.1, 0.08, 1e-3


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], cwd=cwd, env=ENV,
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A simulated 16 x 16 stack mapped (box 2, the blocking error) and fitted,
    every output of both written."""
    folder = tmp_path_factory.mktemp("outputs")
    fcs.simulate(folder / "sim.tif", 16, 16, 1500, 4.0, SIGMA, PIXEL, FRAME, 20, 50.0, 100, 3)
    done = run("map", "sim.tif", "--box", 2, "--sd", "blocking", "--pixel-size", PIXEL, "--frame-time", FRAME,
               "--out", "m.npz", "--out", "m.tif", "--out", "m.ome.tif", "--out", "m.csv", "--quiet", cwd=folder)
    assert done.returncode == 0, done.stderr
    done = run("fit", "m.npz", "--pixel-size", PIXEL, "--psf-sigma", SIGMA, "--frame-time", FRAME, "--out",
               "f.npz", "--out", "f.tif", "--out", "f.ome.tif", "--out", "f.csv", "--quiet", cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder


def npz(path):
    with np.load(path, allow_pickle=False) as stored:
        return {name: stored[name] for name in stored.files}


def test_npz_layout_has_units_and_seconds(written):
    saved = npz(written / "m.npz")
    assert int(saved["layout_version"]) == results.LAYOUT_VERSION
    assert saved["tau_s"].tobytes() == (saved["tau"] * FRAME).tobytes()
    assert (float(saved["pixel_size"]), float(saved["frame_time"])) == (PIXEL, FRAME)
    units = __import__("json").loads(str(saved["units"]))
    assert (units["tau"], units["tau_s"], units["pixel_size"], units["mean"]) == ("frames", "s", "um", "counts")


@pytest.mark.parametrize("name, labels", [
    ("m", ["amplitude G(tau1)-1", "mean intensity (counts)"]),
    ("f", ["D (um^2/s)", "N", "g_inf", "chi2", "status (0 fitted)", "amplitude G(tau1)-1",
           "mean intensity (counts)", "D_err (um^2/s)", "N_err"]),
])
def test_tiff_maps_open_calibrated(written, name, labels):
    saved_map = npz(written / "m.npz")
    expected = exports.map_planes(saved_map) if name == "m" else exports.fit_planes(saved_map,
                                                                                     npz(written / "f.npz"))
    side = 2 * PIXEL
    with tifffile.TiffFile(written / f"{name}.tif") as tif:
        meta = tif.imagej_metadata
        page = tif.pages[0]
        numerator, denominator = page.tags["XResolution"].value
        data = tif.asarray()
        assert (meta["unit"], meta["Labels"], meta["images"]) == ("um", labels, len(labels))
        assert numerator / denominator == pytest.approx(1 / side, rel=1e-6)
        assert page.tags["YResolution"].value == page.tags["XResolution"].value
    with tifffile.TiffFile(written / f"{name}.ome.tif") as tif:
        pixels = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Pixels"]
        assert (pixels["PhysicalSizeX"], pixels["PhysicalSizeY"]) == (side, side)
        assert pixels["PhysicalSizeXUnit"] == "\u00b5m"
        assert [c["Name"] for c in pixels["Channel"]] == labels
        ome = tif.asarray()
    want = np.stack([values for _, values in expected]).astype(np.float32)
    for got in (data, ome):
        assert got.dtype == np.float32 and got.shape == (len(labels), 8, 8)
        np.testing.assert_array_equal(got, want)


def test_csv_reads_back_equal_to_the_npz(written):
    saved_map, saved_fit = npz(written / "m.npz"), npz(written / "f.npz")
    g, tau = saved_map["g"], saved_map["tau"]
    for name in ("m", "f"):
        table = np.genfromtxt(written / f"{name}.csv", delimiter=",", names=True)
        assert table.size == g.size
        assert np.array_equal(table["row"].reshape(g.shape), np.indices(g.shape)[0])
        assert np.array_equal(table["col"].reshape(g.shape), np.indices(g.shape)[1])
        assert table["lag"].reshape(g.shape)[0, 0].tobytes() == tau.tobytes()
        assert table["tau_s"].reshape(g.shape)[0, 0].tobytes() == saved_map["tau_s"].tobytes()
        assert table["g"].astype(np.float32).reshape(g.shape).tobytes() == g.tobytes()
        assert table["err"].astype(np.float32).reshape(g.shape).tobytes() == saved_map["err"].tobytes()
    model = np.genfromtxt(written / "f.csv", delimiter=",", names=True)["model"].reshape(g.shape)
    fitted = saved_fit["status"] == fcs.FITTED
    r, c = np.argwhere(fitted)[0]
    lags = (tau > 0) & (tau * FRAME <= saved_fit["lag_max"][r, c])
    np.testing.assert_allclose(model[r, c, lags] - 1, fcs.imfcs_model(
        tau[lags] * FRAME, saved_fit["D"][r, c], saved_fit["N"][r, c], saved_fit["g_inf"][r, c], 2 * PIXEL,
        2 * SIGMA), rtol=1e-12)
    assert np.isnan(model[r, c, ~lags]).all() and np.isnan(model[~fitted]).all()
    boxes = np.genfromtxt(written / "f.boxes.csv", delimiter=",", names=True, dtype=None, encoding="utf-8")
    assert boxes.dtype.names == exports.BOX_COLUMNS
    for field in ("D", "N", "g_inf", "chi2", "D_err", "N_err"):
        assert boxes[field].reshape(fitted.shape).tobytes() == saved_fit[field].tobytes(), field
    assert np.array_equal(boxes["status"].reshape(fitted.shape), saved_fit["status"])
    assert set(boxes["status_name"]) <= set(stackcorr.STATUS.values())


def test_calibration_from_the_stack_or_in_pixels(tmp_path):
    """Without --pixel-size and --frame-time the stack's ImageJ calibration
    is used; without that the maps are in the stack's pixels and tau_s is
    empty."""
    frames = np.random.default_rng(1).poisson(50, (200, 8, 12)).astype(np.uint16)
    tifffile.imwrite(tmp_path / "calibrated.tif", frames, imagej=True, resolution=(1 / 0.25, 1 / 0.25),
                     metadata={"unit": "um", "finterval": 0.002, "axes": "TYX"})
    tifffile.imwrite(tmp_path / "plain.tif", frames)
    for stack, side, unit, frame_time in (("calibrated", 0.75, "um", 0.002), ("plain", 3.0, "pixel", None)):
        done = run("map", f"{stack}.tif", "--box", 3, "--out", f"{stack}.npz", "--out", f"{stack}.tif.csv",
                   "--out", f"{stack}-maps.tif", "--quiet", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        with tifffile.TiffFile(tmp_path / f"{stack}-maps.tif") as tif:
            numerator, denominator = tif.pages[0].tags["XResolution"].value
            assert (tif.imagej_metadata["unit"], denominator / numerator) == (unit, pytest.approx(side))
        saved = npz(tmp_path / f"{stack}.npz")
        tau_s = np.genfromtxt(tmp_path / f"{stack}.tif.csv", delimiter=",", names=True)["tau_s"]
        if frame_time is None:
            assert np.isnan(float(saved["frame_time"])) and saved["tau_s"].size == 0 and np.isnan(tau_s).all()
        else:
            assert float(saved["frame_time"]) == frame_time
            np.testing.assert_array_equal(tau_s[:saved["tau"].size], saved["tau"] * frame_time)


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".pdf", b"%PDF"), (".svg", b"<?xml")])
def test_figures_by_suffix(written, suffix, magic):
    for command in (["map", "sim.tif", "--box", 2, "--out", f"again{suffix}.npz"],
                    ["fit", "m.npz", "--pixel-size", PIXEL, "--psf-sigma", SIGMA, "--frame-time", FRAME,
                     "--out", f"fit{suffix}.npz"]):
        figure = f"{command[0]}-figure{suffix}"
        done = run(*command, "--plot", figure, "--quiet", cwd=written)
        assert done.returncode == 0, done.stderr
        assert (written / figure).read_bytes()[:len(magic)] == magic


@pytest.mark.parametrize("outs, words", [
    (["sim.tif"], "is an input of this command"),
    (["other.tif"], "is an existing TIFF stack"),
    (["x.npz", "x.npz"], "is written twice"),
    (["x.txt"], "this option writes .npz, .tif, .tiff or .csv files, not .txt"),
])
def test_outputs_refused(written, outs, words):
    (written / "other.tif").write_bytes((written / "sim.tif").read_bytes())
    before = {p.name: p.stat().st_mtime_ns for p in written.iterdir()}
    done = run("map", "sim.tif", *[a for out in outs for a in ("--out", out)], "--quiet", cwd=written)
    assert done.returncode == 1 and words in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
    assert {p.name: p.stat().st_mtime_ns for p in written.iterdir()} == before


def test_own_maps_are_replaced_but_never_an_input(written):
    """A TIFF of maps that stackcorr wrote is a result: a second run replaces
    it. Given as the stack to map, it is an input and is refused."""
    before = (written / "m.tif").stat().st_mtime_ns
    done = run("map", "sim.tif", "--box", 2, "--out", "m.tif", "--quiet", cwd=written)
    assert done.returncode == 0, done.stderr
    assert (written / "m.tif").stat().st_mtime_ns != before
    done = run("map", "m.tif", "--out", "m.tif", "--quiet", cwd=written)
    assert done.returncode == 1 and "is an input of this command" in done.stderr


# --- The analyses' outputs -----------------------------------------------------------------

@pytest.fixture(scope="module")
def analysed(tmp_path_factory):
    """A two-colour hyperstack (12 x 10 pixels a channel) through nb (with the
    bleach correction), cross and msd, every output of each written."""
    folder = tmp_path_factory.mktemp("analyses")
    fcs.simulate_two_colour(folder / "two.tif", 12, 10, 700, 1.0, SIGMA, PIXEL, FRAME, 5, 5, 5, 40.0, 40.0, seed=3)
    calibration = ["--pixel-size", PIXEL, "--psf-sigma", SIGMA, "--frame-time", FRAME]
    for command in (["nb", "two.tif", "--channel", 1, "--offset", 100, "--bleach", "exp", "--pixel-size", PIXEL],
                    ["cross", "two.tif", "--channel", 1, "--cross-channel", 2, "--box", 2, "--pixel-size", PIXEL,
                     "--frame-time", FRAME],
                    ["map", "two.tif", "--channel", 1, "--box", 2, "--out", "m.npz"],
                    ["msd", "m.npz", *calibration]):
        stem = command[0]
        outs = [] if stem == "map" else [a for s in (".npz", ".tif", ".ome.tif", ".csv") for a in ("--out", stem + s)]
        done = run(*command, *outs, "--quiet", cwd=folder)
        assert done.returncode == 0, done.stderr
    return folder


# Each analysis: its TIFF planes, its maps (a row a pixel or box) and its
# curves (a row a box and lag) as their .csv holds them.
ANALYSES = {
    "nb": (exports.nb_planes, 1, ["N", "B", "n", "epsilon", "mean", "variance", "bleached"], []),
    "cross": (exports.cross_planes, 2, ["amplitude", "amplitude_a", "amplitude_b", "bound_a", "bound_b", "mean_a",
                                        "mean_b"], ["g", "g_a", "g_b"]),
    "msd": (exports.msd_planes, 2, ["D", "alpha", "motion", "lags_used"], ["msd"]),
}


@pytest.mark.parametrize("stem", ANALYSES)
def test_analysis_csv_reads_back_equal_to_the_npz(analysed, stem):
    _, _, maps, curves = ANALYSES[stem]
    saved = npz(analysed / f"{stem}.npz")
    table = np.genfromtxt(analysed / (f"{stem}.boxes.csv" if curves else f"{stem}.csv"), delimiter=",",
                          names=True, dtype=None, encoding="utf-8")
    shape = saved[maps[0]].shape
    assert table.size == np.prod(shape) and np.array_equal(table["col"].reshape(shape), np.indices(shape)[1])
    for field in maps:
        assert table[field].astype(saved[field].dtype).reshape(shape).tobytes() == saved[field].tobytes(), field
    if stem == "msd":
        assert list(table["motion_name"]) == [str(saved["motion_names"][k]) for k in saved["motion"].ravel()]
    for field in curves:
        lags = np.genfromtxt(analysed / f"{stem}.csv", delimiter=",", names=True)
        values = saved[field]
        assert lags.size == values.size
        assert lags[field].astype(values.dtype).reshape(values.shape).tobytes() == values.tobytes(), field
        assert lags["tau_s"].reshape(values.shape)[0, 0].tobytes() == saved["tau_s"].tobytes()


@pytest.mark.parametrize("stem", ANALYSES)
def test_analysis_maps_open_calibrated(analysed, stem):
    planes, box, _, _ = ANALYSES[stem]
    expected = planes(npz(analysed / f"{stem}.npz"))
    want = np.stack([values for _, values in expected]).astype(np.float32)
    with tifffile.TiffFile(analysed / f"{stem}.tif") as tif:
        numerator, denominator = tif.pages[0].tags["XResolution"].value
        assert tif.imagej_metadata["Labels"] == [label for label, _ in expected]
        assert (tif.imagej_metadata["unit"], denominator / numerator) == ("um", pytest.approx(box * PIXEL))
        np.testing.assert_array_equal(tif.asarray(), want)
    with tifffile.TiffFile(analysed / f"{stem}.ome.tif") as tif:
        pixels = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Pixels"]
        assert pixels["PhysicalSizeX"] == pytest.approx(box * PIXEL)
        np.testing.assert_array_equal(tif.asarray(), want)


@pytest.mark.parametrize("command, out, words", [
    (["nb", "two.tif", "--offset", 100, "--channel", 1], "two.tif", "is an input of this command"),
    (["cross", "two.tif", "--channel", 1, "--cross-channel", 2], "stack.tif", "is an existing TIFF stack"),
    (["msd", "m.npz", "--pixel-size", PIXEL, "--psf-sigma", SIGMA, "--frame-time", FRAME], "m.npz",
     "is an input of this command"),
    (["cross", "two.tif", "--channel", 1, "--cross-channel", 2], "x.boxes.csv", "is written twice"),
])
def test_analysis_outputs_refused(analysed, command, out, words):
    (analysed / "stack.tif").write_bytes((analysed / "two.tif").read_bytes())
    before = {p.name: p.stat().st_mtime_ns for p in analysed.iterdir()}
    done = run(*command, "--out", "x.csv", "--out", out, "--quiet", cwd=analysed)
    assert done.returncode == 1 and words in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
    assert {p.name: p.stat().st_mtime_ns for p in analysed.iterdir()} == before
