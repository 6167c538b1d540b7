"""python3 -m stackcorr map STACK.tif --out RESULT.npz [--plot RESULT.png] [options]
python3 -m stackcorr fit RESULT.npz --pixel-size UM --psf-sigma UM --frame-time S --out FIT.npz [--plot FIT.png]
python3 -m stackcorr simulate STACK.tif --width W --height H --frames F --D D ... [options]

map: the box map of a stack (stackcorr.image_correlation) written to a .npz
with every parameter, and optionally drawn: the mean image, the amplitude
G(tau_1) - 1 at the first non-zero lag, and G(tau) of a few boxes.
fit: the imaging FCS fit of every box of a map (stackcorr.fit_map): the maps
of D, N, g_inf, chi^2 and the status, optionally drawn.
simulate: a stack of particles diffusing in 2-D (stackcorr.simulate).

Exit status: 0, 1 for a refused stack or parameter (one line on standard
error), 2 for a usage error.
"""
import argparse
import sys

import numpy as np

from . import StackError, _image_correlation, _threads, fcs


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
    box_map.add_argument("--sd", choices=("blocking",), default=None,
                         help="write the blocking standard error of G as err (the fit weights by it)")

    fit = commands.add_parser("fit", help="fit the imaging FCS model to every box of a map",
                              description="Fits free 2-D diffusion through each box to G - 1 of a map written by "
                                          "'map'; weighted by the blocking error when the map carries it.")
    fit.add_argument("result", metavar="RESULT.npz")
    fit.add_argument("--pixel-size", type=float, required=True, metavar="UM", help="pixel side in object space, um")
    fit.add_argument("--psf-sigma", type=float, required=True, metavar="UM",
                     help="the PSF's standard deviation in object space, um (w0 = 2 sigma)")
    fit.add_argument("--frame-time", type=float, required=True, metavar="S", help="time from frame to frame, s")
    fit.add_argument("--out", required=True, metavar="FIT.npz", help="D, N, g_inf, chi2, status and the parameters")
    fit.add_argument("--plot", metavar="FIT.png", help="draw the figure into this file")
    fit.add_argument("--weights", choices=("auto", "none"), default="auto")
    fit.add_argument("--threads", type=int, default=None, metavar="T", help="worker threads (every core)")

    sim = commands.add_parser("simulate", help="write a simulated stack of particles diffusing in 2-D",
                              description="Point particles diffusing freely on a periodic field, imaged through "
                                          "a Gaussian PSF onto square pixels, with Poisson noise over an offset.")
    sim.add_argument("stack", metavar="STACK.tif")
    sim.add_argument("--width", type=int, default=32)
    sim.add_argument("--height", type=int, default=32)
    sim.add_argument("--frames", type=int, default=8000)
    sim.add_argument("--D", type=float, default=4.0, help="diffusion coefficient, um^2/s (4)")
    sim.add_argument("--psf-sigma", type=float, default=0.08, metavar="UM", help="PSF standard deviation, um (0.08)")
    sim.add_argument("--pixel-size", type=float, default=0.1, metavar="UM", help="pixel side, um (0.1)")
    sim.add_argument("--frame-time", type=float, default=1e-3, metavar="S", help="s (0.001)")
    sim.add_argument("--particles", type=int, default=100)
    sim.add_argument("--brightness", type=float, default=50.0, help="photons a particle gives a frame (50)")
    sim.add_argument("--background", type=int, default=100, help="camera offset (100)")
    sim.add_argument("--seed", type=int, default=0)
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
        first=args.first, last=args.last, background=args.background, threads=args.threads, progress=True,
        sd=args.sd)
    last = args.first + frames - 1
    params = {"stack": args.stack, "box": args.box, "shift": tuple(args.shift), "m": args.m, "levels": levels,
              "mode": args.mode, "first": args.first, "last": last, "background": args.background}
    tau, g, err = result
    np.savez(args.out, tau=tau, g=g, err=np.empty((0,), np.float32) if err is None else err, mean=mean,
             stack=args.stack, box=args.box, shift=np.array(args.shift), m=args.m, levels=levels, mode=args.mode,
             first=args.first, last=last, background=args.background, threads=_threads(args.threads),
             sd=args.sd or "")
    print(f"{args.out}: {g.shape[0]} x {g.shape[1]} boxes, {g.shape[2]} lags", file=sys.stderr)
    if args.plot:
        plot(args.plot, result, mean, params)
        print(f"{args.plot}: the figure", file=sys.stderr)


def _show_boxes(fit, count=3):
    """Fitted boxes at the 10th, 50th and 90th percentile of D."""
    fitted = np.flatnonzero(fit.status.ravel() == fcs.FITTED)
    if fitted.size == 0:
        return []
    ranked = fitted[np.argsort(fit.D.ravel()[fitted], kind="stable")]
    picks = ranked[np.unique((np.linspace(0.1, 0.9, count) * (ranked.size - 1)).astype(int))]
    return [divmod(int(k), fit.D.shape[1]) for k in picks]


