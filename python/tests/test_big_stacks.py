"""Stacks beyond 4 GiB: 128 x 128 x 131,072 frames (4.3 GB) as BigTIFF and in
ImageJ's layout, written sparse (the frames are holes, but the last 2,000,
which hold samples), so that they take no disk. The map of the whole stack
stays within its memory budget; the frames beyond 4 GiB read as tifffile
reads them."""
import os
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import stackcorr

W = H = 128
FRAMES = 131072
FRAME_BYTES = W * H * 2
TAIL = 2000  # the last frames, written
BUDGET = "1.5G"


def tail_samples():
    return np.random.default_rng(5).integers(100, 3000, size=(TAIL, H, W), dtype=np.uint16)


def write_bigtiff(path):
    """Little-endian BigTIFF: every IFD behind the header, then the frames."""
    tags = [(256, 3, W), (257, 3, H), (258, 3, 16), (259, 3, 1), (262, 3, 1), (273, 16, 0), (277, 3, 1),
            (278, 3, H), (279, 16, FRAME_BYTES)]
    ifd_bytes = 8 + 20 * len(tags) + 8
    data_at = 16 + FRAMES * ifd_bytes
    template = bytearray(struct.pack("<Q", len(tags)))
    for tag, kind, value in tags:
        template += struct.pack("<HHQQ", tag, kind, 1, value)
    template += bytes(8)
    ifds = np.frombuffer(bytes(template) * FRAMES, np.uint8).reshape(FRAMES, ifd_bytes).copy()
    k = np.arange(FRAMES, dtype=np.uint64)
    strip = 8 + 20 * 5 + 12  # StripOffsets' value
    ifds[:, strip:strip + 8] = (data_at + k * FRAME_BYTES).astype("<u8").view(np.uint8).reshape(FRAMES, 8)
    following = np.where(k + 1 < FRAMES, 16 + (k + 1) * ifd_bytes, 0).astype("<u8")
    ifds[:, -8:] = following.view(np.uint8).reshape(FRAMES, 8)
    with open(path, "wb") as stream:
        stream.write(b"II+\x00\x08\x00\x00\x00" + struct.pack("<Q", 16))
        stream.write(ifds.tobytes())
        stream.seek(data_at + (FRAMES - TAIL) * FRAME_BYTES)
        stream.write(tail_samples().tobytes())


def write_imagej(path):
    """Classic TIFF as ImageJ writes stacks over 4 GiB: one IFD whose
    description says images=131072, the frames one after the other."""
    description = f"ImageJ=1.54f\nimages={FRAMES}\nframes={FRAMES}\nloop=false\n".encode() + b"\x00"
    tags = [(256, 3, 1, W), (257, 3, 1, H), (258, 3, 1, 16), (259, 3, 1, 1), (262, 3, 1, 1),
            (270, 2, len(description), 0), (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, H),
            (279, 4, 1, FRAME_BYTES)]
    description_at = 8 + 2 + 12 * len(tags) + 4
    data_at = description_at + len(description) + (description_at + len(description)) % 2
    ifd = struct.pack("<H", len(tags))
    for tag, kind, count, value in tags:
        value = {270: description_at, 273: data_at}.get(tag, value)
        ifd += struct.pack("<HHII", tag, kind, count, value)
    with open(path, "wb") as stream:
        stream.write(b"II*\x00" + struct.pack("<I", 8) + ifd + bytes(4) + description)
        stream.seek(data_at + (FRAMES - TAIL) * FRAME_BYTES)
        stream.write(tail_samples().tobytes())


LAYOUTS = [("BigTIFF", write_bigtiff), ("ImageJ over 4 GiB", write_imagej)]


def peak_anonymous(command):
    """Runs `command`; its exit status and the most anonymous memory (RssAnon)
    it held, sampled every 20 ms."""
    child = subprocess.Popen(command, env=dict(os.environ), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    peak = 0
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/status") as status:
                for line in status:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
        time.sleep(0.02)
    out, err = child.communicate()
    return child.returncode, peak, out, err


@pytest.mark.parametrize("name, write", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_a_stack_over_4_gib_maps_within_its_budget(tmp_path, name, write):
    path = tmp_path / "big.tif"
    write(path)
    assert path.stat().st_size > 4.29e9 and path.stat().st_blocks * 512 < 1e8  # sparse

    # The frames beyond 4 GiB are those written.
    last = stackcorr.image_correlation(path, first=FRAMES - TAIL + 1, box=8, shift=(0, 8), m=16, levels=6,
                                       background=90, memory=BUDGET)
    expected = stackcorr.image_correlation(tail_samples(), box=8, shift=(0, 8), m=16, levels=6, background=90)
    assert last.g.tobytes() == expected.g.tobytes()

    # The whole stack, the background subtracted in bands of the budget.
    code = ("import sys, warnings, numpy as np, stackcorr\n"
            "warnings.simplefilter('ignore')\n"
            f"r = stackcorr.map_run(sys.argv[1], box=4, m=16, levels=12, background=1, memory='{BUDGET}')\n"
            "print(r.frames, r.result.g.shape, int(np.isfinite(r.result.g).sum()))\n")
    status, peak, out, err = peak_anonymous([sys.executable, "-c", code, str(path)])
    assert status == 0, err
    assert out.split()[0] == str(FRAMES)
    assert peak <= 1.5e9, f"{peak:,} bytes of anonymous memory"
    print(f"{name}: peak anonymous memory {peak / 2**20:.0f} MiB for a {path.stat().st_size / 1e9:.2f} GB stack")
