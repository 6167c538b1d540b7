"""Simulated stacks of known truth: point particles diffusing freely in 2-D
(one species or two) or in 3-D through a light sheet, imaged through a
Gaussian PSF onto square pixels, with Poisson noise over a camera offset.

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


BLEACH_DECAYS = ("exp", "exp2")


def surviving(u, bleach, decay="exp"):
    """The fraction of the particles still fluorescent at u (0 at the first
    frame, 1 at the last) when `bleach` of them bleach over the recording:
    exp(-k u) ("exp"), or (exp(-k u) + exp(-5 k u)) / 2 ("exp2": half the
    particles bleach five times faster), k such that 1 - bleach survive at
    u = 1."""
    u = np.asarray(u, float)
    if bleach == 0:
        return np.ones_like(u)
    if decay == "exp":
        return np.exp(np.log1p(-bleach) * u)
    from scipy.optimize import brentq
    k = brentq(lambda k: 0.5 * (np.exp(-k) + np.exp(-5 * k)) - (1.0 - bleach), 0.0, 1e3)
    return 0.5 * (np.exp(-k * u) + np.exp(-5 * k * u))


def _bleach_frames(particles, frames, bleach, decay, rng):
    """The frame (from 0) from which each particle is dark: its bleaching time
    drawn from the decay of `surviving` (frames itself: it never bleaches
    within the recording), by `rng`, the bleaching's Generator."""
    if bleach == 0 or particles == 0 or frames < 2:
        return np.full(particles, frames)
    # The time u (1 at the last frame) at which a particle bleaches: the
    # inverse of the surviving fraction at a uniform draw, by bisection.
    draw = rng.uniform(0.0, 1.0, particles)
    low, high = np.zeros(particles), np.full(particles, 1.0)
    while (surviving(high, bleach, decay) > draw).any():
        high = np.where(surviving(high, bleach, decay) > draw, high * 2, high)
    for _ in range(60):
        mid = 0.5 * (low + high)
        later = surviving(mid, bleach, decay) > draw
        low, high = np.where(later, mid, low), np.where(later, high, mid)
    return np.minimum(np.ceil(high * (frames - 1)), frames).astype(np.int64)


