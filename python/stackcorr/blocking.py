"""The blocking standard error of G in numpy: the reference the module's
C++ blocking error (image_correlation(..., sd="blocking")) is tested
against, and the window of frames as the plug-ins subtract the background.
"""
import numpy as np


def blocking_sem(values, min_blocks=16):
    """The standard error of the mean of each row of correlated samples
    (rows, n) by blocking: the row is averaged in pairs again and again, the
    standard error sqrt(var / (n - 1)) taken at each level, and the first
    level whose estimate, plus its own uncertainty, reaches every later one
    (of at least min_blocks blocks) is the plateau. Rows of too few samples
    take the largest estimate."""
    values = np.asarray(values, dtype=np.float64)
    estimates, spreads = [], []
    while values.shape[1] >= max(min_blocks, 2):
        n = values.shape[1]
        se = np.sqrt(values.var(axis=1) / (n - 1))
        estimates.append(se)
        spreads.append(se / np.sqrt(2.0 * (n - 1)))
        half = n // 2
        values = 0.5 * (values[:, 0:2 * half:2] + values[:, 1:2 * half:2])
    if not estimates:
        return np.full(values.shape[0], np.nan)
    se = np.array(estimates)  # (levels, rows)
    reach = se + spreads
    later_max = np.maximum.accumulate(se[::-1], axis=0)[::-1]  # max over this level and the later ones
    ok = reach >= later_max
    first = np.argmax(ok, axis=0)
    return se[first, np.arange(se.shape[1])]


def window(stack, first, frames, background, chunk=256):
    """Frames first .. first + frames - 1 (from 1) of a uint16 stack with the
    background subtracted as the plug-ins subtract it (the difference
    truncated toward zero and clamped to 0 .. 65535), as int32: built a chunk
    of frames at a time, so no float64 copy of the whole window is held."""
    out = np.empty((frames,) + stack.shape[1:], np.int32)
    for start in range(0, frames, chunk):
        part = stack[first - 1 + start:first - 1 + min(start + chunk, frames)].astype(np.float64)
        out[start:start + part.shape[0]] = np.clip(np.trunc(part - background), 0, 65535)
    return out


def _box_traces(stack, box, rows, cols, dy, dx):
    """The traces of every box (first) and of its partner dy, dx pixels away
    (second, the same array for no shift) as int64 (boxes, frames); partners
    outside the frame are marked in `inside`."""
    frames, height, width = stack.shape
    sums = stack[:, :rows * box, :cols * box].reshape(frames, rows, box, cols, box).sum(axis=(2, 4))
    first = sums.reshape(frames, -1).T
    r = np.arange(rows)[:, None] * box + dy
    c = np.arange(cols)[None, :] * box + dx
    inside = ((r >= 0) & (r + box <= height) & (c >= 0) & (c + box <= width)).ravel()
    if dy == 0 and dx == 0:
        second = first
    else:
        second = np.zeros_like(first)
        cum = np.zeros((frames, height + 1, width + 1), np.int64)
        cum[:, 1:, 1:] = stack.cumsum(axis=1).cumsum(axis=2)
        rr = np.broadcast_to(r, (rows, cols)).ravel()[inside]
        cc = np.broadcast_to(c, (rows, cols)).ravel()[inside]
        second[inside] = (cum[:, rr + box, cc + box] - cum[:, rr, cc + box] - cum[:, rr + box, cc]
                          + cum[:, rr, cc]).T
    return first, second, inside


def blocking_sd(stack_frames, box, shape, shift, m, levels, chunk_elements=1 << 20):
    """The blocking standard error of every slot of every box's G (rows, cols,
    slots, float32) for the windowed frames (frames, height, width, integers
    after the background) and the box map's layout. Each slot's products
    x(t) y(t + tau) are those of its level (the traces binned by two as the
    correlator bins them). G = <x y> / (<x> <y>) is a ratio, and the slow
    fluctuations of the products and of the two means largely cancel in it,
    so the series blocked is G's linearisation, sample by sample:
    x y / (<x> <y>) - G (x / <x> + y / <y>), whose mean's standard error is
    G's to first order in the three sums. The boxes go a chunk at a time.

    This is the reference in numpy: image_correlation(..., sd="blocking")
    computes the same (core/blocking_error, with the correlation, from the
    same traces), and the tests hold the two together."""
    rows, cols = shape
    dy, dx = shift
    h = m // 2
    slots = (levels - 1) * m // 2 + m
    sd = np.full((rows * cols, slots), np.nan)
    x_all, y_all, inside = _box_traces(stack_frames, box, rows, cols, dy, dx)
    frames = x_all.shape[1]
    step = max(1, chunk_elements // max(frames, 1))

    with np.errstate(divide="ignore", invalid="ignore"):  # a box of zero mean: NaN
        for start in range(0, rows * cols, step):
            index = np.arange(start, min(start + step, rows * cols))
            index = index[inside[index]]
            if index.size == 0:
                continue
            x, y = x_all[index].astype(np.float64), y_all[index].astype(np.float64)
            for k in range(levels):
                if k:
                    half = x.shape[1] // 2
                    x = x[:, 0:2 * half:2] + x[:, 1:2 * half:2]
                    y = y[:, 0:2 * half:2] + y[:, 1:2 * half:2]
                lags = range(m) if k == 0 else range(h, 2 * h)
                for i, lag in enumerate(lags):
                    slot = i if k == 0 else m + (k - 1) * h + i
                    n = x.shape[1] - lag
                    if n <= 1:
                        continue
                    a, b = x[:, :n], y[:, lag:lag + n]
                    ma, mb = a.mean(axis=1)[:, None], b.mean(axis=1)[:, None]
                    G = (a * b).mean(axis=1)[:, None] / (ma * mb)
                    # G's error to first order in the three sums: the products over
                    # the two means, less G times the two traces over their means.
                    sd[index, slot] = blocking_sem(a * b / (ma * mb) - G * (a / ma + b / mb))
    return sd.reshape(rows, cols, slots).astype(np.float32)
