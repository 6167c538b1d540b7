"""Stacks as the plug-ins read them: the reader's refusals raised as
StackError with the user's reason; and the stacks of float or 32-bit
samples the plug-ins refuse, which the box map takes in double precision."""
import logging
import os
import re
import struct
from collections import namedtuple

import numpy as np

from . import native
from .errors import ParameterError, StackError, stack_refusal
from .outputs import opening_failure, stack_input


# The samples of the exact path (the plug-ins' reader) and of the
# double-precision path.
EXACT_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16))
DOUBLE_DTYPES = (np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.uint32))


def samples_in_memory(stack, what="stack"):
    """A stack given as an array, as the map takes it: for unsigned 8- or
    16-bit samples a C-contiguous uint16 (frames, height, width) array (the
    array itself when it is one, a memory map included; uint8 samples
    widened as the reader widens an 8-bit file); for float32, float64 or
    uint32 samples, the double-precision path's, the array itself (byte
    order and layout as given: DoubleStack reads it where it is when it can).
    Anything else raises ParameterError."""
    array = np.asarray(stack)
    if array.ndim != 3 or 0 in array.shape:
        raise ParameterError(what, f"an array of shape {array.shape}", "must be (frames, height, width), none of "
                                                                      "them 0")
    if array.dtype in EXACT_DTYPES:
        return np.ascontiguousarray(array, dtype=np.uint16)
    if array.dtype.newbyteorder("=") in DOUBLE_DTYPES:
        return array
    raise ParameterError(what, f"an array of {array.dtype}", "must hold unsigned 8-, 16- or 32-bit samples, or "
                                                           "32- or 64-bit floats")


# TIFF tags and field types the first image's samples are told by.
_BITS_PER_SAMPLE, _SAMPLES_PER_PIXEL, _SAMPLE_FORMAT = 258, 277, 339
_FIELD = {3: ("H", 2), 4: ("I", 4), 16: ("Q", 8)}  # SHORT, LONG, LONG8: struct code, bytes


def double_sample_dtype(path):
    """The dtype of the samples of a TIFF file's first image when the
    double-precision path reads them (one sample a pixel, float32, float64 or
    uint32, classic TIFF or BigTIFF); None for any other file, which the
    module's reader reads or refuses. Reads the header and the first IFD
    only."""
    if not os.path.isfile(path):  # a folder, a missing file or a device: the reader's to refuse
        return None
    try:
        with open(path, "rb") as stream:
            head = stream.read(16)
            order = {b"II": "<", b"MM": ">"}.get(head[:2])
            if order is None or len(head) < 8:
                return None
            magic = struct.unpack(order + "H", head[2:4])[0]
            if magic == 42:
                offset, count_code, entry_bytes = struct.unpack(order + "I", head[4:8])[0], "H", 12
            elif magic == 43 and len(head) == 16:
                offset, count_code, entry_bytes = struct.unpack(order + "Q", head[8:16])[0], "Q", 20
            else:
                return None
            stream.seek(offset)
            count_bytes = struct.calcsize(count_code)
            count = struct.unpack(order + count_code, stream.read(count_bytes))[0]
            if count > 4096:
                return None
            entries = stream.read(count * entry_bytes)
    except (OSError, struct.error, OverflowError, ValueError):
        return None
    value_at = 8 if entry_bytes == 12 else 12  # the value (or offset) field of an entry
    tags = {}
    for e in range(0, len(entries) - entry_bytes + 1, entry_bytes):
        tag, field = struct.unpack(order + "HH", entries[e:e + 4])
        if tag in (_BITS_PER_SAMPLE, _SAMPLES_PER_PIXEL, _SAMPLE_FORMAT) and field in _FIELD:
            code, size = _FIELD[field]
            tags[tag] = struct.unpack(order + code, entries[e + value_at:e + value_at + size])[0]
    if tags.get(_SAMPLES_PER_PIXEL, 1) != 1:
        return None
    kind, bits = tags.get(_SAMPLE_FORMAT, 1), tags.get(_BITS_PER_SAMPLE)
    dtypes = {(3, 32): np.float32, (3, 64): np.float64, (1, 32): np.uint32}
    return np.dtype(dtypes[kind, bits]) if (kind, bits) in dtypes else None


