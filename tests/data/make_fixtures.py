#!/usr/bin/python3
"""Writes the TIFF stacks of tests/data (see README.md there for their values).

Run from any folder: /usr/bin/python3 tests/data/make_fixtures.py
Needs python3-tifffile and numpy (Debian packages) and libtiff's tiffcp
(libtiff-tools). The samples are computed from fixed formulas, so a rerun
writes the same values; the script reads every file back with tifffile and
checks the values and that each frame's strips lie back to back.
"""
import os
import subprocess
import tempfile

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))


def frames_from(shape, formula, dtype):
    """An array of `shape` (frames, height, width) with sample formula(k, r, j)."""
    k, r, j = np.indices(shape, dtype=np.int64)
    return formula(k, r, j).astype(dtype)


def write_tifffile(name, data, rowsperstrip):
    tifffile.imwrite(os.path.join(HERE, name), data, photometric="minisblack", rowsperstrip=rowsperstrip)


def write_tiffcp(name, data, rowsperstrip):
    """Written by tifffile into a temporary file, then rewritten by libtiff."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source.tif")
        tifffile.imwrite(source, data, photometric="minisblack")
        subprocess.run(["tiffcp", "-c", "none", "-r", str(rowsperstrip), source, os.path.join(HERE, name)], check=True)


def write_tifffile_be(name, data, rowsperstrip):
    """Big-endian ("MM"), the byte order ImageJ writes."""
    tifffile.imwrite(os.path.join(HERE, name), data, photometric="minisblack", rowsperstrip=rowsperstrip,
                     byteorder=">")


def write_tiffcp_be(name, data, rowsperstrip):
    """Written little-endian by tifffile, then rewritten big-endian by libtiff."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source.tif")
        tifffile.imwrite(source, data, photometric="minisblack")
        subprocess.run(["tiffcp", "-B", "-c", "none", "-r", str(rowsperstrip), source, os.path.join(HERE, name)],
                       check=True)


def check(name, data, byteorder="<"):
    path = os.path.join(HERE, name)
    with tifffile.TiffFile(path) as tif:
        assert tif.byteorder == byteorder, name
        assert len(tif.pages) == data.shape[0], name
        for page in tif.pages:
            offsets, counts = page.dataoffsets, page.databytecounts
            for a, n, b in zip(offsets, counts, offsets[1:]):
                assert a + n == b, f"{name}: strips not contiguous"
        read = np.stack([page.asarray() for page in tif.pages])
    assert read.dtype == data.dtype and np.array_equal(read, data), name
    print(f"{name}: {os.path.getsize(path)} bytes, {data.shape[0]} frames of {data.shape[2]} x {data.shape[1]}")


FIXTURES = [
    # name, writer, rows per strip, (frames, height, width), formula of (k, r, j), sample type
    ("stack8_5x3x4.tif", write_tifffile, 1, (4, 3, 5), lambda k, r, j: 4 * (15 * k + 5 * r + j) + 3, np.uint8),
    ("stack16_5x3x4.tif", write_tifffile, 1, (4, 3, 5), lambda k, r, j: 65535 - 1021 * (15 * k + 5 * r + j),
     np.uint16),
    ("stack16_4x4x1.tif", write_tifffile, 1, (1, 4, 4), lambda k, r, j: 4099 * (4 * r + j), np.uint16),
    ("stack16_equal_3x2x5.tif", write_tifffile, 1, (5, 2, 3), lambda k, r, j: 0 * k + 1000, np.uint16),
    ("stack16_2x2x300_60000.tif", write_tifffile, 1, (300, 2, 2), lambda k, r, j: 0 * k + 60000, np.uint16),
    ("stack16_10x3x3.tif", write_tifffile, 1, (3, 3, 10), lambda k, r, j: 700 * (30 * k + 10 * r + j) + 11, np.uint16),
    ("stack8_7x5x3_libtiff.tif", write_tiffcp, 2, (3, 5, 7), lambda k, r, j: (37 * (35 * k + 7 * r + j)) % 256,
     np.uint8),
]

