"""The fit of a shifted map: the cross-correlation of two boxes against a
direct integration, its fit and the flow's against simulated truth
(stackcorr.validation at its small size), the shift carried from the map to
the fit, and the models refused on a map they do not describe."""
import subprocess
import sys

import numpy as np
import pytest
from scipy import integrate
from scipy.stats import norm

import stackcorr
from stackcorr import fcs, validation
from stackcorr.errors import ParameterError

SMALL = {case.name: case for case in validation.cases("small")}
SIGMA = 0.08


def _through_psf(x, low, high):
    """The share of a spot at x that the PSF puts in [low, high], from the
    nearer tail of the Gaussian (exact far from the box)."""
    left, right = (low - x) / SIGMA, (high - x) / SIGMA
    return np.where(x < (low + high) / 2, norm.sf(left) - norm.sf(right), norm.cdf(right) - norm.cdf(left))


def _axis_overlap(tau, D, a, delta, v):
    """The per-axis overlap of a box [0, a] and its partner [delta, delta +
    a], each seen through the PSF, against the propagator of diffusion and
    a flow v, by Simpson's rule on a fine grid."""
    x = np.linspace(min(0.0, delta) - 8 * SIGMA - abs(v) * tau, max(0.0, delta) + a + 8 * SIGMA + abs(v) * tau, 3001)
    seen, partner = _through_psf(x, 0.0, a), _through_psf(x, delta, delta + a)
    if tau == 0:
        return integrate.simpson(seen * partner, x=x)
    propagator = norm.pdf(x[None, :] - x[:, None] - v * tau, scale=np.sqrt(2 * D * tau))
    return integrate.simpson(seen * integrate.simpson(propagator * partner[None, :], x=x, axis=1), x=x)


@pytest.mark.parametrize("a, D, shift, flow", [
    (0.2, 4.0, (0.0, 0.2), (0.0, 0.0)),
    (0.1, 0.5, (-0.2, 0.1), (0.0, 0.0)),
    (0.2, 1.0, (0.0, 0.4), (0.0, 20.0)),      # the flow towards the partner
    (0.2, 1.0, (0.3, -0.3), (-15.0, 40.0)),
    (0.2, 4.0, (0.0, 1.2), (0.0, 0.0)),       # far apart: the Gaussians' tails
])
def test_cross_model_is_the_overlap_of_two_boxes(a, D, shift, flow):
    zero = _axis_overlap(0.0, D, a, 0.0, 0.0)
    for tau in (0.0, 1e-3, 1e-2, 4e-2):
        numeric = np.prod([_axis_overlap(tau, D, a, d, v) for d, v in zip(shift, flow)]) / zero**2
        model = fcs.imfcs_cross_model(tau, D, 1.0, 0.0, a, 2 * SIGMA, shift, flow)
        assert model == pytest.approx(numeric, rel=1e-5, abs=1e-300)
    assert np.allclose(fcs.imfcs_cross_model([0.0, 1e-3], D, 2.0, 0.0, a, 2 * SIGMA, (0.0, 0.0)),
                       stackcorr.imfcs_model(np.array([0.0, 1e-3]), D, 2.0, 0.0, a, 2 * SIGMA), rtol=1e-13, atol=0)


# case: (field, (low, high)) bounds on the small stacks; the last row is the
# flowing stack fitted without the flow, which takes the flow for diffusion.
TARGETS = {
    "2d, shift 1 box (cross-correlation)": {"D_ratio": (0.9, 1.1), "chi2": (0.7, 1.4)},
    "2d, shift 2 boxes (cross-correlation)": {"D_ratio": (0.9, 1.1), "chi2": (0.7, 1.4)},
    "2d-flow, shift 2 boxes": {"D_ratio": (0.9, 1.1), "vx_ratio": (0.9, 1.1), "chi2": (0.6, 1.4)},
    "flow fitted with 2d (cross-correlation)": {"D_ratio": (1.3, np.inf), "chi2": (2.0, np.inf)},
}


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_shifted_fit_recovers_the_truth(tmp_path, name):
    row = validation.run_case(SMALL[name], folder=tmp_path)
    print(validation.table([row]))
    assert row.fitted >= 0.6 * row.boxes
    for field, (low, high) in TARGETS[name].items():
        assert low <= getattr(row, field) <= high, (field, getattr(row, field))


