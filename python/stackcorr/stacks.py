"""Stacks as the plug-ins read them: the reader's refusals raised as
StackError with the user's reason."""
import os

import numpy as np

from . import native
from .errors import ParameterError, stack_refusal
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
    """The stack as the plug-ins read it, with the reader of boxcorr (its
    1,000,000,000-byte limit included).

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
