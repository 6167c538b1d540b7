"""The fit checked against simulated stacks of known truth: each case
simulates a stack (simulate), maps it with the blocking error and the
segments (map_run, map_segments), fits it (fit_map) and measures what the
fit got right.

    python3 -m stackcorr.validation [--size small|full] [--workers N]

prints the table of every case (`make validate` runs the full size), then
that of the diffusion law and the PSF calibration (law_validation); the
tests run the small one.

What each row measures, over the boxes fitted (status "fitted" or "chi^2
too high": converged, determined, within bounds):
- D / truth: the median fitted D over the true one (for "2d2" the faster
  component's, and D2 / truth the slower's);
- chi2: the median reduced chi^2;
- D_err / spread: the median reported error of D over the standard
  deviation of D across the boxes, which are equivalent (the same truth);
- p_2d2: the median probability of the two-component model when both
  models are fitted (model="2d,2d2");
- vx / truth: the median fitted flow velocity over the true one (model
  "2d-flow").

A case with a shift maps each box with the box `shift` pixels away and
fits the cross-correlation of the two.

Units: lengths in um, times in s, D in um^2/s.
"""
import argparse
import os
import sys
import tempfile
from collections import namedtuple
from concurrent.futures import ProcessPoolExecutor

import numpy as np

# One case: the simulation's keywords, the map's box, the fit's model and
# psf_z, the truths, the map's bleach correction and shift (dy, dx) pixels,
# and the true flow velocity vx.
Case = namedtuple("Case", ["name", "simulation", "box", "model", "psf_z", "truth", "truth2", "what", "bleach",
                           "shift", "truth_vx"], defaults=["none", (0, 0), None])

PIXEL, SIGMA, FRAME = 0.1, 0.08, 1e-3


def cases(size="full"):
    """The cases at a size: "full" (make validate: 20,000 frames and more)
    or "small" (the tests: a few seconds a case)."""
    full = size == "full"
    field, frames = (32, 20000) if full else (16, 6000)
    density = 100 / 32**2  # particles a pixel
    common = {"width": field, "height": field, "psf_sigma": SIGMA, "pixel_size": PIXEL, "frame_time": FRAME,
              "brightness": 50.0, "background": 100}
    one = Case("2d", common | {"frames": frames, "D": 4.0, "particles": int(density * field**2)}, 2, "2d", None,
               4.0, None, "one species in 2-D (TIRF-like), D 4")
    # Two species 10 x apart, both correlation times within the lags the
    # segments reach (5.8 and 58 frames in boxes of 3 x 3 pixels).
    # (The small field is 24 pixels wide: on 16 the slow species crosses the
    # periodic field within the lags fitted.)
    wide = field if full else 24
    flowing = _flowing(common, 40 if full else 24, frames, density)
    two = Case("2d2", common | {"frames": 2 * frames if full else 5 * frames, "D": 5.0, "D2": 0.5, "fraction2": 0.5,
                                "particles": int(density * wide**2), "brightness": 200.0, "width": wide,
                                "height": wide},
               3, "2d2", None, 5.0, 0.5, "two species in 2-D, D 5 and 0.5, half each")
    sheet = Case("3d", common | {"frames": frames, "D": 4.0, "psf_z": 0.4, "depth": 3.2,
                                 "particles": int(4 * density * field**2)},
                 2, "3d", 0.4, 4.0, None, "3-D through a light sheet (SPIM-like), psf_z 0.4 um, D 4")
    return [one, two, sheet,
            one._replace(name="2d vs 2d2 (one species)", model="2d,2d2"),
            two._replace(name="2d vs 2d2 (two species)", model="2d,2d2"),
            sheet._replace(name="3d stack fitted with 2d", model="2d", psf_z=None)] + [
        one._replace(name=f"2d, {fraction:.0%} bleached ({decay})", bleach=decay,
                     simulation=one.simulation | {"bleach": fraction, "bleach_decay": decay},
                     what=f"one species in 2-D, D 4, {fraction:.0%} of the particles bleached over the record "
                          f"({decay} decay), the map corrected by {decay}")
        for fraction, decay in ((0.3, "exp"), (0.6, "exp"), (0.6, "exp2"))] + [
        one._replace(name=f"2d, shift {boxes} box{'es' * (boxes > 1)} (cross-correlation)", shift=(0, 2 * boxes),
                     what=f"one species in 2-D, D 4, each box with the box {boxes} to its right")
        for boxes in (1, 2)] + [
        flowing, flowing._replace(name="flow fitted with 2d (cross-correlation)", model="2d", truth_vx=None,
                                  what="the flowing stack fitted without the flow")]


