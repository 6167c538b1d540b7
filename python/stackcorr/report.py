"""The report of a batch: report.html beside summary.csv, one static page
that any browser opens from the folder, with no server and nothing fetched
from elsewhere: a row a stack with its thumbnails (the mean image, the D map
and D's histogram; the amplitude map and its histogram for a batch without
fit), the counts of its fit statuses, D and N, and links to its files; the
table sorts by any column (a click on its heading; again for the reverse
order).

The thumbnails are data URIs inside the page (PNG images drawn from the
stack's .npz, an SVG histogram), so the page stands alone; the links are
relative, so the folder may be moved or copied whole.
"""
import base64
import html
import io
import os
from urllib.parse import quote

import numpy as np

from .fit import FITTED
from .outputs import replacing

THUMB = 128  # the side of a thumbnail, CSS pixels

# The analyses whose files a stack's row links to (NAME.nb.npz, ...).
ANALYSIS_FILES = ("nb", "msd", "cross")

# The columns of the table: (heading, the row's key or a function of the row
# and its arrays, sort as numbers?).
_COUNTS = (("fitted", "boxes_fitted"), ("not converged", "boxes_not_converged"),
           ("too few points", "boxes_too_few_points"), ("no correlation", "boxes_no_correlation"))


def _data_uri(kind, data):
    return f"data:{kind};base64,{base64.b64encode(data).decode('ascii')}"


def _range(values):
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0, 1.0
    low, high = np.percentile(finite, [2, 98])
    return (float(low), float(high)) if high > low else (float(low) - 0.5, float(high) + 0.5)


def image_thumbnail(values, cmap):
    """A PNG data URI of a map, one image pixel a map pixel (the page scales
    it up without smoothing), 2nd to 98th percentile of the finite values;
    NaN shown grey. Returns (uri, low, high)."""
    from matplotlib import colormaps
    from matplotlib.image import imsave
    low, high = _range(values)
    colours = colormaps[cmap].with_extremes(bad="0.55")
    buffer = io.BytesIO()
    imsave(buffer, np.ma.masked_invalid(values), cmap=colours, vmin=low, vmax=high, format="png")
    return _data_uri("image/png", buffer.getvalue()), low, high


def histogram_thumbnail(values, unit, bins=30):
    """An SVG data URI of the histogram of the finite values: bars, the
    range below, the tallest count at the top left."""
    finite = values[np.isfinite(values)]
    width, height, bottom = 2 * THUMB, THUMB, 18
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}"><rect width="100%" height="100%" fill="white"/>']
    if finite.size:
        counts, edges = np.histogram(finite, bins=bins)
        top = max(int(counts.max()), 1)
        step = width / bins
        for k, n in enumerate(counts.tolist()):
            h = (height - bottom - 14) * n / top
            parts.append(f'<rect x="{k * step:.2f}" y="{height - bottom - h:.2f}" width="{step - 1:.2f}" '
                         f'height="{h:.2f}" fill="#1f77b4"/>')
        text = f'font-family="sans-serif" font-size="10" fill="black"'
        parts.append(f'<text x="2" y="10" {text}>{top} boxes in the tallest bar</text>')
        parts.append(f'<text x="2" y="{height - 5}" {text}>{edges[0]:.3g}</text>')
        parts.append(f'<text x="{width - 2}" y="{height - 5}" text-anchor="end" {text}>{edges[-1]:.3g}</text>')
        parts.append(f'<text x="{width / 2}" y="{height - 5}" text-anchor="middle" {text}>'
                     f'{html.escape(unit)}</text>')
    else:
        parts.append('<text x="4" y="20" font-family="sans-serif" font-size="11">no values</text>')
    parts.append("</svg>")
    return _data_uri("image/svg+xml", "".join(parts).encode("utf-8"))


def _load(npz):
    try:
        with np.load(npz, allow_pickle=False) as stored:
            return {name: stored[name] for name in ("tau", "g", "mean", "D", "status") if name in stored.files}
    except Exception:  # noqa: BLE001 -- a stack without a readable .npz is shown without thumbnails
        return None


def _thumbnails(saved):
    """The three thumbnails' HTML of a stack's arrays."""
    from .exports import amplitude
    cells = []
    uri, low, high = image_thumbnail(np.asarray(saved["mean"], np.float64), "gray")
    cells.append(_figure(uri, "mean image", f"mean {low:.3g} to {high:.3g} counts"))
    if "D" in saved:
        values = np.where(saved["status"] == FITTED, saved["D"], np.nan).astype(np.float64)
        name, unit = "D", "D (\u00b5m\u00b2/s)"
    else:
        values, name, unit = amplitude(saved["tau"], saved["g"]), "amplitude", "G(\u03c4\u2081) \u2212 1"
    uri, low, high = image_thumbnail(values, "viridis")
    cells.append(_figure(uri, f"{name} map", f"{name} {low:.3g} to {high:.3g}"))
    cells.append(_figure(histogram_thumbnail(values, unit), f"{name} histogram",
                         f"{np.isfinite(values).sum()} boxes", wide=True))
    return cells


def _figure(uri, alt, caption, wide=False):
    width = 2 * THUMB if wide else THUMB
    return (f'<figure><img src="{uri}" alt="{html.escape(alt)}" width="{width}"'
            f'{"" if wide else " class=map"}><figcaption>{html.escape(caption)}</figcaption></figure>')