def simulate(path, width, height, frames, D, psf_sigma, pixel_size, frame_time, particles, brightness,
             background=100, seed=0, chunk=256, D2=None, fraction2=0.0, psf_z=None, depth=None, bleach=0.0,
             bleach_decay="exp", domain_radius=None, domain_spacing=None, domain_entry=1.0, domain_exit=1.0,
             flow=None):
    """Writes a simulated stack of known truth: `particles` point particles
    diffusing freely in 2-D, imaged through a Gaussian PSF onto square
    pixels, with Poisson noise over a camera offset.

    The field of width x height pixels of side pixel_size is taken as a torus
    (periodic boundaries; a spot near one edge also lights the other). The
    particles start uniformly on it and in every frame after the first each
    coordinate moves by an exact Gaussian step N(0, 2 D frame_time) (the
    variance, um^2). Each particle is imaged through a Gaussian PSF of
    standard deviation psf_sigma integrated over each pixel (error
    functions); a pixel's expected count is brightness times its share of
    every spot, drawn from a Poisson law, plus the constant `background`,
    clipped at 65535. The stack, a 16-bit TIFF (little-endian, uncompressed,
    one frame a page, as the reader takes it; tifffile writes it), is
    written under a temporary name and renamed when whole.

    Two species (D2 given): a share fraction2 of the particles (rounded)
    diffuses with D2, the rest with D, all equally bright. A light sheet
    (psf_z given, SPIM-FCS): the particles diffuse in 3-D in a slab `depth`
    um thick, periodic in z as in x and y, and a particle at height z above
    the slab's middle gives brightness x exp(-2 z^2 / psf_z^2) photons, the
    axial profile of 1/e^2 half-width psf_z of the fit's "3d" model; the
    lateral PSF is the same at every z.

    Parameters
    ----------
    path : str or os.PathLike
        The stack to write, .tif or .tiff (".tif" is added to a path without
        a suffix); it may not be an existing TIFF stack.
    width, height : int
        The field in pixels, at least 1: pixels a row, rows.
    frames : int
        Frames, at least 1.
    D : float
        The diffusion coefficient, um^2/s, 0 or more.
    psf_sigma : float
        The PSF's standard deviation in object space, um, above 0; a fit
        takes w0 = 2 psf_sigma.
    pixel_size : float
        The pixel side in object space, um, above 0.
    frame_time : float
        The time from frame to frame, s, above 0.
    particles : int
        Particles on the field, 0 or more.
    brightness : float
        The photons a particle gives a frame (the expected count of its
        whole spot), 0 or more.
    background : int, optional
        The camera offset added to every sample, counts, 0 .. 65535 (default
        100).
    seed : int, optional
        The seed of numpy's default Generator, 0 or more (default 0).
    chunk : int, optional
        Frames simulated at a time (default 256), which bounds the memory.
        The random numbers are drawn a chunk at a time, so the stack is
        deterministic for a seed and a chunk.
    D2 : float, optional
        The second species' diffusion coefficient, um^2/s, 0 or more; None
        (the default): one species.
    fraction2 : float, optional
        The share of the particles of the second species, 0 .. 1 (default
        0).
    psf_z : float, optional
        The light sheet's 1/e^2 half-width, um, above 0; None (the default):
        2-D diffusion, every particle in focus.
    depth : float, optional
        The slab's thickness, um, above 0 (default 8 psf_z).
    bleach : float, optional
        The fraction of the particles that bleach over the recording, 0 (the
        default) .. below 1: each particle goes dark for good at a time drawn
        from the decay `bleach_decay`, so that the expected fluorescence
        falls as surviving(u, bleach, bleach_decay) from the first frame (u =
        0) to the last (u = 1, 1 - bleach of it left). The stack is that of
        the same seed without bleaching, its photons thinned: every pixel's
        count is drawn as there, then each photon kept with the share of
        its expected count that the particles still lit give (Binomial
        thinning). The bleaching times and the thinning have a random
        stream of their own, so the particles move on the same tracks and no
        sample exceeds its twin's.
    bleach_decay : {"exp", "exp2"}, optional
        A single exponential decay (the default) or a double one, half the
        particles bleaching five times faster than the others.
    domain_radius : float, optional
        Permeable domains (2-D only): discs of this radius, um, centred on
        a square lattice, whose edge a particle crosses with a probability
        (partitioning, as into rafts); None (the default): free diffusion.
        Each frame is then taken in substeps of a per-axis standard
        deviation of at most domain_radius / 2; a step that crosses a
        domain's edge, into it or out of it, is taken with the probability
        domain_entry or domain_exit and otherwise refused (the particle
        stays where it was for that substep). The particles start at the
        equilibrium of that rule: uniform inside and outside the domains,
        the density inside domain_entry / domain_exit times that outside.
    domain_spacing : float, optional
        The lattice's period, um (default 4 domain_radius): the field holds
        the nearest whole number of periods across (at least one), each
        stretched to fit, and no two domains may touch.
    domain_entry, domain_exit : float, optional
        The probabilities of a step into a domain and out of one being
        taken, above 0 .. 1 (default 1 each).
    flow : (float, float), optional
        A uniform flow (vy, vx), um/s (down and right positive, as a map's
        shift), that carries every particle by (vy, vx) frame_time a frame
        beside its diffusion step; None (the default): none, and the stack
        of a seed is the one it is without the option. Not with domains.

    Returns
    -------
    float
        The mean number of particles per um^2, particles / (width height
        pixel_size^2): the density c for observation_area (for a light
        sheet, the particles of the whole slab over its area).

    Raises
    ------
    stackcorr.ParameterError
        For a parameter outside the ranges above (a count not a whole number,
        a size or time not finite and above 0, D or brightness negative).
    stackcorr.FileRefusal
        For a path that is an existing TIFF stack or a folder, has another
        suffix, or lies in a folder that does not exist or cannot be written.

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> density = stackcorr.simulate(path, 16, 16, 500, D=4.0, psf_sigma=0.08, pixel_size=0.1,
    ...                              frame_time=1e-3, particles=10, brightness=50.0)
    >>> print(round(density, 4))                       # particles / um^2: 10 on 1.6 um x 1.6 um
    3.9062
    >>> stackcorr.read_stack(path).shape
    (500, 16, 16)
    """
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
    if D2 is not None and parameters.real(D2, "D2") < 0:
        raise parameters.ParameterError("D2", D2, "must be 0 or more")
    fraction2 = parameters.real(fraction2, "fraction2")
    if not 0.0 <= fraction2 <= 1.0:
        raise parameters.ParameterError("fraction2", fraction2, "must be a share, 0 .. 1")
    if psf_z is not None:
        psf_z = parameters.positive(psf_z, "psf_z")
        depth = 8.0 * psf_z if depth is None else parameters.positive(depth, "depth")
    given, bleach = bleach, parameters.real(bleach, "bleach")
    if not 0 <= bleach < 1:
        raise parameters.ParameterError("bleach", given, "must be 0 or more and below 1: the fraction of the "
                                                          "particles that bleach over the recording")
    if bleach_decay not in BLEACH_DECAYS:
        raise parameters.ParameterError("bleach_decay", bleach_decay, "must be one of " + ", ".join(BLEACH_DECAYS))
    domains = _check_domains(domain_radius, domain_spacing, domain_entry, domain_exit, psf_z,
                             (width * pixel_size, height * pixel_size))
    if flow is not None:
        try:
            vy, vx = flow
        except (TypeError, ValueError):
            raise parameters.ParameterError("flow", flow, "must be two numbers, vy and vx, um/s") from None
        drift = np.array([parameters.real(vx, "flow"), parameters.real(vy, "flow")] + [0.0] * (psf_z is not None))
        drift = drift * frame_time
    if flow is not None and domains is not None:
        raise parameters.ParameterError("flow", flow, "is not simulated with domains")
    path = outputs.output(path, "path", (".tif", ".tiff"))
    import tifffile

    bleaching = np.random.default_rng([seed, 1])
    dark_from = _bleach_frames(particles, frames, bleach, bleach_decay, bleaching)

    rng = np.random.default_rng(seed)
    axes = 2 if psf_z is None else 3
    size = np.array([width * pixel_size, height * pixel_size] + ([depth] if axes == 3 else []))
    edges_x = np.arange(width + 1) * pixel_size
    edges_y = np.arange(height + 1) * pixel_size
    if domains is None:
        position = rng.uniform(0.0, 1.0, (particles, axes)) * size
    else:
        position = domains.start(particles, rng)
    step = np.full((particles, 1), np.sqrt(2.0 * D * frame_time))
    if D2 is not None:
        step[particles - int(round(fraction2 * particles)):] = np.sqrt(2.0 * D2 * frame_time)
    stack = np.empty((frames, height, width), np.uint16)
    for start in range(0, frames, chunk):
        count = min(chunk, frames - start)
        if domains is None:
            moves = rng.normal(0.0, 1.0, (count, particles, axes)) * step
            if flow is not None:
                moves += drift
            moves[0] = 0.0 if start == 0 else moves[0]
            track = np.mod(position + np.cumsum(moves, axis=0), size)
        else:
            track = domains.walk(position, step, count, start == 0, rng)
        position = track[-1]
        wx = _pixel_weights(track[..., 0], edges_x, psf_sigma, size[0])  # (count, particles, width)
        wy = _pixel_weights(track[..., 1], edges_y, psf_sigma, size[1])
        if axes == 3:
            z = track[..., 2] - 0.5 * depth
            wy = wy * np.exp(-2.0 * z * z / (psf_z * psf_z))[..., None]
        expected = brightness * np.matmul(wy.transpose(0, 2, 1), wx)
        counts = rng.poisson(expected)
        if bleach > 0:
            # The photons of the particles still lit, by thinning: each
            # photon kept with the lit particles' share of the pixel's
            # expected count (a Poisson count thinned so is the Poisson
            # count of the lit particles), by the bleaching's own stream.
            lit = (np.arange(start, start + count)[:, None] < dark_from[None, :])[:, :, None]
            kept = brightness * np.matmul((wy * lit).transpose(0, 2, 1), wx)
            with np.errstate(invalid="ignore", divide="ignore"):
                share = np.where(expected > 0, np.minimum(kept / expected, 1.0), 0.0)
            counts = bleaching.binomial(counts, share)
        counts = counts + background
        stack[start:start + count] = np.minimum(counts, 65535)
    with outputs.replacing(path) as part:
        tifffile.imwrite(part, stack, byteorder="<", photometric="minisblack", compression=None, metadata=None)
    return particles / (size[0] * size[1])


