"""The panels the figures share, drawn so that they read at a glance on maps
of any size up to a few hundred boxes a side: a map with whole-number ticks
(five at most an axis) and a colour bar that names its quantity and unit,
box markers that stand out on grey and colour alike, and histograms that
say their unit and count."""
import numpy as np

# Ticks an axis carries at most: no two labels meet on a 128 x 128 map.
TICKS = 5


def map_panel(figure, ax, values, label, cmap="viridis", percentiles=(1, 99)):
    """`values` (rows, cols) drawn on `ax`, one square a box, the colour
    range the given percentiles of the finite values; the colour bar's
    label is `label` (quantity and unit). Returns the image."""
    from matplotlib.ticker import MaxNLocator
    finite = values[np.isfinite(values)]
    low, high = np.percentile(finite, percentiles) if finite.size else (0.0, 1.0)
    if not high > low:
        low, high = low - 0.5, high + 0.5
    image = ax.imshow(values, cmap=cmap, interpolation="nearest", vmin=low, vmax=high)
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_locator(MaxNLocator(TICKS, integer=True, min_n_ticks=2))
    ax.set_xlabel("box column")
    ax.set_ylabel("box row")
    bar = figure.colorbar(image, ax=ax, shrink=0.85)
    bar.set_label(label)
    bar.locator = MaxNLocator(TICKS)
    bar.update_ticks()
    return image


def mark_box(ax, row, col, colour, number=None):
    """A box marked on a map: a hollow square of fixed size on the screen,
    edged in white so that it shows on dark and light pixels, and its
    number beside it."""
    from matplotlib import patheffects
    halo = [patheffects.withStroke(linewidth=4.5, foreground="white")]
    ax.plot(col, row, "s", ms=11, mfc="none", mec=colour, mew=2.0, path_effects=halo)
    if number is not None:
        ax.annotate(str(number), (col, row), xytext=(7, 5), textcoords="offset points", color=colour,
                    fontsize="small", fontweight="bold", path_effects=[patheffects.withStroke(
                        linewidth=3, foreground="white")])


def histogram_panel(ax, values, label):
    """The histogram of the finite `values` (boxes), its x axis `label`
    (quantity and unit), log-spaced bins when the values span more than a
    factor five, the median marked; the y axis counts boxes."""
    from matplotlib.ticker import MaxNLocator
    finite = values[np.isfinite(values)]
    if finite.size:
        wide = finite.min() > 0 and finite.max() > 5 * finite.min()
        bins = np.geomspace(finite.min(), finite.max(), 41) if wide else 40
        ax.hist(finite, bins=bins, color="C0")
        if wide:
            ax.set_xscale("log")
        median = float(np.median(finite))
        ax.axvline(median, color="k", lw=1, label=f"median {median:.3g}")
        ax.legend(fontsize="small", title=f"{finite.size} boxes", title_fontsize="small")
    else:
        ax.text(0.5, 0.5, "no values", transform=ax.transAxes, ha="center")
    ax.yaxis.set_major_locator(MaxNLocator(TICKS, integer=True))
    ax.set_xlabel(label)
    ax.set_ylabel("boxes (count)")
