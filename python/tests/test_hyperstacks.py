"""Hyperstacks (ImageJ's and OME-TIFF's channels, slices and time points):
one channel and slice gives the bits of the same plane series written as a
stack of its own; a stack of several channels or slices is refused until one
is chosen. The files are written by tifffile."""
import os
import subprocess
import sys

import numpy as np
import pytest

import stackcorr

tifffile = pytest.importorskip("tifffile")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))

# 120 time points, 2 slices, 3 channels of 12 x 10 pixels, as (T, Z, C, Y, X).
SAMPLES = np.random.default_rng(7).poisson(60, size=(120, 2, 3, 12, 10)).astype(np.uint16)


@pytest.fixture(scope="module")
def stacks(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hyperstacks")
    tifffile.imwrite(folder / "imagej.tif", SAMPLES, imagej=True, metadata={"axes": "TZCYX"})
    # OME-TIFF in three dimension orders: XYCZT, XYZCT (slices fastest) and
    # XYCTZ (time points not the slowest axis).
    for name, axes, order in (("ome_czt", "TZCYX", (0, 1, 2)), ("ome_zct", "TCZYX", (0, 2, 1)),
                              ("ome_ctz", "ZTCYX", (1, 0, 2))):
        tifffile.imwrite(folder / f"{name}.ome.tif", SAMPLES.transpose(*order, 3, 4), ome=True,
                         metadata={"axes": axes})
    for z in (1, 2):
        for c in (1, 2, 3):
            tifffile.imwrite(folder / f"plane_c{c}_z{z}.tif", SAMPLES[:, z - 1, c - 1])
    return folder


@pytest.mark.parametrize("name", ["imagej.tif", "ome_czt.ome.tif", "ome_zct.ome.tif", "ome_ctz.ome.tif"])
def test_a_channel_and_slice_is_that_plane_series(stacks, name):
    for c, z in ((1, 1), (3, 2), (2, 1)):
        got = stackcorr.image_correlation(stacks / name, channel=c, slice=z, m=8, box=2, first=3, last=110,
                                          mode="error", background=50)
        expected = stackcorr.image_correlation(stacks / f"plane_c{c}_z{z}.tif", m=8, box=2, first=3, last=110,
                                               mode="error", background=50)
        assert got.g.tobytes() == expected.g.tobytes() and got.err.tobytes() == expected.err.tobytes()


@pytest.mark.parametrize("kwargs, words", [
    ({"slice": 1}, "channel: the stack is a hyperstack of 3 channels: choose one, 1 to 3"),
    ({"channel": 1}, "slice: the stack is a hyperstack of 2 slices: choose one, 1 to 2"),
    ({"channel": 4, "slice": 1}, "channel 4: the stack has 3 channels"),
    ({"channel": 1, "slice": 1, "last": 121}, "last 121: the stack has 120 frames"),
])
def test_a_hyperstack_without_its_plane_is_refused(stacks, kwargs, words):
    with pytest.raises(stackcorr.ParameterError, match=words):
        stackcorr.image_correlation(stacks / "imagej.tif", **kwargs)


def test_the_command_takes_the_channel_and_slice(stacks, tmp_path):
    command = [sys.executable, "-m", "stackcorr", "map", str(stacks / "imagej.tif"), "--out", str(tmp_path / "r.npz"),
               "--m", "8", "--quiet"]
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    refused = subprocess.run(command, capture_output=True, text=True, env=env)
    assert refused.returncode == 1
    assert refused.stderr == "stackcorr: --channel: the stack is a hyperstack of 3 channels: choose one, 1 to 3\n"
    done = subprocess.run(command + ["--channel", "2", "--slice", "2"], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    with np.load(tmp_path / "r.npz") as saved:
        assert (int(saved["channel"]), int(saved["slice"])) == (2, 2)
        expected = stackcorr.image_correlation(stacks / "plane_c2_z2.tif", m=8)
        assert saved["g"].tobytes() == expected.g.tobytes()


def test_a_description_that_does_not_match_the_images_is_refused(tmp_path):
    """An ImageJ description that claims more planes than the file holds (as
    ImageJ's files over 4 GB do, whose frames follow one image)."""
    path = tmp_path / "short.tif"
    tifffile.imwrite(path, SAMPLES[:5, 0, 0], description="ImageJ=1.53t\nimages=60\nchannels=3\nframes=20\n",
                     metadata=None)
    with pytest.raises(stackcorr.StackError, match="gives 3 channels x 1 slices x 20 time points, but the file "
                                                   "holds 5 images"):
        stackcorr.image_correlation(path)
