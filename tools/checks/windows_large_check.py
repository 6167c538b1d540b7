#!/usr/bin/python3
"""A stack at the reader's cap through every function, with the Linux build
and both Windows builds under Wine: run by `make test-windows-large` (not by
CI, which lacks the time).

The stack of tools/checks/windows_large_calls.txt (16-bit samples, just under
1,000,000,000 bytes) is made once by the Linux build's make_bench_stack and
kept in build-windows/large/. Each call then runs three times, each in a
folder of its own under build-windows/large-check/ that holds a hard link to
the stack: with the Linux xophost on the .so, with xophost.exe (32-bit,
large-address-aware) on the .xop in the win32 Wine prefix, and with
xophost64.exe on the 64.xop in the win64 prefix. Every call must succeed
(code 0) in all three, and the Windows runs must give what the Linux run
gives, byte for byte (tools/checks/xop_calls.py, compare_with_linux).

It prints a table of each run's peak memory, in MB of 10^6 bytes, and its
seconds from start to exit. The peak memory of a run is the largest
resident set of the xophost process (GNU time's %M, from wait4). Under Wine
the loader execs into the Windows program (the 64-bit one is started with
Wine's 64-bit loader for that reason), so this is xophost.exe's or
xophost64.exe's own process, Wine's libraries in it included; wineserver
and Wine's service processes are not in it.

usage: windows_large_check.py --source DIR --linux BUILD --windows BUILD --windows64 BUILD [--calls FILE] [--jobs N]
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import time

from windows_check import Failures, make_prefixes, windows_targets
from xop_calls import compare_with_linux, json_report, read_calls

CAP = 1_000_000_000
TIME = "/usr/bin/time"
# Where a function's first and last frame are among its arguments.
FIRST_FRAME = {"tif_program_s": 4, "tif_program": 3, "randomshape_program": 3, "linear_acf_random": 3,
               "linear_acf": 3}


def frames_of(function, args):
    i = FIRST_FRAME.get(function)
    return f"{args[i]}-{args[i + 1]}" if i is not None and len(args) > i + 1 else "all"


def make_stack(linux, folder, name, w, h, n, seed):
    """The stack, made once: its file name carries its parameters."""
    root, ext = os.path.splitext(name)
    path = os.path.join(folder, f"{root}-{w}x{h}x{n}-{seed}{ext}")
    if not os.path.isfile(path):
        os.makedirs(folder, exist_ok=True)
        print(f"making {path} with make_bench_stack (about a minute)", flush=True)
        part = path + ".part"
        subprocess.run([os.path.join(linux, "bin", "make_bench_stack"), part, w, h, n, seed], check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(part, path)
    return path


def outputs_of(folder, inputs):
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if name not in inputs and os.path.isfile(p):
            with open(p, "rb") as f:
                out[name] = f.read()
    return out


def run(side, cmd, folder, stacks, run_env):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, path in stacks.items():
        os.link(path, os.path.join(folder, name))
    peak_file = folder + ".peak"
    start = time.monotonic()
    p = subprocess.run([TIME, "-f", "%M", "-o", peak_file] + cmd, cwd=folder, env=run_env, capture_output=True,
                       timeout=1800)
    seconds = time.monotonic() - start
    stderr = p.stderr.decode("utf-8", "replace")
    with open(folder + ".stderr", "w") as f:
        f.write(stderr)
    with open(folder + ".stdout", "wb") as f:
        f.write(p.stdout)
    with open(peak_file) as f:
        peak_kb = int(f.read().split()[-1])
    report = json_report(stderr)
    result = {"status": p.returncode, "stdout": p.stdout, "json": report, "files": outputs_of(folder, stacks),
              "peak_mb": peak_kb * 1024 / 1e6, "seconds": seconds,
              "code": json.loads(report).get("code") if report else None}
    for name in stacks:
        os.unlink(os.path.join(folder, name))
    return side, result


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=os.path.dirname(here))
    ap.add_argument("--linux", default="build")
    ap.add_argument("--windows", default="build-windows")
    ap.add_argument("--windows64", default="build-windows64")
    ap.add_argument("--calls", default=None)
    ap.add_argument("--jobs", type=int, default=3, help="runs at a time (each holds about 1 GB)")
    a = ap.parse_args(argv)
    calls_file = a.calls or os.path.join(a.source, "tools", "checks", "windows_large_calls.txt")
    failures = Failures()
    targets = windows_targets(a.windows, a.windows64)

    stack_specs, calls = read_calls(calls_file)
    stacks = {name: make_stack(a.linux, os.path.join(a.windows, "large"), name, *spec)
              for name, spec in stack_specs.items()}
    for name, path in stacks.items():
        size = os.path.getsize(path)
        if not CAP * 0.99 <= size <= CAP:
            failures.add(f"{path}: {size:,} bytes, not just under {CAP:,}")
        print(f"stack {name}: {path}, {size:,} bytes", flush=True)
    before = {name: os.stat(path).st_mtime_ns for name, path in stacks.items()}

    out = os.path.abspath(os.path.join(a.windows, "large-check"))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    make_prefixes(targets)
    linux_xophost = os.path.abspath(os.path.join(a.linux, "bin", "xophost"))

    jobs = []
    for index, (number, plugin, options, function, args) in enumerate(calls, 1):
        base = os.path.join(out, f"{index:03d}-{plugin}-{function}")
        so = os.path.abspath(os.path.join(a.linux, "plugins", plugin + ".so"))
        jobs.append((index, "linux", [linux_xophost, "--json"] + options + [so, function] + args,
                     os.path.join(base, "linux"), None))
        for t in targets:
            xop = os.path.abspath(t.plugin(plugin))
            jobs.append((index, t.name, t.command(options, xop, function, args), os.path.join(base, t.name),
                         t.wine_env))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futures = {pool.submit(run, side, cmd, folder, stacks, env): index
                   for index, side, cmd, folder, env in jobs}
        for fut in concurrent.futures.as_completed(futures):
            side, result = fut.result()
            results.setdefault(futures[fut], {})[side] = result

    rows = []
    for index, (number, plugin, options, function, args) in enumerate(calls, 1):
        label = shlex.join([plugin] + options + [function] + args)
        runs = results[index]
        lin = runs["linux"]
        problems = []
        if lin["code"] != 0:
            problems.append(f"the Linux call ended with code {lin['code']} (exit status {lin['status']})")
        for t in targets:
            win = runs[t.name]
            if win["code"] != 0:
                problems.append(f"the {t.label} call ended with code {win['code']} (exit status {win['status']})")
            problems += compare_with_linux(lin, win, {}, t.label)[0]
        if problems:
            failures.add(f"line {number}: {label}\n     " + "\n     ".join(problems) +
                         f"\n     (see {os.path.join(out, f'{index:03d}-{plugin}-{function}')})")
        else:
            files = ", ".join(f"{n} {len(b):,} bytes" for n, b in lin["files"].items())
            print(f"ok   {label}  ({files})", flush=True)
        rows.append((function, frames_of(function, args), [runs[s] for s in ["linux"] + [t.name for t in targets]]))

    for name, path in stacks.items():
        if os.stat(path).st_mtime_ns != before[name]:
            failures.add(f"the stack {path} was changed")

    sides = ["Linux"] + [t.label for t in targets]
    print()
    print("| function | frames | " + " | ".join(f"{s} MB" for s in sides) + " | " +
          " | ".join(f"{s} s" for s in sides) + " |")
    print("|---|---|" + "---|" * (2 * len(sides)))
    for function, frames, rs in rows:
        print(f"| `{function}` | {frames} | " + " | ".join(f"{r['peak_mb']:.0f}" for r in rs) + " | " +
              " | ".join(f"{r['seconds']:.1f}" for r in rs) + " |")
    print()
    print(f"windows large check: {len(calls)} call(s), Linux and {' and '.join(t.label for t in targets)}, "
          f"{len(failures.items)} failure(s)")
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
