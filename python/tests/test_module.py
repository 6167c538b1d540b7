"""Lag times, refusals, silence and the record files."""
import subprocess
import sys

import numpy as np
import pytest

import stackcorr
from conftest import BUILD, FIXTURE


def documented_lag_times(kind, m, L):
    """The "Lag times" of docs/plugins.md, slot by slot."""
    if kind == "linear":
        return [float(K) for K in range(L)]
    if kind == "eight_lag":
        tau = [float(j) for j in range(m)]
        for k in range(1, L):
            tau += [float((m // 2 + i) * 2**k) for i in range(8)]
        return tau
    R = (L - 1) * m // 2 + m
    h = m // 2
    tau = [float("nan")] * R
    for j in range(m):
        tau[j] = float(j)
    for k in range(1, L):
        for i in range(h):
            tau[m + (k - 1) * h + i] = float((h + i) * 2**k)
    return tau


@pytest.mark.parametrize("kind, m, levels", [
    ("multi_tau", 16, 11), ("multi_tau", 7, 5), ("multi_tau", 1, 4), ("multi_tau", 2, 1),
    ("eight_lag", 16, 4), ("eight_lag", 5, 6), ("linear", 0, 50),
])
def test_lag_times_follow_the_documented_formulas(kind, m, levels):
    tau = stackcorr.lag_times(kind, m, levels)
    assert tau.dtype == np.float64
    np.testing.assert_array_equal(tau, documented_lag_times(kind, m, levels))


def test_lag_times_of_m_16():
    np.testing.assert_array_equal(stackcorr.lag_times("eight_lag", 16, 3)[14:26],
                                  [14, 15, 16, 18, 20, 22, 24, 26, 28, 30, 32, 36])


def write(path, data):
    path.write_bytes(data)
    return path


# What the reader refuses: (name, file bytes, code).
TIFF_HEADER = b"II*\x00\x08\x00\x00\x00"
BAD_FILES = [
    ("empty", b"", 9002),
    ("byte order", b"IM*\x00\x08\x00\x00\x00" + bytes(8), 9005),
    ("bad magic", b"II,\x00\x08\x00\x00\x00" + bytes(8), 9006),
    ("BigTIFF of 4-byte offsets", b"II+\x00\x04\x00\x00\x00" + bytes(8), 9006),
    ("IFD outside", b"II*\x00\xff\xff\x00\x00", 9007),
]


@pytest.mark.parametrize("name, data, code", BAD_FILES, ids=[c[0] for c in BAD_FILES])
@pytest.mark.parametrize("call", ["read_stack", "image_correlation"])
def test_refused_stacks_raise_stack_error(tmp_path, capfd, name, data, code, call):
    path = write(tmp_path / "bad.tif", data)
    with pytest.raises(stackcorr.StackError) as raised:
        getattr(stackcorr, call)(path)
    assert raised.value.code == code
    assert str(raised.value) and "\n" not in str(raised.value)
    assert capfd.readouterr() == ("", "")


def test_missing_file_is_9001(tmp_path):
    with pytest.raises(stackcorr.StackError) as raised:
        stackcorr.read_stack(tmp_path / "none.tif")
    assert raised.value.code == 9001 and "none.tif" in str(raised.value)


def test_nothing_reaches_standard_output():
    """The reader and the window print for the plug-ins; not here. (Run in a
    child, whose own file descriptors 1 and 2 are read.)"""
    code = ("import stackcorr\n"
            f"stackcorr.read_stack({str(FIXTURE)!r})\n"
            f"stackcorr.image_correlation({str(FIXTURE)!r}, box=2, mode='error')\n"
            "try:\n"
            f"    stackcorr.image_correlation({str(FIXTURE)!r}, first=0)\n"
            "except ValueError:\n"
            "    pass\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")


def test_read_stack_gives_the_frames(stack_path):
    tifffile = pytest.importorskip("tifffile")
    stack = stackcorr.read_stack(stack_path)
    assert stack.dtype == np.uint16 and stack.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(stack, tifffile.imread(stack_path))


TRACE = np.arange(40) % 7
BAD_ARGUMENTS = [
    ("m < 1", lambda: stackcorr.multi_tau(TRACE, m=0), "m is 0"),
    ("levels < 1", lambda: stackcorr.eight_lag(TRACE, levels=0), "levels is 0"),
    ("lags < 1", lambda: stackcorr.linear(TRACE, lags=0), "lags is 0"),
    ("negative", lambda: stackcorr.multi_tau(TRACE - 1), "non-negative"),
    ("fraction", lambda: stackcorr.linear(TRACE + 0.5), "fraction"),
    ("NaN", lambda: stackcorr.eight_lag(np.full(40, np.nan)), "non-finite"),
    ("text", lambda: stackcorr.multi_tau(["1", "2"]), "non-negative integers"),
    ("3-D", lambda: stackcorr.multi_tau(np.ones((2, 2, 40), int)), "3-D"),
    ("shapes", lambda: stackcorr.multi_tau(TRACE, TRACE[:-1]), "differ in shape"),
    ("pairs", lambda: stackcorr.linear(np.ones((2, 40), int), np.ones((3, 40), int)), "differ in shape"),
    ("sum 2^63", lambda: stackcorr.multi_tau(np.full(4, 2**62), m=2), "2^63"),
    ("too short", lambda: stackcorr.multi_tau(TRACE[:10]), "too short"),
    ("mode", lambda: stackcorr.multi_tau(TRACE, mode="fast"), "mode"),
    ("kind", lambda: stackcorr.lag_times("log", 16, 2), "kind"),
    ("frames", lambda: stackcorr.image_correlation(FIXTURE, first=200, last=300), "last 300: the stack has 257 frames"),
    ("box", lambda: stackcorr.image_correlation(FIXTURE, box=10), "does not fit"),
    ("box < 1", lambda: stackcorr.image_correlation(FIXTURE, box=0), "box"),
    ("map m", lambda: stackcorr.image_correlation(FIXTURE, m=-3), "m -3: must be even"),
    ("map levels", lambda: stackcorr.image_correlation(FIXTURE, levels=0), "levels 0: must be 1 or more"),
    ("map short", lambda: stackcorr.image_correlation(FIXTURE, first=250, last=257), "fewer than the m lags"),
    ("threads", lambda: stackcorr.image_correlation(FIXTURE, threads=0), "threads 0: must be 1 or more"),
    ("shift", lambda: stackcorr.image_correlation(FIXTURE, shift=1), "shift"),
]


@pytest.mark.parametrize("name, call, words", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_value_error(name, call, words):
    with pytest.raises(ValueError) as raised:
        call()
    assert words in str(raised.value) and "\n" not in str(raised.value)


def test_levels_none_fills_every_slot():
    """The chosen L is the largest whose last level has a product for every
    slot: one level more leaves NaN."""
    trace = np.arange(300) % 13
    for call, kwargs in ((stackcorr.multi_tau, {}), (stackcorr.multi_tau, {"mode": "error"}),
                         (stackcorr.eight_lag, {})):
        chosen = call(trace, m=8, **kwargs)
        levels = (chosen.g.shape[1] - 8) // (4 if call is stackcorr.multi_tau else 8) + 1
        assert np.isfinite(chosen.g).all()
        assert np.isnan(call(trace, m=8, levels=levels + 1, **kwargs).g).any()


@pytest.mark.parametrize("kind, m, levels, frames, dtype", [
    ("tif_program", 16, 6, None, np.float32), ("tif_program_s", 7, 4, None, np.float32),
    ("randomshape_program", 16, 4, None, np.float32), ("linear_acf", 0, 30, None, np.float32),
    ("linear_acf_random", 5, 12, None, np.float32), ("trace", None, None, 37, np.int32),
])
def test_read_records_round_trip(tmp_path, kind, m, levels, frames, dtype):
    length = frames if kind == "trace" else stackcorr.lag_times(
        {"tif_program": "multi_tau", "tif_program_s": "multi_tau", "randomshape_program": "eight_lag"}.get(
            kind, "linear"), m, levels).size
    values = np.random.default_rng(1).integers(-2**31, 2**31, size=(3, length), dtype=np.int64)
    values = values.astype(np.int32).view(np.float32) if dtype == np.float32 else values.astype(np.int32)
    path = tmp_path / "records.bin"
    values.astype(values.dtype.newbyteorder("<")).tofile(path)
    records = stackcorr.read_records(path, kind, m, levels, frames=frames)
    assert records.values.dtype == dtype and records.values.shape == (3, length)
    assert records.values.tobytes() == values.tobytes() and records.tau.size == length
    write(path, path.read_bytes()[:-4])
    with pytest.raises(ValueError, match="not a whole number of records"):
        stackcorr.read_records(path, kind, m, levels, frames=frames)


def test_the_functions_defaults_are_the_parameter_table():
    """The map's keywords and the simulation's defaults come from one table,
    which the commands' options and the checks read too."""
    import inspect

    from stackcorr import parameters

    map_signature = inspect.signature(stackcorr.image_correlation).parameters
    assert {name: map_signature[name].default for name in parameters.MAP} == {
        name: p.default for name, p in parameters.MAP.items()}
    simulate_signature = inspect.signature(stackcorr.simulate).parameters
    for name in ("background", "seed"):
        assert simulate_signature[name].default == parameters.SIMULATE[name].default


def test_a_stack_over_the_plug_ins_limit_is_read(tmp_path):
    """A classic TIFF of 1,000,000,100 bytes, most of them a gap before its
    frames (written here: the file is sparse): the plug-ins refuse it with
    code 1, the module reads it and maps it as the same frames in a small
    file."""
    import struct

    tifffile = pytest.importorskip("tifffile")
    frames = np.random.default_rng(3).poisson(80, size=(40, 6, 5)).astype(np.uint16)
    small = tmp_path / "small.tif"
    tifffile.imwrite(small, frames)
    big = tmp_path / "big.tif"
    strips = 1_000_000_000
    frame_bytes = frames[0].nbytes
    ifds = strips + frames.nbytes
    entries = lambda k: [(256, 3, 1, 5), (257, 3, 1, 6), (258, 3, 1, 16), (259, 3, 1, 1), (262, 3, 1, 1),  # noqa
                         (273, 4, 1, strips + k * frame_bytes), (277, 3, 1, 1), (278, 3, 1, 6),
                         (279, 4, 1, frame_bytes)]
    ifd_bytes = 2 + 12 * 9 + 4
    with open(big, "wb") as stream:
        stream.write(b"II*\x00" + struct.pack("<I", ifds))
        stream.seek(strips)
        stream.write(frames.astype("<u2").tobytes())
        for k in range(len(frames)):
            stream.write(struct.pack("<H", 9))
            for tag, kind, count, value in entries(k):
                stream.write(struct.pack("<HHI", tag, kind, count) + struct.pack("<I" if kind == 4 else "<HH",
                                                                                 *((value,) if kind == 4 else
                                                                                   (value, 0))))
            following = ifds + (k + 1) * ifd_bytes if k + 1 < len(frames) else 0
            stream.write(struct.pack("<I", following))
    assert big.stat().st_size > 1_000_000_000
    np.testing.assert_array_equal(stackcorr.read_stack(big), frames)
    assert stackcorr.image_correlation(big, m=8).g.tobytes() == stackcorr.image_correlation(small, m=8).g.tobytes()
    done = subprocess.run([str(BUILD / "bin" / "xophost"), str(BUILD / "plugins" / "meanframe.so"), "all_tif_corr",
                           str(big), str(tmp_path / "mean.txt")], capture_output=True, cwd=tmp_path)
    assert done.returncode == 1 and not (tmp_path / "mean.txt").exists()
