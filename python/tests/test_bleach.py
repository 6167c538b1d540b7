"""Bleach correction of the map against simulated stacks of known truth: the
same particles on the same tracks, once without bleaching and once with 30
% or 60 % of them bleaching (a single or a double exponential decay), so
that a corrected map can be held against the map of the stack that did not
bleach; and the correction's plumbing (bands, threads, partners, the
.npz and the figure)."""
import numpy as np
import pytest

import stackcorr
from stackcorr import maps, results

PIXEL, SIGMA, FRAME = 0.1, 0.08, 1e-3  # um, um, s
D_TRUE = 1.0                           # um^2/s: 0.1 pixel^2 a frame
BOX = 2


@pytest.fixture(scope="module")
def stacks(tmp_path_factory):
    """24 x 24 pixels, 3000 frames, a particle a pixel (about 12 in a 2 x 2
    box: the slow fall of the intensity weighs against the fluctuations):
    without bleaching, and with 30 % and 60 % bleached (exp) and 60 %
    (exp2)."""
    folder = tmp_path_factory.mktemp("bleach")
    paths = {}
    for bleach, decay in ((0.0, "exp"), (0.3, "exp"), (0.6, "exp"), (0.6, "exp2")):
        paths[bleach, decay] = folder / f"{bleach}_{decay}.tif"
        stackcorr.simulate(paths[bleach, decay], 24, 24, 3000, D_TRUE, SIGMA, PIXEL, FRAME, particles=576,
                           brightness=50, background=100, seed=5, bleach=bleach, bleach_decay=decay)
    return paths


def box_map(path, **kwargs):
    run = stackcorr.map_run(path, box=BOX, background=100, sd="blocking", **kwargs)
    fit = stackcorr.fit_map(run.result, BOX * PIXEL, 2 * SIGMA, FRAME)
    fitted = fit.status == stackcorr.fcs.FITTED
    return run, float(np.median(fit.D[fitted])), float(np.median(fit.N[fitted]))


def acf_deviation(run, reference):
    """The rms difference of the median G - 1 over the boxes from the
    reference's, over the lags after 0 up to 200 frames, over the
    reference's amplitude at the first lag."""
    lags = (run.result.tau > 0) & (run.result.tau <= 200)
    g, ref = (np.nanmedian(r.result.g[:, :, lags].reshape(-1, lags.sum()), axis=0) - 1 for r in (run, reference))
    return float(np.sqrt(np.mean((g - ref) ** 2)) / ref[0])


def test_simulated_bleaching_leaves_the_tracks_and_takes_the_fraction(stacks):
    """The bleached stack's particles move as the unbleached ones: every
    sample is at most the unbleached one's, and the frames' total signal
    falls by the fraction asked for."""
    plain, bleached = (stackcorr.read_stack(stacks[b, "exp"]).astype(np.int64) - 100 for b in (0.0, 0.6))
    assert np.array_equal(plain[0], bleached[0]) and (bleached <= plain).all()
    signal = bleached.sum(axis=(1, 2)) / plain.sum(axis=(1, 2))
    assert abs(signal[-100:].mean() - 0.4) < 0.05


# decay simulated, fraction bleached, correction
CASES = [("exp", 0.3, "exp"), ("exp", 0.6, "exp"), ("exp2", 0.6, "exp2"), ("exp", 0.3, "poly")]


@pytest.mark.parametrize("decay, bleach, method", CASES, ids=[f"{b:.0%} {d} by {m}" for d, b, m in CASES])
def test_corrected_map_matches_the_map_without_bleaching(stacks, decay, bleach, method):
    reference, D_ref, N_ref = box_map(stacks[0.0, "exp"])
    raw, D_raw, N_raw = box_map(stacks[bleach, decay])
    run, D, N = box_map(stacks[bleach, decay], bleach=method)
    raw_dev, dev = acf_deviation(raw, reference), acf_deviation(run, reference)
    fraction = float(np.nanmedian(run.bleached))
    print(f"{bleach:.0%} bleached ({decay}), {method}: ACF deviation {raw_dev:.4f} -> {dev:.4f}; "
          f"D / truth {D_raw / D_TRUE:.3f} -> {D / D_TRUE:.3f} (unbleached {D_ref / D_TRUE:.3f}); "
          f"N / unbleached {N_raw / N_ref:.3f} -> {N / N_ref:.3f}; median fraction bleached {fraction:.3f}")
    assert dev <= 0.4 * raw_dev
    assert abs(N / N_ref - 1) <= 0.1 and N_raw / N_ref < 0.9
    # D against the twin's: at this size the median D of one stack lies up
    # to some 20 % from the truth (tools/validate/bleach.py has the full
    # size: within 5 %), and the thinned photons add noise of their own, but
    # the twins share their tracks.
    assert abs(D / D_ref - 1) <= 0.15
    assert abs(fraction - bleach) <= 0.05
    assert run.result.arithmetic == "double" and run.result.sd == "blocking"
    assert np.array_equal(np.isfinite(run.result.err), np.isfinite(raw.result.err))  # blocked where enough products


@pytest.mark.parametrize("method, extra", [("exp", {}), ("exp2", {}), ("poly", {"bleach_order": 3}),
                                           ("window", {"bleach_window": 900})])
