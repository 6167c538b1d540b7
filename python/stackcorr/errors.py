"""The refusals of the package, each with what the user needs to mend it.

    StackError       a stack the reader refuses: the result code and the reason
    ParameterError   a parameter the map or the fit cannot take
    FileRefusal      an input or output file a command will not use
    BackgroundClipWarning  a background above some samples of the window

StackError is an Exception, ParameterError and FileRefusal are
ValueErrors, BackgroundClipWarning a UserWarning; the str() of each is one
line. The commands print a refusal behind "stackcorr: " and end with status
1, a warning behind "stackcorr: warning: " and go on.
"""
import re

# The reader's text for a refused compression, and the names users know.
_COMPRESSION = re.compile(r"Compression \(tag 259\) of IFD (\d+) is (\d+)")
COMPRESSION_NAMES = {2: "CCITT-compressed", 3: "CCITT-compressed", 4: "CCITT-compressed", 5: "LZW-compressed",
                     6: "JPEG-compressed", 7: "JPEG-compressed", 8: "Deflate-compressed", 32946: "Deflate-compressed",
                     32773: "PackBits-compressed", 34925: "LZMA-compressed", 50000: "Zstandard-compressed",
                     50001: "WebP-compressed", 34887: "LERC-compressed"}

# The mend for each refusal of the reader whose own line does not say it,
# and whether that line follows (where it tells what was found).
_ADVICE = {
    9002: ("the file is empty", False),
    9003: ("the file is cut short or could not be read whole", True),
    9005: ("not a TIFF file", True),
    9006: ("not a TIFF file", True),
    9007: ("the file is cut short or damaged", True),
    9008: ("the file is damaged: its chain of images loops back", False),
    9015: ("the file holds no image", False),
    9035: ("the samples are neither unsigned integers nor 32- or 64-bit floats (signed, or floats of another "
           "size): save the stack as unsigned 8-, 16- or 32-bit, or as 32- or 64-bit float", False),
    9036: ("a pixel holds several samples (RGB or several channels in one image): save one grey channel", False),
    9037: ("the samples are neither 8-, 16- nor 32-bit: save the stack as unsigned 8-, 16- or 32-bit, or as float",
           True),
    9038: ("a BigTIFF: save the stack as classic TIFF (below 4 GB)", False),
    9039: ("the file is cut short or damaged", True),
}

# The largest file the module's reader takes (the plug-ins' limit is
# 1,000,000,000 bytes).


class StackError(Exception):
    """The reader refused a stack (read_stack, image_correlation, map_run).

    str() is "PATH: reason" (the reason alone when the path is not known).

    Parameters
    ----------
    code : int
        The result code of the table in docs/plugins.md: 9001 and on, 2006
        for a path of 1024 bytes or more, or 1 for a stack without memory
        for it (the module's reader takes any size; the plug-ins' limit is
        1,000,000,000 bytes).
    reason : str
        One line saying why and, where the user can, what to do
        ("LZW-compressed: save the stack uncompressed").
    path : str, optional
        The stack, when known.
    detail : str, optional
        The reader's own line; the reason when not given.

    Attributes
    ----------
    code, reason, path, detail
        As given.

    Examples
    --------
    >>> import os, tempfile
    >>> import stackcorr
    >>> path = os.path.join(tempfile.mkdtemp(), "notes.tif")
    >>> with open(path, "w") as stream:
    ...     _ = stream.write("not a stack")
    >>> try:
    ...     stackcorr.read_stack(path)
    ... except stackcorr.StackError as refusal:
    ...     print(refusal.code, refusal.reason)
    9005 not a TIFF file (byte order 0x6f6e; a TIFF file starts with "II" or "MM")
    """

    def __init__(self, code, reason, path=None, detail=None):
        super().__init__(code, reason)
        self.code = code
        self.reason = reason
        self.path = path
        self.detail = reason if detail is None else detail

    def __str__(self):
        return f"{shown(self.path)}: {self.reason}" if self.path is not None else self.reason


def stack_refusal(code, detail, path, size=None):
    """The StackError for the reader's refusal `code` with its line `detail`
    for the stack at `path` (`size`: its bytes, when known)."""
    if code == 1:
        reason = "no memory for the stack" + (f" ({size:,} bytes)" if size is not None else "")
        return StackError(code, reason, path, detail)
    if code == 9034:
        found = _COMPRESSION.search(detail)
        value = int(found.group(2)) if found else None
        name = COMPRESSION_NAMES.get(value, f"compressed (Compression {value})" if value else "compressed")
        return StackError(code, f"{name}: save the stack uncompressed", path, detail)
    if code not in _ADVICE:
        return StackError(code, detail, path, detail)
    advice, with_detail = _ADVICE[code]
    return StackError(code, f"{advice} ({detail})" if with_detail else advice, path, detail)


class ParameterError(ValueError):
    """A parameter the map, the fit, the simulation or the batch cannot take;
    a ValueError.

    str() is "name value: reason"; the commands print the option in place
    of the name ("--m 7: ...").

    Parameters
    ----------
    name : str
        The function's keyword; the command's option is
        parameters.option(name).
    value : object
        What was given (None for a required parameter not given).
    reason : str
        Why it cannot be.

    Attributes
    ----------
    name, value, reason
        As given.

    Examples
    --------
    >>> import stackcorr
    >>> try:
    ...     stackcorr.parameters.check_m(7)
    ... except stackcorr.ParameterError as refusal:
    ...     print(refusal.name, refusal.value, isinstance(refusal, ValueError))
    m 7 True
    """

    def __init__(self, name, value, reason):
        super().__init__(name, value, reason)
        self.name = name
        self.value = value
        self.reason = reason

    def __str__(self):
        if self.value is None:  # a parameter left out
            return f"{self.name}: {self.reason}"
        return f"{self.name} {shown(self.value)}: {self.reason}"


class FileRefusal(ValueError):
    """A file a command or function will not read or write; a ValueError.

    Raised before any work for an input that does not exist or is a folder,
    a path that is not a path or holds a NUL character, and an output that
    would land on an input, an existing TIFF stack or a folder, or in a
    folder that does not exist or cannot be written. str() is "what path:
    reason" (the path alone when `what` is empty).

    Parameters
    ----------
    what : str
        Names the file: the function's keyword or the command's option; ""
        for a stack named on the command line.
    path : str
        The path.
    reason : str
        Why.

    Attributes
    ----------
    what, path, reason
        As given.
    """

    def __init__(self, what, path, reason):
        super().__init__(what, path, reason)
        self.what = what
        self.path = path
        self.reason = reason

    def __str__(self):
        path = shown(self.path)
        return f"{self.what} {path}: {self.reason}" if self.what else f"{path}: {self.reason}"


class BackgroundClipWarning(UserWarning):
    """An explicit background above some samples of the frame window: those
    samples are clipped to 0 when it is subtracted.

    Issued by image_correlation and map_run (whose MapRun keeps its text as
    clip_warning); the message gives the fraction of the samples clipped and
    the smallest sample, which background="auto" would take. The map goes
    on: turn the warning into an error with warnings.simplefilter("error",
    BackgroundClipWarning).
    """


def shown(value):
    """A parameter's value as the user typed it: sequences space-separated."""
    if isinstance(value, (tuple, list)):
        return " ".join(shown(v) for v in value)
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    text = str(value)
    return text if text.isprintable() else repr(text)  # a newline would break the one line
