"""Simulated stacks of known truth: point particles diffusing freely in 2-D,
imaged through a Gaussian PSF onto square pixels, with Poisson noise over a
camera offset.

Units: lengths in um, times in s, D in um^2/s.
"""
import numpy as np
from scipy.special import erf

from . import outputs, parameters


def _pixel_weights(x, edges, sigma, length):
    """The fraction of a Gaussian spot of standard deviation sigma centred on
    each x that falls in each pixel [edges[i], edges[i + 1]) of a periodic
    field of the given length: (..., pixels)."""
    x = x[..., None]
    total = 0.0
    for image in (-length, 0.0, length):
        cdf = 0.5 * (1.0 + erf((edges - x - image) / (np.sqrt(2.0) * sigma)))
        total = total + np.diff(cdf, axis=-1)
    return total


def simulate(path, width, height, frames, D, psf_sigma, pixel_size, frame_time, particles, brightness,
             background=100, seed=0, chunk=256):
    """Writes a 16-bit TIFF stack (little-endian, uncompressed, one frame a
    page) of `particles` point particles diffusing freely on the field of
    width x height square pixels of side pixel_size (um), taken as a torus
    (periodic boundaries; a spot near one edge also lights the other).
    Every frame each coordinate moves by an exact Gaussian step N(0, 2 D
    frame_time) (D in um^2/s, frame_time in s). Each particle is imaged
    through a Gaussian PSF of standard deviation psf_sigma (um) integrated
    over each pixel; a pixel's expected count is brightness (photons a
    particle gives a frame) times its share of every spot, drawn from a
    Poisson law, plus the constant camera offset `background` (an integer).
    Deterministic for a seed (numpy's default Generator). Returns the mean
    number of particles per um^2. The stack is written under a temporary
    name and renamed when whole; `path` may not be an existing stack."""
    width, height, frames = (parameters.integer(v, n, low=1) for v, n in ((width, "width"), (height, "height"),
                                                                          (frames, "frames")))
    particles = parameters.integer(particles, "particles", low=0)
    background = parameters.integer(background, "background", low=0, high=65535)
    seed = parameters.integer(seed, "seed", low=0, high=None)
    psf_sigma, pixel_size, frame_time = (parameters.positive(v, n) for v, n in (
        (psf_sigma, "psf_sigma"), (pixel_size, "pixel_size"), (frame_time, "frame_time")))
    for value, name in ((D, "D"), (brightness, "brightness")):
        if parameters.real(value, name) < 0:
            raise parameters.ParameterError(name, value, "must be 0 or more")
    path = outputs.output(path, "path", (".tif", ".tiff"))
    import tifffile

    rng = np.random.default_rng(seed)
    size = np.array([width * pixel_size, height * pixel_size])
    edges_x = np.arange(width + 1) * pixel_size
    edges_y = np.arange(height + 1) * pixel_size
    position = rng.uniform(0.0, 1.0, (particles, 2)) * size
    step = np.sqrt(2.0 * D * frame_time)
    stack = np.empty((frames, height, width), np.uint16)
    for start in range(0, frames, chunk):
        count = min(chunk, frames - start)
        moves = rng.normal(0.0, step, (count, particles, 2))
        moves[0] = 0.0 if start == 0 else moves[0]
        track = np.mod(position + np.cumsum(moves, axis=0), size)
        position = track[-1]
        wx = _pixel_weights(track[..., 0], edges_x, psf_sigma, size[0])  # (count, particles, width)
        wy = _pixel_weights(track[..., 1], edges_y, psf_sigma, size[1])
        expected = brightness * np.matmul(wy.transpose(0, 2, 1), wx)
        counts = rng.poisson(expected) + background
        stack[start:start + count] = np.minimum(counts, 65535)
    with outputs.replacing(path) as part:
        tifffile.imwrite(part, stack, byteorder="<", photometric="minisblack", compression=None, metadata=None)
    return particles / (size[0] * size[1])
