"""The figures of a box map and of its fit, drawn with matplotlib's Agg
backend (no display needed) into .png, .pdf or .svg files, by suffix."""
import numpy as np

from . import fcs, panels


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


def plot_map(path, result, mean, params, bleach=None):
    """The map's figure into `path` (.png, .pdf or .svg by its suffix): the
    boxes' mean intensity and the amplitude G(tau_1) - 1, each with its
    colour bar, the boxes shown marked on both, G(tau) of those boxes
    against the lag (in s where params holds a frame_time, else frames)
    and, with `bleach` (a dict of the map's .npz fields bleach,
    bleach_frames, bleach_trace, bleach_decay, bleached), the same boxes'
    intensity traces with their fitted decays."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tau, g, err = result
    first_lag = int(np.flatnonzero(tau > 0)[0])
    amplitude = g[:, :, first_lag] - 1.0
    frame_time = params.get("frame_time")
    frame_time = float(frame_time) if frame_time is not None and np.isfinite(frame_time) else None
    lags, lag_unit = (tau * frame_time, "s") if frame_time is not None else (tau, "frames")
    count = 3 if bleach is None else 4
    figure, axes = plt.subplots(1, count, figsize=(5 * count, 5))
    ax_mean, ax_amp, ax_curve = axes[:3]
    figure.subplots_adjust(left=0.05, right=0.98, bottom=0.12, top=0.92, wspace=0.32)
    panels.map_panel(figure, ax_mean, np.asarray(mean, np.float64), "mean intensity (counts a pixel)", cmap="gray")
    ax_mean.set_title(f"mean of each box ({params['box']} x {params['box']} px, frames "
                      f"{params['first']}..{params['last']})", fontsize="medium")
    panels.map_panel(figure, ax_amp, amplitude, "amplitude G(tau1) - 1 (no unit)")
    dy, dx = params["shift"]
    first_unit = "frame" if lag_unit == "frames" and lags[first_lag] == 1 else lag_unit
    ax_amp.set_title(f"G(tau1 = {lags[first_lag]:g} {first_unit}) - 1, shift ({dy}, {dx})", fontsize="medium")
    for n, (r, c) in enumerate(_boxes_to_show(g, first_lag)):
        keep = (tau > 0) & np.isfinite(g[r, c])
        colour = f"C{n}"
        label = f"{n + 1}: box ({r}, {c})"
        if err is not None:
            ax_curve.errorbar(lags[keep], g[r, c, keep], yerr=err[r, c, keep], fmt="o-", ms=3, lw=1, capsize=2,
                              color=colour, label=label)
        else:
            ax_curve.plot(lags[keep], g[r, c, keep], "o-", ms=3, lw=1, color=colour, label=label)
        for ax in (ax_mean, ax_amp):
            panels.mark_box(ax, r, c, colour, n + 1)
        if bleach is not None:
            _plot_decay(axes[3], bleach, r, c, colour)
    ax_curve.set_xscale("log")
    ax_curve.axhline(1.0, color="0.6", lw=0.8)
    ax_curve.set_xlabel(f"lag tau ({lag_unit})")
    ax_curve.set_ylabel("G(tau) (no unit)")
    precision = ", double precision" if params.get("arithmetic") == "double" else ""
    ax_curve.set_title(f"G(tau), m {params['m']}, {params['levels']} levels, {params['mode']}{precision}",
                       fontsize="medium")
    ax_curve.legend(fontsize="small")
    if bleach is not None:
        ax = axes[3]
        ax.set_xlabel("frame")
        ax.set_ylabel("box sum a frame (counts, background subtracted)")
        ax.set_title(f"intensity and fitted decay (bleach {bleach['bleach']})")
        ax.legend(fontsize="small")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def _plot_decay(ax, bleach, r, c, colour):
    """Box (r, c)'s coarse trace (dots) and its fitted decay (line)."""
    frames = bleach["bleach_frames"]
    fraction = bleach["bleached"][r, c]
    shown = f"{100 * fraction:.0f} % bleached" if np.isfinite(fraction) else "not corrected"
    ax.plot(frames, bleach["bleach_trace"][r, c], ".", ms=3, color=colour, alpha=0.6)
    ax.plot(frames, bleach["bleach_decay"][r, c], "-", lw=1.5, color=colour, label=f"box ({r}, {c}): {shown}")


def _show_boxes(fit, count=3):
    """Fitted boxes at the 10th, 50th and 90th percentile of D."""
    fitted = np.flatnonzero(fit.status.ravel() == fcs.FITTED)
    if fitted.size == 0:
        return []
    ranked = fitted[np.argsort(fit.D.ravel()[fitted], kind="stable")]
    picks = ranked[np.unique((np.linspace(0.1, 0.9, count) * (ranked.size - 1)).astype(int))]
    return [divmod(int(k), fit.D.shape[1]) for k in picks]


