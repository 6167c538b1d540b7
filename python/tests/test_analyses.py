"""Number and brightness, the two-colour cross-correlation and the MSD of a
box, each against simulated stacks of known truth, with their commands and
their refusals."""
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import stackcorr
from stackcorr import ParameterError, fcs, frames
from stackcorr.displacement import DIRECTED, FREE, HINDERED
from stackcorr.model import box_overlap

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))


def command(*args):
    env = {**os.environ, "PYTHONPATH": PACKAGE_ROOT, "MPLBACKEND": "Agg"}
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], capture_output=True, text=True,
                          env=env)


# --- Number and brightness -----------------------------------------------------------


@pytest.mark.parametrize("brightness, particles, gain, read_noise", [
    (40.0, 2.0, 2.0, 3.0),
    (10.0, 0.5, 1.0, 0.0),
    (100.0, 8.0, 4.5, 12.0),
])
def test_nb_recovers_the_brightness_and_number(brightness, particles, gain, read_noise):
    stack = fcs.simulate_brightness(None, 16, 16, 2000, [(brightness, particles)], gain=gain, offset=100,
                                    read_noise=read_noise, seed=1)
    nb = stackcorr.number_brightness(stack, offset=100, gain=gain, read_noise=read_noise)
    assert abs(np.median(nb.epsilon) / (gain * brightness) - 1) < 0.1
    assert abs(np.median(nb.n) / particles - 1) < 0.1
    # The apparent values: B = S (1 + epsilon_ph) + sigma0^2 / <I - offset>, N B = <I - offset>.
    signal = gain * brightness * particles
    assert abs(np.median(nb.B) / (gain * (1 + brightness) + read_noise ** 2 / signal) - 1) < 0.1
    assert np.allclose(nb.N * nb.B, nb.mean - 100)


def test_nb_shows_dimers_twice_as_bright():
    """Monomers on the left half, dimers (twice the brightness, half the
    particles: the same intensity) on the right; and a 1:1 mixture, whose
    brightness is the intensity-weighted sum(n e^2) / sum(n e)."""
    right = np.zeros((16, 16))
    right[:, 8:] = 1
    halves = fcs.simulate_brightness(None, 16, 16, 2000, [(30.0, 2.0 * (1 - right)), (60.0, right)], gain=2.0,
                                     offset=100, read_noise=3.0, seed=2)
    nb = stackcorr.number_brightness(halves, offset=100, gain=2.0, read_noise=3.0)
    assert abs(np.median(nb.epsilon[:, 8:]) / np.median(nb.epsilon[:, :8]) - 2) < 0.2
    assert abs(np.median(nb.mean[:, 8:]) / np.median(nb.mean[:, :8]) - 1) < 0.05   # N&B, not the image, tells them
    mixed = fcs.simulate_brightness(None, 16, 16, 2000, [(30.0, 1.0), (60.0, 1.0)], gain=2.0, seed=3)
    nb = stackcorr.number_brightness(mixed, offset=100, gain=2.0)
    assert abs(np.median(nb.epsilon) / (2.0 * (30**2 + 60**2) / 90) - 1) < 0.1


def test_nb_of_an_immobile_sample_is_zero():
    """Shot noise alone (a constant image): B is the gain, epsilon 0."""
    rng = np.random.default_rng(4)
    stack = (2 * rng.poisson(300.0, (3000, 8, 8)) + 50).astype(np.uint16)
    nb = stackcorr.number_brightness(stack, offset=50, gain=2.0)
    assert abs(np.median(nb.B) - 2.0) < 0.1
    assert abs(np.median(nb.epsilon)) < 0.1
    assert np.isnan(nb.n).mean() > 0.3   # no number fluctuation: n is mostly not defined


def test_nb_streams_the_window_of_a_file(tmp_path, monkeypatch):
    """A file read a few frames at a time (mapped, and page by page) gives the
    window's mean and sample variance of every pixel; a hyperstack's channel
    and time points are its own."""
    stack = fcs.simulate_brightness(None, 6, 5, 300, [(20.0, 1.0)], seed=5).reshape(50, 2, 3, 5, 6)
    path = tmp_path / "hyper.tif"
    tifffile.imwrite(path, stack, imagej=True, metadata={"axes": "TZCYX"})
    window = stack[9:40, 1, 2].astype(np.float64)
    monkeypatch.setattr(frames, "CHUNK_BYTES", 8 * 30 * 7)   # 7 frames a chunk
    for mapped in (True, False):
        if not mapped:
            monkeypatch.setattr(frames, "_mapped", lambda *args: None)
        nb = stackcorr.number_brightness(path, offset=100, channel=3, slice=2, first=10, last=40)
        assert np.allclose(nb.mean, window.mean(axis=0), rtol=0, atol=1e-9)
        assert np.allclose(nb.variance, window.var(axis=0, ddof=1), rtol=1e-12, atol=1e-9)
        assert (nb.frames, nb.channel, nb.slice) == (31, 3, 2)


