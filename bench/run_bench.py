#!/usr/bin/python3
"""make bench: our whole calls and kernels next to the Python pipelines a
user runs today (tifffile, numpy, multipletau), on the same stacks, in one
table.

    /usr/bin/python3 bench/run_bench.py [--build BUILD] [--smoke]
    /usr/bin/python3 bench/run_bench.py --compare OLD.json NEW.json

The stacks (BUILD/bench/stack_WxHxN.tif, made by make_bench_stack) are made
once and kept, and read afresh before the first call (warm). Each call is
one xophost process, timed from start to exit (wall seconds; the best of
two runs for the pixel calls, of three for the short ones) with its peak
resident set. Beside it stands its floor, measured in the same run on the
same stack right after the call (which leaves the stack in the page cache):
one io_floor process (bench/io_floor.cpp), timed the same way (the best of
FLOOR_RUNS), which maps the whole stack populated and writes as many bytes
as the call wrote, to as many files in the same folder. Each peer pipeline
is one Python process with one thread for the numeric libraries, timed the
same way. The kernels run under Google Benchmark on traces our own
tif_program takes from the small stack. The table goes to standard output
and to BUILD/bench/results.json (the one before it kept as
results-previous.json). Targets are information only: the script fails
only when one of our calls fails.

--smoke runs every xophost call and its floor once on stacks of
SMOKE_FRAMES frames, in BUILD/bench/smoke, without the peers, the Python
rows or the kernels, and fails when a call or a floor fails: a check that
the script and io_floor keep working, in seconds; its figures mean nothing.

Only the standard library here; the peers (bench/peers.py) use numpy,
tifffile and multipletau.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
FRAMES = 20000
SMOKE_FRAMES = 200
FLOOR_RUNS = 5
M, LEVELS, LINEAR_LAGS = 16, 11, 1000
# The pairs tif_program_s correlates together, a full group of the error
# mode's correlator (kErrorGroup, kernels/dispatch.h): the kernel row times
# one group, and the call makes 4096 / ERROR_GROUP of them.
ERROR_GROUP = 8
SEED = 2026
MB = 1e6
PYTHON = "/usr/bin/python3"  # Debian's, with python3-numpy, python3-tifffile, python3-multipletau
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

# On the 64 x 64 stack: two 3 x 3 blocks side by side (region A leading), one
# pixel, one row of pixels.
WIDTH = 64
REGION_A = [r * WIDTH + c for r in range(20, 23) for c in range(20, 23)]
REGION_B = [r * WIDTH + c for r in range(20, 23) for c in range(23, 26)]
PIXEL = 32 * WIDTH + 32
ROW = [32 * WIDTH + c for c in range(WIDTH)]


# What each timed program starts with: timed(call, runs), the seconds of
# `runs` calls of call() one after the other.
TIMED = """
import sys, time
def timed(call, runs):
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        seconds.append(time.perf_counter() - start)
    return seconds
"""


# The blocking error's rows' program: the map of the large stack on every
# core without and with sd="blocking", with its segments in the same pass,
# and followed by fcs.map_segments (a second pass), each the best of two
# inside one process; then one core's map and blocking error of a 32 x 32
# crop, the arithmetic's own ratio. Prints the seconds as JSON on standard
# error.
BLOCKING_BENCH = TIMED + """
import json
import stackcorr
from stackcorr import fcs
path, m = sys.argv[1], int(sys.argv[2])
def best(call):
    return min(timed(call, 2))
def with_map_segments():
    run = stackcorr.map_run(path, m=m, box=1, sd="blocking")
    fcs.map_segments(path, run, box=1, m=m)
stackcorr.image_correlation(path, m=m, box=1)
out = {"map": best(lambda: stackcorr.map_run(path, m=m, box=1)),
       "blocking": best(lambda: stackcorr.map_run(path, m=m, box=1, sd="blocking")),
       "segments": best(lambda: stackcorr.map_run(path, m=m, box=1, sd="blocking", segments=True)),
       "map_segments": best(with_map_segments)}
crop = stackcorr.read_stack(path)[:, :32, :32].copy()
out["one_core_map"] = best(lambda: stackcorr.image_correlation(crop, m=m, threads=1))
out["one_core_blocking"] = best(lambda: stackcorr.image_correlation(crop, m=m, threads=1, sd="blocking"))
print(json.dumps(out), file=sys.stderr)
"""


# One map timed inside its process: the stack, m and the threads.
MAP_BENCH = TIMED + """
import stackcorr
seconds = timed(lambda: stackcorr.image_correlation(%r, m=%d, box=1, threads=%d), 2)
print(seconds[0], min(seconds), file=sys.stderr)
"""

# The two steps of that map that come before its boxes: the stack opened
# (its IFDs walked, on one thread) and the window's bounds found (on the
# map's threads), each the best of three; prints their seconds as JSON on
# standard error.
MAP_STEPS_BENCH = TIMED + """
import json
from stackcorr import native
path, frames, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def best(call):
    return min(timed(call, 3))
def bounds():
    opened = native.MapStack(path)
    start = time.perf_counter()
    opened.window(1, frames, 0, 1, threads)
    return time.perf_counter() - start
