"""Progress on standard error: a bar redrawn in place on a terminal; one line
every ten per cent elsewhere (logs, CI), so that no carriage return lands in
a file."""
import sys


class Progress:
    """Called with (done, total) as work advances. On a terminal, a bar
    redrawn with '\\r'; elsewhere a line at each tenth passed and at the end."""

    def __init__(self, label, unit, stream=None, width=40):
        self.stream = stream if stream is not None else sys.stderr
        self.label = label
        self.unit = unit
        self.width = width
        isatty = getattr(self.stream, "isatty", None)
        self.terminal = bool(isatty and isatty())
        self.shown = None

    def __call__(self, done, total):
        if self.terminal:
            self._bar(done, total)
        else:
            self._line(done, total)

    def _bar(self, done, total):
        filled = self.width * done // total if total else self.width
        if filled == self.shown and done != total:
            return
        self.shown = filled
        bar = "#" * filled + "-" * (self.width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {done}/{total} {self.unit}")
        if done == total:
            self.stream.write("\n")
        self.stream.flush()

    def _line(self, done, total):
        tenth = 10 * done // total if total else 10
        if tenth == self.shown or (tenth == 0 and done != total):
            return
        self.shown = tenth
        self.stream.write(f"{self.label}: {done}/{total} {self.unit} ({10 * tenth} %)\n")
        self.stream.flush()


def reporter(progress, label, unit):
    """What a function's `progress` argument asks for: True, a Progress on
    standard error; False or None, nothing; a callable, itself."""
    if progress is True:
        return Progress(label, unit)
    return progress or None
