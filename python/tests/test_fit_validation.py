"""The fit against simulated stacks of known truth (stackcorr.validation at
its small size; `make validate` runs the full one), and the fit's options:
fixed parameters, the lags fitted, model choice, the bleached boxes."""
import subprocess
import sys

import numpy as np
import pytest

import stackcorr
from stackcorr import fcs, validation
from stackcorr import fit as fitting
from stackcorr.errors import ParameterError

SMALL = {case.name: case for case in validation.cases("small")}

# case: (D / truth, D2 / truth, chi2, D_err / spread) bounds. At the small size
# the spread of D over 25 to 64 boxes is itself uncertain by 10 to 15 %, so
# the error's bound is wider than the full size's 25 % (make validate).
TARGETS = {
    "2d": {"D_ratio": (0.95, 1.05), "chi2": (0.8, 1.3), "err_ratio": (0.65, 1.35)},
    "3d": {"D_ratio": (0.90, 1.10), "chi2": (0.8, 1.3), "err_ratio": (0.6, 1.4)},
    # Two components are hard on a small field: the faster one within 25 %
    # here, both within 15 % at the full size.
    "2d2": {"D_ratio": (0.75, 1.25), "D2_ratio": (0.85, 1.15), "chi2": (0.8, 1.3)},
}


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_fit_recovers_the_truth_of_its_geometry(tmp_path, name):
    row = validation.run_case(SMALL[name], folder=tmp_path)
    print(validation.table([row]))
    assert row.fitted >= 0.4 * row.boxes
    for field, (low, high) in TARGETS[name].items():
        assert low <= getattr(row, field) <= high, (field, getattr(row, field))


def test_the_3d_model_is_needed_on_a_light_sheet(tmp_path):
    """The same light-sheet stack: 2d overstates D (the axial decay taken for
    diffusion) where 3d does not."""
    row = validation.run_case(SMALL["3d stack fitted with 2d"], folder=tmp_path)
    assert row.D_ratio > 1.12


@pytest.fixture(scope="module")
def mapped(tmp_path_factory):
    """A small 2-D stack of D 4 um^2/s mapped with its segments."""
    path = tmp_path_factory.mktemp("fit") / "sim.tif"
    stackcorr.simulate(path, 16, 16, 4000, 4.0, 0.08, 0.1, 1e-3, 25, 50.0, seed=5)
    run = stackcorr.map_run(path, box=2, sd="blocking")
    return path, run, fcs.map_segments(path, run, box=2)


def fit(mapped, **options):
    _, run, segments = mapped
    return stackcorr.fit_map(run.result, 0.2, 0.16, 1e-3, **({"segments": segments} | options))


def test_shrinkage_brings_the_covariance_nearer_the_truth():
    """Segments drawn from a known covariance across 24 lags (correlation
    0.9^|i - j|): with fewer segments than lags the shrunk estimate is
    nearer it than the (singular) sample's; the shrinkage fades as the
    segments grow many, and the variances stay the sample's."""
    rng = np.random.default_rng(2)
    lags = np.arange(24)
    truth = 1e-4 * 0.9 ** np.abs(lags[:, None] - lags[None, :])
    for blocks, most in ((16, 1.0), (4000, 0.05)):
        draws = rng.multivariate_normal(np.zeros(24), truth * blocks, size=(20, blocks))
        d = (draws - draws.mean(axis=1, keepdims=True)) / blocks  # the segments' deviations, summing to 0
        cov, lam, sample = fcs.shrunk_covariance(d)
        assert np.all((lam > 0) & (lam < most))
        shrunk_error = np.linalg.norm(cov - truth, axis=(1, 2))
        sample_error = np.linalg.norm(sample - truth, axis=(1, 2))
        if blocks < 24:
            assert np.median(shrunk_error) <= np.median(sample_error)
        assert np.allclose(np.median(np.diagonal(cov, axis1=1, axis2=2) / np.diag(truth)), 1, atol=0.1)


def test_fixed_parameters_and_the_lags_fitted(mapped):
    _, run, _ = mapped
    tau = run.result.tau
    free = fit(mapped)
    held = fit(mapped, fix="g_inf=0", fit_lags="2:20")
    fitted = held.status != fcs.TOO_FEW_POINTS
    assert np.all(held.g_inf[fitted] == 0) and np.all(held.g_inf_err[fitted] == 0)
    assert np.all(held.lag_min[fitted] == tau[2] * 1e-3) and np.all(held.lag_max[fitted] <= tau[20] * 1e-3)
    assert np.all(held.dof[fitted] == 19 - 2)  # 19 lags, D and N free
    assert np.all(free.dof[fitted] == free.dof[fitted].max())
    # A fixed D is held for every box; D2 of 2d2 too, while 2d has none to hold.
    both = fit(mapped, model="2d,2d2", fix={"D2": 0.5})
    twos = both.model == 1
    assert np.all(both.D2[twos] == 0.5)