@pytest.fixture(scope="module")
def shifted(tmp_path_factory):
    """A small flowing stack mapped with the box two boxes to the right
    (by the command, with its segments)."""
    folder = tmp_path_factory.mktemp("shifted")
    path = folder / "flow.tif"
    stackcorr.simulate(path, 16, 16, 3000, 1.0, SIGMA, 0.1, 1e-3, 25, 50.0, seed=3, flow=(0.0, 20.0))
    npz = folder / "map.npz"
    _command("map", path, "--out", npz, "--box", "2", "--shift", "0", "4", "--sd", "blocking")
    return path, npz


def _command(*args):
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args), "--quiet"], capture_output=True,
                          text=True)


FIT = ("--pixel-size", "0.1", "--psf-sigma", str(SIGMA), "--frame-time", "0.001")


def test_the_shift_reaches_the_fit_from_the_map(shifted, tmp_path):
    """The command's fit of the saved map is fit_map's of the map's result,
    which carries its shift: the same bits, the shift saved; the flow
    across a shift along x is held at 0."""
    path, npz = shifted
    run = stackcorr.map_run(path, box=2, shift=(0, 4), sd="blocking")
    assert run.result.shift == (0, 4) and stackcorr.map_run(path, box=2).result.shift == (0, 0)
    segments = fcs.map_segments(path, run, box=2, shift=(0, 4))
    direct = stackcorr.fit_map(run.result, 0.2, 2 * SIGMA, 1e-3, segments=segments, pixel_size=0.1, model="2d-flow")
    done = _command("fit", npz, *FIT, "--out", tmp_path / "fit.npz", "--model", "2d-flow")
    assert done.returncode == 0, done.stderr
    saved = np.load(tmp_path / "fit.npz")
    assert tuple(saved["shift"]) == (0, 4)
    for field in ("D", "vx", "vy", "N", "status"):
        assert np.array_equal(saved[field], getattr(direct, field), equal_nan=True), field
    fitted = direct.status == fcs.FITTED
    assert fitted.sum() >= 0.6 * (direct.status != fcs.TOO_FEW_POINTS).sum()
    assert np.all(direct.vy[fitted] == 0) and np.all(direct.vy_err[fitted] == 0)
    assert np.median(direct.vx[fitted]) == pytest.approx(20.0, rel=0.15)


@pytest.mark.parametrize("options, name, reason", [
    ({"model": "2d2"}, "model", "has no form for a map of partners (0, 4) pixels away"),
    ({"model": "2d,2d2"}, "model", "has no form for a map of partners (0, 4) pixels away"),
    ({"model": "2d", "pixel_size": None}, "pixel_size", "needs the pixel size"),
    ({"model": "2d-flow", "shift": (0, 0)}, "model", "not an autocorrelation"),
])
def test_a_model_without_the_maps_form_is_refused(shifted, options, name, reason):
    path, _ = shifted
    result = stackcorr.image_correlation(path, box=2, shift=(0, 4))
    options = {"pixel_size": 0.1} | options
    with pytest.raises(ParameterError) as refusal:
        stackcorr.fit_map(result, 0.2, 2 * SIGMA, 1e-3, **options)
    assert refusal.value.name == name and reason in refusal.value.reason


def test_the_command_refuses_an_autocorrelation_model_on_a_shifted_map(shifted, tmp_path):
    _, npz = shifted
    out = tmp_path / "fit.npz"
    done = _command("fit", npz, *FIT, "--out", out, "--model", "2d2")
    assert done.returncode == 1 and not out.exists()
    assert done.stderr.startswith("stackcorr: --model 2d2: has no form for a map of partners (0, 4) pixels away")
    assert done.stderr.count("\n") == 1


def test_simulate_refuses_a_flow_that_is_not_two_numbers(tmp_path):
    for flow in ((1.0,), "fast", (0.0, float("nan"))):
        with pytest.raises(ParameterError) as refusal:
            stackcorr.simulate(tmp_path / "s.tif", 8, 8, 10, 1.0, SIGMA, 0.1, 1e-3, 2, 10.0, flow=flow)
        assert refusal.value.name == "flow"
    assert not (tmp_path / "s.tif").exists()