@pytest.mark.parametrize("bleach, window", [("exp", None), ("exp2", None), ("poly", None), ("window", 50)])
def test_nb_bleach_correction_recovers_the_brightness(bleach, window):
    """Half the particles bleached over the frames: uncorrected, the trend
    adds to the variance and epsilon comes out 20 % or more too high;
    corrected, within 10 % of the truth, with the fraction bleached, and n
    that of the first frame (the mean over the segments for "window")."""
    particles, brightness, gain = 10.0, 40.0, 2.0
    stack = fcs.simulate_brightness(None, 16, 16, 2000, [(brightness, particles)], gain=gain, offset=100,
                                    read_noise=3.0, seed=7, bleach=0.5)
    plain = stackcorr.number_brightness(stack, offset=100, gain=gain, read_noise=3.0)
    assert np.median(plain.epsilon) / (gain * brightness) > 1.2 and plain.bleached is None
    nb = stackcorr.number_brightness(stack, offset=100, gain=gain, read_noise=3.0, bleach=bleach,
                                     bleach_window=window)
    assert abs(np.median(nb.epsilon) / (gain * brightness) - 1) < 0.1
    assert abs(np.median(nb.bleached) - 0.5) < 0.05
    mean_particles = particles * 0.5 / np.log(2) if bleach == "window" else particles
    assert abs(np.median(nb.n) / mean_particles - 1) < 0.1


@pytest.mark.parametrize("bleach, window", [("exp2", None), ("window", 64)])
def test_nb_bleach_correction_by_bands_of_rows(monkeypatch, bleach, window):
    """Traces corrected a few image rows at a time give every pixel the
    values of the whole image at once; the segments' means and variances
    are those of the frames cut into segments (the last, partial, left
    out)."""
    stack = fcs.simulate_brightness(None, 7, 9, 300, [(20.0, 3.0)], seed=8, bleach=0.4)
    whole = stackcorr.number_brightness(stack, offset=100, bleach=bleach, bleach_window=window, threads=1)
    monkeypatch.setattr(stackcorr.brightness, "BAND_BYTES", 8 * 7 * 300 * 2)   # two rows a band
    bands = stackcorr.number_brightness(stack, offset=100, bleach=bleach, bleach_window=window, threads=3)
    for field in ("mean", "variance", "epsilon", "bleached"):
        assert getattr(bands, field).tobytes() == getattr(whole, field).tobytes(), field
    if bleach == "window":
        segments = stack[:256].astype(np.float64).reshape(4, 64, 9, 7)
        np.testing.assert_allclose(whole.mean, segments.mean(axis=1).mean(axis=0), rtol=1e-12)
        np.testing.assert_allclose(whole.variance, segments.var(axis=1, ddof=1).mean(axis=0), rtol=1e-12)


def test_nb_command_writes_its_maps(tmp_path):
    fcs.simulate_brightness(tmp_path / "s.tif", 8, 8, 500, [(40.0, 2.0)], gain=2.0, read_noise=2.0)
    done = command("nb", tmp_path / "s.tif", "--offset", 100, "--gain", 2, "--read-noise", 2, "--out",
                   tmp_path / "nb.npz", "--plot", tmp_path / "nb.png")
    assert done.returncode == 0, done.stderr
    with np.load(tmp_path / "nb.npz") as saved:
        assert {"N", "B", "n", "epsilon", "mean", "variance", "units"} <= set(saved.files)
        assert saved["epsilon"].shape == (8, 8) and int(saved["last"]) == 500
    assert (tmp_path / "nb.png").stat().st_size > 0


# --- Two colours ---------------------------------------------------------------------


def box_traces(field, box, background):
    """Every box's exact trace of a (frames, rows, cols) field, as the map
    builds it: samples less the background, truncated, clamped."""
    t, h, w = field.shape
    r, c = h // box, w // box
    part = np.clip(np.trunc(field[:, :r * box, :c * box].astype(np.float64) - background), 0, 65535)
    return part.astype(np.int64).reshape(t, r, box, c, box).sum(axis=(2, 4)).reshape(t, r * c).T, (r, c)