class _Domains:
    """Discs of radius r on a square lattice of cells cell[0] x cell[1] um
    tiling a periodic field, whose edges a step crosses with a probability:
    into a disc `entry`, out of one `exit`."""

    def __init__(self, radius, cell, counts, entry, exit_):
        self.radius, self.cell, self.counts, self.entry, self.exit = radius, cell, counts, entry, exit_
        self.size = cell * counts

    def inside(self, position):
        offset = np.mod(position, self.cell) - 0.5 * self.cell
        return (offset * offset).sum(axis=-1) < self.radius * self.radius

    def start(self, particles, rng):
        """Positions at the walk's equilibrium: the density inside entry /
        exit times that outside, uniform in each."""
        area = np.pi * self.radius ** 2 / float(np.prod(self.cell))
        weight = self.entry / self.exit * area
        inner = rng.uniform(0.0, 1.0, particles) < weight / (weight + 1.0 - area)
        position = np.empty((particles, 2))
        angle = rng.uniform(0.0, 2.0 * np.pi, particles)
        reach = self.radius * np.sqrt(rng.uniform(0.0, 1.0, particles))
        cell = np.floor(rng.uniform(0.0, 1.0, (particles, 2)) * self.counts)
        disc = (cell + 0.5) * self.cell + reach[:, None] * np.stack([np.cos(angle), np.sin(angle)], axis=1)
        position[inner] = np.mod(disc[inner], self.size)
        outer = ~inner
        while outer.any():  # uniform outside the discs, by rejection
            trial = rng.uniform(0.0, 1.0, (int(outer.sum()), 2)) * self.size
            taken = np.flatnonzero(outer)[~self.inside(trial)]
            position[taken] = trial[~self.inside(trial)]
            outer[taken] = False
        return position

    def walk(self, position, step, count, first, rng):
        """`count` frames of the walk from `position` (frame 0 at position
        itself when `first`), each in substeps: (count, particles, 2)."""
        substeps = max(1, int(np.ceil((float(step.max()) * 2.0 / self.radius) ** 2)))
        moves = rng.normal(0.0, 1.0, (count, substeps, position.shape[0], 2)) * (step / np.sqrt(substeps))
        draws = rng.uniform(0.0, 1.0, (count, substeps, position.shape[0]))
        track = np.empty((count,) + position.shape)
        inside = self.inside(position)
        for f in range(count):
            if not (first and f == 0):
                for k in range(substeps):
                    trial = np.mod(position + moves[f, k], self.size)
                    lands = self.inside(trial)
                    chance = np.where(lands == inside, 1.0, np.where(lands, self.entry, self.exit))
                    taken = draws[f, k] < chance
                    position = np.where(taken[:, None], trial, position)
                    inside = np.where(taken, lands, inside)
            track[f] = position
        return track


