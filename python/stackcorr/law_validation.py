"""The diffusion law and the PSF calibration checked against simulated
stacks of known truth: free diffusion (the line through the origin, its
slope 1 / (4 D)), diffusion among permeable domains (an intercept above
0), and the PSF's sigma found back from a known D. `python3 -m
stackcorr.validation` prints their table after the fit's.

What each row measures:
- D_eff / truth: the diffusion law's D_eff over the simulation's D;
- tau0 and tau0 / error: the intercept (ms) and how many of its standard
  errors it lies from 0;
- sigma / truth: the PSF calibration's sigma over the simulation's, and
  its error over the truth.

Units: lengths in um, times in s, D in um^2/s.
"""
import os
import tempfile
from collections import namedtuple

PIXEL, FRAME = 0.1, 1e-3

# One case: the simulation's keywords, the analysis ("law" or "psf"), the
# bin sizes, the true D and sigma.
LawCase = namedtuple("LawCase", ["name", "simulation", "analysis", "bins", "D", "sigma", "what"])

LawRow = namedtuple("LawRow", ["case", "fitted", "D_eff_ratio", "tau0", "tau0_err", "sigma_ratio", "sigma_err",
                               "what"])


def cases(size="full"):
    """The cases at a size: "full" (make validate) or "small" (the tests)."""
    full = size == "full"
    field, frames = (32, 20000) if full else (16, 6000)
    common = {"width": field, "height": field, "frames": frames, "D": 4.0, "psf_sigma": 0.08, "pixel_size": PIXEL,
              "frame_time": FRAME, "particles": int(100 / 32**2 * field**2), "brightness": 50.0,
              "background": 100}
    free = LawCase("free, diffusion law", common, "law", (1, 2, 3, 4, 5), 4.0, 0.08,
                   "free 2-D diffusion, D 4: tau_D through the origin")
    # Discs of 0.05 um radius every 0.25 um, entered freely and left on one
    # step in ten: the particles dwell in them (partitioning), the boxes
    # larger than the domains see a slower D and the line an intercept.
    domains = free._replace(name="domains, diffusion law",
                            simulation=common | {"domain_radius": 0.05, "domain_spacing": 0.25, "domain_exit": 0.1},
                            what="D 4 among permeable domains (radius 0.05 um, every 0.25 um, left with "
                                 "probability 0.1): tau0 > 0")
    bins = (1, 2, 3, 4, 5) if full else (1, 2, 3)
    psf = free._replace(name="free, PSF calibration", analysis="psf", bins=bins,
                        what=f"free 2-D diffusion, D 4 known, sigma 0.08 um, bins {' '.join(map(str, bins))}")
    wide = psf._replace(name="free, PSF calibration, sigma 0.12", simulation=common | {"psf_sigma": 0.12}, sigma=0.12,
                        what=f"free 2-D diffusion, D 4 known, sigma 0.12 um, bins {' '.join(map(str, bins))}")
    return [free, domains, psf, wide]


def run_case(case, folder=None, seed=1, threads=1):
    """Simulates one case and runs its analysis; returns its LawRow."""
    from . import fcs
    from .diffusion_law import difflaw, psf_calibration

    nan = float("nan")
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        path = os.path.join(scratch, "case.tif")
        fcs.simulate(path, seed=seed, **case.simulation)
        if case.analysis == "law":
            law = difflaw(path, case.bins, PIXEL, case.sigma, FRAME, threads=threads)
            return LawRow(case.name, " / ".join(f"{n} of {t}" for n, t in zip(law.fitted, law.boxes)),
                          law.D_eff / case.D, law.tau0, law.tau0_err, nan, nan, case.what)
        psf = psf_calibration(path, case.D, case.bins, PIXEL, FRAME, threads=threads)
        return LawRow(case.name, " / ".join(f"{n} of {t}" for n, t in zip(psf.fitted, psf.boxes)), nan, nan, nan,
                      psf.psf_sigma / case.sigma, psf.psf_sigma_err / case.sigma, case.what)


def run(size="full", workers=None, folder=None):
    """Every case at a size, in `workers` processes; returns their rows."""
    from .validation import run_cases

    return run_cases(run_case, cases(size), workers, folder)


def table(rows):
    """The rows as a Markdown table."""
    def cell(value, digits=3):
        return "" if value != value else f"{value:.{digits}f}"
    lines = ["| case | boxes fitted by bin size | D_eff / truth | tau0 (ms) | tau0 / its error | sigma / truth |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        tau0 = "" if r.tau0 != r.tau0 else f"{1e3 * r.tau0:.3f} +/- {1e3 * r.tau0_err:.3f}"
        sigma = "" if r.sigma_ratio != r.sigma_ratio else f"{r.sigma_ratio:.3f} +/- {r.sigma_err:.3f}"
        lines.append(f"| {r.case} | {r.fitted} | {cell(r.D_eff_ratio)} | {tau0} | "
                     f"{cell(r.tau0 / r.tau0_err, 2)} | {sigma} |")
    return "\n".join(lines)
