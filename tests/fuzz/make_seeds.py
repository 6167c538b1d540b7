#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets (tests/fuzz/corpus).

reader/: small valid stacks written by tifffile (8- and 16-bit, one and
several frames, several strips a frame, little- and big-endian).
analysis/: the analysis_fuzz.cpp header (112 bytes: flags, number codes,
wave types, point counts, index values) followed by a 16-bit stack of 4 x 4
pixels and 12 frames, with parameters that the six functions accept.

Run from anywhere: /usr/bin/python3 tests/fuzz/make_seeds.py
"""
import io
import os
import struct

import numpy
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER_SIZE = 112
MAX_POINTS = 16


def tiff(frames, byteorder='<', **kwargs):
    out = io.BytesIO()
    tifffile.imwrite(out, frames, byteorder=byteorder, photometric='minisblack', metadata=None, **kwargs)
    return out.getvalue()


def header(first, last, background, side, m, levels, a, b, flags=0):
    h = bytearray(HEADER_SIZE)
    h[0:11] = bytes([flags, first, last, background, side, m, levels, 0, 0, len(a), len(b)])
    for i, v in enumerate(a):
        h[11 + 3 * i:14 + 3 * i] = struct.pack('<H', v) + b'\0'
    for i, v in enumerate(b):
        j = 11 + 3 * (MAX_POINTS + i)
        h[j:j + 3] = struct.pack('<H', v) + b'\0'
    return bytes(h)


def write(folder, name, data):
    path = os.path.join(HERE, 'corpus', folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


rng = numpy.random.default_rng(8)
stack16 = rng.integers(0, 4096, size=(3, 2, 3), dtype=numpy.uint16)
stack8 = rng.integers(0, 256, size=(2, 3, 4), dtype=numpy.uint8)
write('reader', 'u16_3frames.tif', tiff(stack16))
write('reader', 'u8_2frames.tif', tiff(stack8))
write('reader', 'u16_1frame.tif', tiff(stack16[:1]))
write('reader', 'u16_2strips.tif', tiff(rng.integers(0, 65536, size=(2, 4, 3), dtype=numpy.uint16), rowsperstrip=2))
write('reader', 'u16_3frames_be.tif', tiff(stack16, byteorder='>'))
write('reader', 'u8_2frames_be.tif', tiff(stack8, byteorder='>'))

frames = rng.integers(90, 400, size=(12, 4, 4), dtype=numpy.uint16)
stack = tiff(frames)
write('analysis', 'boxes_m2_l2.bin', header(1, 12, 0, 2, 2, 2, [0, 5, 10], [1, 6, 5]) + stack)
write('analysis', 'regions_m2_l1.bin', header(2, 12, 50, 1, 2, 1, [0, 1, 2, 3], [15, 14]) + stack)
write('analysis', 'single_pixel.bin', header(1, 12, 0, 1, 4, 1, [5], [5]) + stack)
write('analysis', 'boxes_big_endian.bin', header(1, 12, 0, 2, 2, 2, [0, 5, 10], [1, 6, 5]) + tiff(frames, byteorder='>'))