def test_model_choice_gives_each_box_each_models_probability(mapped):
    both = fit(mapped, model="2d,2d2")
    fitted = both.status != fcs.TOO_FEW_POINTS
    assert np.allclose(both.p_2d[fitted] + both.p_2d2[fitted], 1.0)
    assert np.all(np.isnan(both.p_3d))
    assert np.all(both.model[fitted] == (both.p_2d2[fitted] > both.p_2d[fitted]))
    # One species: the second component rarely earns its keep.
    assert np.median(both.p_2d2[fitted]) < 0.2
    one = fit(mapped)
    assert np.all(one.p_2d[fitted] == 1) and np.all(one.model[fitted] == 0)


def test_boxes_bleached_beyond_the_limit(mapped):
    plain = fit(mapped)
    bleached = np.zeros(plain.D.shape)
    bleached[:2] = 0.7
    marked = fit(mapped, bleached=bleached, max_bleach=0.6)
    fitted = plain.status != fcs.TOO_FEW_POINTS
    assert np.all(marked.status[:2][fitted[:2]] == fcs.BLEACHED)
    assert np.array_equal(marked.status[2:], plain.status[2:])
    assert np.array_equal(marked.D, plain.D, equal_nan=True)
    assert not np.any(fit(mapped, bleached=bleached, max_bleach=0.7).status == fcs.BLEACHED)
    assert not np.any(plain.status == fcs.BLEACHED)


@pytest.mark.parametrize("options, through_numpy", [
    ({}, ()),
    ({"model": "2d2", "fix": {"F2": 0.3}, "threads": 1}, ()),
    ({"model": "2d,2d2,3d", "psf_z": 0.5, "fix": "g_inf=0"}, ("2d2",)),
    ({"model": "3d", "psf_z": 0.5, "segments": None, "fit_lags": "1:30"}, ()),
    ({"model": "2d,2d2", "weights": "none", "chunk": 7}, ()),
])
def test_the_native_fit_gives_the_numpy_fits_values(mapped, monkeypatch, options, through_numpy):
    """Each box's native fit, on any threads, alone or beside a model fitted
    through numpy, holds the numpy fit's very bits."""
    native = fit(mapped, **options)
    monkeypatch.setattr(fitting, "_native_fit", lambda model, geometry, native_fit=fitting._native_fit:
                        None if model in through_numpy else native_fit(model, geometry))
    mixed = fit(mapped, **options) if through_numpy else native
    monkeypatch.setattr(fitting, "_native_fit", lambda model, geometry: None)
    reference = fit(mapped, **options)
    for name in reference._fields:
        np.testing.assert_array_equal(getattr(native, name), getattr(reference, name), err_msg=name)
        np.testing.assert_array_equal(getattr(mixed, name), getattr(reference, name), err_msg=name)


@pytest.mark.parametrize("options, name", [
    ({"fit_lags": "0:20"}, "fit_lags"),
    ({"fit_lags": "5:4000"}, "fit_lags"),
    ({"fit_lags": "20"}, "fit_lags"),
    ({"fix": "D2=1"}, "fix"),
    ({"fix": "g_inf"}, "fix"),
    ({"fix": {"D": 4.0, "N": 1.0, "g_inf": 0.0}}, "fix"),
    ({"model": "4d"}, "model"),
    ({"model": "2d,2d"}, "model"),
    ({"model": "3d"}, "psf_z"),
    ({"max_bleach": 1.5}, "max_bleach"),
])
def test_refused_options(mapped, options, name):
    with pytest.raises(ParameterError) as refusal:
        fit(mapped, **options)
    assert refusal.value.name == name


def test_the_command_fits_with_its_options(mapped, tmp_path):
    path, _, _ = mapped
    result, out = tmp_path / "map.npz", tmp_path / "fit.npz"

    def command(*args):
        return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], capture_output=True, text=True)

    assert command("map", path, "--out", result, "--box", 2, "--sd", "blocking", "--quiet").returncode == 0
    # The map's fraction bleached, as the bleach correction saves it.
    with np.load(result) as stored:
        arrays = dict(stored)
    arrays["bleached"] = np.full(arrays["mean"].shape, 0.2)
    arrays["bleached"][0, 0] = 0.9
    np.savez(result, **arrays)
    done = command("fit", result, "--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", 1e-3, "--out", out,
                   "--model", "2d,2d2", "--fix", "g_inf=0", "--fix", "F2=0.3", "--fit-lags", "1:30")
    assert done.returncode == 0, done.stderr
    assert "status: fitted" in done.stderr and "bleached beyond the limit 1" in done.stderr
    with np.load(out) as saved:
        assert str(saved["models"]) == "2d,2d2" and str(saved["fix"]) == "g_inf=0,F2=0.3"
        assert str(saved["weights"]) == "covariance" and str(saved["fit_lags"]) == "1:30"
        assert saved["status"][0, 0] == fcs.BLEACHED and saved["bleached"][0, 0] == 0.9
        assert np.all(saved["g_inf"][saved["status"] != fcs.TOO_FEW_POINTS] == 0)
        assert np.all(np.isfinite(saved["p_2d2"]))
    refused = command("fit", result, "--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", 1e-3, "--out", out,
                      "--model", "3d")
    assert refused.returncode == 1 and refused.stderr.startswith("stackcorr: --psf-z")
