"""The module's values are the bytes the plug-ins write for the same traces."""
import numpy as np
import pytest

import stackcorr
from conftest import FIXTURE, box_trace, region_trace, run_plugin, window


def same_bits(values, expected):
    assert values.dtype == expected.dtype and values.shape == expected.shape
    assert np.array_equal(values.view(np.uint32), expected.view(np.uint32))


def levels_by_rule(per_level, m, frames):
    """The largest L whose last level (frames // 2^(L-1) bins, lags m // 2 ..
    m // 2 + per_level - 1) still has a product for every lag."""
    levels = 1
    while frames // 2**levels >= m // 2 + per_level:
        levels += 1
    return levels


def box_pairs(width, height, s):
    """Corner pairs over the frame: the bright corner, neighbours, far apart,
    the last box that fits."""
    last = (height - s) * width + width - s
    first = [0, 1, width + 2, 2 * width, last, 3]
    second = [0, 2, width + 3, last, 0, 3 * width + 1]
    return first, second


def regions(width):
    a = [0, 1, 2, width, width + 1, 3 * width + 4]
    b = [5, 6, width + 6, 2 * width + 7, 2 * width + 8]
    return a, b


# function, m, levels (None: the module's choice), box side, first, last (None:
# the stack's last), background. Odd m leaves slots at 0.0; levels or lags
# past the traces' length leave NaN; a background of 100 clamps dim samples to 0.
PAIR_CASES = [
    ("tif_program", 16, None, 2, 1, None, 0),
    ("tif_program", 7, 9, 1, 3, 250, 100),
    ("tif_program_s", 16, None, 2, 1, None, 0),
    ("tif_program_s", 5, 6, 3, 2, 200, 100.5),
    ("randomshape_program", 16, None, None, 1, None, 0),
    ("randomshape_program", 3, 8, None, 5, 240, 100),
    ("linear_acf_random", None, 300, None, 1, None, 0),
    ("linear_acf_random", None, 40, None, 10, 200, 100.5),
]


