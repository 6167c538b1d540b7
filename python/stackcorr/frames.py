"""A stack's frames a chunk at a time, for the analyses that reduce each
pixel over time (number and brightness, two-colour box traces): a file is
memory-mapped where its images lie uncompressed and in order, else read a
page at a time, so that memory does not grow with the stack."""
import numpy as np

from . import native, parameters
from .errors import StackError
from .outputs import stack_input
from .stacks import _Quiet, double_sample_dtype, planes, read_double_stack, samples_in_memory, stack_call

# Frames read at a time: bounded by CHUNK_BYTES of float64 samples.
CHUNK_BYTES = 32 * 2**20


class Frames:
    """A stack opened for reading its frames in chunks: `frames`, `height`,
    `width`, `layout` (stacks.Planes) and `path` (None for an array)."""

    def __init__(self, stack):
        self._pages = None
        if isinstance(stack, np.ndarray):
            self._samples = samples_in_memory(stack)
            self.path, description = None, b""
        else:
            self.path = stack_input(stack)
            if double_sample_dtype(self.path) is not None:
                self._samples, description = read_double_stack(self.path)
            else:
                opened = stack_call(self.path, native.MapStack, self.path)  # the reader's refusals
                description = opened.description
                self._samples = _mapped(self.path, opened.frames, opened.height, opened.width)
                if self._samples is None:
                    self._pages = (opened.frames, opened.height, opened.width)
        shape = self._pages if self._samples is None else self._samples.shape
        self.dtype = np.dtype(np.uint16) if self._samples is None else self._samples.dtype
        self.frames, self.height, self.width = shape
        try:
            self.layout = planes(description, self.frames)
        except StackError as refusal:
            raise StackError(refusal.code, refusal.reason, self.path) from None

    def window(self, channel, slice_, first, last):
        """The checked plane series and frames: (channel, slice, first, last)
        from 1, first and last counting the series' time points."""
        layout = self.layout
        channel = parameters.check_plane("channel", channel, layout.channels, "channels")
        slice_ = parameters.check_plane("slice", slice_, layout.slices, "slices")
        first, last = parameters.check_frames({"first": first, "last": last}, layout.times)
        return channel, slice_, first, last

    def chunks(self, channel, slice_, first, last):
        """The frames first .. last (from 1) of one channel and slice, as
        float64 (count, height, width) arrays of at most CHUNK_BYTES."""
        start, step = self.layout.series(channel, slice_)
        per_chunk = max(1, CHUNK_BYTES // (8 * self.height * self.width))
        for begin in range(first - 1, last, per_chunk):
            end = min(begin + per_chunk, last)
            indices = range(start + begin * step, start + (end - 1) * step + 1, step)
            yield self._read(indices)

    def _read(self, indices):
        if self._samples is not None:
            return np.asarray(self._samples[indices.start:indices.stop:indices.step], dtype=np.float64)
        import tifffile
        out = np.empty((len(indices), self.height, self.width), np.float64)
        with _Quiet("tifffile", "tifffile.tifffile"), tifffile.TiffFile(self.path) as tif:
            for k, index in enumerate(indices):
                out[k] = tif.pages[index].asarray()
        return out


def _mapped(path, frames, height, width):
    """The file's samples memory-mapped as (frames, height, width) where
    tifffile can map them (uncompressed, contiguous, in order), else None."""
    try:
        import tifffile
        with _Quiet("tifffile", "tifffile.tifffile"):
            samples = tifffile.memmap(path, mode="r")
    except Exception:  # noqa: BLE001 -- any file tifffile does not map is read a page at a time
        return None
    if samples.size != frames * height * width or samples.dtype not in (np.uint8, np.uint16):
        return None
    return samples.reshape(frames, height, width)
