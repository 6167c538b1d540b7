"""Number and brightness (of still and of bleaching stacks), the two-colour
bound fraction and the MSD of a box checked against simulated stacks of
known truth, at full size:

    python3 -m stackcorr.analysis_validation [--workers N]

prints the tables of docs/analyses.md (`make validate` runs it after the
fit's cases; the tests run each analysis at a small size). Every figure is
a median over the pixels or the boxes of its stack.

Units: lengths in um, times in s, D in um^2/s.
"""
import argparse
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

PIXEL, SIGMA, FRAME = 0.1, 0.08, 1e-3
# The camera of the number-and-brightness stacks: counts a photoelectron,
# offset and read noise in counts.
GAIN, OFFSET, READ_NOISE = 2.0, 100, 5.0


def _median(values):
    values = np.asarray(values, np.float64)
    return float(np.nanmedian(values)) if np.isfinite(values).any() else float("nan")


def brightness_case(species, field=64, frames=10000, seed=1):
    """One number-and-brightness stack: species is [(photons a particle,
    particles a pixel)] uniform over the field; returns the medians of
    epsilon over gain x photons and of n over the particles (one species),
    or for several the intensity-weighted brightness sum(n e^2) / sum(n e)
    against the median epsilon (photons)."""
    from . import fcs
    from .brightness import number_brightness

    stack = fcs.simulate_brightness(None, field, field, frames, species, gain=GAIN, offset=OFFSET,
                                    read_noise=READ_NOISE, seed=seed)
    nb = number_brightness(stack, offset=OFFSET, gain=GAIN, read_noise=READ_NOISE)
    if len(species) == 1:
        (photons, particles), = species
        return _median(nb.epsilon) / (GAIN * photons), _median(nb.n) / particles
    weighted = sum(n * e * e for e, n in species) / sum(n * e for e, n in species)
    return _median(nb.epsilon) / GAIN, weighted


def dimer_case(field=64, frames=10000, seed=2):
    """Monomers (40 photons, 2 a pixel) on the left half, dimers (80, 1) on
    the right: epsilon / 80 counts and n on each half."""
    from . import fcs
    from .brightness import number_brightness

    right = np.zeros((field, field))
    right[:, field // 2:] = 1
    stack = fcs.simulate_brightness(None, field, field, frames, [(40.0, 2.0 * (1 - right)), (80.0, right)],
                                    gain=GAIN, offset=OFFSET, read_noise=READ_NOISE, seed=seed)
    nb = number_brightness(stack, offset=OFFSET, gain=GAIN, read_noise=READ_NOISE)
    half = field // 2
    return tuple(_median(v) for v in (nb.epsilon[:, :half] / (GAIN * 40), nb.epsilon[:, half:] / (GAIN * 40),
                                      nb.n[:, :half], nb.n[:, half:]))


# The bleaching stacks' fractions bleached and corrections; "window" in
# segments of BLEACH_WINDOW frames.
BLEACHED = (0.0, 0.3, 0.6)
BLEACH_METHODS = ("none", "exp", "exp2", "poly", "window")
BLEACH_WINDOW = 500


def bleach_case(bleach, field=64, frames=10000, photons=40.0, particles=5.0, seed=12):
    """One number-and-brightness stack whose particles bleach (a fraction
    `bleach` by the last frame), reduced with every correction: for each,
    the median epsilon over gain x photons, the median n over the first
    frame's particles (over their mean over the frames for "none" and
    "window", which measure that) and the median fraction bleached (NaN
    without a correction)."""
    from . import fcs
    from .brightness import number_brightness

    stack = fcs.simulate_brightness(None, field, field, frames, [(photons, particles)], gain=GAIN, offset=OFFSET,
                                    read_noise=READ_NOISE, seed=seed, bleach=bleach)
    # The mean over the frames of a single exponential decay to 1 - bleach.
    mean_particles = particles * (bleach / -np.log1p(-bleach) if bleach else 1.0)
    out = []
    for method in BLEACH_METHODS:
        nb = number_brightness(stack, OFFSET, GAIN, READ_NOISE, bleach=method, threads=1,
                               bleach_window=BLEACH_WINDOW if method == "window" else None)
        truth = mean_particles if method in ("none", "window") else particles
        out.append((_median(nb.epsilon) / (GAIN * photons), _median(nb.n) / truth,
                    float("nan") if nb.bleached is None else _median(nb.bleached)))
    return out


def bound_case(free_a, free_b, bound, box, field=32, frames=8000, seed=6):
    """A split-chip two-colour stack of D 1: the median bound fractions of
    a and b over the boxes."""
    from . import fcs
    from .cross import co_diffusion, cross_correlation

    stack = fcs.simulate_two_colour(None, field, field, frames, 1.0, SIGMA, PIXEL, FRAME, free_a, free_b, bound,
                                    40.0, 40.0, layout="horizontal", seed=seed)
    both = co_diffusion(cross_correlation(stack, split="horizontal", box=box))
    return _median(both.bound_a), _median(both.bound_b)


def msd_case(D, box, field=32, seed=1):
    """Free diffusion, 0.1 particles a pixel: the median D / truth and alpha
    of the boxes whose MSD has a slope, and the boxes of each motion."""
    import tempfile

    from . import fcs
    from .displacement import DIRECTED, FREE, HINDERED, msd
    from .maps import image_correlation

    frames = 16000 if D < 1 else 8000
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "free.tif")
        fcs.simulate(path, field, field, frames, D, SIGMA, PIXEL, FRAME, int(0.1 * field * field), 50.0, 100,
                     seed=seed)
        result = image_correlation(path, box=box, background=100, threads=1)
    found = msd(result, box * PIXEL, 2 * SIGMA, FRAME, threads=1)
    sloped = np.isfinite(found.D)
    motions = tuple(int((found.motion == kind).sum()) for kind in (FREE, HINDERED, DIRECTED))
    return (_median(found.D[sloped]) / D, _median(found.alpha[sloped])) + motions


