"""The FCS diffusion law and the PSF calibration against simulated stacks of
known truth (stackcorr.law_validation at its small size; `make validate`
runs the full one), the permeable domains of the simulation, the commands
and their refusals."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import stackcorr
from stackcorr import law_validation
from stackcorr.errors import ParameterError
from stackcorr.simulation import _check_domains

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))
SMALL = {case.name: case for case in law_validation.cases("small")}


def command(*args):
    env = {**os.environ, "PYTHONPATH": PACKAGE_ROOT, "MPLBACKEND": "Agg"}
    return subprocess.run([sys.executable, "-m", "stackcorr", *map(str, args)], capture_output=True, text=True,
                          env=env)


def test_free_diffusion_passes_through_the_origin(tmp_path):
    row = law_validation.run_case(SMALL["free, diffusion law"], folder=tmp_path)
    assert abs(row.D_eff_ratio - 1) < 0.1
    assert abs(row.tau0) < row.tau0_err


def test_permeable_domains_give_an_intercept(tmp_path):
    row = law_validation.run_case(SMALL["domains, diffusion law"], folder=tmp_path)
    assert row.tau0 > 3 * row.tau0_err
    assert row.D_eff_ratio < 0.9   # the domains slow the particles down


@pytest.mark.parametrize("name", ["free, PSF calibration", "free, PSF calibration, sigma 0.12"])
def test_the_psf_calibration_finds_sigma(tmp_path, name):
    row = law_validation.run_case(SMALL[name], folder=tmp_path)
    assert abs(row.sigma_ratio - 1) < 0.1
    assert 0 < row.sigma_err < 0.1


def test_a_wrong_psf_bends_the_law_and_the_calibration_finds_it(tmp_path):
    """The same free stack read with a PSF 40 % too wide: the law gains an
    intercept below 0; calibrated from the known D (started from that wrong
    sigma), the PSF is found back."""
    path = tmp_path / "free.tif"
    stackcorr.simulate(path, 16, 16, 6000, 4.0, 0.08, 0.1, 1e-3, 25, 50.0, seed=1)
    law = stackcorr.difflaw(path, (1, 2, 3, 4, 5), 0.1, 0.112, 1e-3)
    assert law.tau0 < -3 * law.tau0_err
    psf = stackcorr.psf_calibration(path, 4.0, (1, 2), 0.1, 1e-3, start=0.112)
    assert abs(psf.psf_sigma / 0.08 - 1) < 0.1
    assert np.all(np.abs(psf.D_fitted / 4.0 - 1) < 3 * psf.D_fitted_err / 4.0 + 0.02)


def test_the_domains_hold_their_equilibrium():
    """Particles started at the walk's equilibrium stay at it: the share
    inside the discs is entry / exit times their area's, before and after
    many steps; a walk with the edges open is free diffusion."""
    rng = np.random.default_rng(7)
    domains = _check_domains(0.1, 0.5, 0.8, 0.2, None, (2.0, 2.0))
    area = np.pi * 0.1**2 / 0.25
    expected = 4 * area / (4 * area + 1 - area)
    start = domains.start(40000, rng)
    step = np.full((40000, 1), np.sqrt(2 * 1.0 * 1e-3))
    track = domains.walk(start, step, 30, True, rng)
    assert np.array_equal(track[0], start)
    for frame in (0, 29):
        assert abs(domains.inside(track[frame]).mean() - expected) < 0.01
    open_edges = _check_domains(0.1, 0.5, 1.0, 1.0, None, (2.0, 2.0))
    track = open_edges.walk(start, step, 11, True, rng)
    moved = np.mod(track[10] - track[0] + 1.0, 2.0) - 1.0   # on the torus
    assert abs((moved**2).sum(axis=1).mean() / (4 * 1.0 * 10e-3) - 1) < 0.03


@pytest.fixture(scope="module")
def small_stack(tmp_path_factory):
    path = tmp_path_factory.mktemp("law") / "free.tif"
    stackcorr.simulate(path, 12, 12, 3000, 2.0, 0.08, 0.1, 1e-3, 14, 50.0, seed=2)
    return path


def test_the_commands_write_the_table_figure_and_summary(small_stack, tmp_path):
    done = command("difflaw", small_stack, "--bins", 1, 2, 3, "--pixel-size", 0.1, "--psf-sigma", 0.08,
                   "--frame-time", 1e-3, "--out", tmp_path / "t.csv", "--plot", tmp_path / "t.svg",
                   "--json", tmp_path / "r.json", "--quiet")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    rows = np.genfromtxt(tmp_path / "t.csv", delimiter=",", names=True)
    assert rows.dtype.names == ("bin", "a_um", "A_eff_um2", "tau_D_s", "tau_D_err_s", "D", "D_err", "boxes",
                                "fitted")
    assert rows["bin"].tolist() == [1, 2, 3] and rows["boxes"].tolist() == [144, 36, 16]
    assert np.allclose(rows["D"], rows["A_eff_um2"] / (4 * rows["tau_D_s"]))
    summary = json.loads((tmp_path / "r.json").read_text())
    assert {"D_eff", "D_eff_err", "tau0", "tau0_err"} <= set(summary)
    line = summary["tau0"] + rows["A_eff_um2"] / (4 * summary["D_eff"])
    assert np.all(np.abs(line - rows["tau_D_s"]) < 4 * rows["tau_D_err_s"])
    assert (tmp_path / "t.svg").read_text().lstrip().startswith("<?xml")

    done = command("psf", small_stack, "--D", 2.0, "--bins", 1, 2, "--pixel-size", 0.1, "--frame-time", 1e-3,
                   "--json", tmp_path / "psf.json", "--plot", tmp_path / "psf.png")
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "psf.json").read_text())
    assert abs(summary["psf_sigma"] / 0.08 - 1) < 0.15 and summary["psf_sigma_err"] > 0
    assert "psf sigma" in done.stderr
    assert (tmp_path / "psf.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize("call, name, reason", [
    (dict(bins=(1, 2)), "bins", "at least 3 bin sizes"),
    (dict(bins=(1, 2, 2)), "bins", "given twice"),
    (dict(bins=(0, 1, 2)), "bins", "1 or more"),
    (dict(bins=(1, 2.5, 3)), "bins", "whole number"),
    (dict(bins=(1, 2, 13)), "bins", "fewer than 2 boxes"),
    (dict(bins=(1, 2, 7)), "bins", "fewer than 2 boxes"),    # 1 box of 7 x 7: no standard error
    (dict(psf_sigma=None), "psf_sigma", "needs --psf-sigma"),
    (dict(frame_time=-1.0), "frame_time", "above 0"),
    (dict(fit_options={"model": "2d2"}), "model", "one D a box"),
    (dict(fit_options={"fix": {"D": 1.0}}), "fix", "fits D"),
    (dict(fit_options={"fit_lags": (1, 99)}), "fit_lags", "lags are 0"),
    (dict(map_options={"box": 2}), "box", "not a map option"),
    (dict(map_options={"m": 7}), "m", "even"),
])
def test_refusals_name_the_parameter_and_why(small_stack, call, name, reason):
    given = dict(bins=(1, 2, 3), pixel_size=0.1, psf_sigma=0.08, frame_time=1e-3) | call
    with pytest.raises(ParameterError) as refusal:
        stackcorr.difflaw(small_stack, **given)
    assert refusal.value.name == name and reason in refusal.value.reason


@pytest.mark.parametrize("args, expected", [
    (["difflaw", "--bins", "1", "1", "2"], "stackcorr: --bins 1: is given twice"),
    (["difflaw", "--bins", "-1", "2", "3"], "stackcorr: --bins -1: a bin size must be"),
    (["psf", "--D", "0", "--bins", "1", "2"], "stackcorr: --D 0: must be above 0"),
    (["psf", "--D", "2", "--bins", "3"], "stackcorr: --bins 3: needs at least 2 bin sizes"),
    (["difflaw", "--json", "STACK"], "this option writes .json files, not .tif"),
    (["difflaw", "--plot", "TMP/f.png", "--plot", "TMP/f.png"], "is written twice by this command"),
])
def test_commands_refuse_in_one_line(small_stack, tmp_path, args, expected):
    options = {"difflaw": ["--psf-sigma", "0.08"], "psf": []}[args[0]]
    args = [str(small_stack) if a == "STACK" else a.replace("TMP", str(tmp_path)) for a in args]
    done = command(args[0], small_stack, *args[1:], *options, "--pixel-size", 0.1, "--frame-time", 1e-3)
    assert done.returncode == 1
    assert done.stdout == "" and len(done.stderr.splitlines()) == 1
    assert expected in done.stderr


@pytest.mark.parametrize("domains, name, reason", [
    ({"domain_radius": 0.05, "domain_entry": 0.0}, "domain_entry", "probability above 0"),
    ({"domain_radius": 0.05, "domain_exit": 1.5}, "domain_exit", "at most 1"),
    ({"domain_radius": 0.25, "domain_spacing": 0.3}, "domain_radius", "touch"),
    ({"domain_radius": 0.05, "psf_z": 0.4}, "domain_radius", "in the plane"),
])
def test_the_domains_refuse_what_cannot_be(tmp_path, domains, name, reason):
    with pytest.raises(ParameterError) as refusal:
        stackcorr.simulate(tmp_path / "d.tif", 8, 8, 10, 1.0, 0.08, 0.1, 1e-3, 5, 50.0, **domains)
    assert refusal.value.name == name and reason in refusal.value.reason
    assert not os.listdir(tmp_path)
