"""Stacks as the plug-ins read them: the reader's refusals raised as
StackError with the user's reason."""
import os
import re
from collections import namedtuple

import numpy as np

from . import native
from .errors import ParameterError, StackError, stack_refusal
from .outputs import opening_failure, stack_input


def samples_in_memory(stack, what="stack"):
    """A stack given as an array, as the reader would give it: a C-contiguous
    uint16 (frames, height, width) array, the array itself when it is one
    (a memory map included), uint8 samples widened as the reader widens an
    8-bit file. Anything else raises ParameterError."""
    array = np.asarray(stack)
    if array.ndim != 3 or 0 in array.shape:
        raise ParameterError(what, f"an array of shape {array.shape}", "must be (frames, height, width), none of "
                                                                      "them 0")
    if array.dtype not in (np.uint8, np.uint16):
        raise ParameterError(what, f"an array of {array.dtype}", "must hold unsigned 8- or 16-bit samples, as the "
                                                               "plug-ins read them")
    return np.ascontiguousarray(array, dtype=np.uint16)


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
    """The stack as the plug-ins read it, with the reader of boxcorr, but
    for its size and layouts: any size, BigTIFF in either byte order, and
    ImageJ's stacks over 4 GiB (the plug-ins stop at 1,000,000,000 bytes and
    refuse BigTIFF).

    Parameters
    ----------
    path : str or os.PathLike
        A classic TIFF file of unsigned 8- or 16-bit grey samples,
        uncompressed, one frame a page.

    Returns
    -------
    stack : ndarray of uint16, shape (frames, height, width)
        C-contiguous, in counts; 8-bit samples come widened to uint16.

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
    return stack_call(path, native.read_stack, path)