@pytest.fixture(scope="module")
def two_colour(tmp_path_factory):
    path = tmp_path_factory.mktemp("two") / "two.tif"
    fcs.simulate_two_colour(path, 12, 10, 700, 1.0, 0.08, 0.1, 1e-3, 5, 5, 5, 40.0, 40.0, seed=3)
    return path


def test_the_two_colour_map_is_the_map_and_multi_tau_bit_for_bit(two_colour):
    cc = stackcorr.cross_correlation(two_colour, channel=1, cross_channel=2, box=2)
    for channel, g in ((1, cc.g_a), (2, cc.g_b)):
        alone = stackcorr.image_correlation(two_colour, channel=channel, box=2)
        assert g.dtype == np.float32 and np.array_equal(g, alone.g, equal_nan=True)
    samples = stackcorr.read_stack(two_colour).reshape(700, 2, 10, 12)
    a, shape = box_traces(samples[:, 0], 2, samples[:, 0].min())
    b, _ = box_traces(samples[:, 1], 2, samples[:, 1].min())
    assert np.array_equal(cc.g, stackcorr.multi_tau(a, b).g.reshape(*shape, -1), equal_nan=True)
    assert (cc.background_a, cc.background_b) == (samples[:, 0].min(), samples[:, 1].min())


@pytest.mark.parametrize("split, offset, box", [
    ("horizontal", (0, 0), 2), ("horizontal", (1, 2), 2), ("horizontal", (-2, -1), 1),
    ("vertical", (2, -1), 3), ("vertical", (-1, 3), 2),
])
def test_a_split_chip_correlates_the_pixels_its_offset_pairs(two_colour, split, offset, box):
    """Channel b's half placed `offset` pixels off: the boxes cover the field
    both halves share, and are the bits of multi_tau of its traces."""
    hyper = stackcorr.read_stack(two_colour).reshape(700, 2, 10, 12)
    a, b = hyper[:, 0], hyper[:, 1]
    dy, dx = offset
    if split == "horizontal":
        frame = np.zeros((700, 10, 24), np.uint16)
        frame[:, :, :12] = a
        second = frame[:, :, 12:]
    else:
        frame = np.zeros((700, 20, 12), np.uint16)
        frame[:, :10] = a
        second = frame[:, 10:]
    rows, cols = slice(max(0, -dy), min(10, 10 - dy)), slice(max(0, -dx), min(12, 12 - dx))
    second[:, rows.start + dy:rows.stop + dy, cols.start + dx:cols.stop + dx] = b[:, rows, cols]
    cc = stackcorr.cross_correlation(frame, split=split, split_offset=offset, box=box, background=0)
    assert cc.origin == (rows.start, cols.start)
    ta, shape = box_traces(a[:, rows, cols], box, 0)
    tb, _ = box_traces(b[:, rows, cols], box, 0)
    assert np.array_equal(cc.g, stackcorr.multi_tau(ta, tb).g.reshape(*shape, -1), equal_nan=True)
    assert np.array_equal(cc.g_b, stackcorr.multi_tau(tb).g.reshape(*shape, -1), equal_nan=True)


@pytest.mark.parametrize("free_a, free_b, bound", [(10, 10, 10), (0, 0, 20), (20, 20, 0), (15, 5, 10)])
def test_the_bound_fraction_of_a_two_colour_simulation(free_a, free_b, bound):
    stack = fcs.simulate_two_colour(None, 16, 16, 4000, 1.0, 0.08, 0.1, 1e-3, free_a, free_b, bound, 40.0, 40.0,
                                    layout="horizontal", seed=6)
    both = stackcorr.co_diffusion(stackcorr.cross_correlation(stack, split="horizontal", box=2))
    assert abs(np.nanmedian(both.bound_a) - bound / (free_a + bound)) < 0.05
    assert abs(np.nanmedian(both.bound_b) - bound / (free_b + bound)) < 0.05


def test_image_correlation_gives_the_two_colour_map(two_colour):
    cc = stackcorr.cross_correlation(two_colour, channel=1, cross_channel=2, box=2)
    same = stackcorr.image_correlation(two_colour, channel=1, cross_channel=2, box=2)
    assert all(np.array_equal(getattr(same, k), getattr(cc, k), equal_nan=True) for k in ("tau", "g", "g_a", "g_b"))
    for option, name in (({"shift": (0, 2)}, "shift"), ({"sd": "blocking"}, "sd"), ({"mode": "error"}, "mode")):
        with pytest.raises(ParameterError, match="with cross_channel or split") as refused:
            stackcorr.image_correlation(two_colour, channel=1, cross_channel=2, box=2, **option)
        assert refused.value.name == name