def _check_domains(radius, spacing, entry, exit_, psf_z, size):
    """simulate's domains checked: a _Domains, or None without them."""
    if radius is None:
        return None
    radius = parameters.positive(radius, "domain_radius")
    if psf_z is not None:
        raise parameters.ParameterError("domain_radius", radius, "the domains are in the plane: not with psf_z")
    spacing = 4.0 * radius if spacing is None else parameters.positive(spacing, "domain_spacing")
    given = (entry, exit_)
    entry, exit_ = parameters.real(entry, "domain_entry"), parameters.real(exit_, "domain_exit")
    for value, name, shown_value in ((entry, "domain_entry", given[0]), (exit_, "domain_exit", given[1])):
        if not 0.0 < value <= 1.0:
            raise parameters.ParameterError(name, shown_value, "must be a probability above 0, at most 1")
    counts = np.maximum(1, np.round(np.asarray(size) / spacing))
    cell = np.asarray(size) / counts
    if 2.0 * radius >= cell.min():
        raise parameters.ParameterError("domain_radius", radius, f"domains {2 * radius:g} um across touch on a "
                                                                 f"lattice of {cell.min():g} um")
    return _Domains(radius, cell, counts, entry, exit_)


def simulate_brightness(path, width, height, frames, species, gain=1.0, offset=100, read_noise=0.0, seed=0,
                        chunk=256, bleach=0.0):
    """A stack for number and brightness of known truth: in every pixel and
    frame, each species' number of particles is drawn afresh from a Poisson
    law of its mean (particles much faster than a frame, so that frames are
    independent), each particle gives Poisson photons of its species'
    brightness, and the camera turns k photoelectrons into S k + offset +
    read noise (Gaussian, standard deviation read_noise counts), rounded to
    a whole count and clipped to 0 .. 65535. With `bleach`, the particles
    bleach over the recording: every species' mean number at frame t (from
    0) is its number times (1 - bleach)^(t / (frames - 1)), a single
    exponential decay, the brightness of a particle unchanged.

    Parameters
    ----------
    path : str, os.PathLike or None
        The 16-bit TIFF stack to write (as simulate writes it), or None to
        return the stack as an array.
    width, height, frames : int
        The field in pixels and the frames, at least 1 each.
    species : sequence of (brightness, particles)
        For each species the photons a particle gives a frame and the mean
        particles in a pixel, each a number or a (height, width) array; 0
        or more.
    gain : float, optional
        S, counts a photoelectron, above 0 (default 1).
    offset : int, optional
        The camera offset, counts, 0 .. 65535 (default 100).
    read_noise : float, optional
        The read noise's standard deviation, counts, 0 or more (default 0).
    seed : int, optional
        The seed of numpy's default Generator (default 0).
    chunk : int, optional
        Frames drawn at a time (default 256).
    bleach : float, optional
        The fraction of the particles bleached by the last frame, 0 ..
        below 1 (default 0: none).

    Returns
    -------
    ndarray of uint16, shape (frames, height, width), when path is None;
    else the path written.

    Examples
    --------
    >>> import stackcorr
    >>> stack = stackcorr.fcs.simulate_brightness(None, 4, 3, 10, [(40.0, 2.0)], gain=2.0)
    >>> stack.shape, stack.dtype
    ((10, 3, 4), dtype('uint16'))
    """
    width, height, frames = (parameters.integer(v, n, low=1) for v, n in ((width, "width"), (height, "height"),
                                                                          (frames, "frames")))
    gain = parameters.positive(gain, "gain")
    offset = parameters.integer(offset, "offset", low=0, high=65535)
    if parameters.real(read_noise, "read_noise") < 0:
        raise parameters.ParameterError("read_noise", read_noise, "must be 0 or more")
    seed = parameters.integer(seed, "seed", low=0, high=None)
    chunk = parameters.integer(chunk, "chunk", low=1)
    bleach = parameters.real(bleach, "bleach")
    if not 0.0 <= bleach < 1.0:
        raise parameters.ParameterError("bleach", bleach, "must be a fraction, 0 .. below 1")
    fields = []
    for brightness, particles in species:
        pair = []
        for value, name in ((brightness, "brightness"), (particles, "particles")):
            field = np.broadcast_to(np.asarray(value, np.float64), (height, width))
            if not np.all(np.isfinite(field)) or np.any(field < 0):
                raise parameters.ParameterError(name, value, "must be finite and 0 or more")
            pair.append(field)
        fields.append(pair)
    if path is not None:
        path = outputs.output(path, "path", (".tif", ".tiff"))
    rng = np.random.default_rng(seed)
    stack = np.empty((frames, height, width), np.uint16)
    for start in range(0, frames, chunk):
        count = min(chunk, frames - start)
        electrons = np.zeros((count, height, width), np.float64)
        for brightness, particles in fields:
            if bleach > 0:
                t = np.arange(start, start + count, dtype=np.float64)[:, None, None]
                particles = particles * (1.0 - bleach) ** (t / max(frames - 1, 1))
            number = rng.poisson(particles, (count, height, width))
            electrons += rng.poisson(number * brightness)
        counts = gain * electrons + offset + rng.normal(0.0, float(read_noise), electrons.shape)
        stack[start:start + count] = np.clip(np.rint(counts), 0, 65535)
    if path is None:
        return stack
    import tifffile
    with outputs.replacing(path) as part:
        tifffile.imwrite(part, stack, byteorder="<", photometric="minisblack", compression=None, metadata=None)
    return path


