"""python3 -m stackcorr map STACK.tif --out RESULT.npz [--plot RESULT.png] [options]
python3 -m stackcorr fit RESULT.npz --pixel-size UM --psf-sigma UM --frame-time S --out FIT.npz [--plot FIT.png]
python3 -m stackcorr simulate STACK.tif --width W --height H --frames F --D D ... [options]
python3 -m stackcorr batch FOLDER_OR_GLOB --out DIR [map and fit options] [--scheduler ADDRESS] [--workers N]
                           [--threads T] [--resume]

map: the box map of a stack (stackcorr.image_correlation) written to a .npz
with every parameter, and optionally drawn: the mean image, the amplitude
G(tau_1) - 1 at the first non-zero lag, and G(tau) of a few boxes.
fit: the imaging FCS fit of every box of a map (stackcorr.fit_map): the maps
of D, N, g_inf, chi^2 and the status, optionally drawn.
simulate: a stack of particles diffusing in 2-D (stackcorr.simulate).
batch: map (and fit) every stack of a folder, one Dask task a stack, on a
local cluster or a running scheduler (stackcorr.batch).

Exit status: 0, 1 for a refused stack or parameter (one line on standard
error; for batch, a line for each stack that failed), 2 for a usage error.
"""
import argparse
import sys

import numpy as np

from . import StackError, fcs, steps


def _add_map_options(parser):
    parser.add_argument("--box", type=int, default=1, metavar="N", help="box side in pixels (1)")
    parser.add_argument("--shift", type=int, nargs=2, default=(0, 0), metavar=("DY", "DX"),
                        help="the partner box's offset in pixels (0 0: the autocorrelation)")
    parser.add_argument("--m", type=int, default=16, metavar="M", help="lags on the first level (16)")
    parser.add_argument("--levels", type=int, default=None, metavar="L",
                        help="levels (default: the most whose last level has a product for every lag)")
    parser.add_argument("--mode", choices=("exact", "error"), default="exact")
    parser.add_argument("--first", type=int, default=1, metavar="F", help="first frame, from 1 (1)")
    parser.add_argument("--last", type=int, default=None, metavar="L", help="last frame (the stack's last)")
    parser.add_argument("--background", type=float, default=0.0, metavar="B", help="subtracted from every sample")
    parser.add_argument("--sd", choices=("blocking",), default=None,
                        help="write the blocking standard error of G as err (the fit weights by it)")


def _add_fit_options(parser, required):
    parser.add_argument("--pixel-size", type=float, required=required, metavar="UM",
                        help="pixel side in object space, um")
    parser.add_argument("--psf-sigma", type=float, required=required, metavar="UM",
                        help="the PSF's standard deviation in object space, um (w0 = 2 sigma)")
    parser.add_argument("--frame-time", type=float, required=required, metavar="S",
                        help="time from frame to frame, s")
    parser.add_argument("--weights", choices=("auto", "none"), default="auto",
                        help="auto: by the blocking error when the map carries it (auto)")


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m stackcorr", description="stackcorr for Python")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    box_map = commands.add_parser("map", help="the multi-tau correlation map of a stack's boxes",
                                  description="Correlates the trace of every box of a stack with the box SHIFT "
                                              "pixels away, as tif_program (exact) or tif_program_s (error) do.")
    box_map.add_argument("stack", metavar="STACK.tif")
    box_map.add_argument("--out", required=True, metavar="RESULT.npz", help="tau, g, err and the parameters")
    box_map.add_argument("--plot", metavar="RESULT.png", help="draw the figure into this file")
    _add_map_options(box_map)
    box_map.add_argument("--threads", type=int, default=None, metavar="T", help="worker threads (every core)")

    fit = commands.add_parser("fit", help="fit the imaging FCS model to every box of a map",
                              description="Fits free 2-D diffusion through each box to G - 1 of a map written by "
                                          "'map'; weighted by the blocking error when the map carries it.")
    fit.add_argument("result", metavar="RESULT.npz")
    _add_fit_options(fit, required=True)
    fit.add_argument("--out", required=True, metavar="FIT.npz", help="D, N, g_inf, chi2, status and the parameters")
    fit.add_argument("--plot", metavar="FIT.png", help="draw the figure into this file")
    fit.add_argument("--threads", type=int, default=None, metavar="T", help="worker threads (every core)")

    many = commands.add_parser("batch", help="map, and fit, every stack of a folder through Dask",
                               description="Maps every stack of a folder or a glob pattern, and fits it when "
                                           "--pixel-size, --psf-sigma and --frame-time are given: one Dask task a "
                                           "stack, on a local cluster or on the workers of a running scheduler. "
                                           "Writes NAME.npz and NAME.png a stack and summary.csv into --out.")
    many.add_argument("stacks", nargs="+", metavar="FOLDER_OR_GLOB")
    many.add_argument("--out", required=True, metavar="DIR", help="the folder of the outputs and summary.csv")
    _add_map_options(many)
    _add_fit_options(many, required=False)
    many.add_argument("--scheduler", metavar="ADDRESS",
                      help="a running Dask scheduler (tcp://HOST:PORT, or tls://); default: a local cluster")
    many.add_argument("--workers", type=int, default=None, metavar="N",
                      help="worker processes of the local cluster (as many as the cores, the stacks "
                           "and the memory allow)")
    many.add_argument("--threads", type=int, default=None, metavar="T",
                      help="the module's threads a stack (the host's cores over the stacks it runs at once)")
    many.add_argument("--resume", action="store_true",
                      help="skip the stacks whose outputs are complete, from the same file and parameters")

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


