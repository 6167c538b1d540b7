"""The files a command reads and writes: each input checked before it is
read, each output checked before any work starts, and every output written
under a temporary name in its own folder, renamed into place only when
every output of the step is whole.

An output is refused when it is one of the inputs (the same file, through
links too), an existing TIFF stack, a folder, a path with a NUL character, a
file in a folder that does not exist or cannot be written, or a suffix the
option does not write. No output ever lands on an input or on a stack: the
one TIFF an output may replace is a file of maps that stackcorr wrote (its
Software tag says "stackcorr maps", exports.SOFTWARE), never an input.
"""
import os
import uuid

from .errors import FileRefusal, StackError

# The first four bytes of a TIFF or BigTIFF file, in both byte orders.
TIFF_MAGIC = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")


def path_text(path, what):
    """`path` as a str: a str, bytes or os.PathLike without a NUL (the reader
    would stop at it and open another file)."""
    try:
        text = os.fspath(path)
    except TypeError:
        raise FileRefusal(what, repr(path), "is not a path") from None
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\0" in text:
        raise FileRefusal(what, repr(text), "the path holds a NUL character")
    return text


def is_tiff(path):
    """Whether the file at `path` starts as a TIFF or BigTIFF file does."""
    try:
        with open(path, "rb") as stream:
            return stream.read(4) in TIFF_MAGIC
    except OSError:
        return False


def is_own_maps(path):
    """Whether the TIFF at `path` is a file of maps that stackcorr wrote:
    its first image's Software tag is "stackcorr maps"."""
    try:
        import tifffile
        with tifffile.TiffFile(path) as tif:
            return tif.pages[0].software == OWN_SOFTWARE
    except Exception:  # noqa: BLE001 -- a TIFF tifffile cannot read is not one of ours
        return False


# exports.SOFTWARE, here so that the check needs nothing but this module.
OWN_SOFTWARE = "stackcorr maps"


def stack_input(path, what="stack"):
    """The path of a stack to read, refused with StackError (code 9001) when
    it does not name a file that opens."""
    text = path_text(path, what)
    if os.path.isdir(text):
        raise StackError(9001, "is a folder, not a stack", text)
    if not os.path.exists(text):
        raise StackError(9001, "no such file", text)
    return text


def opening_failure(path):
    """Why the file at `path` does not open, as the system says it."""
    try:
        with open(path, "rb"):
            pass
    except OSError as failure:
        return failure.strerror or str(failure)
    return "cannot be opened"


def file_input(path, what):
    """The path of a file a command reads (not a stack): it must exist and be
    a file."""
    text = path_text(path, what)
    if os.path.isdir(text):
        raise FileRefusal(what, text, "is a folder, not a file")
    if not os.path.exists(text):
        raise FileRefusal(what, text, "no such file")
    return text


def file_ids(paths):
    """The (device, inode) of each path that exists: what a link to it, or
    another spelling of it, shares."""
    ids = set()
    for path in paths:
        try:
            info = os.stat(path)
        except (OSError, TypeError, ValueError):
            continue
        ids.add((info.st_dev, info.st_ino))
    return frozenset(ids)


def output(path, what, suffixes, inputs=()):
    """The path an output is written to, checked: `suffixes` are those the
    option writes (the first is added to a path without one); `inputs` the
    paths the command reads (or their file_ids). Raises FileRefusal naming
    `what` and the path."""
    text = path_text(path, what)
    if text.endswith(os.sep) or (os.altsep and text.endswith(os.altsep)) or os.path.isdir(text):
        raise FileRefusal(what, text, "names a folder; give the file's name")
    suffix = os.path.splitext(text)[1]
    if not suffix:
        text += suffixes[0]
    elif suffix.lower() not in suffixes:
        written = suffixes[0] if len(suffixes) == 1 else ", ".join(suffixes[:-1]) + " or " + suffixes[-1]
        raise FileRefusal(what, text, f"this option writes {written} files, not {suffix}")
    folder = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(folder):
        raise FileRefusal(what, text, f"the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FileRefusal(what, text, f"the folder {folder} cannot be written")
    if os.path.exists(text):
        ids = inputs if isinstance(inputs, frozenset) else file_ids(p for p in inputs if p is not None)
        info = os.stat(text)
        if (info.st_dev, info.st_ino) in ids:
            raise FileRefusal(what, text, "is an input of this command; give another name")
        if is_tiff(text) and not is_own_maps(text):
            raise FileRefusal(what, text, "is an existing TIFF stack; outputs never replace a stack")
    return text


def output_folder(path, what):
    """A folder a command writes into: created when its parent exists; it
    must be writable."""
    text = path_text(path, what)
    if os.path.exists(text) and not os.path.isdir(text):
        raise FileRefusal(what, text, "is a file, not a folder")

    if not os.path.isdir(text):
        parent = os.path.dirname(os.path.abspath(text))
        if not os.path.isdir(parent):
            raise FileRefusal(what, text, f"the folder {parent} does not exist")
        try:
            os.mkdir(text)
        except OSError as failure:
            raise FileRefusal(what, text, f"cannot be created: {failure.strerror or failure}") from None
    if not os.access(text, os.W_OK | os.X_OK):
        raise FileRefusal(what, text, "cannot be written")
    return text


def part_name(path):
    """A new temporary name in the folder of `path` (the same file system, so
    the rename is atomic): it starts with '.', holds '.part.' and keeps the
    suffix of `path` (matplotlib chooses the format by it). Every name is new,
    so a part left by a process that died is never taken for a whole file."""
    folder, name = os.path.split(os.path.abspath(os.fspath(path)))
    stem, suffix = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.part.{uuid.uuid4().hex[:12]}{suffix}")


class replacing:
    """The outputs of one step, written together: `with replacing(a, b) as
    (part_a, part_b):` gives a temporary name for each; leaving without an
    exception renames every part over its path, otherwise (an error, Ctrl-C)
    removes them, so the files there before are left as they were."""

    def __init__(self, *paths):
        self.paths = [os.fspath(p) for p in paths]
        self.parts = []

    def __enter__(self):
        self.parts = [part_name(p) for p in self.paths]
        return self.parts[0] if len(self.parts) == 1 else list(self.parts)

    def __exit__(self, kind, value, trace):
        if kind is None:
            for part, path in zip(self.parts, self.paths):
                os.replace(part, path)
            return False
        for part in self.parts:
            try:
                os.unlink(part)
            except FileNotFoundError:
                pass
        return False