def test_a_clipping_background_warns_for_its_channel(two_colour):
    with pytest.warns(stackcorr.BackgroundClipWarning, match=r"^channel a: background 101 lies above"):
        stackcorr.cross_correlation(two_colour, channel=1, cross_channel=2, box=2, background=101)


def test_cross_command_writes_the_maps_and_fractions(two_colour, tmp_path):
    done = command("cross", two_colour, "--channel", 1, "--cross-channel", 2, "--box", 2, "--out",
                   tmp_path / "cc.npz", "--plot", tmp_path / "cc.png")
    assert done.returncode == 0, done.stderr
    with np.load(tmp_path / "cc.npz") as saved:
        cc = stackcorr.cross_correlation(two_colour, channel=1, cross_channel=2, box=2)
        assert np.array_equal(saved["g"], cc.g, equal_nan=True)
        assert np.array_equal(saved["bound_a"], stackcorr.co_diffusion(cc).bound_a, equal_nan=True)
    assert "median bound fraction" in done.stderr
    same = command("map", two_colour, "--channel", 1, "--cross-channel", 2, "--box", 2, "--out", tmp_path / "m.npz")
    assert same.returncode == 0, same.stderr
    with np.load(tmp_path / "m.npz") as by_map, np.load(tmp_path / "cc.npz") as by_cross:
        assert all(np.array_equal(by_map[k], by_cross[k], equal_nan=True) for k in ("g", "g_a", "g_b", "bound_b"))
    refused = command("map", two_colour, "--channel", 1, "--cross-channel", 2, "--shift", 0, 2, "--out",
                      tmp_path / "x.npz")
    assert refused.returncode == 1 and "no --shift with --cross-channel" in refused.stderr


# --- Mean square displacement --------------------------------------------------------

A, W0 = 0.2, 0.16


def g_of(msd, N=1.5, g_inf=0.01):
    """G of a box whose displacements are Gaussian of this MSD."""
    p = np.sqrt(W0**2 + msd)
    return 1.0 + g_inf + (box_overlap(p, A) / box_overlap(np.float64(W0), A)) ** 2 / N


@pytest.mark.parametrize("law, motion", [
    (lambda t: 4 * 2.0 * t, FREE),
    (lambda t: 4 * 2.0 * 0.01**0.3 * t**0.7, HINDERED),                 # anomalous, alpha 0.7
    (lambda t: 4 * 0.5 * t + (20.0 * t) ** 2, DIRECTED),                  # diffusion and flow of 20 um/s
])
def test_msd_inverts_the_box_correlation(law, motion):
    tau = np.concatenate(([0.0], np.arange(1, 16), 16 * 2.0 ** np.arange(6)))   # frames
    tau_s = tau * 1e-3
    g = g_of(law(tau_s)).reshape(1, 1, -1)
    found = stackcorr.msd((tau, g, None), A, W0, 1e-3, N=1.5, g_inf=0.01, r_low=0.05)
    kept = np.isfinite(found.msd[0, 0])
    assert kept[1:].sum() > 10 and not kept[0]
    assert np.allclose(found.msd[0, 0, kept], law(tau_s[kept]), rtol=1e-6)
    assert found.motion[0, 0] == motion


def test_msd_of_simulated_free_diffusion_has_slope_4D(tmp_path):
    fcs.simulate(tmp_path / "free.tif", 16, 16, 4000, 1.0, 0.08, 0.1, 1e-3, 26, 50.0, 100, seed=1)
    result = stackcorr.image_correlation(tmp_path / "free.tif", box=2, background=100)
    found = stackcorr.msd(result, 0.2, 2 * 0.08, 1e-3)
    sloped = np.isfinite(found.D)
    assert sloped.mean() > 0.9
    assert abs(np.median(found.D[sloped]) - 1.0) < 0.1
    assert abs(np.median(found.alpha[sloped]) - 1.0) < 0.1