def _map_args(args):
    return {"box": args.box, "shift": tuple(args.shift), "m": args.m, "levels": args.levels, "mode": args.mode,
            "first": args.first, "last": args.last, "background": args.background, "sd": args.sd}


def _fit_args(args):
    return {"pixel_size": args.pixel_size, "psf_sigma": args.psf_sigma, "frame_time": args.frame_time,
            "weights": args.weights}


def _map(args):
    _, saved = steps.map_step(args.stack, _map_args(args), threads=args.threads, progress=True)
    steps.save_npz(args.out, saved)
    g = saved["g"]
    print(f"{args.out}: {g.shape[0]} x {g.shape[1]} boxes, {g.shape[2]} lags", file=sys.stderr)
    if args.plot:
        steps.draw_map(args.plot, saved)
        print(f"{args.plot}: the figure", file=sys.stderr)


def _fit(args):
    with np.load(args.result) as stored:
        saved_map = {name: stored[name] for name in ("tau", "g", "err", "box")}
        saved_map["sd"] = stored["sd"] if "sd" in stored.files else ""
    fit, saved = steps.fit_step(saved_map, _fit_args(args), args.result, threads=args.threads, progress=True)
    steps.save_npz(args.out, saved)
    fitted = fit.status == fcs.FITTED
    median = np.median(fit.D[fitted]) if fitted.any() else float("nan")
    print(f"{args.out}: {fitted.sum()} of {fitted.size} boxes fitted, median D {median:.4g} um^2/s", file=sys.stderr)
    if args.plot:
        steps.draw_fit(args.plot, saved_map, fit, saved)
        print(f"{args.plot}: the figure", file=sys.stderr)


def _batch(args, parser):
    from . import batches

    fit_given = [args.pixel_size is not None, args.psf_sigma is not None, args.frame_time is not None]
    if any(fit_given) and not all(fit_given):
        parser.error("the fit needs all of --pixel-size, --psf-sigma and --frame-time")
    if args.scheduler and args.workers is not None:
        parser.error("--workers sets the size of the local cluster; it does not apply with --scheduler")
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise OSError("batch needs dask.distributed (Debian's python3-distributed)") from None
    paths = batches.stack_paths(*args.stacks)
    client = None
    if args.scheduler:
        from distributed import Client
        try:
            client = Client(args.scheduler)
        except (OSError, TimeoutError) as failure:
            raise OSError(f"cannot reach the Dask scheduler at {args.scheduler}: {failure}") from None
    try:
        rows = batches.batch(paths, args.out, _map_args(args), _fit_args(args) if all(fit_given) else None,
                           client=client, progress=True, resume=args.resume, workers=args.workers,
                           threads=args.threads)
    finally:
        if client is not None:
            client.close()
    failed = [row for row in rows if row["status"] == "failed"]
    for row in failed:
        code = f" ({row['error_code']})" if row["error_code"] != "" else ""
        print(f"stackcorr: {row['path']}{code}: {row['error']}", file=sys.stderr)
    print(f"{args.out}/summary.csv: {len(rows) - len(failed)} of {len(rows)} stacks complete", file=sys.stderr)
    return 1 if failed else 0


def _simulate(args):
    density = fcs.simulate(args.stack, args.width, args.height, args.frames, args.D, args.psf_sigma,
                           args.pixel_size, args.frame_time, args.particles, args.brightness, args.background,
                           args.seed)
    print(f"{args.stack}: {args.frames} frames of {args.width} x {args.height}, {density:.4g} particles/um^2",
          file=sys.stderr)


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "batch":
            return _batch(args, parser)
        {"map": _map, "fit": _fit, "simulate": _simulate}[args.command](args)
    except (StackError, ValueError, OSError) as refusal:
        print(f"stackcorr: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
