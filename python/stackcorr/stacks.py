"""Stacks as the plug-ins read them: the reader's refusals raised as
StackError with the user's reason."""
import os

from . import _stackcorr
from .errors import stack_refusal
from .outputs import opening_failure, stack_input


def stack_call(path, function, *args):
    """function(*args) on the stack at `path`, a refusal of the reader raised
    as StackError with the user's reason."""
    try:
        return function(*args)
    except _stackcorr.StackRefusal as refusal:
        code, detail = refusal.args
        try:
            size = os.path.getsize(path)
        except OSError:
            size = None
        if code == 9001 and os.path.exists(path):
            detail = opening_failure(path)
        raise stack_refusal(code, detail, path, size) from None


def read_stack(path):
    """The stack as the plug-ins read it: a C-contiguous uint16 array
    (frames, height, width). A file the reader refuses raises StackError."""
    path = stack_input(path)
    return stack_call(path, _stackcorr.read_stack, path)