def test_msd_command(tmp_path):
    fcs.simulate(tmp_path / "s.tif", 8, 8, 1000, 1.0, 0.08, 0.1, 1e-3, 6, 50.0, 100, seed=2)
    for shift, name in (("0", "map.npz"), ("2", "shifted.npz")):
        assert command("map", tmp_path / "s.tif", "--box", 2, "--shift", 0, shift, "--out",
                       tmp_path / name, "--quiet").returncode == 0
    calibration = ["--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", 0.001]
    done = command("msd", tmp_path / "map.npz", *calibration, "--out", tmp_path / "msd.npz", "--plot",
                   tmp_path / "msd.png")
    assert done.returncode == 0, done.stderr
    with np.load(tmp_path / "msd.npz") as saved:
        assert saved["msd"].shape == (4, 4, saved["tau_s"].size) and saved["D"].shape == (4, 4)
    refused = command("msd", tmp_path / "shifted.npz", *calibration, "--out", tmp_path / "x.npz")
    assert refused.returncode == 1 and "not an autocorrelation" in refused.stderr
    assert len(refused.stderr.splitlines()) == 1 and not (tmp_path / "x.npz").exists()


# --- Refusals ------------------------------------------------------------------------


@pytest.mark.parametrize("call, name, reason", [
    (lambda s, h: stackcorr.number_brightness(s, offset=100, gain=0), "gain", "above 0"),
    (lambda s, h: stackcorr.number_brightness(s, offset=100, read_noise=-1), "read_noise", "0 or more"),
    (lambda s, h: stackcorr.number_brightness(s, offset=float("nan")), "offset", "finite"),
    (lambda s, h: stackcorr.number_brightness(s, offset=100, first=5, last=5), "last", "at least 2 frames"),
    (lambda s, h: stackcorr.number_brightness(h, offset=100), "channel", "hyperstack of 2 channels"),
    (lambda s, h: stackcorr.number_brightness(np.full((5, 2, 2), np.inf), offset=0), "stack",
     "frame 1 holds +inf at row 0, column 0"),
    (lambda s, h: stackcorr.number_brightness(s, offset=100, bleach="window"), "bleach_window", "needs the frames"),
    (lambda s, h: stackcorr.number_brightness(s, offset=100, bleach="window", bleach_window=41), "bleach_window",
     "longer than frames 1..40"),
    (lambda s, h: stackcorr.number_brightness(s, offset=100, bleach="poly", bleach_order=8, last=10), "bleach",
     "too few for the decay's 9 parameters"),
    (lambda s, h: stackcorr.number_brightness(s, offset=100, bleach="cubic"), "bleach", "must be one of"),
    (lambda s, h: stackcorr.cross_correlation(h, channel=1), "cross_channel", "needs --channel and"),
    (lambda s, h: stackcorr.cross_correlation(s, split="vertical", background=70000), "background",
     "would be 0"),
    (lambda s, h: stackcorr.cross_correlation(h, channel=2, cross_channel=2), "cross_channel", "must differ"),
    (lambda s, h: stackcorr.cross_correlation(h, channel=1, cross_channel=3), "cross_channel", "has 2 channels"),
    (lambda s, h: stackcorr.cross_correlation(h, split="vertical"), "split", "hyperstack of 2 channels"),
    (lambda s, h: stackcorr.cross_correlation(s, split="diagonal"), "split", "horizontal, vertical"),
    (lambda s, h: stackcorr.cross_correlation(s, split="horizontal", channel=1), "split", "plain stack"),
    (lambda s, h: stackcorr.cross_correlation(s, split="horizontal", split_offset=(0, 4), box=2),
     "split_offset", "no common 2 x 2 box"),
    (lambda s, h: stackcorr.cross_correlation(s.astype(np.float32), split="horizontal"), "stack", "8- or 16-bit"),
    (lambda s, h: stackcorr.co_diffusion(stackcorr.cross_correlation(s, split="horizontal"), lags=0), "lags",
     "1 or more"),
    (lambda s, h: stackcorr.msd((np.arange(3.0), np.ones((2, 3))), 0.2, 0.16, 1e-3), "result", "(rows, cols"),
    (lambda s, h: stackcorr.msd((np.arange(3.0), np.ones((1, 1, 3))), 0.2, 0.16, 1e-3, N=1.0), "g_inf",
     "both N and g_inf"),
    (lambda s, h: stackcorr.msd((np.arange(3.0), np.ones((1, 1, 3))), 0.2, -1, 1e-3), "w0", "above 0"),
])
def test_refusals_name_the_parameter_and_why(two_colour, call, name, reason):
    plain = fcs.simulate_brightness(None, 8, 6, 40, [(10.0, 1.0)])
    with pytest.raises(ParameterError) as refused:
        call(plain, two_colour)
    assert refused.value.name == name and reason in refused.value.reason
    assert "\n" not in str(refused.value)