def test_any_bands_threads_and_partner_give_the_same_values(stacks, monkeypatch, method, extra):
    """The box and its partner two pixels right, with the error mode's
    errors: one thread and the whole map in one band, or seven threads and a
    band a row of boxes."""
    path = stacks[0.6, "exp"]
    kwargs = dict(box=BOX, shift=(0, 2), mode="error", sd=None, bleach=method, last=1800, **extra)
    whole = stackcorr.map_run(path, threads=1, **kwargs)
    monkeypatch.setattr(maps, "TRACE_BAND_BYTES", 1)
    banded = stackcorr.map_run(path, threads=7, **kwargs)
    for name in ("g", "err"):
        assert getattr(whole.result, name).tobytes() == getattr(banded.result, name).tobytes()
    for name in ("params", "bleached", "trace", "decay"):
        assert getattr(whole.bleach, name).tobytes() == getattr(banded.bleach, name).tobytes()
    assert whole.mean.tobytes() == banded.mean.tobytes()
    # The last column of boxes has no partner.
    assert np.isnan(whole.result.g[:, -1]).all() and np.isfinite(whole.result.g[:, :-1, 1]).all()
    assert whole.bleach.params.shape == (12, 12, len(whole.bleach.names))


def test_one_window_over_every_frame_is_the_double_precision_map(stacks):
    """With a single segment of every frame nothing is taken out: the
    double-precision map of the same samples as floats, to the bit (the
    exact path's traces less the auto background are the same numbers)."""
    path = stacks[0.3, "exp"]
    frames = stackcorr.read_stack(path)
    run = stackcorr.map_run(path, box=BOX, shift=(2, 0), sd="blocking", bleach="window", bleach_window=3000)
    floats = stackcorr.map_run(frames.astype(np.float32), box=BOX, shift=(2, 0), sd="blocking")
    assert floats.result.arithmetic == run.result.arithmetic == "double"
    assert run.result.g.tobytes() == floats.result.g.tobytes()
    assert run.result.err.tobytes() == floats.result.err.tobytes()
    assert run.background == floats.background and np.array_equal(run.mean, floats.mean)


@pytest.mark.parametrize("method", ["exp", "poly", "window"])
def test_a_float_stack_is_corrected_as_its_integer_twin(stacks, method):
    """The traces of float samples less the background are the integer
    traces' numbers: every value the same, to the bit."""
    frames = stackcorr.read_stack(stacks[0.6, "exp"])[:1500]
    extra = {"bleach_window": 500} if method == "window" else {}
    runs = [stackcorr.map_run(samples, box=3, shift=(1, 0), background=90, sd="blocking", bleach=method, **extra)
            for samples in (frames, frames.astype(np.float32))]
    for name in ("g", "err"):
        assert getattr(runs[0].result, name).tobytes() == getattr(runs[1].result, name).tobytes()
    assert runs[0].bleached.tobytes() == runs[1].bleached.tobytes()


def test_the_map_command_keeps_the_correction_and_draws_the_decays(stacks, tmp_path):
    out, figure = tmp_path / "map.npz", tmp_path / "map.png"
    from stackcorr.__main__ import main
    assert main(["map", str(stacks[0.6, "exp2"]), "--out", str(out), "--plot", str(figure), "--box", "4",
                 "--bleach", "exp2", "--last", "2000", "--quiet"]) == 0
    saved = np.load(out)
    assert str(saved["bleach"]) == "exp2" and int(saved["layout_version"]) == results.LAYOUT_VERSION
    assert saved["bleached"].shape == saved["g"].shape[:2] == (6, 6)
    assert list(saved["bleach_names"]) == ["A1", "k1", "A2", "k2"] and saved["bleach_params"].shape == (6, 6, 4)
    assert saved["bleach_trace"].shape == saved["bleach_decay"].shape == (6, 6, saved["bleach_frames"].size)
    assert saved["bleach_frames"][0] >= 1 and saved["bleach_frames"][-1] <= 2000
    assert figure.stat().st_size > 10000
    loaded = stackcorr.results.load_map(out)
    assert np.array_equal(loaded["bleached"], saved["bleached"], equal_nan=True)


@pytest.mark.parametrize("decay", ["exp", "exp2"])
def test_corrected_maps_segments_give_the_honest_fit(stacks, decay):
    """60 % bleached, corrected by its own decay, with the segments of the
    corrected traces: the fit's D stays by the twin's and its chi^2 and
    errors keep their meaning; the boxes beyond max_bleach say so."""
    fits = {}
    for name, path, method in (("twin", stacks[0.0, "exp"], "none"), ("corrected", stacks[0.6, decay], decay)):
        run = stackcorr.map_run(path, box=BOX, background=100, sd="blocking", bleach=method)
        segments = stackcorr.fcs.map_segments(path, run, box=BOX)
        bleached = None if run.bleach is None else run.bleach.bleached
        fits[name] = stackcorr.fit_map(run.result, BOX * PIXEL, 2 * SIGMA, FRAME, segments=segments,
                                       bleached=bleached, max_bleach=0.9)
        if bleached is not None:
            held = stackcorr.fit_map(run.result, BOX * PIXEL, 2 * SIGMA, FRAME, segments=segments,
                                     bleached=bleached)
            assert np.all(held.status[bleached > 0.5] == stackcorr.fcs.BLEACHED)
    medians = {}
    for name, fit in fits.items():
        fitted = fit.status == stackcorr.fcs.FITTED
        assert fitted.sum() >= 0.8 * fitted.size
        medians[name] = float(np.median(fit.D[fitted]))
        chi2 = float(np.median(fit.chi2[fitted]))
        print(f"{name} ({decay}): median D {medians[name]:.3f}, reduced chi^2 {chi2:.2f}")
        assert 0.5 <= chi2 <= 1.6
    assert abs(medians["corrected"] / medians["twin"] - 1) <= 0.15
