"""The box map of float and 32-bit stacks in double precision
(image_correlation, map_run, `map`): the values of a plain numpy float64
reference written from the definitions, the same from an array and from a
TIFF file, the refusals, and the arithmetic recorded in the result and the
.npz."""
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import stackcorr
from stackcorr import fcs, results, stacks

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))

# 400 frames of 7 x 9 pixels about 70,000 counts (past 16 bits), in steps of
# 1/8: float32 holds them exactly, uint32 rounds them down to whole numbers.
BASE = 70000 + np.round(8 * np.random.default_rng(11).normal(0, 10, (400, 7, 9))) / 8


def reference_map(stack, box, shift, m, levels, mode, background, first=1, last=None, sd=None):
    """The map from the definitions, in float64: each sample less the
    background (nothing clipped), box sums, bins summed in pairs, and per lag
    over its n products G = <x y> / (<x> <y>), the error mode's err =
    std(x y) / (<x> <y>) / sqrt(n), the blocking error of G's linearisation
    (fcs.blocking_sem); `background` "auto" is the window's smallest sample.
    A mean of 0 gives an infinite or NaN G, as in the module."""
    window = stack[first - 1:last].astype(np.float64)
    background = window.min() if background == "auto" else background
    frames = window - background
    height, width = frames.shape[1:]
    rows, cols, (dy, dx) = height // box, width // box, shift
    slots = (levels - 1) * m // 2 + m
    g, err, blocked = (np.full((rows, cols, slots), np.nan) for _ in range(3))
    mean = np.zeros((rows, cols))

    def trace(y0, x0):
        return frames[:, y0:y0 + box, x0:x0 + box].sum(axis=(1, 2))

    for r in range(rows):
        for c in range(cols):
            x = trace(r * box, c * box)
            mean[r, c] = x.mean() / box**2
            y0, x0 = r * box + dy, c * box + dx
            if 0 <= y0 <= height - box and 0 <= x0 <= width - box:
                with np.errstate(divide="ignore", invalid="ignore"):
                    g[r, c], err[r, c], blocked[r, c] = lag_values(x, trace(y0, x0), m, levels)
    return g, (blocked if sd == "blocking" else err if mode == "error" else None), mean, background