def _links(out_dir, name):
    """Links to the stack's files that are there, relative to the page."""
    found = []
    kinds = (".npz", ".png", ".tif", ".ome.tif", ".csv", ".boxes.csv")
    for suffix in kinds + tuple(f".{a}{k}" for a in ANALYSIS_FILES for k in kinds):
        file_name = name + suffix
        if os.path.isfile(os.path.join(out_dir, file_name)):
            found.append(f'<a href="{quote(file_name)}">{html.escape(suffix[1:])}</a>')
    return " ".join(found)


def _number(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if np.isfinite(number) else None


def _cell(value, digits=None):
    """A <td>: numbers carry data-sort; empty cells sort last."""
    number = _number(value) if value != "" else None
    if number is None:
        return f"<td>{html.escape(str(value))}</td>"
    text = f"{number:.{digits}g}" if digits else html.escape(str(value))
    return f'<td data-sort="{number!r}">{text}</td>'


_HEADINGS = ("stack", "status", "frames", "boxes", *(h for h, _ in _COUNTS), "D median (\u00b5m\u00b2/s)",
             "D q25\u2013q75", "N median", "seconds", "mean image", "map", "histogram", "files")

_STYLE = """
body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 4px 6px; vertical-align: top; text-align: right; }
td:first-child, td:nth-child(2), td:last-child { text-align: left; }
th { background: #eee; cursor: pointer; user-select: none; position: sticky; top: 0; }
th[aria-sort=ascending]::after { content: " \\25B2"; }
th[aria-sort=descending]::after { content: " \\25BC"; }
figure { margin: 0; }
figcaption { font-size: 80%; color: #444; text-align: center; }
img.map { width: 128px; height: auto; image-rendering: pixelated; background: #888; }
.failed { background: #fdd; }
"""

# Sorting: numbers (data-sort) as numbers, other cells as text, empty cells
# last in both orders.
_SCRIPT = """
"use strict";
document.querySelectorAll("table.sortable th").forEach(function (th, column) {
  th.addEventListener("click", function () {
    var table = th.closest("table"), body = table.tBodies[0];
    var order = th.getAttribute("aria-sort") === "ascending" ? "descending" : "ascending";
    table.querySelectorAll("th").forEach(function (other) { other.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", order);
    var sign = order === "ascending" ? 1 : -1;
    var key = function (row) {
      var cell = row.cells[column];
      if (cell.hasAttribute("data-sort")) return [0, parseFloat(cell.getAttribute("data-sort"))];
      var text = cell.textContent.trim();
      return text === "" ? [2, ""] : [1, text];
    };
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var ka = key(a), kb = key(b);
      if ((ka[0] === 2) !== (kb[0] === 2)) return ka[0] === 2 ? 1 : -1;
      if (ka[0] !== kb[0]) return sign * (ka[0] - kb[0]);
      if (ka[1] < kb[1]) return -sign;
      if (ka[1] > kb[1]) return sign;
      return 0;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
"""


def report_html(rows, out_dir):
    """The page's text for the summary rows of a batch written into out_dir."""
    lines = []
    for row in rows:
        name = row["name"]
        saved = _load(os.path.join(out_dir, name + ".npz")) if row["status"] in ("done", "resumed") else None
        status = row["status"] + (f": {row['error']}" if row.get("error") else "")
        cells = [f"<td>{html.escape(name)}</td>", f"<td>{html.escape(status)}</td>", _cell(row.get("frames", "")),
                 _cell(row.get("boxes", ""))]
        cells += [_cell(row.get(key, "")) for _, key in _COUNTS]
        quartiles = ""
        if _number(row.get("D_q25", "")) is not None:
            quartiles = f"{float(row['D_q25']):.3g}\u2013{float(row['D_q75']):.3g}"
        cells += [_cell(row.get("D_median", ""), 4), _cell(quartiles), _cell(row.get("N_median", ""), 4),
                  _cell(row.get("seconds", ""), 3)]
        if saved is not None and "mean" in saved:
            cells += [f"<td>{c}</td>" for c in _thumbnails(saved)]
        else:
            cells += ["<td></td>"] * 3
        cells.append(f"<td>{_links(out_dir, name)}</td>")
        row_class = ' class="failed"' if row["status"] == "failed" else ""
        lines.append(f"<tr{row_class}>" + "".join(cells) + "</tr>")
    done = sum(row["status"] in ("done", "resumed") for row in rows)
    head = "".join(f"<th>{html.escape(h)}</th>" for h in _HEADINGS)
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>stackcorr batch report</title>"
            f"<style>{_STYLE}</style></head><body>\n"
            f"<h1>stackcorr batch</h1><p>{done} of {len(rows)} stacks complete; "
            f'the table as CSV: <a href="summary.csv">summary.csv</a>. Click a heading to sort by it.</p>\n'
            f'<table class="sortable"><thead><tr>{head}</tr></thead><tbody>\n'
            + "\n".join(lines) + "\n</tbody></table>\n"
            f"<script>{_SCRIPT}</script>\n</body></html>\n")


def write_report(path, rows, out_dir):
    """report.html at `path` (written whole, then renamed) for the summary
    rows of a batch into out_dir."""
    text = report_html(rows, os.fspath(out_dir))
    with replacing(path) as part:
        with open(part, "x", encoding="utf-8") as stream:
            stream.write(text)