def read_double_stack(path):
    """The frames of a TIFF file of float or 32-bit samples (see
    double_sample_dtype) as a read-only (frames, height, width) array,
    memory-mapped: the file itself where its images lie uncompressed and in
    order (tifffile maps them, in the file's byte order), else a temporary
    file tifffile decodes them into; and the first image's description
    (bytes). A file tifffile cannot read, or one whose images are not all
    of one size and sample type, raises StackError."""
    try:
        import tifffile
    except ImportError:
        raise StackError(9035, "stacks of float or 32-bit samples are read with tifffile, which is not installed "
                               "(Debian's python3-tifffile)", path) from None
    quiet = _Quiet("tifffile", "tifffile.tifffile")  # its warnings would be lines beside the refusal
    try:
        with quiet, tifffile.TiffFile(path) as tif:
            pages = len(tif.pages)
            first = tif.pages[0]
            description = (first.description or "").encode("utf-8", "replace")
            series = tif.series[0]
            height, width = first.shape[:2] if len(first.shape) >= 2 else (0, 0)
            frames = int(np.prod(series.shape[:-2], dtype=np.int64)) if len(series.shape) >= 2 else 0
            if first.samplesperpixel != 1:
                raise StackError(9036, "a pixel holds several samples (RGB or several channels in one image): "
                                       "save one grey channel", path)
            if frames > pages:
                raise StackError(9007, f"the file is cut short or damaged: tifffile finds {pages} of its {frames} "
                                       f"images", path)
            if frames != pages or tuple(series.shape[-2:]) != (height, width):
                raise StackError(9009, f"its {pages} images are not one series of one size and sample type "
                                       f"(tifffile reads {frames} of {height} x {width})", path)
            samples = tif.asarray(series=0, out="memmap")
    except StackError:
        raise
    except MemoryError:
        raise StackError(1, "no memory for the stack", path) from None
    except Exception as failure:  # noqa: BLE001 -- tifffile's errors are of many kinds; each is a refusal
        raise StackError(9007, f"tifffile cannot read its samples ({type(failure).__name__}: {failure})",
                         path) from None
    samples = samples.reshape(frames, height, width)
    samples.flags.writeable = False
    return samples, description


class _Quiet:
    """The loggers of these names turned off inside a with block."""

    def __init__(self, *names):
        self.loggers = [logging.getLogger(name) for name in names]
        self.were = [logger.disabled for logger in self.loggers]

    def __enter__(self):
        for logger in self.loggers:
            logger.disabled = True

    def __exit__(self, *failure):
        for logger, was in zip(self.loggers, self.were):
            logger.disabled = was


class DoubleStack:
    """A stack of float32, float64 or uint32 samples opened for a map in
    double precision, with the interface of native.MapStack (frames,
    height, width, description, arithmetic, window, correlate).

    The samples are read where they are (an array or a memory map of the
    file) when they are C-contiguous frames in the machine's byte order;
    otherwise the window's frames are copied into such an array when it is
    loaded. `path` is the file's (None for an array in memory): it names the
    stack in a refusal. `threads` threads look for the window's bounds."""

    arithmetic = "double"

    def __init__(self, samples, description=b"", path=None, threads=1):
        self._samples, self.description, self.path, self._threads = samples, description, path, threads
        self.frames, self.height, self.width = samples.shape
        self._native = None

    def window(self, first, last, start, step, threads=1):
        """Loads frames first .. last (from 1) of the plane series from frame
        `start` (from 0), `step` apart; returns the window's smallest and
        largest sample (found on the stack's own threads, whatever
        `threads`). A sample that is not finite raises StackError (a
        file) or ParameterError (an array)."""
        samples, asked_first = self._samples, first
        native_order = samples.dtype.newbyteorder("=")
        if samples.dtype != native_order or not samples.flags.c_contiguous:
            planes_of = slice(start + (first - 1) * step, start + (last - 1) * step + 1, step)
            samples = np.ascontiguousarray(samples[planes_of], dtype=native_order)
            first, last, start, step = 1, last - first + 1, 0, 1
        self._native = native.MapStack(double_samples=samples, threads=self._threads)
        lowest, highest = self._native.window(first, last, start, step)
        if self._native.nonfinite is not None:
            frame, index, value = self._native.nonfinite
            row, column = divmod(int(index), self.width)
            reason = (f"the samples must be finite: frame {asked_first + frame} holds {_nonfinite_name(value)} at row "
                      f"{row}, column {column}")
            if self.path is None:
                raise ParameterError("stack", f"an array of {self._samples.dtype}", reason)
            raise StackError(9035, reason, self.path)
        return lowest, highest

    def correlate(self, request, background, threads, progress, band_rows=0):
        return self._native.correlate(request, background, threads, progress)

    def traces(self, request, background, first_row, row_count, threads, partner):
        return self._native.traces(request, background, first_row, row_count, threads, partner)


def _nonfinite_name(value):
    return "NaN" if value != value else ("+inf" if value > 0 else "-inf")


class Planes(namedtuple("Planes", ["channels", "slices", "times", "channel_step", "slice_step", "time_step",
                                   "source"])):
    """How a stack's frames hold channels, slices and time points: their
    counts, the step from one frame of an axis to its next (in frames), and
    where the layout was read ("ImageJ", "OME", or "" for a plain stack of
    time points)."""
    __slots__ = ()

    def series(self, channel, slice_):
        """(start, step) of the frames of one channel and slice (from 1)."""
        return (channel - 1) * self.channel_step + (slice_ - 1) * self.slice_step, self.time_step


_IMAGEJ_KEY = re.compile(r"^(images|channels|slices|frames)=(\d+)$", re.M)
_OME_PIXELS = re.compile(r"<(?:\w+:)?Pixels\b[^>]*>")
_OME_ATTRIBUTE = re.compile(r'\b(SizeC|SizeZ|SizeT|DimensionOrder)="([^"]*)"')


