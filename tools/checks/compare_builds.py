#!/usr/bin/python3
"""Runs the same calls with two Linux builds and compares everything they
produce: a change that must not alter what a caller sees (a restructuring, a
faster kernel) is checked with the build before it and the build after it.

Each call of the calls files (the format of tools/checks/windows_calls.txt) runs
with BASE's xophost on BASE's plug-in and with NEW's xophost on NEW's, each
in a folder of its own holding the same inputs (the sample stacks the files
name, made by BASE's make_sample_stack, and the TIFF files of tests/data).
The exit status, the transcript, the --json report and every output file
must be byte-identical.

usage: compare_builds.py --base BUILD --new BUILD [--source DIR] [--calls FILE ...] [--jobs N] [--keep DIR]
"""

import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from xop_calls import call_inputs, json_report, read_calls, snapshot


def run_side(build, call, folder, inputs):
    _, plugin, options, function, args = call
    os.makedirs(folder)
    for name, data in inputs.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    xophost = os.path.abspath(os.path.join(build, "bin", "xophost"))
    so = os.path.abspath(os.path.join(build, "plugins", plugin + ".so"))
    p = subprocess.run([xophost, "--json"] + options + [so, function] + args, cwd=folder, capture_output=True,
                       timeout=600)
    return {"status": p.returncode, "stdout": p.stdout, "json": json_report(p.stderr.decode("utf-8", "replace")),
            "files": snapshot(folder)}


def compare(call, index, base, new, out, inputs):
    number, plugin, options, function, args = call
    label = shlex.join([plugin] + options + [function] + args)
    folder = os.path.join(out, f"{index:03d}-{plugin}-{function}")
    a = run_side(base, call, os.path.join(folder, "base"), inputs)
    b = run_side(new, call, os.path.join(folder, "new"), inputs)
    problems = []
    if a["status"] != b["status"]:
        problems.append(f"exit status {a['status']} before, {b['status']} after")
    if a["stdout"] != b["stdout"]:
        problems.append("the transcripts differ")
    if a["json"] != b["json"]:
        problems.append(f"the reports differ:\n       before {a['json']}\n       after  {b['json']}")
    for name in sorted(set(a["files"]) | set(b["files"])):
        if a["files"].get(name) != b["files"].get(name):
            problems.append(f"{name} differs")
    return label, number, problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", required=True, help="the build before the change")
    ap.add_argument("--new", required=True, help="the build after it")
    ap.add_argument("--source", default=os.path.dirname(here))
    ap.add_argument("--calls", nargs="*", default=None)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--keep", default=None, help="leave the calls' folders here")
    a = ap.parse_args(argv)
    calls_files = a.calls or [os.path.join(here, "windows_calls.txt"), os.path.join(here, "compare_calls.txt")]

    out = a.keep or tempfile.mkdtemp(prefix="compare-builds-")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    stacks, calls = {}, []
    for path in calls_files:
        file_stacks, file_calls = read_calls(path)
        stacks.update(file_stacks)
        calls += file_calls
    inputs = call_inputs(a.source, stacks, out, a.base)

    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futures = [pool.submit(compare, c, i, a.base, a.new, out, inputs) for i, c in enumerate(calls, 1)]
        for fut in futures:
            label, number, problems = fut.result()
            if problems:
                failures += 1
                print(f"FAIL {label}\n     " + "\n     ".join(problems), flush=True)
    print(f"compare builds: {len(calls)} call(s), {failures} difference(s)")
    if not a.keep and not failures:
        shutil.rmtree(out, ignore_errors=True)
    elif failures:
        print(f"the calls' folders are in {out}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
