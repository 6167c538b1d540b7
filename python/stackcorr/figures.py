"""The figures of a box map and of its fit, drawn into PNG files with
matplotlib's Agg backend (no display needed)."""
import numpy as np

from . import fcs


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
    """The map's figure: the mean image, the amplitude, G of a few boxes and,
    with `bleach` (a dict of the map's .npz fields bleach, bleach_frames,
    bleach_trace, bleach_decay, bleached), the same boxes' intensity traces
    with their fitted decays."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tau, g, err = result
    first_lag = int(np.flatnonzero(tau > 0)[0])
    amplitude = g[:, :, first_lag] - 1.0
    panels = 3 if bleach is None else 4
    figure, axes = plt.subplots(1, panels, figsize=(5 * panels, 5))
    ax_mean, ax_amp, ax_curve = axes[:3]
    figure.subplots_adjust(left=0.04, right=0.98, bottom=0.11, top=0.93, wspace=0.3)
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
        if bleach is not None:
            _plot_decay(axes[3], bleach, r, c, colour)
    ax_curve.set_xscale("log")
    ax_curve.axhline(1.0, color="0.6", lw=0.8)
    ax_curve.set_xlabel("lag tau (frames)")
    ax_curve.set_ylabel("G(tau)")
    precision = ", double precision" if params.get("arithmetic") == "double" else ""
    ax_curve.set_title(f"G(tau), m {params['m']}, {params['levels']} levels, {params['mode']}{precision}")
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


def plot_fit(path, tau_s, g, err, fit, a, w0, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    # Fixed margins, here and in plot_map: the constrained layout takes
    # seconds a figure over the log axes' ticks, more than the map and the
    # fit of a small stack.
    figure = plt.figure(figsize=(15, 9))
    grid = figure.add_gridspec(2, 3, height_ratios=(1, 1), left=0.05, right=0.98, bottom=0.07, top=0.95,
                               wspace=0.3, hspace=0.3)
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
        ax_curve.yaxis.set_major_locator(MaxNLocator(prune="lower"))
        ax_curve.set_title(f"box ({r}, {c}): D {fit.D[r, c]:.3g} um^2/s, N {fit.N[r, c]:.3g}, "
                           f"chi2 {fit.chi2[r, c]:.2f}", fontsize="medium")
        ax_curve.tick_params(labelbottom=False)
        ax_res.plot(tau_s[keep], residual, "o", ms=2, color=colour)
        ax_res.yaxis.set_major_locator(MaxNLocator(3, prune="upper"))
        ax_res.axhline(0.0, color="k", lw=0.8)
        ax_res.axvline(fit.lag_max[r, c], color="0.6", lw=0.8, ls="--")
        ax_res.set_xlabel("lag tau (s); dashed: the last lag fitted")
    figure.savefig(path, dpi=80)
    plt.close(figure)