def plot_fit(path, tau_s, g, err, fit, a, w0, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plt.figure(figsize=(15, 9), constrained_layout=True)
    grid = figure.add_gridspec(2, 3, height_ratios=(1, 1))
    fitted = fit.status == fcs.FITTED
    shown_D = np.where(fitted, fit.D, np.nan)
    shown_N = np.where(fitted, fit.N, np.nan)
    for column, (values, label) in enumerate(((shown_D, "D (um^2/s)"), (shown_N, "N"))):
        ax = figure.add_subplot(grid[0, column])
        finite = values[np.isfinite(values)]
        low, high = np.percentile(finite, [2, 98]) if finite.size else (0, 1)
        image = ax.imshow(values, cmap="viridis", interpolation="nearest", vmin=low, vmax=high)
        ax.set_title(f"{label.split(' ')[0]} map ({fitted.sum()} of {fitted.size} boxes fitted)")
        figure.colorbar(image, ax=ax, shrink=0.85, label=label)
        if column == 0:
            for n, (r, c) in enumerate(_show_boxes(fit)):
                ax.plot(c, r, "s", mfc="none", mec=f"C{n + 1}", ms=8, mew=1.5)
    ax = figure.add_subplot(grid[0, 2])
    finite = fit.D[fitted]
    if finite.size:
        wide = finite.min() > 0 and finite.max() > 5 * finite.min()
        bins = np.geomspace(finite.min(), finite.max(), 41) if wide else 40
        ax.hist(finite, bins=bins, color="C0")
        if wide:
            ax.set_xscale("log")
        ax.axvline(np.median(finite), color="k", lw=1, label=f"median {np.median(finite):.3g}")
        ax.legend(fontsize="small")
    ax.set_xlabel("D (um^2/s)")
    ax.set_ylabel("boxes")
    ax.set_title(title)
    for n, (r, c) in enumerate(_show_boxes(fit)):
        cell = grid[1, n].subgridspec(2, 1, height_ratios=(3, 1), hspace=0.0)
        ax_curve = figure.add_subplot(cell[0])
        ax_res = figure.add_subplot(cell[1], sharex=ax_curve)
        keep = (tau_s > 0) & np.isfinite(g[r, c])
        y = g[r, c, keep] - 1.0
        model = fcs.imfcs_model(tau_s[keep], fit.D[r, c], fit.N[r, c], fit.g_inf[r, c], a, w0)
        colour = f"C{n + 1}"
        if err is not None:
            ax_curve.errorbar(tau_s[keep], y, yerr=err[r, c, keep], fmt="o", ms=3, capsize=2, color=colour)
            residual = (y - model) / err[r, c, keep]
            ax_res.set_ylabel("(G - fit) / sd")
        else:
            ax_curve.plot(tau_s[keep], y, "o", ms=3, color=colour)
            residual = y - model
            ax_res.set_ylabel("G - fit")
        ax_curve.plot(tau_s[keep], model, "k-", lw=1)
        ax_curve.axvline(fit.lag_max[r, c], color="0.6", lw=0.8, ls="--")
        ax_curve.set_xscale("log")
        ax_curve.set_ylabel("G(tau) - 1")
        ax_curve.set_title(f"box ({r}, {c}): D {fit.D[r, c]:.3g} um^2/s, N {fit.N[r, c]:.3g}, "
                           f"chi2 {fit.chi2[r, c]:.2f}", fontsize="medium")
        ax_curve.tick_params(labelbottom=False)
        ax_res.plot(tau_s[keep], residual, "o", ms=2, color=colour)
        ax_res.axhline(0.0, color="k", lw=0.8)
        ax_res.axvline(fit.lag_max[r, c], color="0.6", lw=0.8, ls="--")
        ax_res.set_xlabel("lag tau (s); dashed: the last lag fitted")
    figure.savefig(path, dpi=80)
    plt.close(figure)


def _fit(args):
    with np.load(args.result) as saved:
        tau, g, err = saved["tau"], saved["g"], saved["err"]
        box = int(saved["box"])
        sd = str(saved["sd"]) if "sd" in saved.files else ""
    blocking = sd == "blocking" and err.shape == g.shape
    a, w0 = box * args.pixel_size, 2.0 * args.psf_sigma
    weighted = blocking and args.weights == "auto"
    weights = err if weighted else "none"
    fit = fcs.fit_map((tau, g, err), a, w0, args.frame_time, weights=weights, threads=args.threads, progress=True)
    np.savez(args.out, **fit._asdict(), result=args.result, pixel_size=args.pixel_size, psf_sigma=args.psf_sigma,
             frame_time=args.frame_time, box=box, a=a, w0=w0,
             weights="blocking" if weighted else "none",
             status_names=np.array([fcs.STATUS[k] for k in sorted(fcs.STATUS)]))
    fitted = fit.status == fcs.FITTED
    median = np.median(fit.D[fitted]) if fitted.any() else float("nan")
    print(f"{args.out}: {fitted.sum()} of {fitted.size} boxes fitted, median D {median:.4g} um^2/s", file=sys.stderr)
    if args.plot:
        title = f"D of the fitted boxes\n(box {box}: a {a:g} um, w0 {w0:g} um)"
        plot_fit(args.plot, tau * args.frame_time, g, err if blocking else None, fit, a, w0, title)
        print(f"{args.plot}: the figure", file=sys.stderr)


def _simulate(args):
    density = fcs.simulate(args.stack, args.width, args.height, args.frames, args.D, args.psf_sigma,
                           args.pixel_size, args.frame_time, args.particles, args.brightness, args.background,
                           args.seed)
    print(f"{args.stack}: {args.frames} frames of {args.width} x {args.height}, {density:.4g} particles/um^2",
          file=sys.stderr)


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        {"map": _map, "fit": _fit, "simulate": _simulate}[args.command](args)
    except (StackError, ValueError, OSError) as refusal:
        print(f"stackcorr: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
