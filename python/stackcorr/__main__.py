"""python3 -m stackcorr map STACK.tif --out RESULT.npz [--plot RESULT.png] [options]

The box map of a stack (stackcorr.image_correlation) written to a .npz with
every parameter, and optionally drawn: the mean image, the amplitude
G(tau_1) - 1 at the first non-zero lag, and G(tau) of a few boxes.

Exit status: 0, 1 for a refused stack or parameter (one line on standard
error), 2 for a usage error.
"""
import argparse
import sys

import numpy as np

from . import StackError, _image_correlation, _threads


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m stackcorr", description="stackcorr for Python")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    box_map = commands.add_parser("map", help="the multi-tau correlation map of a stack's boxes",
                                  description="Correlates the trace of every box of a stack with the box SHIFT "
                                              "pixels away, as tif_program (exact) or tif_program_s (error) do.")
    box_map.add_argument("stack", metavar="STACK.tif")
    box_map.add_argument("--out", required=True, metavar="RESULT.npz", help="tau, g, err and the parameters")
    box_map.add_argument("--plot", metavar="RESULT.png", help="draw the figure into this file")
    box_map.add_argument("--box", type=int, default=1, metavar="N", help="box side in pixels (1)")
    box_map.add_argument("--shift", type=int, nargs=2, default=(0, 0), metavar=("DY", "DX"),
                         help="the partner box's offset in pixels (0 0: the autocorrelation)")
    box_map.add_argument("--m", type=int, default=16, metavar="M", help="lags on the first level (16)")
    box_map.add_argument("--levels", type=int, default=None, metavar="L",
                         help="levels (default: the most whose last level has a product for every lag)")
    box_map.add_argument("--mode", choices=("exact", "error"), default="exact")
    box_map.add_argument("--first", type=int, default=1, metavar="F", help="first frame, from 1 (1)")
    box_map.add_argument("--last", type=int, default=None, metavar="L", help="last frame (the stack's last)")
    box_map.add_argument("--background", type=float, default=0.0, metavar="B", help="subtracted from every sample")
    box_map.add_argument("--threads", type=int, default=None, metavar="T", help="worker threads (every core)")
    return parser


def _boxes_to_show(g, first_lag, ranks=(0.0, 0.1, 0.3, 0.9)):
    """Four boxes with a finite amplitude: the highest, those 10 % and 30 %
    down the ranking, and one of the lowest."""
    amplitude = g[:, :, first_lag] - 1.0
    flat = np.flatnonzero(np.isfinite(amplitude))
    if flat.size == 0:
        return []
    ranked = flat[np.argsort(amplitude.ravel()[flat], kind="stable")[::-1]]
    picks = ranked[np.unique((np.array(ranks) * (ranked.size - 1)).astype(int))]
    return [divmod(int(k), g.shape[1]) for k in picks]


def plot(path, result, mean, params):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tau, g, err = result
    first_lag = int(np.flatnonzero(tau > 0)[0])
    amplitude = g[:, :, first_lag] - 1.0
    figure, (ax_mean, ax_amp, ax_curve) = plt.subplots(1, 3, figsize=(15, 5), constrained_layout=True)
    shown = ax_mean.imshow(mean, cmap="gray", interpolation="nearest")
    ax_mean.set_title(f"mean image (box {params['box']}, frames {params['first']}..{params['last']})")
    figure.colorbar(shown, ax=ax_mean, shrink=0.85, label="mean sample")
    finite = amplitude[np.isfinite(amplitude)]
    low, high = (np.percentile(finite, [1, 99]) if finite.size else (0, 1))
    shown = ax_amp.imshow(amplitude, cmap="viridis", interpolation="nearest", vmin=low, vmax=high)
    dy, dx = params["shift"]
    ax_amp.set_title(f"G(tau = {tau[first_lag]:g}) - 1, shift ({dy}, {dx})")
    figure.colorbar(shown, ax=ax_amp, shrink=0.85, label="amplitude")
    for n, (r, c) in enumerate(_boxes_to_show(g, first_lag)):
        keep = (tau > 0) & np.isfinite(g[r, c])
        colour = f"C{n}"
        if err is not None:
            ax_curve.errorbar(tau[keep], g[r, c, keep], yerr=err[r, c, keep], fmt="o-", ms=3, lw=1, capsize=2,
                              color=colour, label=f"box ({r}, {c})")
        else:
            ax_curve.plot(tau[keep], g[r, c, keep], "o-", ms=3, lw=1, color=colour, label=f"box ({r}, {c})")
        ax_amp.plot(c, r, "s", mfc="none", mec=colour, ms=8, mew=1.5)
    ax_curve.set_xscale("log")
    ax_curve.axhline(1.0, color="0.6", lw=0.8)
    ax_curve.set_xlabel("lag tau (frames)")
    ax_curve.set_ylabel("G(tau)")
    ax_curve.set_title(f"G(tau), m {params['m']}, {params['levels']} levels, {params['mode']}")
    ax_curve.legend(fontsize="small")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def _map(args):
    result, mean, levels, frames = _image_correlation(
        args.stack, m=args.m, levels=args.levels, box=args.box, shift=tuple(args.shift), mode=args.mode,
        first=args.first, last=args.last, background=args.background, threads=args.threads, progress=True)
    last = args.first + frames - 1
    params = {"stack": args.stack, "box": args.box, "shift": tuple(args.shift), "m": args.m, "levels": levels,
              "mode": args.mode, "first": args.first, "last": last, "background": args.background}
    tau, g, err = result
    np.savez(args.out, tau=tau, g=g, err=np.empty((0,), np.float32) if err is None else err, mean=mean,
             stack=args.stack, box=args.box, shift=np.array(args.shift), m=args.m, levels=levels, mode=args.mode,
             first=args.first, last=last, background=args.background, threads=_threads(args.threads))
    print(f"{args.out}: {g.shape[0]} x {g.shape[1]} boxes, {g.shape[2]} lags", file=sys.stderr)
    if args.plot:
        plot(args.plot, result, mean, params)
        print(f"{args.plot}: the figure", file=sys.stderr)


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        _map(args)
    except (StackError, ValueError, OSError) as refusal:
        print(f"stackcorr: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
