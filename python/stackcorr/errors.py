"""The refusals of the package, each with what the user needs to mend it.

    StackError       a stack the reader refuses: the result code and the reason
    ParameterError   a parameter the map or the fit cannot take
    FileRefusal      an input or output file a command will not use
    BackgroundClipWarning  a background above some samples of the window

All are ValueError or Exception subclasses whose str() is one line; the
commands print it behind "stackcorr: " and end with status 1.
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
    9035: ("the samples are not unsigned integers (float or signed): save the stack as unsigned 8- or 16-bit",
           False),
    9036: ("a pixel holds several samples (RGB or several channels in one image): save one grey channel", False),
    9037: ("the samples are neither 8- nor 16-bit: save the stack as unsigned 8- or 16-bit", True),
    9038: ("a BigTIFF: save the stack as classic TIFF (below 4 GB)", False),
    9039: ("the file is cut short or damaged", True),
}

STACK_LIMIT = 1_000_000_000


class StackError(Exception):
    """The reader refused a stack. `code`: the result code of the table in
    docs/plugins.md (9001 and on, or 1); `reason`: one line saying why and, where the
    user can, what to do; `detail`: the reader's own line; `path`: the
    stack, when known."""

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
        if size is not None and size > STACK_LIMIT:
            reason = f"over 1,000,000,000 bytes ({size:,} bytes): the reader takes stacks up to that size"
        else:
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
    """A parameter the map or the fit cannot take: `name` is the keyword of
    the function (the command's option is parameters.option(name)), `value`
    what was given and `reason` why it cannot be."""

    def __init__(self, name, value, reason):
        super().__init__(name, value, reason)
        self.name = name
        self.value = value
        self.reason = reason

    def __str__(self):
        return f"{self.name} {shown(self.value)}: {self.reason}"


class FileRefusal(ValueError):
    """A file a command will not read or write: `what` names it (the
    function's keyword, or the command's option), `path` is the path and
    `reason` why."""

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
    samples are clipped to 0 when it is subtracted."""


def shown(value):
    """A parameter's value as the user typed it: sequences space-separated."""
    if isinstance(value, (tuple, list)):
        return " ".join(shown(v) for v in value)
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    text = str(value)
    return text if text.isprintable() else repr(text)  # a newline would break the one line
