#!/usr/bin/python3
"""Writes stack16_12x9x257.tif, the Python module's fixture, with Debian's
python3-tifffile: 257 frames (odd, so that binned levels drop a last
element) of 12 x 9 pixels, 16 bits. Each pixel is a slow random walk plus
Poisson noise, bright ones near the top of the 16-bit range (their sums
over the frames pass 2^24), a few dim ones near 0 (a background of 100
takes them to 0).

    /usr/bin/python3 python/tests/data/make_fixture.py
"""
from pathlib import Path

import numpy as np
import tifffile

FRAMES, HEIGHT, WIDTH = 257, 9, 12

rng = np.random.default_rng(2026)
level = rng.uniform(50, 3000, size=(HEIGHT, WIDTH))
level[0, :4] = 60000
level[8, 8:] = 40
walk = np.cumsum(rng.normal(0, 0.02, size=(FRAMES, HEIGHT, WIDTH)), axis=0)
samples = rng.poisson(level * np.exp(walk - walk.mean(axis=0)))
stack = np.clip(samples, 0, 65535).astype(np.uint16)
tifffile.imwrite(Path(__file__).with_name("stack16_12x9x257.tif"), stack, photometric="minisblack")