native.MapStack(path)
print(json.dumps({"open": best(lambda: native.MapStack(path)),
                  "bounds": min(bounds() for _ in range(3))}), file=sys.stderr)
"""

# The fit_map row's program: builds the map, fits it twice and prints the
# first fit's seconds and the better of the two on standard error (the first
# also pays for the memory the process first touches, as the map's does).
FIT_BENCH = TIMED + """
import numpy as np
import stackcorr
tau = stackcorr.lag_times("multi_tau", 20, 9)
rng = np.random.default_rng(0)
D = rng.uniform(0.5, 5.0, 128 * 128)
R, _ = stackcorr.fit._model_parts(tau * 1e-3, D, 0.1, 0.16)
sd = np.full(R.shape, 0.01)
g = 1.0 + R / 1.2 + rng.normal(0.0, 1.0, R.shape) * sd
g[:, 0] = np.nan
result = stackcorr.BlockingCorrelation(tau, g.reshape(128, 128, -1).astype(np.float32),
                                       sd.reshape(128, 128, -1).astype(np.float32))
fits = []
seconds = timed(lambda: fits.append(stackcorr.fit_map(result, 0.1, 0.16, 1e-3)), 2)
assert all((fit.status == 0).mean() > 0.95 for fit in fits)
print(seconds[0], min(seconds), file=sys.stderr)
"""


def measure(cmd, cwd, env=None):
    """Runs cmd to its end: (wall seconds, peak RSS in bytes, exit status, stderr)."""
    with tempfile.TemporaryFile() as err, open(os.devnull, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen([str(c) for c in cmd], cwd=cwd, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return seconds, usage.ru_maxrss * 1024, proc.returncode, err.read().decode(errors="replace")


def best_of(runs, cmd, cwd, env=None):
    """The fastest of `runs` runs: (seconds, peak RSS, exit status, stderr); stops at a failure."""
    best = None
    for _ in range(runs):
        result = measure(cmd, cwd, env)
        if result[2] != 0:
            return result
        if best is None or result[0] < best[0]:
            best = result
    return best


def call_failure(status, stderr):
    """Why an xophost call failed, or None: exit status 0 and a clean --json report."""
    if status != 0:
        last = stderr.strip().splitlines()[-1:]
        return "exit status %d: %s" % (status, last[0] if last else "nothing on standard error")
    try:
        report = json.loads(stderr.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return "no JSON report on standard error"
    if report.get("code") != 0 or report.get("faults"):
        return "code %s, faults %s" % (report.get("code"), report.get("faults"))
    return None


def ensure_stack(build, out, width, height, frames):
    path = out / ("stack_%dx%dx%d.tif" % (width, height, frames))
    if not path.exists():
        print("making %s (once; it is kept)" % path, flush=True)
        part = path.with_suffix(".part")
        command = [build / "bin" / "make_bench_stack", part, width, height, frames, SEED]
        subprocess.run([str(a) for a in command], check=True, stdout=subprocess.DEVNULL)
        os.replace(part, path)
    return path


def ensure_float_stack(stack, python_env):
    """The samples of `stack` as a float32 TIFF beside it (written once, by
    tifffile through the module's reader)."""
    path = stack.with_name(stack.stem + "_float32.tif")
    if not path.exists():
        part = path.with_name(path.name + ".part")
        code = ("import sys, numpy, stackcorr, tifffile\n"
                "tifffile.imwrite(sys.argv[2], stackcorr.read_stack(sys.argv[1]).astype(numpy.float32), "
                "photometric='minisblack')\n")
        subprocess.run([PYTHON, "-c", code, str(stack), str(part)], env=python_env, check=True)
        os.replace(part, path)
    return path


def wave(path, values):
    path.write_text("".join("%d\n" % v for v in values))
    return "f64:%s" % path


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": os.cpu_count(), "cpu": model, "load_average": [round(v, 2) for v in os.getloadavg()]}


def google_benchmarks(program, env):
    """Each benchmark of a Google Benchmark program: (name, seconds a call, items a second)."""
    run = subprocess.run([str(program), "--benchmark_format=json"], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        print("%s: exit status %d (not counted)" % (program.name, run.returncode))
        return {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    found = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration" and "error_occurred" not in b:
            found[b["name"]] = (b["real_time"] * scale[b["time_unit"]], b.get("items_per_second"))
    return found


# Reads a stack (argv[1]) into the page cache afresh: dropped from the
# cache, then read through a mapping that asks for huge pages, which leaves
# it in 2 MiB pieces where the file system allows.
WARM = """
import mmap, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
if hasattr(os, "posix_fadvise"):
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
with mmap.mmap(fd, size, prot=mmap.PROT_READ) as view:
    if hasattr(mmap, "MADV_HUGEPAGE"):
        view.madvise(mmap.MADV_HUGEPAGE)
    for at in range(0, size, mmap.PAGESIZE):
        view[at]
os.close(fd)
"""


def warm(stack):
    """Reads `stack` into the page cache afresh (WARM), so that no call is the first to read it from the disk (the
    peers read it after ours) and every run finds it cached alike: how a stack was last read otherwise decides (4
    KiB pages or large pieces) what mapping and unmapping it cost, up to tens of milliseconds on the large stack.
    In a process of its own: a child's peak RSS counts its parent's at the fork."""
    subprocess.run([PYTHON, "-c", WARM, str(stack)], check=True)


def measure_floor(io_floor, stack, files, scratch, runs):
    """The floor under a call that read `stack` and wrote `files` ({name: bytes}, None for a file it did not
    write): io_floor's best of `runs` in `scratch`, its outputs removed after. ({figures}, None), or (None,
    why it failed)."""
    outputs = [(scratch / ("floor_" + name), size) for name, size in files.items() if size is not None]
    cmd = [io_floor, stack] + [a for path, size in outputs for a in (path, size)]
    seconds, rss, status, stderr = best_of(runs, cmd, scratch)
    sizes = [path.stat().st_size if path.exists() else None for path, _ in outputs]
    for path, _ in outputs:
        path.unlink(missing_ok=True)
    if status != 0:
        last = stderr.strip().splitlines()[-1:]
        return None, "exit status %d: %s" % (status, last[0] if last else "nothing on standard error")
    try:
        inside = json.loads(stderr.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return None, "no JSON report on standard error"
    mapped, written = stack.stat().st_size, sum(size for _, size in outputs)
    if inside.get("mapped") != mapped or inside.get("written") != written or sizes != [n for _, n in outputs]:
        return None, "mapped %s of %d bytes, wrote %s of %d" % (inside.get("mapped"), mapped,
                                                              inside.get("written"), written)
    return {"floor_s": seconds, "floor_rss_mb": rss / MB, "floor_inside_s": inside["seconds"],
            "floor_map_s": inside["map_s"], "floor_write_s": inside["write_s"], "floor_mapped_mb": mapped / MB,
            "floor_written_mb": written / MB}, None


# A target: from a row, (the figure it is about, whether it is met, how the
# table names it), or None while the figure is missing.
def ratio_target(minimum):
    def target(row):
        value = row.get("speedup")
        return None if value is None else (value, value >= minimum, ">= %gx" % minimum)
    return target


def floor_target(maximum):
    def target(row):
        value = row.get("ours_over_floor")
        return None if value is None else (value, value <= maximum, "<= %gx floor" % maximum)
    return target


def rate_target(minimum, unit, scale=1.0, rate=None):
    def target(row):
        value = (rate or (lambda r: r["ours_rate"]))(row) / scale
        return value, value >= minimum, ">= %s %s (%s %s)" % (figure(minimum), unit, figure(value), unit)
    return target


def run(build, smoke=False):
    build = build.resolve()
    xophost, plugins, io_floor = build / "bin" / "xophost", build / "plugins", build / "bin" / "io_floor"
    out = build / "bench" / "smoke" if smoke else build / "bench"
    frames = SMOKE_FRAMES if smoke else FRAMES
    floor_runs = 1 if smoke else FLOOR_RUNS
    scratch = out / "run"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    info = machine()
    print("machine: %d cores, %s, load average %s" % (info["nproc"], info["cpu"], info["load_average"]), flush=True)
    small = ensure_stack(build, out, 64, 64, frames)
    large = ensure_stack(build, out, 128, 128, frames)
    stacks = {p.name: p.stat().st_size for p in (small, large)}
    for stack in (small, large):
        warm(stack)
    print("stacks: %s" % ", ".join("%s %s bytes" % (n, "{:,}".format(b)) for n, b in stacks.items()), flush=True)
    window_small, window_large = frames * 64 * 64, frames * 128 * 128

    every_pixel = wave(scratch / "every_pixel.txt", range(64 * 64))
    region_a, region_b = wave(scratch / "region_a.txt", REGION_A), wave(scratch / "region_b.txt", REGION_B)
    row = wave(scratch / "row.txt", ROW)
    s = scratch

    def box(plugin, function, *args):
        return [xophost, "--json", plugins / plugin, function, *args]

    # name, stack, command, repeats, window samples, the files it writes, peer pipeline, targets
    calls = [
        ("tif_program: 4096 pixels, m 16, L 11", small,
         box("boxcorr.so", "tif_program", small, s / "tp_corr.bin", s / "tp_trace.bin", 1, frames, 0, 1, M, LEVELS,
             every_pixel, every_pixel), 2, window_small, ["tp_corr.bin", "tp_trace.bin"],
         ("box", small), [ratio_target(14)]),
        ("tif_program_s: 4096 pixels, m 16, L 11", small,
         box("boxcorr_err.so", "tif_program_s", s / "tps_err.bin", small, s / "tps_corr.bin", s / "tps_trace.bin", 1,
             frames, 0, 1, M, LEVELS, every_pixel, every_pixel), 2, window_small,
         ["tps_err.bin", "tps_corr.bin", "tps_trace.bin"], ("box", small), [ratio_target(8)]),
        ("randomshape_program: 3x3 pair, m 16, L 11", small,
         box("regioncorr.so", "randomshape_program", small, s / "rs_corr.bin", s / "rs_trace.bin", 1, frames, 0, M,
             LEVELS, region_a, region_b), 3, window_small, ["rs_corr.bin", "rs_trace.bin"],
         ("region", small, ",".join(map(str, REGION_A)), ",".join(map(str, REGION_B))), []),
        ("linear_acf: 64 pixels, L 1000", small,
         box("boxlag.so", "linear_acf", small, s / "la_corr.bin", s / "la_trace.bin", 1, frames, 0, 1, LINEAR_LAGS,
             row, row), 3, window_small, ["la_corr.bin", "la_trace.bin", "array.txt", "array1.txt"],
         ("linear", small, ",".join(map(str, ROW)), LINEAR_LAGS), [ratio_target(2)]),
        ("linear_acf_random: 3x3 pair, L 1000", small,
         box("regionlag.so", "linear_acf_random", small, s / "lr_corr.bin", s / "lr_trace.bin", 1, frames, 0, 0,
             LINEAR_LAGS, region_a, region_b), 3, window_small, ["lr_corr.bin", "lr_trace.bin"],
         ("linear_region", small, ",".join(map(str, REGION_A)), ",".join(map(str, REGION_B)), LINEAR_LAGS), []),
        ("all_tif_corr: 128x128", large,
         box("meanframe.so", "all_tif_corr", large, s / "mean.txt"), 3, window_large, ["mean.txt"],
         ("mean", large), [ratio_target(2), floor_target(2.5)]),
        ("fixed cost: tif_program, 1 pixel, L 1", small,
         box("boxcorr.so", "tif_program", small, s / "fc_corr.bin", s / "fc_trace.bin", 1, frames, 0, 1, M, 1,
             "f64:%d" % PIXEL, "f64:%d" % PIXEL), 3, window_small, ["fc_corr.bin", "fc_trace.bin"], None,
         [rate_target(1, "GB/s", 1e9, lambda r: small.stat().st_size / r["ours_s"])]),
    ]

    rows, failures, outputs, peer_cache = [], [], {}, {}
    peer_env = dict(os.environ, **ONE_THREAD)

    def add_floor(r, stack, files):
        """Sets the floor of row r, which read `stack` and wrote `files`, beside it; a floor that fails is not
        counted, but fails a smoke run."""
        floor, why = measure_floor(io_floor, stack, files, scratch, floor_runs)
        if floor is None:
            print("  floor failed (not counted): %s" % why)
            if smoke:
                failures.append("the floor of %s: %s" % (r["what"], why))
            return
        r.update(floor, ours_over_floor=r["ours_s"] / floor["floor_s"])

    for what, stack, cmd, repeats, samples, files, peer, targets in calls:
        print("running %s" % what, flush=True)
        seconds, rss, status, stderr = best_of(1 if smoke else repeats, cmd, scratch)
        failure = call_failure(status, stderr)
        if failure:
            failures.append("%s: %s" % (what, failure))
            print("  FAILED: %s" % failure)
        outputs[what] = {f: (scratch / f).stat().st_size if (scratch / f).exists() else None for f in files}
        r = {"what": what, "ours_s": seconds, "ours_rate": samples / seconds, "ours_rss_mb": rss / MB,
             "rss_limit_mb": (1.2 * samples * 2 + 64 * MB) / MB, "failed": bool(failure)}
        add_floor(r, stack, outputs[what])
        if peer is not None and not smoke:
            if peer not in peer_cache:
                print("running the peer of %s" % what, flush=True)
                cmd_peer = [PYTHON, HERE / "peers.py", *peer]
                result = best_of(1 if peer[0] == "box" else 2, cmd_peer, scratch, peer_env)
                if result[2] != 0:
                    print("  peer failed (not counted): %s" % result[3].strip()[-300:])
                peer_cache[peer] = result
            p_seconds, p_rss, p_status, _ = peer_cache[peer]
            if p_status == 0:
                r.update(peer_s=p_seconds, peer_rss_mb=p_rss / MB, speedup=p_seconds / seconds)
        rows.append((r, targets))
    if smoke:
        return finish(out, {"machine": info, "time": time.strftime("%Y-%m-%d %H:%M:%S"), "frames": frames,
                            "stacks": stacks, "smoke": True}, rows, {}, outputs, failures)

    # The Python module's box map of the large stack, timed inside its
    # process (the call alone: numpy's and the module's import, about 0.2 s,
    # is the process's and not the map's; the better of two calls, as the
    # blocking error's rows take it, the first call's seconds kept as
    # first_call_s: it also pays for the memory the process first touches),
    # on one thread and on every core;
    # the peak RSS is the process's. Its floor is the large stack's map, with
    # nothing written.
    python_env = dict(os.environ, PYTHONPATH=str(build / "python"))
    map_timed = {}
    # The one-thread and the every-core processes alternate, three of each,
    # so that both see the machine alike (its single-thread speed moves by
    # a third from minute to minute); each keeps the process whose better
    # call was the best. After them, the machine's own scaling of
    # arithmetic over its cores (core_scaling), in the ratio's ceiling.
    counts = (1, info["nproc"])
    runs = {threads: None for threads in counts}
    print("running image_correlation on 1 and %d threads, alternately" % info["nproc"], flush=True)
    for _ in range(3):
        for threads in counts:
            code = MAP_BENCH % (str(large), M, threads)
            result = measure([PYTHON, "-c", code], scratch, python_env)
            call_s = float(result[3].split()[-1]) if result[2] == 0 else float("nan")
            kept = runs[threads]
            # A failure is kept (and reported); else the best call.
            if kept is None or (kept[0][2] == 0 and (result[2] != 0 or call_s < kept[1])):
                runs[threads] = (result, call_s)
    cores = {}
    scaled = subprocess.run([str(build / "bin" / "core_scaling"), str(info["nproc"]), "5"], cwd=scratch,
                            capture_output=True, text=True)
    if scaled.returncode == 0:
        cores = json.loads(scaled.stdout.strip().splitlines()[-1])
    else:
        failures.append("core_scaling: exit status %d: %s" % (scaled.returncode, scaled.stderr.strip()[-300:]))
    for threads in counts:
        what = "image_correlation: 128x128, box 1, m 16, %d %s" % (threads, "thread" if threads == 1 else "cores")
        (seconds, rss, status, stderr), _ = runs[threads]
        first_s, call_s = (float(v) for v in stderr.split()[-2:]) if status == 0 else (float("nan"),) * 2
        if status != 0:
            failures.append("%s: exit status %d: %s" % (what, status, stderr.strip()[-300:]))
            print("  FAILED: %s" % stderr.strip()[-300:])
        map_timed[threads] = call_s
        r = {"what": what, "ours_s": call_s, "first_call_s": first_s, "process_s": seconds,
             "ours_rate": window_large / call_s,
             "ours_rss_mb": rss / MB, "rss_limit_mb": (1.3 * large.stat().st_size + 64 * MB) / MB,
             "failed": status != 0}
        add_floor(r, large, {})
        _, _, steps_status, steps_err = measure([PYTHON, "-c", MAP_STEPS_BENCH, large, frames, threads], scratch,
                                                python_env)
        steps = json.loads(steps_err.strip().splitlines()[-1]) if steps_status == 0 else {}
        r.update(open_s=steps.get("open", float("nan")), bounds_s=steps.get("bounds", float("nan")))
        if threads == 1:
            rows.append((r, []))
            continue
        one = rows[-1][0]
        r["core_scaling"] = cores.get("chain", {}).get("scaling", float("nan"))
        r["core_scaling_lanes"] = cores.get("lanes", {}).get("scaling", float("nan"))

        def scaling(row, one=one, cores=threads):
            # What the ratio could be if every box's work spread over the
            # cores as a dependent chain of arithmetic does (core_scaling's
            # chain: the machine's clock under every core alone, the most
            # any work gets): the open and the bounds as they are.
            boxes_one = one["ours_s"] - one["open_s"] - one["bounds_s"]
            spread = min(float(cores), row["core_scaling"]) if row["core_scaling"] == row["core_scaling"] else cores
            ceiling = one["ours_s"] / (row["open_s"] + row["bounds_s"] + boxes_one / spread)
            row["scaling_ceiling"] = ceiling
            ratio = one["ours_s"] / row["ours_s"]
            return (ratio, ratio >= 12,
                    ">= 12 x its one-thread time (%.1fx; ceiling %.1fx: its open %s s on one thread and its "
                    "window's bounds %s s, the boxes' work spread over %d cores as a dependent chain of "
                    "arithmetic spreads, %.1fx; the correlator's lag products alone, in cache, spread %.1fx)" % (
                        ratio, ceiling, figure(row["open_s"]), figure(row["bounds_s"]), cores, spread,
                        row["core_scaling_lanes"]))
        rows.append((r, [rate_target(1e9, "samples/s"), scaling]))
    exact_s = rows[-1][0]["ours_s"]

    # The same map of the same samples as float32 (a TIFF file the plug-ins
    # refuse), in double precision, against the 16-bit map above.
    what = "image_correlation, double: 128x128 float32, box 1, m 16, %d cores" % info["nproc"]
    print("running %s" % what, flush=True)
    floats = ensure_float_stack(large, python_env)
    code = MAP_BENCH % (str(floats), M, info["nproc"])
    seconds, rss, status, stderr = best_of(3, [PYTHON, "-c", code], scratch, python_env)
    call_s = float(stderr.split()[-1]) if status == 0 else float("nan")  # the better of its two calls
    if status != 0:
        failures.append("%s: exit status %d: %s" % (what, status, stderr.strip()[-300:]))
        print("  FAILED: %s" % stderr.strip()[-300:])
    r = {"what": what, "ours_s": call_s, "process_s": seconds, "ours_rate": window_large / call_s,
         "ours_rss_mb": rss / MB,
         "rss_limit_mb": (1.3 * floats.stat().st_size + 64 * MB) / MB, "failed": status != 0}
    add_floor(r, floats, {})
    rows.append((r, [lambda row: (row["ours_s"] / exact_s, row["ours_s"] <= 1.5 * exact_s,
                                  "<= 1.5 x the 16-bit map's %s s (%.2fx)" % (figure(exact_s),
                                                                               row["ours_s"] / exact_s))]))

    # The blocking error with the map (sd="blocking"), its segments in the
    # same pass, and map_segments after the map, against the map alone, all
    # timed inside one process; beside them one core's ratio on a crop,
    # what the arithmetic itself costs (its series' three quotients a product
    # are the floor the cores divide).
    kernel_seconds = {}  # Google Benchmark's seconds a call, by name (filled with the kernel rows below)
    print("running the blocking error rows", flush=True)
    seconds, rss, status, stderr = measure([PYTHON, "-c", BLOCKING_BENCH, large, M], scratch, python_env)
    if status != 0:
        failures.append("the blocking error rows: exit status %d: %s" % (status, stderr.strip()[-300:]))
        print("  FAILED: %s" % stderr.strip()[-300:])
        timed = {}
    else:
        timed = json.loads(stderr.strip().splitlines()[-1])
    one_core = (timed["one_core_blocking"] / timed["one_core_map"]) if timed else float("nan")

    # The floor under them (set when the kernels have run): the map's time a
    # box on one core (the crop's) plus its blocking error's quotients alone
    # (BM_StackBlockingQuotients, a pixel's series), over the map's time a box.
    crop_boxes = 32 * 32

    def blocking_floor():
        quotients = kernel_seconds.get("BM_StackBlockingQuotients")
        if quotients is None or not timed:
            return float("nan")
        map_box = timed["one_core_map"] / crop_boxes
        return (map_box + quotients) / map_box

    def blocking_row(what, key):
        map_s = timed.get("map", float("nan"))
        r = {"what": what, "ours_s": timed.get(key, float("nan")), "failed": status != 0}
        r["ours_rate"] = window_large / r["ours_s"]
        r["one_core_ratio"] = one_core

        def target(row):
            r["floor_ratio"] = blocking_floor()
            return (row["ours_s"] / map_s, row["ours_s"] <= 2 * map_s,
                    "<= 2x the map's %s s (%.2fx; one core %.2fx; floor %.2fx: the map and its series' quotients "
                    "alone)" % (figure(map_s), row["ours_s"] / map_s, one_core, r["floor_ratio"]))
        rows.append((r, [target]))

    blocking_row("map, sd=blocking: 128x128, box 1, m 16, %d cores" % info["nproc"], "blocking")
    blocking_row("map, sd=blocking, segments in the pass", "segments")
    blocking_row("map, sd=blocking, then map_segments", "map_segments")

    # fit_map on a 128 x 128 map of 100-slot curves (m 20, L 9): the model of
    # a 1 x 1 box with D drawn from 0.5 .. 5 um^2/s, Gaussian noise of the
    # given standard errors, weighted; timed inside one Python process, the
    # better of two calls like the map it is set against (first_call_s kept).
    what = "fit_map: 128x128 boxes, 100 slots, %d cores" % info["nproc"]
    print("running %s" % what, flush=True)
    seconds, rss, status, stderr = best_of(3, [PYTHON, "-c", FIT_BENCH], scratch, python_env)
    first_s, fit_s = (float(v) for v in stderr.split()[-2:]) if status == 0 else (float("nan"),) * 2
    if status != 0:
        failures.append("%s: exit status %d: %s" % (what, status, stderr.strip()[-300:]))
        print("  FAILED: %s" % stderr.strip()[-300:])
    r = {"what": what, "ours_s": fit_s, "first_call_s": first_s, "ours_rate": 128 * 128 / fit_s,
         "failed": status != 0}
    # The fit of the map against the map itself: the image_correlation row's
    # seconds on every core (a map of the same 16,384 boxes).
    map_s = exact_s
    rows.append((r, [lambda row: (row["ours_rate"] / info["nproc"], row["ours_rate"] / info["nproc"] >= 2000,
                                  ">= 2000 fits/s a core (%s)" % figure(row["ours_rate"] / info["nproc"])),
                     lambda row: (row["ours_s"] / map_s, row["ours_s"] <= map_s,
                                  "<= the map's %s s (%.2fx)" % (figure(map_s), row["ours_s"] / map_s))]))

    # The traces the kernels run on: regions A and B and the pixel, as our
    # tif_program writes them (32-bit sums a frame).
    traces = scratch / "traces"
    traces.mkdir()
    corners = "f64:%d,%d" % (REGION_A[0], REGION_B[0])
    for side, first, name in ((3, corners, "regions"), (1, "f64:%d" % PIXEL, "pixel")):
        _, _, status, stderr = measure(
            box("boxcorr.so", "tif_program", small, traces / (name + "_corr.bin"), traces / (name + ".i32"), 1,
                frames, 0, side, M, 1, first, first), scratch)
        failure = call_failure(status, stderr)
        if failure:
            failures.append("traces of the %s: %s" % (name, failure))
    regions = (traces / "regions.i32").read_bytes() if (traces / "regions.i32").exists() else b""
    (traces / "region_a.i32").write_bytes(regions[: frames * 4])
    (traces / "region_b.i32").write_bytes(regions[frames * 4:])

    print("running the kernels (Google Benchmark)", flush=True)
    bench_env = dict(os.environ, STACKCORR_BENCH_TRACES=str(traces))
    kernels = {}
    for program in sorted((build / "bin").glob("*_bench")):
        for name, figures in google_benchmarks(program, bench_env).items():
            kernels["%s %s" % (program.name, name)] = figures

    kernel_rows = [
        ("eight_lag_correlate: 3x3 pair, m 16, L 11", "BM_StackEightLag",
         ("kernel_eight", traces / "region_a.i32", traces / "region_b.i32"), [ratio_target(10)]),
        ("multi-tau exact: 1 pixel, m 16, L 11", "BM_StackMultiTauExactPixel",
         ("kernel_multi_tau", traces / "pixel.i32"), []),
        ("multi-tau error: 1 pixel, m 16, L 11", "BM_StackMultiTauErrorPixel",
         ("kernel_multi_tau", traces / "pixel.i32"), []),
        ("multi-tau error: %d pixels together, m 16, L 11" % ERROR_GROUP, "BM_StackMultiTauErrorGroup", None, []),
        ("blocking error: 1 pixel, m 16, L 11", "BM_StackBlockingPixel", None, []),
        ("its floor: the series' quotients alone", "BM_StackBlockingQuotients", None, []),
        ("linear_lag_corr: 1 pixel, L 1000", "BM_StackLinearLag",
         ("kernel_linear", traces / "pixel.i32", LINEAR_LAGS), [rate_target(5e9, "products/s")]),
    ]
    for what, name, peer, targets in kernel_rows:
        figures = kernels.get("stack_kernels_bench " + name)
        if figures is None:
            print("%s: no figures (not counted)" % name)
            continue
        r = {"what": what, "ours_s": figures[0], "ours_rate": figures[1]}
        kernel_seconds[name] = figures[0]
        if peer is None:
            rows.append((r, targets))
            continue
        if peer not in peer_cache:
            print("running the peer of %s" % what, flush=True)
            peer_run = subprocess.run([str(a) for a in (PYTHON, HERE / "peers.py", *peer)], env=peer_env,
                                      capture_output=True, text=True)
            peer_cache[peer] = json.loads(peer_run.stdout)["seconds"] if peer_run.returncode == 0 else None
        if peer_cache[peer] is not None:
            r.update(peer_s=peer_cache[peer], speedup=peer_cache[peer] / figures[0])
        rows.append((r, targets))

    # What stops the pixel calls: their floor (the stack mapped, the files
    # written) plus their correlator alone on the stack's traces (a pixel's
    # time in the kernel rows, times the calls' 4096 pixels), against the
    # seconds their peer ratios ask for.
    pixels = 64 * 64
    for r, _ in rows:
        for call, kernel, per_call, ratio in (("tif_program:", "BM_StackMultiTauExactPixel", pixels, 14),
                                              ("tif_program_s:", "BM_StackMultiTauErrorGroup", pixels // ERROR_GROUP,
                                               8)):
            if r["what"].startswith(call) and kernel in kernel_seconds and "floor_s" in r:
                r["correlator_s"] = kernel_seconds[kernel] * per_call
                r["floor_with_correlator_s"] = r["floor_s"] + r["correlator_s"]
                if "peer_s" in r:
                    r["ratio_asks_s"] = r["peer_s"] / ratio

    return finish(out, {"machine": info, "time": time.strftime("%Y-%m-%d %H:%M:%S"), "frames": frames,
                        "stacks": stacks}, rows, kernels, outputs, failures)


def finish(out, report, rows, kernels, outputs, failures):
    """Sets each row's targets, prints the table and writes it to out/results.json; the exit status."""
    for r, targets in rows:
        found = [t for t in (target(r) for target in targets) if t is not None]
        if found:
            r["targets"] = [{"target": text, "value": value, "met": met} for value, met, text in found]
            # target, target_value and target_met as rows had them before the list: the texts joined, the
            # first figure, all met.
            r.update(target="; ".join(text for _, _, text in found), target_value=found[0][0],
                     target_met=all(met for _, met, _ in found))
        if "ours_rss_mb" in r:
            r["rss_met"] = r["ours_rss_mb"] <= r["rss_limit_mb"]
    report.update(rows=[r for r, _ in rows],
                  kernels=[{"benchmark": k, "seconds": v[0], "items_per_second": v[1]} for k, v in kernels.items()],
                  outputs=outputs, failures=failures)
    print_outputs(outputs)
    print_floors(report["rows"])
    print_correlator_floors(report["rows"])
    print_report(report)
    results = out / "results.json"
    if results.exists():
        os.replace(results, out / "results-previous.json")
    results.write_text(json.dumps(report, indent=1) + "\n")
    print("\nwritten to %s" % results)
    for f in failures:
        print("FAILED: %s" % f)
    return 1 if failures else 0


def print_outputs(outputs):
    print("\noutput files (bytes):")
    for what, files in outputs.items():
        print("  %-44s %s" % (what, ", ".join("%s %s" % (f, "missing" if n is None else "{:,}".format(n))
                                             for f, n in files.items())))


def print_floors(rows):
    """Each floor: its bytes, its process seconds (the table's "floor s") and the seconds io_floor measured
    inside itself (the map populated, the files written, all of it with the unmap)."""
    header = ("floor of", "mapped MB", "written MB", "process s", "inside s", "map s", "write s")
    lines = [(r["what"], "%.1f" % r["floor_mapped_mb"], "%.1f" % r["floor_written_mb"], figure(r["floor_s"]),
              figure(r["floor_inside_s"]), figure(r["floor_map_s"]), figure(r["floor_write_s"]))
             for r in rows if "floor_s" in r]
    if not lines:
        return
    print("\nfloors (io_floor: the stack mapped and populated from the page cache, the call's bytes written):")
    widths = [max(len(line[i]) for line in lines + [header]) for i in range(len(header))]
    for line in [header] + lines:
        print("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths))))


def print_correlator_floors(rows):
    found = [r for r in rows if "floor_with_correlator_s" in r]
    if not found:
        return
    print("\nfloors with the correlator (the floor above plus the correlator alone on the stack's traces, "
          "its kernel row's seconds for all 4096 pixels):")
    print("  %-44s %9s %13s %9s %8s %16s" % ("call", "floor s", "correlator s", "sum s", "ours s", "the ratio asks s"))
    for r in found:
        print("  %-44s %9s %13s %9s %8s %16s" % (r["what"], figure(r["floor_s"]), figure(r["correlator_s"]),
                                                 figure(r["floor_with_correlator_s"]), figure(r["ours_s"]),
                                                 figure(r.get("ratio_asks_s"))))


def figure(value, digits=3):
    if value is None:
        return "-"
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= limit:
            return "%.*g%s" % (digits, value / limit, suffix)
    return "%.*g" % (digits, value)


def print_report(report):
    m = report["machine"]
    print("\n%d frames; %d cores, %s; load average at the start %s" % (report["frames"], m["nproc"], m["cpu"],
                                                                       m["load_average"]))
    header = ("what", "ours s", "samples/s", "RSS MB", "floor s", "ours/floor", "peer s", "peer MB", "peer/ours",
              "target", "RSS target")
    lines = []
    for r in report["rows"]:
        targets = r.get("targets") or ([{"target": r["target"], "met": r["target_met"]}] if "target" in r else [])
        target = "; ".join("%s: %s" % (t["target"], "met" if t["met"] else "not yet") for t in targets) or "-"
        rss = "-"
        if "rss_met" in r:
            rss = "<= %.0f: %s" % (r["rss_limit_mb"], "met" if r["rss_met"] else "not yet")
        lines.append(("%s%s" % ("FAILED " if r.get("failed") else "", r["what"]), figure(r["ours_s"]),
                      figure(r["ours_rate"]), figure(r.get("ours_rss_mb")), figure(r.get("floor_s")),
                      times(r.get("ours_over_floor")), figure(r.get("peer_s")), figure(r.get("peer_rss_mb")),
                      times(r.get("speedup")), target, rss))
    widths = [max(len(line[i]) for line in lines + [header]) for i in range(len(header))]
    for line in [header] + lines:
        print("  ".join(c.ljust(w) if i in (0, 9, 10) else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths))))
    if not report["kernels"]:
        return
    print("\nkernels (Google Benchmark)")
    for k in report["kernels"]:
        print("  %-58s %10s s/call %10s items/s" % (k["benchmark"], figure(k["seconds"]),
                                                     figure(k["items_per_second"])))


def times(value):
    return "-" if value is None else figure(value) + "x"


def compare(old_path, new_path):
    """The rows of two results.json side by side, by name: our seconds and, where the run measured it (older
    results did not), our time over the floor."""
    old, new = (json.loads(Path(p).read_text()) for p in (old_path, new_path))
    before = {r["what"]: r for r in old["rows"]}
    pairs = [(before[r["what"]], r) for r in new["rows"] if r["what"] in before]
    width = max([len("what")] + [len(r["what"]) for _, r in pairs])
    line = "%-*s %10s %10s %8s %15s %15s"
    print(line % (width, "what", "old s", "new s", "old/new", "old ours/floor", "new ours/floor"))
    for o, r in pairs:
        print(line % (width, r["what"], figure(o["ours_s"]), figure(r["ours_s"]), figure(o["ours_s"] / r["ours_s"]),
                      times(o.get("ours_over_floor")), times(r.get("ours_over_floor"))))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=Path("build"), help="the build folder (default build)")
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"), help="compare two results.json, run nothing")
    parser.add_argument("--smoke", action="store_true",
                        help="every call and its floor once on stacks of %d frames, in BUILD/bench/smoke: "
                             "no peers, Python rows or kernels" % SMOKE_FRAMES)
    args = parser.parse_args()
    if args.compare:
        return compare(*args.compare)
    return run(args.build, args.smoke)


if __name__ == "__main__":
    sys.exit(main())
