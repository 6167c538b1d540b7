"""The calls files (tools/checks/windows_calls.txt and the like) and what one call
leaves behind, shared by the scripts that run calls with two builds and
compare them (windows_check.py, windows_large_check.py, compare_builds.py)."""

import os
import shlex
import subprocess


def read_calls(path):
    """(stacks, calls): stacks {name: (w, h, frames, seed)}; calls [(line, plugin, options, function, args)]."""
    stacks, calls = {}, []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            words = shlex.split(line, comments=True)
            if not words:
                continue
            if words[0] == "stack":
                if len(words) != 6:
                    raise ValueError(f"{path}:{number}: stack NAME WIDTH HEIGHT FRAMES SEED")
                stacks[words[1]] = words[2:]
                continue
            plugin, rest = words[0], words[1:]
            options = []
            while rest and rest[0].startswith("--"):
                options.append(rest.pop(0))
                if options[-1] == "--igor-version" and rest:
                    options.append(rest.pop(0))
            if not rest:
                raise ValueError(f"{path}:{number}: a call names its plug-in, then its function")
            calls.append((number, plugin, options, rest[0], rest[1:]))
    return stacks, calls


def declared_functions(declarations):
    """{plug-in: its functions} of the declarations (resources/xop_resources.json):
    each plug-in's own function, then the functions every plug-in carries."""
    common = [fn["name"] for fn in declarations["common_functions"]]
    return {name: [fn["name"]] + common for name, fn in declarations["plugins"].items()}


def uncalled(functions, calls):
    """The (plug-in, function) pairs of `functions` ({plug-in: [function]}) that
    no call of `calls` makes, in declaration order."""
    called = {(c[1], c[3]) for c in calls}
    return [(p, f) for p, names in functions.items() for f in names if (p, f) not in called]


def json_report(stderr):
    lines = [l for l in stderr.splitlines() if l.startswith("{")]
    return lines[-1] if lines else None


def snapshot(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def call_inputs(source, stacks, out, build):
    """The inputs every call gets, {name: bytes}: the TIFF files of
    tests/data and the sample stacks `stacks` names, made in `out` by the
    build's make_sample_stack."""
    inputs = {}
    data = os.path.join(source, "tests", "data")
    if os.path.isdir(data):
        for name in sorted(os.listdir(data)):
            path = os.path.join(data, name)
            if os.path.isfile(path) and name.lower().endswith((".tif", ".tiff")):
                with open(path, "rb") as f:
                    inputs[name] = f.read()
    for name, (w, h, n, seed) in stacks.items():
        path = os.path.join(out, name)
        subprocess.run([os.path.join(build, "bin", "make_sample_stack"), path, w, h, n, seed], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            inputs[name] = f.read()
    return inputs


def compare_with_linux(lin, win, inputs, side="Windows"):
    """What differs between a call's Linux run and its run on `side`: each run
    {status, stdout, json, files}. Everything must be the same bytes, except
    that text files (*.txt) end their lines with "\\r\\n" on Windows, as its
    text mode writes them. Inputs ({name: bytes}) must stay as they were.
    Returns (problems, the names of the output files)."""
    problems = []
    if lin["json"] is None:
        problems.append("the Linux call made no --json report")
    if lin["status"] != win["status"]:
        problems.append(f"exit status {lin['status']} on Linux, {win['status']} on {side}")
    if lin["stdout"] != win["stdout"]:
        problems.append(f"the transcripts differ: {lin['stdout'][:200]!r} on Linux, {win['stdout'][:200]!r} on {side}")
    if lin["json"] != win["json"]:
        problems.append(f"the reports differ:\n       Linux   {lin['json']}\n       {side:7} {win['json']}")
    outputs = []
    for name in sorted(set(lin["files"]) | set(win["files"])):
        if name in inputs:
            for where, run in (("Linux", lin), (side, win)):
                if run["files"].get(name) != inputs[name]:
                    problems.append(f"the {where} call changed its input {name}")
            continue
        outputs.append(name)
        a, b = lin["files"].get(name), win["files"].get(name)
        if a is None or b is None:
            problems.append(f"{name} written only on {side if a is None else 'Linux'}")
        elif name.endswith(".txt"):
            if b"\r" in a or a.replace(b"\n", b"\r\n") != b:
                problems.append(f"text file {name}: the {side} lines are not the Linux lines ending \\r\\n")
        elif a != b:
            problems.append(f"{name} differs ({len(a)} bytes on Linux, {len(b)} on {side})")
    return problems, outputs