@pytest.mark.parametrize("function, m, levels, s, first, last, background", PAIR_CASES)
def test_pair_functions_match_the_plugins(tmp_path, stack_path, function, m, levels, s, first, last, background):
    stack = stackcorr.read_stack(stack_path)
    frames_total, height, width = stack.shape
    last = frames_total if last is None else last
    frames = window(stack, first, last, background)
    n = last - first + 1
    if function in ("tif_program", "tif_program_s"):
        waves = box_pairs(width, height, s)
        a = np.array([box_trace(frames, c, s) for c in waves[0]])
        b = np.array([box_trace(frames, c, s) for c in waves[1]])
        mode = "error" if function == "tif_program_s" else "exact"
        result = stackcorr.multi_tau(a, b, m=m, levels=levels, mode=mode)
        levels = levels or levels_by_rule(m // 2, m, n)
        kind, numbers = "multi_tau", [first, last, background, s, m, levels]
    else:
        waves = regions(width)
        a = region_trace(frames, waves[0])[None, :]
        b = region_trace(frames, waves[1])[None, :]
        if function == "randomshape_program":
            result = stackcorr.eight_lag(a, b, m=m, levels=levels)
            levels = levels or levels_by_rule(8, m, n)
            kind, numbers = "eight_lag", [first, last, background, m, levels]
        else:
            result = stackcorr.linear(a, b, lags=levels)
            kind, numbers = "linear", [first, last, background, 0, levels]
    corr, trace, err = run_plugin(tmp_path, function, stack_path, numbers, waves)

    records = stackcorr.read_records(corr, kind, m, levels)
    np.testing.assert_array_equal(records.tau, result.tau)
    same_bits(result.g, records.values)
    traces = stackcorr.read_records(trace, "trace", None, None, frames=n)
    np.testing.assert_array_equal(traces.values, (b & 0xFFFFFFFF).astype(np.uint32).view(np.int32))
    if function == "tif_program_s":
        same_bits(result.err, stackcorr.read_records(err, function, m, levels).values)
    else:
        assert result.err is None


def test_autocorrelation_is_b_none():
    a = stackcorr.read_stack(FIXTURE)[:, 2, :].T
    for call in (stackcorr.multi_tau, stackcorr.eight_lag, stackcorr.linear):
        same_bits(call(a).g, call(a, a).g)


# stack, box, shift, mode, m, levels, first, last, background
MAP_CASES = [
    ("fixture", 2, (1, -1), "exact", 16, None, 1, None, 0),
    ("fixture", 3, (0, 0), "error", 6, 6, 4, 250, 100.5),
    ("demo", 4, (-4, 8), "error", 16, None, 1, None, 0),
    ("demo", 1, (2, 3), "exact", 8, 6, 1, 300, 50),
]


@pytest.mark.parametrize("which, box, shift, mode, m, levels, first, last, background", MAP_CASES)
def test_box_map_matches_tif_program(tmp_path, demo_stack, which, box, shift, mode, m, levels, first, last,
                                     background):
    path = FIXTURE if which == "fixture" else demo_stack
    frames_total, height, width = stackcorr.read_stack(path).shape
    result = stackcorr.image_correlation(path, m=m, levels=levels, box=box, shift=shift, mode=mode, first=first,
                                         last=last, background=background, threads=3)
    last = frames_total if last is None else last
    levels = levels or levels_by_rule(m // 2, m, last - first + 1)
    rows, cols = height // box, width // box
    assert result.g.shape == (rows, cols, (levels - 1) * m // 2 + m)
    dy, dx = shift
    inside = np.zeros((rows, cols), bool)
    first_corners, second_corners = [], []
    for r in range(rows):
        for c in range(cols):
            y, x = r * box + dy, c * box + dx
            if 0 <= y and y + box <= height and 0 <= x and x + box <= width:
                inside[r, c] = True
                first_corners.append(r * box * width + c * box)
                second_corners.append(y * width + x)
    assert inside.any() and (shift == (0, 0) or not inside.all())
    function = "tif_program_s" if mode == "error" else "tif_program"
    corr, _, err = run_plugin(tmp_path, function, path, [first, last, background, box, m, levels],
                              (first_corners, second_corners))
    same_bits(result.g[inside], stackcorr.read_records(corr, function, m, levels).values)
    assert np.isnan(result.g[~inside]).all()
    if mode == "error":
        same_bits(result.err[inside], stackcorr.read_records(err, function, m, levels).values)
        assert np.isnan(result.err[~inside]).all()
    else:
        assert result.err is None


@pytest.mark.parametrize("mode", ["exact", "error"])
def test_any_thread_count_gives_the_same_bytes(demo_stack, mode):
    runs = [stackcorr.image_correlation(demo_stack, box=1, shift=(1, 1), mode=mode, threads=t)
            for t in (1, 2, 5, 64, None)]
    for run in runs[1:]:
        assert run.g.tobytes() == runs[0].g.tobytes()
        if mode == "error":
            assert run.err.tobytes() == runs[0].err.tobytes()


@pytest.mark.parametrize("which, box, shift, mode, m, levels, first, last, background", MAP_CASES)
def test_a_stack_in_memory_gives_the_files_bytes(tmp_path, demo_stack, which, box, shift, mode, m, levels, first,
                                                  last, background):
    """The map of the stack read into an array, and of a read-only memory map
    of its samples, is the file's to the bit; neither array is changed."""
    path = FIXTURE if which == "fixture" else demo_stack
    samples = stackcorr.read_stack(path)
    mapped = np.memmap(tmp_path / "samples.raw", dtype=np.uint16, mode="w+", shape=samples.shape)
    mapped[:] = samples
    mapped.flush()
    read_only = np.memmap(tmp_path / "samples.raw", dtype=np.uint16, mode="r", shape=samples.shape)
    kwargs = dict(m=m, levels=levels, box=box, shift=shift, mode=mode, first=first, last=last, threads=3)
    for bg in (background, 0):
        expected = stackcorr.image_correlation(path, background=bg, **kwargs)
        for array in (samples, read_only):
            got = stackcorr.image_correlation(array, background=bg, **kwargs)
            same_bits(got.g, expected.g)
            if mode == "error":
                same_bits(got.err, expected.err)
    assert np.array_equal(samples, read_only) and np.array_equal(samples, stackcorr.read_stack(path))


LAYOUTS = [
    ("BigTIFF", dict(bigtiff=True)),
    ("BigTIFF big-endian", dict(bigtiff=True, byteorder=">")),
    ("classic big-endian", dict(byteorder=">")),
    ("ImageJ, one IFD for all frames", dict(imagej=True, truncate=True, metadata={"axes": "TYX"})),
]


@pytest.mark.parametrize("name, options", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_every_layout_of_the_same_samples_gives_the_same_bits(tmp_path, demo_stack, name, options):
    """The demo stack written again by tifffile as BigTIFF (either byte order),
    big-endian, and in ImageJ's layout for stacks over 4 GiB: the same
    frames, and the same map to the bit."""
    tifffile = pytest.importorskip("tifffile")
    samples = stackcorr.read_stack(demo_stack)
    path = tmp_path / "again.tif"
    tifffile.imwrite(path, samples, **({"photometric": "minisblack"} | options))
    assert np.array_equal(stackcorr.read_stack(path), samples)
    kwargs = dict(box=2, shift=(1, 0), m=16, levels=5, mode="error", background=50)
    expected = stackcorr.image_correlation(demo_stack, **kwargs)
    got = stackcorr.image_correlation(path, **kwargs)
    same_bits(got.g, expected.g)
    same_bits(got.err, expected.err)
