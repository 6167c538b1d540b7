"""The bleach correction at full size: twin stacks of the same particles on
the same tracks, one without bleaching and others with 30 % and 60 % of the
particles bleaching (single and double exponential decays), each mapped
without correction and with every correction, fitted by fit_map; prints a
table of the median D over the truth, the median N over the twin's without
bleaching and the median fraction bleached.

    PYTHONPATH=build/python /usr/bin/python3 tools/validate/bleach.py FOLDER [--size 32] [--frames 8000]
        [--density 1.0] [--box 2]

The stacks are written into FOLDER (kept, and reused by a later run with
the same sizes).
"""
import argparse
import os
import sys

import numpy as np

import stackcorr

PIXEL, SIGMA, FRAME, D_PIXELS = 0.1, 0.08, 1e-3, 0.1  # um, um, s; D in pixels^2 a frame
CASES = [(0.0, "exp"), (0.3, "exp"), (0.6, "exp"), (0.3, "exp2"), (0.6, "exp2")]
METHODS = ["none", "exp", "exp2", "poly", "window"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--size", type=int, default=32)
    parser.add_argument("--frames", type=int, default=8000)
    parser.add_argument("--density", type=float, default=1.0, help="particles a pixel")
    parser.add_argument("--box", type=int, default=2)
    args = parser.parse_args(argv)
    os.makedirs(args.folder, exist_ok=True)
    D = D_PIXELS * PIXEL**2 / FRAME
    print(f"{args.size} x {args.size} pixels, {args.frames} frames, {args.density} particles a pixel, "
          f"D {D:g} um^2/s, box {args.box}; bleach window: segments of {args.frames // 8} frames")
    print("| bleached | decay | correction | D / truth | N / unbleached | fraction bleached (median) |")
    print("|---|---|---|---|---|---|")
    reference_N = None
    for bleach, decay in CASES:
        path = os.path.join(args.folder, f"{args.size}_{args.frames}_{args.density}_{bleach}_{decay}.tif")
        if not os.path.exists(path):
            stackcorr.simulate(path, args.size, args.size, args.frames, D, SIGMA, PIXEL, FRAME,
                               particles=int(args.density * args.size**2), brightness=50, background=100, seed=11,
                               bleach=bleach, bleach_decay=decay)
        for method in METHODS if bleach else ["none"]:
            window = args.frames // 8 if method == "window" else None
            run = stackcorr.map_run(path, box=args.box, background=100, sd="blocking", bleach=method,
                                    bleach_window=window)
            fit = stackcorr.fit_map(run.result, args.box * PIXEL, 2 * SIGMA, FRAME)
            fitted = fit.status == stackcorr.fcs.FITTED
            N = float(np.median(fit.N[fitted]))
            reference_N = N if reference_N is None else reference_N
            fraction = "" if run.bleached is None else f"{np.nanmedian(run.bleached):.3f}"
            print(f"| {bleach:.0%} | {decay} | {method} | {np.median(fit.D[fitted]) / D:.3f} | "
                  f"{N / reference_N:.3f} | {fraction} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
