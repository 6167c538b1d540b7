"""python3 -m stackcorr map: its files and its exit status."""
import os
import subprocess
import sys

import numpy as np
import pytest

import stackcorr

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))


@pytest.mark.parametrize("mode", ["exact", "error"])
def test_map_writes_the_npz_and_the_figure(tmp_path, demo_stack, mode):
    out, png = tmp_path / "map.npz", tmp_path / "map.png"
    done = run("map", demo_stack, "--out", out, "--plot", png, "--box", 2, "--shift", 0, 1, "--m", 8,
               "--mode", mode, "--first", 5, "--last", 390, "--background", 20, "--threads", 3)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and "boxes" in done.stderr  # the progress bar
    expected = stackcorr.image_correlation(demo_stack, m=8, box=2, shift=(0, 1), mode=mode, first=5, last=390,
                                           background=20)
    with np.load(out) as saved:
        for name in ("tau", "g"):
            assert saved[name].tobytes() == getattr(expected, name).tobytes()
        assert saved["err"].tobytes() == (b"" if expected.err is None else expected.err.tobytes())
        assert saved["mean"].shape == (24, 32)
        params = {k: saved[k].tolist() for k in ("box", "shift", "m", "levels", "mode", "first", "last",
                                                 "background", "threads", "stack")}
    assert params == {"box": 2, "shift": [0, 1], "m": 8, "levels": 6, "mode": mode, "first": 5, "last": 390,
                      "background": 20.0, "threads": 3, "stack": str(demo_stack)}
    image = __import__("matplotlib.image", fromlist=["imread"]).imread(png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and image.shape[:2] == (500, 1500)


@pytest.mark.parametrize("args, status, words", [
    (["map", "missing.tif", "--out", "x.npz"], 1, "missing.tif: no such file"),
    (["map", "STACK", "--out", "x.npz", "--first", 0], 1, "--first 0: must be 1 or more"),
    (["map", "STACK", "--out", "x.npz", "--box", 100], 1, "does not fit"),
    (["map", "STACK"], 2, "--out"),
    (["map", "STACK", "--out", "x.npz", "--mode", "fast"], 2, "--mode"),
    (["correlate", "STACK"], 2, "invalid choice"),
])
def test_map_refusals_and_usage(tmp_path, demo_stack, args, status, words):
    done = run(*[demo_stack if a == "STACK" else a for a in args], cwd=tmp_path)
    assert done.returncode == status and words in done.stderr and done.stdout == ""
    if status == 1:
        assert done.stderr.startswith("stackcorr: ") and done.stderr.count("\n") == 1
    assert not (tmp_path / "x.npz").exists()


def test_simulate_map_fit_write_the_fit_and_the_figure(tmp_path):
    stack, result, fit, png = (tmp_path / name for name in ("sim.tif", "map.npz", "fit.npz", "fit.png"))
    assert run("simulate", stack, "--width", 16, "--height", 16, "--frames", 3000, "--particles", 26,
               "--seed", 4).returncode == 0
    done = run("map", stack, "--out", result, "--box", 2, "--background", 100, "--sd", "blocking")
    assert done.returncode == 0, done.stderr
    done = run("fit", result, "--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", 0.001, "--out", fit,
               "--plot", png, "--threads", 2)
    assert done.returncode == 0 and done.stdout == "" and "boxes fitted" in done.stderr, done.stderr
    mapped = stackcorr.map_run(stack, box=2, background=100, sd="blocking")
    segments = stackcorr.fcs.map_segments(stack, mapped, box=2)
    with np.load(result) as saved:
        assert saved["segments"].tobytes() == segments.tobytes()
    expected = stackcorr.fit_map(mapped.result, 0.2, 0.16, 0.001, segments=segments)
    with np.load(fit) as saved:
        # Another process may round numpy's batched linear algebra apart in the
        # last bits (its SIMD loops follow the data's alignment).
        for name in expected._fields:
            np.testing.assert_allclose(saved[name], getattr(expected, name), rtol=1e-9, atol=0, equal_nan=True)
        assert saved["status"].tobytes() == expected.status.tobytes()
        assert (saved["a"], saved["w0"], str(saved["weights"])) == (0.2, 0.16, "covariance")
    image = __import__("matplotlib.image", fromlist=["imread"]).imread(png)
    assert image.shape[:2] == (1040, 1200)
    assert run("fit", result, "--pixel-size", 0.1, "--out", fit).returncode == 2
