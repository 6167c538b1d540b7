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


@pytest.fixture(scope="module")
def small_stack(tmp_path_factory):
    path = tmp_path_factory.mktemp("blocking") / "stack.tif"
    stackcorr.simulate(path, 13, 11, 1500, 2.0, SIGMA, PIXEL, FRAME, particles=15, brightness=50,
                       background=BACKGROUND, seed=3)
    return path


@pytest.mark.parametrize("box, shift, m, first, last, background", [
    (1, (0, 0), 16, 1, None, BACKGROUND),
    (2, (0, 1), 16, 5, 1400, 100.5),
    (3, (-1, 2), 6, 1, 1500, BACKGROUND),     # partners off the frame
    (2, (1, 0), 8, 2, 1499, 104.0),           # many samples clamped to 0
])
def test_blocking_error_is_the_numpy_reference(small_stack, box, shift, m, first, last, background):
    """The module's blocking error (computed with the correlation, from the
    same traces) against fcs.blocking_sd, its reference in numpy: the same
    NaNs and the same values to the last bits (the sums' order differs)."""
    result = stackcorr.image_correlation(small_stack, box=box, shift=shift, m=m, first=first, last=last,
                                         background=background, sd="blocking", threads=3)
    frames = (last or 1500) - first + 1
    levels = next(L for L in range(1, 64) if (L - 1) * m // 2 + m == result.g.shape[2])
    window = stackcorr.fcs.window(stackcorr.read_stack(small_stack), first, frames, background)
    reference = stackcorr.fcs.blocking_sd(window, box, result.g.shape[:2], shift, m, levels)
    assert np.array_equal(np.isnan(result.err), np.isnan(reference))
    assert np.isfinite(result.err).mean() > 0.3
    np.testing.assert_allclose(result.err, reference, rtol=1e-6, equal_nan=True)


@pytest.mark.parametrize("box, shift, m, first, last, background, blocks", [
    (1, (0, 0), 16, 1, None, BACKGROUND, None),
    (2, (0, 1), 16, 5, 1400, 100.5, 7),
    (3, (-1, 2), 6, 1, 1500, BACKGROUND, 100),   # partners off the frame; lags longer than a segment
    (2, (1, 0), 8, 2, 1499, 104.0, None),        # many samples clamped to 0
    (2, (0, 0), 16, 1, None, "float", None),     # double precision
    (2, (0, 1), 16, 1, None, "exp", None),       # bleach corrected
])
def test_segments_of_the_map_are_the_numpy_reference(small_stack, box, shift, m, first, last, background, blocks):
    """The segments the workers form with the correlation are
    fcs.blocking_segments' bits (both add every sum in sample order; a
    corrected map's of its corrected traces); map_segments gives a run's
    own, and forms the same in a second pass for a run without them; the fit
    on them is the fit on the reference's."""
    samples = stackcorr.read_stack(small_stack)
    stack = samples.astype(np.float32) * 0.5 if background == "float" else small_stack
    level = {"float": 0.0, "exp": BACKGROUND}.get(background, background)
    asked = True if blocks is None else blocks
    bleach = "exp" if background == "exp" else "none"
    run = stackcorr.map_run(stack, box=box, shift=shift, m=m, first=first, last=last, background=level,
                            sd="blocking", segments=asked, threads=3, bleach=bleach)
    frames = run.frames
    window = (samples[first - 1:first - 1 + frames].astype(np.float64) * 0.5 if background == "float"
              else stackcorr.fcs.window(samples, first, frames, level))
    correction = None
    if bleach != "none":
        def correction(traces):
            return stackcorr.bleach._correct_band(np.ascontiguousarray(traces), bleach, 4, 0, 1)[0]
    reference = stackcorr.fcs.blocking_segments(window, box, run.mean.shape, shift, m, run.levels, blocks=blocks,
                                                correction=correction)
    assert run.segments.dtype == np.float32 and run.segments.tobytes() == reference.tobytes()
    assert np.isfinite(run.segments).mean() > 0.1
    assert stackcorr.fcs.map_segments(stack, run, box, shift, m, first, blocks) is run.segments
    plain = run._replace(segments=None)
    assert stackcorr.fcs.map_segments(stack, plain, box, shift, m, first, blocks).tobytes() == reference.tobytes()
    if blocks is None and background == BACKGROUND:
        fits = [stackcorr.fit_map(run.result, PIXEL * box, 2 * SIGMA, FRAME, segments=d)
                for d in (run.segments, reference)]
        for name in ("D", "N", "chi2"):
            np.testing.assert_allclose(getattr(fits[0], name), getattr(fits[1], name), rtol=1e-9, equal_nan=True)


def test_blocking_error_matches_the_scatter_over_recordings(tmp_path):
    """20 independent recordings of one sample: the blocking standard error of
    a single recording against the spread of G between them."""
    g, sd = [], []
    for seed in range(20):
        path = tmp_path / f"stack{seed}.tif"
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


# D in pixels^2 a frame: an order of magnitude apart; both stacks 32 x 32
# pixels, 0.1 particles a pixel, the slow one over twice the frames (its
# correlation times are ten times longer).
SLOW, FAST = 0.04, 0.4
TRUTH_PIXELS, DENSITY = 32, 0.1
TRUTH_FRAMES = {SLOW: 16000, FAST: 8000}


@pytest.fixture(scope="module")
def truth_stacks(tmp_path_factory):
    folder = tmp_path_factory.mktemp("truth")
    stacks = {}
    for seed, d_pixels in enumerate((SLOW, FAST)):
        path = folder / f"D{d_pixels}.tif"
        density = stackcorr.simulate(path, TRUTH_PIXELS, TRUTH_PIXELS, TRUTH_FRAMES[d_pixels], d_pixels * PIXEL**2 / FRAME,
                                     SIGMA, PIXEL, FRAME, particles=int(DENSITY * TRUTH_PIXELS**2), brightness=50,
                                     background=BACKGROUND, seed=100 + seed)
        stacks[d_pixels] = (path, density)
    return stacks


@pytest.mark.parametrize("box", [1, 2, 3, 4])
@pytest.mark.parametrize("d_pixels", [SLOW, FAST])
def test_fit_recovers_D_and_N(truth_stacks, d_pixels, box):
    path, density = truth_stacks[d_pixels]
    D = d_pixels * PIXEL**2 / FRAME
    result = stackcorr.image_correlation(path, box=box, background=BACKGROUND, sd="blocking")
    fit = stackcorr.fit_map(result, box * PIXEL, 2 * SIGMA, FRAME)
    fitted = fit.status == stackcorr.fcs.FITTED
    expected_N = density * stackcorr.observation_area(box * PIXEL, 2 * SIGMA)
    D_ratio, N_ratio = np.median(fit.D[fitted]) / D, np.median(fit.N[fitted]) / expected_N
    spread = np.std(fit.D[fitted]) / D
    print(f"D {D:g} um^2/s, box {box}: {fitted.mean():.0%} fitted, median D / truth {D_ratio:.3f}, "
          f"spread {spread:.2f}, median N / expected {N_ratio:.3f} (N = {expected_N:.2f})")
    assert fitted.mean() >= 0.9
    assert abs(D_ratio - 1) <= 0.10 and abs(N_ratio - 1) <= 0.20
    assert spread < 0.6


def test_D_map_shows_two_halves(truth_stacks, tmp_path):
    import tifffile
    half = TRUTH_PIXELS // 2
    slow, fast = (stackcorr.read_stack(truth_stacks[d][0])[:TRUTH_FRAMES[FAST]] for d in (SLOW, FAST))
    joined = np.concatenate([slow[:, :, :half], fast[:, :, half:]], axis=2)
    path = tmp_path / "halves.tif"
    tifffile.imwrite(path, joined, byteorder="<", photometric="minisblack")
    result = stackcorr.image_correlation(path, box=2, background=BACKGROUND, sd="blocking")
    fit = stackcorr.fit_map(result, 2 * PIXEL, 2 * SIGMA, FRAME, threads=1)
    again = stackcorr.fit_map(result, 2 * PIXEL, 2 * SIGMA, FRAME, threads=5, chunk=7)
    # Chunks of other sizes may round numpy's reductions apart in the last
    # bits (its SIMD loops follow each array's alignment); the statuses agree.
    assert fit.status.tobytes() == again.status.tobytes()
    for name in fit._fields:
        np.testing.assert_allclose(getattr(again, name), getattr(fit, name), rtol=1e-12, atol=0, equal_nan=True)
    columns = fit.D.shape[1] // 2
    for side, d_pixels in ((slice(0, columns), SLOW), (slice(columns, None), FAST)):
        D, fitted = fit.D[:, side], fit.status[:, side] == stackcorr.fcs.FITTED
        ratio = np.median(D[fitted]) / (d_pixels * PIXEL**2 / FRAME)
        print(f"half of D {d_pixels * PIXEL**2 / FRAME:g}: median D / truth {ratio:.3f}")
        assert abs(ratio - 1) <= 0.15


@pytest.mark.parametrize("weights", ["auto", "none"])
def test_no_confident_D_without_motion(tmp_path, weights):
    """Particles that do not move: a constant image under shot noise."""
    path = tmp_path / "still.tif"
    stackcorr.simulate(path, 16, 16, 4000, 0.0, SIGMA, PIXEL, FRAME, particles=80, brightness=50,
                       background=BACKGROUND, seed=3)
    for box in (1, 2):
        result = stackcorr.image_correlation(path, box=box, background=BACKGROUND, sd="blocking")
        fit = stackcorr.fit_map(result, box * PIXEL, 2 * SIGMA, FRAME, weights=weights)
        assert not np.any(fit.status == stackcorr.fcs.FITTED)
        assert set(np.unique(fit.status)) <= {stackcorr.fcs.NOT_CONVERGED, stackcorr.fcs.NO_CORRELATION,
                                              stackcorr.fcs.AT_BOUND}