def lag_values(x, y, m, levels):
    """G, err and the blocking error of every slot of one pair of traces."""
    values = []
    for k in range(levels):
        if k:
            x, y = (t[:len(t) // 2 * 2].reshape(-1, 2).sum(axis=1) for t in (x, y))
        for tau in range(m) if k == 0 else range(m // 2, m):
            n = len(x) - tau
            if n <= 0:
                values.append((np.nan, np.nan, np.nan))
                continue
            a, b = x[:n], y[tau:]
            means = a.mean() * b.mean()
            G = (a * b).mean() / means
            z = a * b / means - G * (a / a.mean() + b / b.mean())
            values.append((G, (a * b).std() / means / np.sqrt(n), fcs.blocking_sem(z[None])[0]))
    return np.array(values).T


# box, shift, m, levels, mode, sd, background, first, last
CASES = [
    (1, (0, 0), 8, 4, "exact", None, "auto", 1, None),
    (2, (0, 2), 8, 6, "error", None, 0.0, 1, None),
    (2, (1, -1), 4, 5, "error", "blocking", 69995.5, 5, 350),  # above some samples: they go negative
    (3, (-3, 0), 16, 3, "exact", "blocking", "auto", 1, None),
    (1, (2, 3), 2, 8, "error", None, 70000.25, 1, None),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.uint32])
@pytest.mark.parametrize("box, shift, m, levels, mode, sd, background, first, last", CASES)
def test_the_double_map_is_the_float64_reference(dtype, box, shift, m, levels, mode, sd, background, first, last):
    stack = BASE.astype(dtype)
    run = stackcorr.map_run(stack, m=m, levels=levels, box=box, shift=shift, mode=mode, background=background,
                            first=first, last=last, sd=sd, threads=3)
    g, err, mean, subtracted = reference_map(stack, box, shift, m, levels, mode, background, first, last, sd)
    assert run.result.arithmetic == "double" and run.result.g.dtype == np.float64
    assert run.background == subtracted and run.clip_warning is None
    np.testing.assert_allclose(run.result.g, g, rtol=1e-12, atol=0, equal_nan=True)
    np.testing.assert_allclose(run.mean, mean, rtol=1e-12, atol=0)
    if err is None:
        assert run.result.err is None
    else:
        assert run.result.err.dtype == np.float64
        np.testing.assert_allclose(run.result.err, err, rtol=1e-12, atol=0, equal_nan=True)
    assert np.isfinite(run.result.g).any()


def test_any_thread_count_gives_the_same_bytes():
    stack = np.tile(BASE.astype(np.float32), (1, 6, 5))  # 42 x 45 pixels: 30 chunks of boxes
    maps = [stackcorr.image_correlation(stack, m=8, levels=6, mode="error", threads=t) for t in (1, 4, 15)]
    for other in maps[1:]:
        assert other.g.tobytes() == maps[0].g.tobytes() and other.err.tobytes() == maps[0].err.tobytes()


def write(path, samples, **kwargs):
    tifffile.imwrite(path, samples, photometric="minisblack", **kwargs)
    return path


# name, dtype, tifffile's keywords, whether the file itself is memory-mapped
FILES = [
    ("float32", np.float32, {}, True),
    ("float64", np.float64, {}, True),
    ("uint32", np.uint32, {}, True),
    ("float32 big-endian", np.float32, {"byteorder": ">"}, True),
    ("float32 BigTIFF", np.float32, {"bigtiff": True}, True),
    ("float32 Deflate", np.float32, {"compression": "zlib"}, False),
]


@pytest.mark.parametrize("name, dtype, kwargs, mapped", FILES, ids=[f[0] for f in FILES])
def test_a_tiff_file_gives_the_bytes_of_its_array(tmp_path, name, dtype, kwargs, mapped):
    samples = BASE.astype(dtype)
    path = write(tmp_path / "stack.tif", samples, **kwargs)
    read, _ = stacks.read_double_stack(path)
    assert isinstance(read, np.memmap) and (read.filename == str(path)) == mapped
    assert np.array_equal(read, samples)
    args = {"box": 2, "shift": (0, 1), "m": 8, "levels": 5, "mode": "error", "background": 69990.0,
            "first": 3, "sd": "blocking"}
    from_file, from_array = stackcorr.map_run(path, **args), stackcorr.map_run(samples, **args)
    for got, want in ((from_file.result.g, from_array.result.g), (from_file.result.err, from_array.result.err),
                      (from_file.mean, from_array.mean)):
        assert got.tobytes() == want.tobytes()
    assert from_file.result.arithmetic == "double" and from_file.stack_shape == samples.shape


def test_a_float_hyperstack_is_read_a_channel_and_slice_at_a_time(tmp_path):
    samples = BASE[:120].reshape(40, 3, 1, 7, 9).astype(np.float32)  # time, slice, channel, y, x
    samples = np.concatenate([samples, samples[..., ::-1, :]], axis=2)  # two channels
    path = write(tmp_path / "hyper.tif", samples, imagej=True, metadata={"axes": "TZCYX"})
    got = stackcorr.image_correlation(path, channel=2, slice=3, m=4, levels=3)
    want = stackcorr.image_correlation(np.ascontiguousarray(samples[:, 2, 1]), m=4, levels=3)
    assert got.g.tobytes() == want.g.tobytes()


def test_only_the_window_must_be_finite():
    stack = BASE.astype(np.float32)
    stack[0, 3, 4] = np.nan
    with pytest.raises(stackcorr.ParameterError, match="frame 1 holds NaN at row 3, column 4"):
        stackcorr.image_correlation(stack, m=8)
    assert np.isfinite(stackcorr.image_correlation(stack, m=8, first=2).g).all()


def test_a_negative_background_is_refused_and_65536_taken():
    stack = BASE.astype(np.float64)
    with pytest.raises(stackcorr.ParameterError, match="background -1: must not be negative"):
        stackcorr.image_correlation(stack, background=-1)
    assert np.isfinite(stackcorr.image_correlation(stack, m=8, background=65536).g).all()
    with pytest.raises(stackcorr.ParameterError, match="would be 0 or below: the largest is 70"):
        stackcorr.image_correlation(stack, background=float(stack.max()))


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))


@pytest.mark.parametrize("dtype, arithmetic", [(np.float32, "double"), (np.uint16, "exact")])
def test_the_npz_and_the_summary_say_which_arithmetic(tmp_path, dtype, arithmetic):
    samples = (BASE - 69900).astype(dtype)
    write(tmp_path / "stack.tif", samples)
    done = run("map", "stack.tif", "--out", "map.npz", "--plot", "map.png", "--m", 8, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"map.npz: 7 x 9 boxes, 28 lags, {arithmetic} arithmetic" in done.stderr
    with np.load(tmp_path / "map.npz") as saved:
        assert str(saved["arithmetic"]) == arithmetic and int(saved["layout_version"]) == results.LAYOUT_VERSION
        assert saved["g"].dtype == (np.float64 if arithmetic == "double" else np.float32)
        assert saved["g"].tobytes() == stackcorr.image_correlation(samples, m=8).g.tobytes()
    assert results.load_map(tmp_path / "map.npz")["arithmetic"] == arithmetic


def test_a_map_of_the_first_layout_loads_as_exact(tmp_path):
    """The .npz of layout 1 had no arithmetic: its maps were all exact."""
    result = stackcorr.image_correlation(BASE.astype(np.uint32) - 69900, m=8)
    np.savez(tmp_path / "old.npz", layout_version=1, tau=result.tau, g=result.g.astype(np.float32),
             err=np.empty(0, np.float32), box=1, sd="")
    saved = results.load_map(tmp_path / "old.npz")
    assert saved["arithmetic"] == "exact" and saved["g"].shape == (7, 9, 28)