def plot_fit(path, tau_s, g, err, fit, geometry, title, models="2d"):
    """The fit's figure: the maps of D and N with the histogram of D; the
    quality of every box (the map of the reduced chi^2, the histogram of the
    p-values, the boxes of each status); and three boxes' G - 1 with the
    model drawn over exactly the lags fitted and the residuals below,
    normalised by the standard error of G where the map has one."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    # Fixed margins, here and in plot_map: the constrained layout takes
    # seconds a figure over the log axes' ticks, more than the map and the
    # fit of a small stack.
    figure = plt.figure(figsize=(15, 13))
    grid = figure.add_gridspec(3, 3, height_ratios=(1, 1, 1), left=0.05, right=0.98, bottom=0.05, top=0.96,
                               wspace=0.3, hspace=0.35)
    fitted = fit.status == fcs.FITTED
    shown_D = np.where(fitted, fit.D, np.nan)
    shown_N = np.where(fitted, fit.N, np.nan)
    for column, (values, label) in enumerate(((shown_D, "D (um^2/s)"), (shown_N, "N (particles, no unit)"))):
        ax = figure.add_subplot(grid[0, column])
        panels.map_panel(figure, ax, values, label, percentiles=(2, 98))
        ax.set_title(f"{label.split(' ')[0]} map ({fitted.sum()} of {fitted.size} boxes fitted)")
        for n, (r, c) in enumerate(_show_boxes(fit)):
            panels.mark_box(ax, r, c, f"C{n + 1}")
    ax = figure.add_subplot(grid[0, 2])
    panels.histogram_panel(ax, fit.D[fitted], "D (um^2/s)")
    ax.set_title(title)
    # The quality of every box.
    ax = figure.add_subplot(grid[1, 0])
    chi2 = np.where(fit.status != fcs.TOO_FEW_POINTS, fit.chi2, np.nan)
    finite = chi2[np.isfinite(chi2)]
    image = ax.imshow(chi2, cmap="magma", interpolation="nearest", vmin=0,
                      vmax=max(2.0, float(np.percentile(finite, 98))) if finite.size else 2.0)
    median = f", median {np.median(finite):.2f}" if finite.size else ""
    ax.set_title(f"reduced chi^2{median}")
    figure.colorbar(image, ax=ax, shrink=0.85, label="chi^2 / dof")
    ax = figure.add_subplot(grid[1, 1])
    p = fit.p_value[np.isfinite(fit.p_value)]
    if p.size:
        ax.hist(p, bins=20, range=(0, 1), color="C2")
    ax.set_xlabel("p-value of chi^2 (flat for a right model and noise)")
    ax.set_ylabel("boxes")
    ax.set_title("p-values" if p.size else "p-values (unweighted fit: none)")
    ax = figure.add_subplot(grid[1, 2])
    counts = np.bincount(fit.status.ravel(), minlength=len(fcs.STATUS))
    names = [fcs.STATUS[k].split(" (")[0] for k in sorted(fcs.STATUS)]
    ax.barh(range(len(names)), counts, color="C0")
    ax.set_yticks(range(len(names)), names, fontsize="small")
    ax.invert_yaxis()
    for k, n in enumerate(counts):
        ax.text(n, k, f" {n}", va="center", fontsize="small")
    ax.set_xlabel("boxes")
    ax.set_title(f"status (model {models})")
    for n, (r, c) in enumerate(_show_boxes(fit)):
        cell = grid[2, n].subgridspec(2, 1, height_ratios=(3, 1), hspace=0.0)
        ax_curve = figure.add_subplot(cell[0])
        ax_res = figure.add_subplot(cell[1], sharex=ax_curve)
        keep = (tau_s > 0) & np.isfinite(g[r, c])
        inside = keep & (tau_s >= fit.lag_min[r, c]) & (tau_s <= fit.lag_max[r, c])
        y = g[r, c] - 1.0
        model = fcs.model_curve(models, tau_s[inside], fit, r, c, geometry)
        colour = f"C{n + 1}"
        if err is not None:
            ax_curve.errorbar(tau_s[keep], y[keep], yerr=err[r, c, keep], fmt="o", ms=3, capsize=2, color=colour,
                              alpha=0.35)
            ax_curve.errorbar(tau_s[inside], y[inside], yerr=err[r, c, inside], fmt="o", ms=3, capsize=2,
                              color=colour)
            residual = (y[inside] - model) / err[r, c, inside]
            ax_res.set_ylabel("(G - fit) / sd")
        else:
            ax_curve.plot(tau_s[keep], y[keep], "o", ms=3, color=colour, alpha=0.35)
            ax_curve.plot(tau_s[inside], y[inside], "o", ms=3, color=colour)
            residual = y[inside] - model
            ax_res.set_ylabel("G - fit")
        ax_curve.plot(tau_s[inside], model, "k-", lw=1)
        ax_curve.set_xscale("log")
        ax_curve.set_ylabel("G(tau) - 1")
        ax_curve.yaxis.set_major_locator(MaxNLocator(prune="lower"))
        which = fcs.MODEL_NAMES[int(fit.model[r, c])] if fit.model[r, c] >= 0 else models
        second = f", D2 {fit.D2[r, c]:.3g}, F2 {fit.F2[r, c]:.2f}" if which == "2d2" else \
            f", v ({fit.vx[r, c]:.3g}, {fit.vy[r, c]:.3g}) um/s" if which == "2d-flow" else ""
        ax_curve.set_title(f"box ({r}, {c}) {which}: D {fit.D[r, c]:.3g}{second}, N {fit.N[r, c]:.3g}, "
                           f"chi2 {fit.chi2[r, c]:.2f}", fontsize="medium")
        ax_curve.tick_params(labelbottom=False)
        ax_res.plot(tau_s[inside], residual, "o", ms=2, color=colour)
        ax_res.yaxis.set_major_locator(MaxNLocator(3, prune="upper"))
        ax_res.axhline(0.0, color="k", lw=0.8)
        ax_res.set_xlabel("lag tau (s); pale: not fitted")
    figure.savefig(path, dpi=80)
    plt.close(figure)