def _flowing(common, field, frames, density):
    """The flow case: one species in 2-D, D 1, carried at 20 um/s to the
    right, each box with the box two to its right, fitted with the flow.
    A particle flows the 0.4 um to the partner in 20 frames (it would
    diffuse there in about 40) and round the periodic field (24 or 40
    pixels) in 120 or 200, beyond the lags fitted (a segment's length: 47
    or 156 frames)."""
    return Case("2d-flow, shift 2 boxes", common | {"frames": frames, "D": 1.0, "particles": int(density * field**2),
                                                    "width": field, "height": field, "flow": (0.0, 20.0)},
                2, "2d-flow", None, 1.0, None, "one species in 2-D, D 1, flowing at vx 20 um/s, each box with the "
                                               "box 2 to its right", shift=(0, 4), truth_vx=20.0)


Row = namedtuple("Row", ["case", "boxes", "fitted", "D_ratio", "D2_ratio", "chi2", "err_ratio", "p_2d2", "what",
                         "vx_ratio"], defaults=[float("nan")])


def run_case(case, folder=None, seed=1):
    """Simulates, maps and fits one case; returns its Row."""
    from . import fcs
    from .maps import map_run

    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        path = os.path.join(scratch, "case.tif")
        fcs.simulate(path, seed=seed, **case.simulation)
        run = map_run(path, box=case.box, shift=case.shift, sd="blocking", threads=1, bleach=case.bleach)
        segments = fcs.map_segments(path, run, box=case.box, shift=case.shift)
    # Bleached boxes are fitted all the same here (max_bleach 1): the D of a
    # corrected map is what the case measures.
    fit = fcs.fit_map(run.result, a=case.box * PIXEL, w0=2 * SIGMA, frame_time=FRAME, model=case.model,
                      psf_z=case.psf_z, segments=segments, threads=1,
                      bleached=None if run.bleach is None else run.bleach.bleached, max_bleach=1.0,
                      pixel_size=PIXEL)
    good = (fit.status == fcs.FITTED) | (fit.status == fcs.CHI2_HIGH)
    if case.shift != (0, 0):  # of the boxes with a partner
        boxes = int((fit.status != fcs.TOO_FEW_POINTS).sum())
    else:
        boxes = int(fit.status.size)
    D = fit.D[good]
    nan = float("nan")
    median = lambda values: float(np.nanmedian(values)) if np.isfinite(values).any() else nan  # noqa: E731
    return Row(case.name, boxes, int(good.sum()), median(D) / case.truth,
               median(fit.D2[good]) / case.truth2 if case.truth2 else nan, median(fit.chi2[good]),
               median(fit.D_err[good]) / float(D.std()) if D.size > 1 else nan,
               median(fit.p_2d2[good]) if "," in case.model else nan, case.what,
               median(fit.vx[good]) / case.truth_vx if case.truth_vx else nan)


def run(size="full", workers=None, folder=None):
    """Every case at a size, in `workers` processes (default: one a case, at
    most the cores); returns their Rows in order."""
    return run_cases(run_case, cases(size), workers, folder)


def run_cases(run_one, todo, workers=None, folder=None):
    """run_one(case, folder) of every case, in `workers` processes (default:
    one a case, at most the cores); the answers in order."""
    workers = workers or min(len(todo), os.cpu_count() or 1)
    if workers == 1:
        return [run_one(case, folder) for case in todo]
    with ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run_one, todo, [folder] * len(todo)))


def table(rows):
    """The rows as a Markdown table."""
    def cell(value, digits=3):
        return "" if value != value else f"{value:.{digits}f}"
    lines = ["| case | boxes fitted | D / truth | D2 / truth | median chi2 | D_err / spread | p_2d2 | vx / truth |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r.case} | {r.fitted} of {r.boxes} | {cell(r.D_ratio)} | {cell(r.D2_ratio)} | "
                     f"{cell(r.chi2, 2)} | {cell(r.err_ratio, 2)} | {cell(r.p_2d2, 2)} | {cell(r.vx_ratio)} |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m stackcorr.validation",
                                     description="The fit against simulated stacks of known truth.")
    parser.add_argument("--size", choices=("small", "full"), default="full")
    parser.add_argument("--workers", type=int, default=None)
    args = parser.parse_args(argv)
    rows = run(args.size, args.workers)
    print(table(rows))
    for r in rows:
        print(f"  {r.case}: {r.what}")
    from . import law_validation
    laws = law_validation.run(args.size, args.workers)
    print()
    print(law_validation.table(laws))
    for r in laws:
        print(f"  {r.case}: {r.what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