LAYOUTS = ("hyperstack", "horizontal", "vertical")


def simulate_two_colour(path, width, height, frames, D, psf_sigma, pixel_size, frame_time, free_a, free_b, bound,
                        brightness_a, brightness_b, background=100, layout="hyperstack", seed=0, chunk=256):
    """A two-colour stack of known bound fraction: free_a particles of
    colour a, free_b of colour b and `bound` complexes carrying both, all
    diffusing freely with D on the same periodic width x height field, as
    simulate images them: channel a shows the a particles and the complexes
    (brightness_a photons a particle a frame), channel b the b particles and
    the complexes (brightness_b), each with its Poisson noise over the
    offset `background`, no crosstalk.

    The fraction of the a particles bound is bound / (free_a + bound), of
    the b particles bound / (free_b + bound).

    Parameters
    ----------
    path : str, os.PathLike or None
        The 16-bit TIFF to write, or None to return the stack as an array.
    width, height, frames, D, psf_sigma, pixel_size, frame_time, background, seed, chunk
        As simulate takes them; width x height is each channel's field.
    free_a, free_b, bound : int
        Particles of each kind on the field, 0 or more.
    brightness_a, brightness_b : float
        Photons a particle gives a frame in each channel, 0 or more.
    layout : {"hyperstack", "horizontal", "vertical"}, optional
        "hyperstack" (the default): an ImageJ hyperstack of 2 channels,
        frames (time points) of width x height; "horizontal": plain frames of
        2 width x height, channel a the left half, b the right; "vertical":
        of width x 2 height, a the top half, b the bottom.

    Returns
    -------
    The stack (uint16: (frames, 2, height, width) for a hyperstack, else
    (frames, rows, columns)) when path is None, else the path written.
    """
    width, height, frames = (parameters.integer(v, n, low=1) for v, n in ((width, "width"), (height, "height"),
                                                                          (frames, "frames")))
    counts = [parameters.integer(v, n, low=0) for v, n in ((free_a, "free_a"), (free_b, "free_b"),
                                                            (bound, "bound"))]
    background = parameters.integer(background, "background", low=0, high=65535)
    seed = parameters.integer(seed, "seed", low=0, high=None)
    psf_sigma, pixel_size, frame_time = (parameters.positive(v, n) for v, n in (
        (psf_sigma, "psf_sigma"), (pixel_size, "pixel_size"), (frame_time, "frame_time")))
    for value, name in ((D, "D"), (brightness_a, "brightness_a"), (brightness_b, "brightness_b")):
        if parameters.real(value, name) < 0:
            raise parameters.ParameterError(name, value, "must be 0 or more")
    if layout not in LAYOUTS:
        raise parameters.ParameterError("layout", layout, "must be one of " + ", ".join(LAYOUTS))
    if path is not None:
        path = outputs.output(path, "path", (".tif", ".tiff"))
    rng = np.random.default_rng(seed)
    total = sum(counts)
    colour_a = np.zeros(total)
    colour_b = np.zeros(total)
    colour_a[:counts[0]] = brightness_a
    colour_b[counts[0]:counts[0] + counts[1]] = brightness_b
    colour_a[counts[0] + counts[1]:] = brightness_a
    colour_b[counts[0] + counts[1]:] = brightness_b
    size = np.array([width * pixel_size, height * pixel_size])
    edges_x = np.arange(width + 1) * pixel_size
    edges_y = np.arange(height + 1) * pixel_size
    position = rng.uniform(0.0, 1.0, (total, 2)) * size
    step = np.sqrt(2.0 * D * frame_time)
    stack = np.empty((frames, 2, height, width), np.uint16)
    for start in range(0, frames, chunk):
        count = min(chunk, frames - start)
        moves = rng.normal(0.0, step, (count, total, 2))
        moves[0] = 0.0 if start == 0 else moves[0]
        track = np.mod(position + np.cumsum(moves, axis=0), size)
        position = track[-1]
        wx = _pixel_weights(track[..., 0], edges_x, psf_sigma, size[0])
        wy = _pixel_weights(track[..., 1], edges_y, psf_sigma, size[1])
        for c, colour in enumerate((colour_a, colour_b)):
            expected = np.matmul(wy.transpose(0, 2, 1) * colour[None, None, :], wx)
            stack[start:start + count, c] = np.minimum(rng.poisson(expected) + background, 65535)
    if layout == "horizontal":
        stack = np.concatenate((stack[:, 0], stack[:, 1]), axis=2)
    elif layout == "vertical":
        stack = np.concatenate((stack[:, 0], stack[:, 1]), axis=1)
    if path is None:
        return stack
    import tifffile
    with outputs.replacing(path) as part:
        if layout == "hyperstack":
            tifffile.imwrite(part, stack, imagej=True, metadata={"axes": "TCYX"})
        else:
            tifffile.imwrite(part, stack, byteorder="<", photometric="minisblack", compression=None, metadata=None)
    return path
