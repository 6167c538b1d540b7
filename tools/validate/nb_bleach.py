"""Number and brightness of bleaching stacks at full size: stacks of known
molecular brightness whose particles bleach (none, 30 % and 60 % over the
frames), each reduced without correction and with every correction of the
map; prints a table of the median epsilon and n over the truth (n over
the first frame's particles, and for "window" over the mean over the
frames) and the median fraction bleached.

    PYTHONPATH=build/python /usr/bin/python3 tools/validate/nb_bleach.py [--size 64] [--frames 10000]
        [--particles 5] [--brightness 40]
"""
import argparse
import sys

import numpy as np

import stackcorr

GAIN, OFFSET, READ_NOISE = 2.0, 100, 5.0
METHODS = ["none", "exp", "exp2", "poly", "window"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--frames", type=int, default=10000)
    parser.add_argument("--particles", type=float, default=5.0, help="particles a pixel at the first frame")
    parser.add_argument("--brightness", type=float, default=40.0, help="photons a particle a frame")
    args = parser.parse_args(argv)
    window = args.frames // 20
    print(f"{args.size} x {args.size} pixels, {args.frames} frames, {args.particles:g} particles a pixel of "
          f"{args.brightness:g} photons, gain {GAIN:g}, read noise {READ_NOISE:g}, offset {OFFSET}; bleach window: "
          f"segments of {window} frames")
    print("| bleached | correction | epsilon / true | n / true | fraction bleached (median) |")
    print("|---|---|---|---|---|")
    truth = GAIN * args.brightness
    for bleach in (0.0, 0.3, 0.6):
        stack = stackcorr.fcs.simulate_brightness(None, args.size, args.size, args.frames,
                                                  [(args.brightness, args.particles)], gain=GAIN, offset=OFFSET,
                                                  read_noise=READ_NOISE, seed=12, bleach=bleach)
        for method in METHODS:
            nb = stackcorr.number_brightness(stack, OFFSET, GAIN, READ_NOISE, bleach=method,
                                             bleach_window=window if method == "window" else None)
            # The mean particles over the frames of a single exponential decay to 1 - bleach.
            mean_particles = args.particles * (bleach / -np.log1p(-bleach) if bleach else 1.0)
            particles = mean_particles if method in ("none", "window") else args.particles
            fraction = "" if nb.bleached is None else f"{np.nanmedian(nb.bleached):.3f}"
            print(f"| {bleach:.0%} | {method} | {np.median(nb.epsilon) / truth:.3f} | "
                  f"{np.nanmedian(nb.n) / particles:.3f} | {fraction} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
