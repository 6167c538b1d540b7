"""Imaging FCS: the simulated stacks, the model against a direct integration,
the blocking standard error against the scatter of G over repeated
recordings, and the fits against the simulated truth."""
import numpy as np
import pytest
from scipy import integrate
from scipy.stats import norm

import stackcorr

PIXEL, SIGMA, FRAME = 0.1, 0.08, 1e-3  # um, um, s
BACKGROUND = 100


def test_simulate_is_deterministic_and_keeps_every_photon(tmp_path):
    paths = [tmp_path / f"{n}.tif" for n in range(3)]
    density = [stackcorr.simulate(p, 12, 10, 300, 1.0, SIGMA, PIXEL, FRAME, particles=30, brightness=40,
                                  background=BACKGROUND, seed=s) for p, s in zip(paths, (7, 7, 8))]
    assert density[0] == pytest.approx(30 / (1.2 * 1.0))
    assert paths[0].read_bytes() == paths[1].read_bytes() != paths[2].read_bytes()
    stack = stackcorr.read_stack(paths[0])
    assert stack.shape == (300, 10, 12) and stack.dtype == np.uint16
    # On the torus every particle's light lands in the field: 30 x 40 photons
    # a frame over 120 pixels, whatever the PSF and the positions.
    photons = stack.astype(np.float64) - BACKGROUND
    assert photons.min() >= 0
    assert photons.sum(axis=(1, 2)).mean() == pytest.approx(30 * 40, rel=0.01)


def _axis_overlap(tau, D, a, sigma):
    """The per-axis overlap by direct integration (Simpson's rule on a fine
    grid): the PSF-convolved box functions h(x) = P(x + PSF in [0, a])
    against the diffusion propagator."""
    x = np.linspace(-8 * sigma, a + 8 * sigma, 2001)
    h = norm.cdf((a - x) / sigma) - norm.cdf(-x / sigma)
    if tau == 0:
        return integrate.simpson(h * h, x=x)
    propagator = norm.pdf(x[None, :] - x[:, None], scale=np.sqrt(2 * D * tau))
    return integrate.simpson(h * integrate.simpson(propagator * h[None, :], x=x, axis=1), x=x)


@pytest.mark.parametrize("a, D", [(0.1, 2.0), (0.4, 0.3), (0.03, 10.0)])
def test_model_is_the_overlap_of_box_psf_and_propagator(a, D):
    w0 = 2 * SIGMA
    zero = _axis_overlap(0, D, a, SIGMA)
    assert stackcorr.observation_area(a, w0) == pytest.approx(a**4 / zero**2, rel=1e-6)
    for tau in (1e-4, 3e-3, 5e-2):
        numeric = (_axis_overlap(tau, D, a, SIGMA) / zero) ** 2
        assert stackcorr.imfcs_model(tau, D, 1.0, 0.0, a, w0) == pytest.approx(numeric, rel=1e-5)
    assert stackcorr.imfcs_model(0.0, D, 4.0, 0.01, a, w0) == pytest.approx(0.26)


def test_blocking_error_matches_the_scatter_over_recordings(tmp_path):
    """20 independent recordings of one sample: the blocking standard error of
    a single recording against the spread of G between them."""
    g, sd = [], []
    for seed in range(20):
        path = tmp_path / "stack.tif"
        stackcorr.simulate(path, 8, 8, 3000, 2.0, SIGMA, PIXEL, FRAME, particles=20, brightness=50,
                           background=BACKGROUND, seed=seed)
        result = stackcorr.image_correlation(path, box=2, background=BACKGROUND, levels=8, sd="blocking")
        assert result.sd == "blocking" and result.err.dtype == np.float32 and result.err.shape == result.g.shape
        g.append(result.g)
        sd.append(result.err)
    lagged = result.tau > 0
    scatter = np.std(np.array(g)[..., lagged], axis=0, ddof=1)
    error = np.mean(np.array(sd)[..., lagged], axis=0)  # NaN where a level has too few products to block
    finite = np.isfinite(error)
    assert finite.mean() > 0.8
    ratio = np.median(error[finite] / scatter[finite])
    print(f"median blocking error / scatter of G: {ratio:.3f}")
    assert 0.7 <= ratio <= 1.3