def _call(job):
    function, args = job
    return function(*args)


def run(workers=None):
    """Every case, in `workers` processes; returns the three tables as lists
    of rows of text."""
    photons = [(20.0, 0.5), (40.0, 2.0), (80.0, 5.0)]
    bounds = [(40, 40, 0), (20, 20, 20), (0, 0, 40), (30, 10, 20)]
    diffusion = [(0.4, 1), (0.4, 2), (0.4, 3), (4.0, 1), (4.0, 2), (4.0, 3)]
    jobs = ([(brightness_case, ([s],)) for s in photons] + [(dimer_case, ()),
                                                            (brightness_case, ([(40.0, 1.0), (80.0, 1.0)],))]
            + [(bound_case, (a, b, c, box)) for a, b, c in bounds for box in (1, 2, 3)]
            + [(msd_case, case) for case in diffusion] + [(bleach_case, (b,)) for b in BLEACHED])
    workers = workers or min(len(jobs), os.cpu_count() or 1)
    if workers == 1:
        answers = [_call(job) for job in jobs]
    else:
        with ProcessPoolExecutor(max_workers=workers) as pool:
            answers = list(pool.map(_call, jobs))
    nb, answers = answers[:5], answers[5:]
    co, moved = answers[:3 * len(bounds)], answers[3 * len(bounds):3 * len(bounds) + len(diffusion)]
    bleached = answers[3 * len(bounds) + len(diffusion):]

    brightness = [["photons a particle", "particles a pixel", "epsilon / true", "n / true"]]
    for (e, n), (eps, num) in zip(photons, nb):
        brightness.append([f"{e:g}", f"{n:g}", f"{eps:.3f}", f"{num:.3f}"])
    left, right, n_left, n_right = nb[3]
    brightness.append(["monomers 40 (left) / dimers 80 (right)", "2 / 1",
                       f"{left:.3f} / {right:.3f} (x 80 counts)", f"{n_left:.3f} / {n_right:.3f}"])
    mixed, weighted = nb[4]
    brightness.append(["1:1 mixture of 40 and 80", "1 + 1",
                       f"{mixed:.2f} photons (sum n e^2 / sum n e: {weighted:.2f})", ""])

    fractions = [["free a, free b, complexes", "true bound_a, bound_b", "box 1", "box 2", "box 3"]]
    for k, (a, b, c) in enumerate(bounds):
        truth = [c / (a + c) if a + c else float("nan"), c / (b + c) if b + c else float("nan")]
        cells = [f"{x:.3f}, {y:.3f}" for x, y in co[3 * k:3 * k + 3]]
        fractions.append([f"{a}, {b}, {c}", f"{truth[0]:.3g}, {truth[1]:.3g}"] + cells)

    displacement = [["D (um^2/s)", "box", "D / true", "alpha", "free / hindered / directed"]]
    for (D, box), (ratio, alpha, free, hindered, directed) in zip(diffusion, moved):
        displacement.append([f"{D:g}", str(box), f"{ratio:.3f}", f"{alpha:.3f}", f"{free} / {hindered} / {directed}"])
    corrected = [["bleached", "correction", "epsilon / true", "n / true", "fraction bleached"]]
    for fraction, cases in zip(BLEACHED, bleached):
        for method, (eps, num, lost) in zip(BLEACH_METHODS, cases):
            corrected.append([f"{fraction:.0%}".replace("%", " %"), method, f"{eps:.3f}", f"{num:.3f}",
                              "" if lost != lost else f"{lost:.3f}"])
    return brightness, fractions, displacement, corrected


def markdown(rows):
    """Rows of text as a Markdown table (the first row the header)."""
    lines = ["| " + " | ".join(rows[0]) + " |", "|" + "---|" * len(rows[0])]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows[1:]])


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m stackcorr.analysis_validation",
                                     description="Number and brightness, the bound fraction and the MSD against "
                                                 "simulated stacks of known truth, at full size.")
    parser.add_argument("--workers", type=int, default=None)
    args = parser.parse_args(argv)
    brightness, fractions, displacement, corrected = run(args.workers)
    print(f"Number and brightness, 64 x 64 pixels, 10,000 frames, gain {GAIN:g}, read noise {READ_NOISE:g}, "
          f"offset {OFFSET}:\n")
    print(markdown(brightness))
    print(f"\nNumber and brightness of bleaching stacks, 64 x 64 pixels, 10,000 frames, 5 particles a pixel of "
          f"40 photons at the first frame, the camera above; window: segments of {BLEACH_WINDOW} frames:\n")
    print(markdown(corrected))
    print("\nBound fractions, 32 x 32 pixels a channel, 8,000 frames, D = 1 um^2/s, split chip:\n")
    print(markdown(fractions))
    print("\nMSD of free diffusion, 32 x 32 pixels, 0.1 particles a pixel, 16,000 frames for D = 0.4, 8,000 for "
          "D = 4 um^2/s:\n")
    print(markdown(displacement))
    return 0


if __name__ == "__main__":
    sys.exit(main())