# Big-endian twins of two stacks above: the same samples, so every analysis
# gives the same bytes for either.
BIG_ENDIAN = [
    ("stack8_5x3x4_be.tif", write_tiffcp_be, 1, "stack8_5x3x4.tif"),
    ("stack16_5x3x4_be.tif", write_tifffile_be, 1, "stack16_5x3x4.tif"),
]

# Twins of stack16_5x3x4.tif that only the Python module's reader reads: the
# same samples as BigTIFF in both byte orders, and in ImageJ's layout for
# stacks over 4 GiB (one IFD saying "images=4", the frames one after the
# other behind it: tifffile's truncate=True).
WIDE = [
    ("stack16_5x3x4_bigtiff.tif", dict(bigtiff=True, photometric="minisblack", rowsperstrip=1)),
    ("stack16_5x3x4_bigtiff_be.tif", dict(bigtiff=True, byteorder=">", photometric="minisblack", rowsperstrip=1)),
    ("stack16_5x3x4_imagej_contiguous.tif", dict(imagej=True, truncate=True, metadata={"axes": "TYX"})),
]


def refused(name, write):
    """A small stack of a kind the reader refuses (tests/data/README.md)."""
    write(os.path.join(HERE, name))
    print(f"{name}: {os.path.getsize(os.path.join(HERE, name))} bytes")


def via_tiffcp(compression):
    def write(path):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "source.tif")
            tifffile.imwrite(source, frames_from((2, 3, 5), lambda k, r, j: 100 * k + j, np.uint16),
                             photometric="minisblack")
            subprocess.run(["tiffcp", "-c", compression, source, path], check=True)
    return write


def via_tifffile(dtype, **options):
    def write(path):
        tifffile.imwrite(path, frames_from((2, 3, 5), lambda k, r, j: 100 * k + j, dtype), **options)
    return write


REFUSED = [
    ("refused_lzw.tif", via_tiffcp("lzw")),
    ("refused_packbits.tif", via_tiffcp("packbits")),
    ("refused_float32.tif", via_tifffile(np.float32, photometric="minisblack")),
    ("refused_uint32.tif", via_tifffile(np.uint32, photometric="minisblack")),
    ("refused_int16.tif", via_tifffile(np.int16, photometric="minisblack")),
    ("refused_rgb.tif", lambda path: tifffile.imwrite(path, np.indices((2, 3, 5, 3)).sum(axis=0).astype(np.uint8),
                                                     photometric="rgb")),
    ("refused_bigtiff.tif", via_tifffile(np.uint16, photometric="minisblack", bigtiff=True)),
    # Two time points of two channels, as ImageJ and as OME-TIFF describe them.
    ("refused_imagej_hyperstack.tif", lambda path: tifffile.imwrite(
        path, frames_from((4, 3, 5), lambda k, r, j: 100 * k + j, np.uint16).reshape(2, 2, 3, 5), imagej=True,
        metadata={"axes": "TCYX"})),
    ("refused_ome_hyperstack.tif", lambda path: tifffile.imwrite(
        path, frames_from((4, 3, 5), lambda k, r, j: 100 * k + j, np.uint16).reshape(2, 2, 3, 5), ome=True,
        photometric="minisblack", metadata={"axes": "TCYX"})),
]

if __name__ == "__main__":
    for name, writer, rows, shape, formula, dtype in FIXTURES:
        data = frames_from(shape, formula, dtype)
        writer(name, data, rows)
        check(name, data)
    specs = {name: (shape, formula, dtype) for name, _, _, shape, formula, dtype in FIXTURES}
    for name, writer, rows, twin in BIG_ENDIAN:
        shape, formula, dtype = specs[twin]
        data = frames_from(shape, formula, dtype)
        writer(name, data, rows)
        check(name, data, ">")
    for name, write in REFUSED:
        refused(name, write)
    shape, formula, dtype = specs["stack16_5x3x4.tif"]
    for name, options in WIDE:
        data = frames_from(shape, formula, dtype)
        tifffile.imwrite(os.path.join(HERE, name), data, **options)
        with tifffile.TiffFile(os.path.join(HERE, name)) as tif:
            assert np.array_equal(tif.asarray(), data), name
        print(f"{name}: {os.path.getsize(os.path.join(HERE, name))} bytes")
