#!/usr/bin/python3
"""Checks that a calls file (the format of tools/checks/windows_calls.txt) has a call
of every function of every plug-in declared in resources/xop_resources.json
and names no other plug-in. The Windows check runs the calls of that file
under Wine; this check needs neither Wine nor a build, so the test suite
runs it.

usage: check_calls.py DECLARATIONS CALLS
"""

import json
import sys

from xop_calls import declared_functions, read_calls, uncalled


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    declarations_file, calls_file = argv
    with open(declarations_file) as f:
        functions = declared_functions(json.load(f))
    _, calls = read_calls(calls_file)
    problems = [f"{plugin}: no call of {fn}" for plugin, fn in uncalled(functions, calls)]
    problems += [f"line {c[0]}: {c[1]} is no plug-in" for c in calls if c[1] not in functions]
    for p in problems:
        print(f"{calls_file}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
