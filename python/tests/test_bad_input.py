"""Bad input to the commands and the API: every case refused before any work
with its code and a one-line reason, never a traceback, and nothing that
was there before (the stacks, an earlier result) changed or replaced."""
import os
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import tifffile

import stackcorr
from stackcorr import FileRefusal, ParameterError, StackError, fcs

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))
REFUSED = Path(os.environ.get("STACKCORR_SOURCE", Path(__file__).resolve().parents[2])) / "tests" / "data"
FIT = ["--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", 0.001]


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """A simulated stack (24 x 16 pixels, 600 frames, camera offset 100), its
    map, a second stack and a float stack holding NaN: copied into every
    case's folder."""
    folder = tmp_path_factory.mktemp("originals")
    fcs.simulate(folder / "stack.tif", 24, 16, 600, 4.0, 0.08, 0.1, 1e-3, 12, 50.0, 100, 3)
    fcs.simulate(folder / "other.tif", 8, 8, 50, 4.0, 0.08, 0.1, 1e-3, 2, 50.0, 100, 4)
    floats = np.ones((40, 2, 5), np.float32)
    floats[1, 0, 3] = np.nan
    tifffile.imwrite(folder / "nan.tif", floats, photometric="minisblack")
    run = stackcorr.image_correlation(folder / "stack.tif", box=2)
    np.savez(folder / "map.npz", tau=run.tau, g=run.g, err=np.empty(0, np.float32), box=2, sd="")
    return folder


@pytest.fixture
def place(tmp_path, originals):
    """A case's folder: the originals, a copy of the map under a TIFF's
    bytes named like a result, a map without its arrays, a text file, an
    empty file, a cut stack and a folder; with the bytes of every file."""
    for name in ("stack.tif", "other.tif", "map.npz"):
        shutil.copy(originals / name, tmp_path / name)
    shutil.copy(originals / "other.tif", tmp_path / "trap.npz")       # a stack behind a result's name
    shutil.copy(originals / "other.tif", tmp_path / "trap.png")
    np.savez(tmp_path / "notmap.npz", x=np.arange(3))
    (tmp_path / "notes.txt").write_text("not a stack\n")
    (tmp_path / "empty.tif").write_bytes(b"")
    (tmp_path / "cut.tif").write_bytes((originals / "stack.tif").read_bytes()[:5000])
    with open(tmp_path / "huge.tif", "wb") as stream:                # sparse: no disk used
        stream.write(b"II*\x00")
        stream.truncate(2**31)
    (tmp_path / "folder").mkdir()
    os.symlink(tmp_path / "map.npz", tmp_path / "maplink.npz")
    for name in ("lzw", "int16", "rgb"):
        shutil.copy(REFUSED / f"refused_{name}.tif", tmp_path / f"{name}.tif")
    shutil.copy(originals / "nan.tif", tmp_path / "nan.tif")
    (tmp_path / "cutfloat.tif").write_bytes((originals / "nan.tif").read_bytes()[:1500])
    return tmp_path


def contents(folder):
    return {p.name: (p.read_bytes() if p.stat().st_size < 10**8 else p.stat().st_size)
            for p in folder.iterdir() if p.is_file() and not p.is_symlink()}


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))


def image_correlation(stack="stack.tif", **kwargs):
    return lambda p: stackcorr.image_correlation(p / stack, **kwargs)


def fit_map(map_name="map.npz", **kwargs):
    def call(p):
        saved = stackcorr.results.load_map(p / map_name)
        return stackcorr.steps.fit_step(saved, {"pixel_size": 0.1, "psf_sigma": 0.08, "frame_time": 1e-3} | kwargs,
                                        map_name)
    return call


def batch(patterns, out="out", **map_args):
    """The batch of the stacks `patterns` name (stack_paths, as the command
    finds them)."""
    return lambda p: stackcorr.batch(stackcorr.batches.stack_paths(*(p / x for x in patterns)), p / out, map_args)


