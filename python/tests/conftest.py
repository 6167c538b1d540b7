"""The plug-ins as the reference: each test runs them through xophost on the
same stack and compares their files with what the module returns."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

BUILD = Path(os.environ.get("STACKCORR_BUILD", Path(__file__).resolve().parents[2] / "build")).resolve()
FIXTURE = Path(__file__).resolve().parent / "data" / "stack16_12x9x257.tif"
PLUGIN_OF = {"tif_program": "boxcorr", "tif_program_s": "boxcorr_err", "randomshape_program": "regioncorr",
             "linear_acf_random": "regionlag", "linear_acf": "boxlag"}


def wave(values):
    return "f64:" + ",".join(str(int(v)) for v in values)


def run_plugin(folder, function, stack, numbers, waves):
    """Runs one analysis function on `stack` in `folder` with its numeric
    parameters (first, last, background, ...) and two index waves; returns
    the paths of its correlation, trace and (tif_program_s) error files."""
    corr, trace, err = folder / "corr.bin", folder / "trace.bin", folder / "err.bin"
    args = [stack, corr, trace, *numbers, wave(waves[0]), wave(waves[1])]
    if function == "tif_program_s":
        args = [err] + args
    cmd = [BUILD / "bin" / "xophost", BUILD / "plugins" / f"{PLUGIN_OF[function]}.so", function] + args
    done = subprocess.run([str(c) for c in cmd], cwd=folder, capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    return corr, trace, err


def window(stack, first, last, background):
    """Frames first..last with the background subtracted as docs/plugins.md says:
    the difference truncated toward zero and clamped to 0 .. 65535."""
    frames = stack[first - 1:last].astype(np.float64)
    return np.clip(np.trunc(frames - background), 0, 65535).astype(np.int64)


def box_trace(frames, corner, s):
    r, c = divmod(corner, frames.shape[2])
    return frames[:, r:r + s, c:c + s].sum(axis=(1, 2))


def region_trace(frames, pixels):
    return frames.reshape(frames.shape[0], -1)[:, pixels].sum(axis=1)


@pytest.fixture(scope="session")
def demo_stack(tmp_path_factory):
    """The demo's sample stack: 64 x 48, 400 frames."""
    path = tmp_path_factory.mktemp("demo") / "sample.tif"
    subprocess.run([str(BUILD / "bin" / "make_sample_stack"), str(path), "64", "48", "400", "2026"], check=True,
                   capture_output=True)
    return path


@pytest.fixture(params=["fixture", "demo"])
def stack_path(request, demo_stack):
    return FIXTURE if request.param == "fixture" else demo_stack