def planes(description, frames):
    """The layout of a stack of `frames` frames whose first ImageDescription
    is `description` (bytes): an ImageJ hyperstack ("ImageJ=" with
    channels=, slices=, frames=; channel fastest, then slice, then time) or
    an OME-TIFF (the first Pixels element's SizeC, SizeZ, SizeT and
    DimensionOrder); anything else is `frames` time points. A layout whose
    planes do not match the frames raises StackError."""
    text = description.decode("utf-8", "replace")
    if text.startswith("ImageJ="):
        keys = {k: int(v) for k, v in _IMAGEJ_KEY.findall(text)}
        c, z = keys.get("channels", 1), keys.get("slices", 1)
        t = keys.get("frames", max(1, frames // max(1, c * z)))
        order, source = "CZT", "ImageJ"
    else:
        pixels = _OME_PIXELS.search(text) if "<OME" in text else None
        if pixels is None:
            return Planes(1, 1, frames, 0, 0, 1, "")
        found = dict(_OME_ATTRIBUTE.findall(pixels.group(0)))
        try:
            c, z, t = (int(found.get(k, "1")) for k in ("SizeC", "SizeZ", "SizeT"))
        except ValueError:
            raise StackError(9016, "its OME description's sizes are not whole numbers") from None
        order = found.get("DimensionOrder", "XYCZT").upper()[2:]
        if sorted(order) != ["C", "T", "Z"]:
            raise StackError(9016, f"its OME DimensionOrder {found.get('DimensionOrder')!r} is not one of XY and C, Z, T")
        source = "OME"
    if min(c, z, t) < 1 or c * z * t != frames:
        raise StackError(9016, f"its {source} description gives {c} channels x {z} slices x {t} time points, but "
                               f"the file holds {frames} images (ImageJ's files over 4 GB, whose frames follow one "
                               f"image, are not read)")
    sizes = {"C": c, "Z": z, "T": t}
    steps, step = {}, 1
    for axis in order:
        steps[axis] = step
        step *= sizes[axis]
    return Planes(c, z, t, steps["C"], steps["Z"], steps["T"], source)


def stack_call(path, function, *args):
    """function(*args) on the stack at `path`, a refusal of the reader raised
    as StackError with the user's reason."""
    try:
        return function(*args)
    except native.StackRefusal as refusal:
        code, detail = refusal.args
        if path is None:  # a stack in memory: the reason is the module's own
            raise stack_refusal(code, detail, "<array>") from None
        try:
            size = os.path.getsize(path)
        except OSError:
            size = None
        if code == 9001 and os.path.exists(path):
            detail = opening_failure(path)
        raise stack_refusal(code, detail, path, size) from None


def read_stack(path):
    """The stack as the box map reads it: a file of 8- or 16-bit samples as
    the plug-ins read it, with the reader of boxcorr, but for its size and
    layouts (any size, BigTIFF in either byte order, and ImageJ's stacks
    over 4 GiB; the plug-ins stop at 1,000,000,000 bytes and refuse BigTIFF);
    a file of float32, float64 or uint32 samples, which the plug-ins refuse,
    as tifffile reads it, memory-mapped.

    Parameters
    ----------
    path : str or os.PathLike
        A classic TIFF file of unsigned 8- or 16-bit grey samples,
        uncompressed, one frame a page; or a TIFF file of 32- or 64-bit
        float or unsigned 32-bit grey samples (classic or BigTIFF, compressed
        or not).

    Returns
    -------
    stack : ndarray, shape (frames, height, width)
        In counts. For 8- and 16-bit files a C-contiguous uint16 array
        (8-bit samples come widened); for the others a read-only numpy.memmap
        of the file's samples in their own dtype (of a temporary file the
        samples are decoded into, where they are compressed).

    Raises
    ------
    stackcorr.StackError
        For a file the reader refuses: `code` is the result code of the table
        in docs/plugins.md (9001 for a path that is not a file that opens, 1
        for a stack over the size limit or without memory), `reason` one line
        saying why and what to do, `detail` the reader's own line, `path` the
        stack.
    stackcorr.FileRefusal
        For a path that is not a path or holds a NUL character.

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "sim.tif")
    >>> _ = stackcorr.simulate(path, 16, 16, 500, 4.0, 0.08, 0.1, 1e-3, 10, 50.0)
    >>> stack = stackcorr.read_stack(path)
    >>> stack.shape, stack.dtype
    ((500, 16, 16), dtype('uint16'))
    >>> try:
    ...     stackcorr.read_stack(os.path.dirname(path))
    ... except stackcorr.StackError as refusal:
    ...     print(refusal.code, refusal.reason)
    9001 is a folder, not a stack
    """
    path = stack_input(path)
    if double_sample_dtype(path) is not None:
        return read_double_stack(path)[0]
    return stack_call(path, native.read_stack, path)