# id, command line (after the command), the API call of the same case (or
# None), the exception it raises, the words both messages hold, the status.
CASES = [
    # Outputs
    ("plot onto the stack", ["map", "stack.tif", "--out", "r.npz", "--plot", "stack.tif"], None, None,
     "--plot stack.tif: this option writes .png, .pdf or .svg files", 1),
    ("out onto a stack", ["map", "stack.tif", "--out", "trap.npz"], None, None,
     "--out trap.npz: is an existing TIFF stack", 1),
    ("plot onto a stack", ["map", "stack.tif", "--out", "r.npz", "--plot", "trap.png"], None, None,
     "--plot trap.png: is an existing TIFF stack", 1),
    ("out a folder", ["map", "stack.tif", "--out", "folder/"], None, None, "--out folder/: names a folder", 1),
    ("out an existing folder", ["map", "stack.tif", "--out", "folder"], None, None, "names a folder", 1),
    ("out in no folder", ["map", "stack.tif", "--out", "none/r.npz"], None, None, "does not exist", 1),
    ("out suffix", ["map", "stack.tif", "--out", "r.txt"], None, None, "writes .npz, .tif, .tiff or .csv files, not .txt", 1),
    ("plot onto the stack of that name", ["map", "trap.png", "--out", "r.npz", "--plot", "trap.png"], None, None,
     "--plot trap.png: is an input of this command", 1),
    ("fit out onto its map", ["fit", "map.npz", *FIT, "--out", "map.npz"], None, None,
     "--out map.npz: is an input of this command", 1),
    ("fit out onto its map by a link", ["fit", "maplink.npz", *FIT, "--out", "map.npz"], None, None,
     "is an input of this command", 1),
    ("simulate onto a stack", ["simulate", "other.tif", "--frames", 10],
     lambda p: fcs.simulate(p / "other.tif", 4, 4, 10, 1.0, 0.1, 0.1, 1e-3, 1, 10.0), FileRefusal,
     "is an existing TIFF stack", 1),
    ("path with a NUL", None, image_correlation(stack="stack.tif\0.other"), FileRefusal, "NUL character", 1),
    ("array of signed samples", None, lambda p: stackcorr.image_correlation(np.ones((20, 4, 4), np.int16)),
     ParameterError, "stack an array of int16: must hold unsigned 8-, 16- or 32-bit samples, or 32- or 64-bit floats",
     1),
    ("array holding NaN", None, lambda p: stackcorr.image_correlation(np.where(np.arange(320).reshape(20, 4, 4) == 37,
                                                                                np.nan, 1.0)),
     ParameterError, "stack an array of float64: the samples must be finite: frame 3 holds NaN at row 1, column 1", 1),
    ("array of one frame's shape", None, lambda p: stackcorr.image_correlation(np.ones((4, 4), np.uint16)),
     ParameterError, "stack an array of shape (4, 4): must be (frames, height, width)", 1),
    # Stacks the reader refuses, with the reason reaching the user
    ("stack of 2 GiB and no image", ["map", "huge.tif", "--out", "r.npz"], image_correlation(stack="huge.tif"),
     StackError, "the file holds no image", 1),
    ("stack a folder", ["map", "folder", "--out", "r.npz"], image_correlation(stack="folder"), StackError,
     "is a folder", 1),
    ("stack missing", ["map", "none.tif", "--out", "r.npz"], image_correlation(stack="none.tif"), StackError,
     "none.tif: no such file", 1),
    ("stack empty", ["map", "empty.tif", "--out", "r.npz"], image_correlation(stack="empty.tif"), StackError,
     "the file is empty", 1),
    ("stack cut", ["map", "cut.tif", "--out", "r.npz"], image_correlation(stack="cut.tif"), StackError,
     "cut short or damaged", 1),
    ("stack not a TIFF", ["map", "notes.txt", "--out", "r.npz"], image_correlation(stack="notes.txt"), StackError,
     "not a TIFF file", 1),
    ("stack LZW", ["map", "lzw.tif", "--out", "r.npz"], image_correlation(stack="lzw.tif"), StackError,
     "LZW-compressed: save the stack uncompressed", 1),
    ("stack signed", ["map", "int16.tif", "--out", "r.npz"], image_correlation(stack="int16.tif"), StackError,
     "int16.tif: the samples are neither unsigned integers nor 32- or 64-bit floats", 1),
    ("stack float cut", ["map", "cutfloat.tif", "--out", "r.npz"], image_correlation(stack="cutfloat.tif"),
     StackError, "cutfloat.tif: the file is cut short or damaged", 1),
    ("stack float holding NaN", ["map", "nan.tif", "--out", "r.npz"], image_correlation(stack="nan.tif"), StackError,
     "nan.tif: the samples must be finite: frame 2 holds NaN at row 0, column 3", 1),
    ("stack RGB", ["map", "rgb.tif", "--out", "r.npz"], image_correlation(stack="rgb.tif"), StackError,
     "several samples", 1),
    # Parameters, in the words of their options
    ("shift without partners", ["map", "stack.tif", "--out", "r.npz", "--shift", 0, 500],
     image_correlation(shift=(0, 500)), ParameterError, "shift 0 500: leaves no 1 x 1 box a partner", 1),
    ("shift past a large box", ["map", "stack.tif", "--out", "r.npz", "--box", 8, "--shift", 16, 0],
     image_correlation(box=8, shift=(16, 0)), ParameterError, "shift 16 0: leaves no 8 x 8 box", 1),
    ("m 1", ["map", "stack.tif", "--out", "r.npz", "--m", 1], image_correlation(m=1), ParameterError,
     "m 1: must be even and at least 2", 1),
    ("m odd", ["map", "stack.tif", "--out", "r.npz", "--m", 7], image_correlation(m=7), ParameterError,
     "m 7: must be even", 1),
    ("levels past the frames", ["map", "stack.tif", "--out", "r.npz", "--levels", 30],
     image_correlation(levels=30), ParameterError, "levels 30: frames 1..600 (600 frames) with m 16 give "
                                                   "products on at most 7 levels", 1),
    ("levels 0", ["map", "stack.tif", "--out", "r.npz", "--levels", 0], image_correlation(levels=0),
     ParameterError, "levels 0: must be 1 or more", 1),
    ("first past the stack", ["map", "stack.tif", "--out", "r.npz", "--first", 601], image_correlation(first=601),
     ParameterError, "first 601: the stack has 600 frames", 1),
    ("first 0", ["map", "stack.tif", "--out", "r.npz", "--first", 0], image_correlation(first=0), ParameterError,
     "first 0: must be 1 or more", 1),
    ("last before first", ["map", "stack.tif", "--out", "r.npz", "--first", 20, "--last", 10],
     image_correlation(first=20, last=10), ParameterError, "last 10: comes before --first 20", 1),
    ("window shorter than m", ["map", "stack.tif", "--out", "r.npz", "--first", 590],
     image_correlation(first=590), ParameterError, "m 16: frames 590..600 are 11, fewer than the m lags", 1),
    ("box past the frame", ["map", "stack.tif", "--out", "r.npz", "--box", 17], image_correlation(box=17),
     ParameterError, "box 17: a 17 x 17 box does not fit in the 24 x 16 frame", 1),
    ("background negative", ["map", "stack.tif", "--out", "r.npz", "--background", -1],
     image_correlation(background=-1), ParameterError, "background -1: must not be negative", 1),
    ("background NaN", ["map", "stack.tif", "--out", "r.npz", "--background", "nan"],
     image_correlation(background=float("nan")), ParameterError, "background nan: must be a finite number", 1),
    ("background infinite", ["map", "stack.tif", "--out", "r.npz", "--background", "inf"],
     image_correlation(background=float("inf")), ParameterError, "must be a finite number", 1),
    ("background 16-bit", ["map", "stack.tif", "--out", "r.npz", "--background", 65536],
     image_correlation(background=65536), ParameterError, "background 65536: must be below 65536", 1),
    ("background above every sample", ["map", "stack.tif", "--out", "r.npz", "--background", 5000],
     image_correlation(background=5000), ParameterError, "background 5000: every sample of frames 1..600 would "
                                                         "be 0", 1),
    ("background a word", ["map", "stack.tif", "--out", "r.npz", "--background", "dark"],
     image_correlation(background="dark"), ParameterError, "background", 2),
    ("threads 0", ["map", "stack.tif", "--out", "r.npz", "--threads", 0], image_correlation(threads=0),
     ParameterError, "threads 0: must be 1 or more", 1),
    ("memory a word", ["map", "stack.tif", "--out", "r.npz", "--memory", "lots"], image_correlation(memory="lots"),
     ParameterError, "memory lots: must be a number of bytes or a size such as 1.5G", 1),
    ("memory of 10 bytes", ["map", "stack.tif", "--out", "r.npz", "--memory", "10"], image_correlation(memory=10),
     ParameterError, "memory 10: must be at least 1M", 1),
    # Only a background that clips samples needs bands (the command warns of it first).
    ("memory without room for a band", None, image_correlation(memory="1M", background=130), ParameterError,
     "memory 1M: holds no band of one row of boxes: this map needs at least", 1),
    # Bleach correction
    ("bleach unknown", ["map", "stack.tif", "--out", "r.npz", "--bleach", "linear"], image_correlation(bleach="linear"),
     ParameterError, "bleach", 2),
    ("bleach window without its segment", ["map", "stack.tif", "--out", "r.npz", "--bleach", "window"],
     image_correlation(bleach="window"), ParameterError, "--bleach window needs the frames of a segment", 1),
    ("bleach segment without window", ["map", "stack.tif", "--out", "r.npz", "--bleach", "exp", "--bleach-window",
                                       100], image_correlation(bleach="exp", bleach_window=100), ParameterError,
     "window 100: applies to --bleach window only", 1),
    ("bleach segment shorter than m", ["map", "stack.tif", "--out", "r.npz", "--bleach", "window",
                                       "--bleach-window", 8], image_correlation(bleach="window", bleach_window=8),
     ParameterError, "window 8: is shorter than the m 16 lags of the first level", 1),
    ("bleach segment past the frames", ["map", "stack.tif", "--out", "r.npz", "--bleach", "window",
                                        "--bleach-window", 700], image_correlation(bleach="window", bleach_window=700),
     ParameterError, "window 700: is longer than frames 1..600 (600 frames)", 1),
    ("bleach levels past the segment", ["map", "stack.tif", "--out", "r.npz", "--bleach", "window",
                                        "--bleach-window", 100, "--levels", 7],
     image_correlation(bleach="window", bleach_window=100, levels=7), ParameterError,
     "levels 7: a segment of 100 frames (--bleach-window) with m 16 gives products on at most 4 levels", 1),
    ("bleach order 0", ["map", "stack.tif", "--out", "r.npz", "--bleach", "poly", "--bleach-order", 0],
     image_correlation(bleach="poly", bleach_order=0), ParameterError, "order 0: must be 1 or more", 1),
    ("bleach order past 8", ["map", "stack.tif", "--out", "r.npz", "--bleach", "poly", "--bleach-order", 9],
     image_correlation(bleach="poly", bleach_order=9), ParameterError, "order 9: must be 8 or less", 1),
    ("bleach order a fraction", None, image_correlation(bleach="poly", bleach_order=2.5), ParameterError,
     "bleach_order 2.5: must be a whole number", 1),
    ("segments of bleach window", None,
     lambda p: stackcorr.map_run(p / "stack.tif", bleach="window", bleach_window=100, segments=True), ParameterError,
     "segments True: cannot be had with bleach window, whose segments are correlated apart", 1),
    ("segments past the frames", None, lambda p: stackcorr.map_run(p / "stack.tif", segments=601), ParameterError,
     "segments 601: must be 3 up to the frames correlated (600)", 1),
    ("segments a word", None, lambda p: stackcorr.map_run(p / "stack.tif", segments="many"), ParameterError,
     "segments many: must be None, True or False, or a number of segments", 1),
    ("bleach decay of too few frames", ["map", "stack.tif", "--out", "r.npz", "--bleach", "exp2", "--m", 2,
                                        "--first", 595], image_correlation(bleach="exp2", m=2, first=595),
     ParameterError, "exp2: frames 595..600 (6 frames) are too few for the decay's 4 parameters: it needs 9", 1),
    ("bleach without room for a band", ["map", "stack.tif", "--out", "r.npz", "--bleach", "exp", "--memory", "1M"],
     image_correlation(bleach="exp", memory="1M"), ParameterError,
     "memory 1M: holds no band of one row of boxes: this map needs at least", 1),
    ("batch bleach window without its segment", ["batch", "stack.tif", "--out", "out", "--bleach", "window"],
     batch(["stack.tif"], bleach="window"), ParameterError, "--bleach window needs the frames of a segment", 1),
    ("simulate bleaching everything", ["simulate", "new.tif", "--frames", 10, "--bleach", 1],
     lambda p: fcs.simulate(p / "new.tif", 4, 4, 10, 1.0, 0.1, 0.1, 1e-3, 1, 10.0, bleach=1), ParameterError,
     "bleach 1: must be 0 or more and below 1", 1),
    ("simulate bleach decay unknown", ["simulate", "new.tif", "--frames", 10, "--bleach-decay", "exp3"],
     lambda p: fcs.simulate(p / "new.tif", 4, 4, 10, 1.0, 0.1, 0.1, 1e-3, 1, 10.0, bleach=0.5, bleach_decay="exp3"),
     ParameterError, "exp3", 2),
    # The fit
    ("fit of no map", ["fit", "notmap.npz", *FIT, "--out", "f.npz"], fit_map("notmap.npz"), FileRefusal,
     "notmap.npz: is not a map written by 'stackcorr map': it lacks tau, g, err, box", 1),
    ("fit of no npz", ["fit", "stack.tif", *FIT, "--out", "f.npz"], fit_map("stack.tif"), FileRefusal,
     "stack.tif: is not a map written by 'stackcorr map': not an .npz file", 1),
    ("fit of nothing", ["fit", "none.npz", *FIT, "--out", "f.npz"], fit_map("none.npz"), FileRefusal,
     "none.npz: no such file", 1),
    ("pixel size 0", ["fit", "map.npz", "--pixel-size", 0, "--psf-sigma", 0.08, "--frame-time", 0.001, "--out",
                      "f.npz"], fit_map(pixel_size=0), ParameterError, "pixel-size 0: must be above 0", 1),
    ("psf sigma negative", ["fit", "map.npz", "--pixel-size", 0.1, "--psf-sigma", -1, "--frame-time", 0.001,
                            "--out", "f.npz"], fit_map(psf_sigma=-1), ParameterError, "psf-sigma -1: must be above",
     1),
    ("frame time NaN", ["fit", "map.npz", "--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", "nan",
                        "--out", "f.npz"], fit_map(frame_time=float("nan")), ParameterError,
     "frame-time nan: must be a finite number", 1),
    # The batch: refused before any cluster starts
    ("batch of nothing", ["batch", "none", "--out", "out"], batch(["none"]), FileRefusal,
     "none: no such file or folder", 1),
    ("batch of an empty folder", ["batch", "folder", "--out", "out"], batch(["folder"]), FileRefusal,
     "the folder holds no .tif or .tiff file", 1),
    ("batch pattern matching nothing", ["batch", "*.lsm", "--out", "out"], None, None, "*.lsm: matches no file", 1),
    ("batch into a file", ["batch", "stack.tif", "--out", "notes.txt"], batch(["stack.tif"], "notes.txt"),
     FileRefusal, "notes.txt: is a file, not a folder", 1),
    ("batch into no folder", ["batch", "stack.tif", "--out", "none/out"], batch(["stack.tif"], "none/out"),
     FileRefusal, "does not exist", 1),
    ("batch outputs onto its inputs", ["batch", "trap.npz", "--out", "."], batch(["trap.npz"], "."), FileRefusal,
     "is an input of this command", 1),
    ("batch m odd", ["batch", "stack.tif", "--out", "out", "--m", 5], batch(["stack.tif"], m=5), ParameterError,
     "m 5: must be even", 1),
    ("batch background", ["batch", "stack.tif", "--out", "out", "--background", -3], batch(["stack.tif"], background=-3),
     ParameterError, "background -3: must not be negative", 1),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_bad_input_is_refused_with_its_reason(place, case):
    _, args, call, error, words, status = case
    before = contents(place)
    if args is not None:
        done = run(*args, cwd=place)
        assert done.returncode == status, done.stderr
        assert done.stdout == "" and "Traceback" not in done.stderr and "\r" not in done.stderr
        if status == 1:
            assert done.stderr.count("\n") == 1 and done.stderr.startswith("stackcorr: ")
        else:
            assert done.stderr.startswith("usage: ") and "error:" in done.stderr.splitlines()[-1]
        assert words in done.stderr
        assert contents(place) == before
        assert not [p for p in os.listdir(place) if ".part." in p or p in ("r.npz", "f.npz", "out")]
    if call is not None:
        with pytest.raises(error) as raised:
            call(place)
        assert "\n" not in str(raised.value)
        assert words.replace("pixel-size", "pixel_size").replace("psf-sigma", "psf_sigma").replace(
            "frame-time", "frame_time") in str(raised.value)
        assert contents(place) == before


def test_stack_error_carries_the_code_and_both_reasons(place):
    with pytest.raises(StackError) as raised:
        stackcorr.read_stack(place / "lzw.tif")
    error = raised.value
    assert error.code == 9034 and error.path == str(place / "lzw.tif")
    assert error.reason == "LZW-compressed: save the stack uncompressed"
    assert "Compression (tag 259)" in error.detail


def test_a_background_above_some_samples_warns_with_the_fraction_clipped(place):
    done = run("map", place / "stack.tif", "--out", place / "r.npz", "--background", 104, "--quiet", cwd=place)
    assert done.returncode == 0 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("stackcorr: warning: background 104 lies above") and "% of the samples" in done.stderr
    with pytest.warns(stackcorr.BackgroundClipWarning, match="the smallest is 100"):
        stackcorr.image_correlation(place / "stack.tif", background=104)


def test_auto_background_is_the_smallest_sample_and_is_stored(place):
    done = run("map", place / "stack.tif", "--out", place / "r.npz", cwd=place)
    assert done.returncode == 0, done.stderr
    assert "background 100 (auto: the smallest sample of frames 1..600)" in done.stderr
    lowest = stackcorr.read_stack(place / "stack.tif").min()
    explicit = stackcorr.image_correlation(place / "stack.tif", background=float(lowest))
    with np.load(place / "r.npz") as saved:
        assert float(saved["background"]) == lowest and str(saved["background_rule"]) == "auto"
        assert saved["g"].tobytes() == explicit.g.tobytes()


def test_progress_is_a_line_a_tenth_off_a_terminal_and_nothing_when_quiet(place):
    done = run("map", place / "stack.tif", "--out", place / "r.npz", "--box", 1, "--threads", 1, cwd=place)
    lines = [line for line in done.stderr.splitlines() if line.startswith("correlating")]
    assert "\r" not in done.stderr and 1 <= len(lines) <= 11 and lines[-1].endswith("(100 %)")
    quiet = run("map", place / "stack.tif", "--out", place / "r.npz", "--quiet", cwd=place)
    assert (quiet.returncode, quiet.stderr) == (0, "")


def test_a_failed_write_leaves_the_earlier_result(place, monkeypatch):
    """A figure that fails half-way: neither the new .npz nor a part file
    appears, the earlier result stays."""
    from stackcorr import steps

    shutil.copy(place / "map.npz", place / "r.npz")
    before = (place / "r.npz").read_bytes()

    def failing(path, *args):
        Path(path).write_bytes(b"half a figure")
        raise OSError(28, "No space left on device", path)

    monkeypatch.setattr(steps, "plot_map", failing)
    _, saved = steps.map_step(place / "stack.tif", {"box": 2})
    with pytest.raises(OSError):
        steps.write_outputs(place / "r.npz", saved, place / "r.png", lambda part: steps.draw_map(part, saved))
    assert (place / "r.npz").read_bytes() == before
    assert not [p for p in os.listdir(place) if ".part." in p or p == "r.png"]


@pytest.mark.parametrize("command", ["map", "fit"])
def test_ctrl_c_leaves_no_output_and_no_traceback(tmp_path, command):
    """SIGINT while a long map or fit runs: status 130, one line, the earlier
    result as it was, no part file."""
    stack = tmp_path / "long.tif"
    fcs.simulate(stack, 64, 64, 3000, 4.0, 0.08, 0.1, 1e-3, 60, 50.0, 100, 1)
    source = tmp_path / "map.npz"
    if command == "fit":
        assert run("map", stack, "--out", source, "--quiet", cwd=tmp_path).returncode == 0
    (tmp_path / "r.npz").write_bytes(b"the earlier result")
    args = (["map", stack, "--sd", "blocking", "--threads", 1] if command == "map" else
            ["fit", source, *FIT, "--threads", 1])
    child = subprocess.Popen([sys.executable, "-m", "stackcorr", *map(str, args), "--out", tmp_path / "r.npz",
                              "--plot", tmp_path / "r.png"], cwd=tmp_path, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    for _ in range(200):  # until it reports progress: the work has started
        line = child.stderr.readline()
        if line.startswith(("correlating", "fitting")):
            break
    child.send_signal(subprocess.signal.SIGINT)
    rest = child.stderr.read()
    assert child.wait(60) == 130
    assert "Traceback" not in rest and rest.strip().splitlines()[-1].startswith("stackcorr: interrupted")
    assert (tmp_path / "r.npz").read_bytes() == b"the earlier result"
    assert not [p for p in os.listdir(tmp_path) if ".part." in p or p == "r.png"]


@pytest.mark.parametrize("after", [1, 2, 3])
def test_worker_threads_that_cannot_start_leave_the_map_to_the_others(place, after):
    """From the after-th worker thread on none starts (as when a process is
    out of threads or address space): the map runs with those it got, the
    calling thread alone when it got none, and gives the same bytes."""
    from stackcorr import native

    # A background of 0: the map's workers are the only threads it starts.
    expected = stackcorr.image_correlation(place / "stack.tif", sd="blocking", mode="error", threads=1, background=0)
    native._fail_thread_starts(after)
    try:
        run_ = stackcorr.map_run(place / "stack.tif", sd="blocking", mode="error", threads=4, background=0)
    finally:
        native._fail_thread_starts(0)
    assert run_.workers == max(1, after - 1)
    for name in ("g", "err"):
        assert getattr(run_.result, name).tobytes() == getattr(expected, name).tobytes()


def test_a_tight_address_space_never_aborts(place):
    """Many threads under an address-space limit: the map completes with the
    threads that started, or ends with a MemoryError; the process never
    aborts."""
    code = ("import resource, sys, stackcorr\n"
            "vm = int(open('/proc/self/statm').read().split()[0]) * 4096\n"
            "resource.setrlimit(resource.RLIMIT_AS, (vm + (300 << 20),) * 2)\n"
            "try:\n"
            f"    run = stackcorr.map_run({str(place / 'stack.tif')!r}, threads=500)\n"
            "except MemoryError as e:\n"
            "    print('no memory:', e)\n"
            "else:\n"
            "    print('workers', run.workers)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(("workers", "no memory: no memory for the working arrays"))


def test_any_map_parameters_give_a_map_or_a_refusal():
    """Whatever the parameters, the map gives a Correlation of the shape they
    ask for, or refuses them with ParameterError: nothing else escapes. A map
    without one finite value comes only with the warning that the background
    clipped samples (a partner of zeros has no G).
    Each example takes sensible values but for at most one parameter, which
    takes any value at all."""
    hypothesis = pytest.importorskip("hypothesis")
    st = hypothesis.strategies
    stack = Path(__file__).resolve().parent / "data" / "stack16_12x9x257.tif"
    wild = st.one_of(st.integers(-2**40, 2**40), st.none(), st.booleans(), st.floats(allow_nan=True),
                     st.just("auto"), st.text(max_size=3), st.tuples(st.integers(), st.integers()))
    sensible = {"m": st.sampled_from([2, 4, 8, 16, 32]), "levels": st.one_of(st.none(), st.integers(1, 9)),
                "box": st.integers(1, 10), "first": st.integers(1, 60), "last": st.one_of(st.none(),
                                                                                         st.integers(100, 257)),
                "background": st.one_of(st.just("auto"), st.floats(0, 70000)),
                "shift": st.tuples(st.integers(-12, 12), st.integers(-12, 12)),
                "bleach": st.sampled_from(["none", "none", "exp", "exp2", "poly"]), "bleach_order": st.integers(1, 8)}
    seen = {"maps": 0}

    @st.composite
    def parameters(draw):
        odd = draw(st.sampled_from([None, *sensible]))
        return {name: draw(wild if name == odd else strategy) for name, strategy in sensible.items()}

    # The same examples every run (derandomize): the count of maps below is
    # then a property of the draws, not of luck.
    @hypothesis.settings(max_examples=200, deadline=None, database=None, derandomize=True)
    @hypothesis.given(kwargs=parameters())
    def check(kwargs):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", stackcorr.BackgroundClipWarning)
                result = stackcorr.image_correlation(stack, threads=2, **kwargs)
        except ParameterError as refusal:
            assert "\n" not in str(refusal)
            return
        seen["maps"] += 1
        rows, cols = 9 // kwargs["box"], 12 // kwargs["box"]
        assert result.g.shape[:2] == (rows, cols)
        assert np.isfinite(result.g).any() or any(w.category is stackcorr.BackgroundClipWarning for w in caught)

    check()
    assert seen["maps"] >= 10
