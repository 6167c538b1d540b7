"""Batches of stacks: the map (and the fit) of every stack of a study, one
Dask task a stack, on a local cluster of worker processes or on a running
Dask scheduler's workers.

    batch(paths, out_dir, map_args, fit_args=None, client=None, progress=True)

Every task writes <name>.png, then <name>.npz, each under a temporary name
renamed when whole, so a stack's outputs are complete when its .npz is
there. The .npz holds what `python3 -m stackcorr map` saves and, when
fitted, what `fit` saves, with `batch`, the parameters and stack it was
made from, and `seconds`. A stack the reader refuses, or one whose worker
dies more often than Dask allows, fails alone; the summary says why.
"""
import csv
import glob
import json
import os
import sys
import time
import uuid

import numpy as np

from . import StackError, _threads, fcs, steps

COLUMNS = ("path", "name", "status", "error_code", "error", "stack_frames", "height", "width", "bytes", "frames",
           "first", "last", "box", "shift_dy", "shift_dx", "m", "levels", "mode", "background", "sd", "pixel_size",
           "psf_sigma", "frame_time", "weights", "boxes", "boxes_fitted", "boxes_not_converged",
           "boxes_too_few_points", "boxes_no_correlation", "D_median", "D_q25", "D_q75", "N_median", "N_q25",
           "N_q75", "seconds", "worker")

# A box's fit status as the summary counts it.
_STATUS_COLUMNS = {fcs.FITTED: "boxes_fitted", fcs.NOT_CONVERGED: "boxes_not_converged",
                   fcs.TOO_FEW_POINTS: "boxes_too_few_points", fcs.NO_CORRELATION: "boxes_no_correlation"}

STACK_SUFFIXES = (".tif", ".tiff")


def stack_paths(*patterns):
    """The stacks a command names: a folder gives its .tif and .tiff files
    (any case, not those of its subfolders), anything else is a glob pattern
    ('**' crosses folders). Sorted, each once; none at all raises ValueError."""
    found = []
    for pattern in patterns:
        pattern = os.fspath(pattern)
        if os.path.isdir(pattern):
            names = [os.path.join(pattern, n) for n in os.listdir(pattern)
                     if os.path.splitext(n)[1].lower() in STACK_SUFFIXES]
        else:
            names = glob.glob(pattern, recursive=True)
        found += sorted(n for n in names if os.path.isfile(n))
    paths = list(dict.fromkeys(found))
    if not paths:
        raise ValueError(f"no stacks in {', '.join(map(str, patterns))}")
    return paths


def output_names(paths):
    """Each stack's name, the stem of its file; two stacks of one name would
    write the same outputs, so they raise ValueError."""
    names = {}
    for path in paths:
        name = os.path.splitext(os.path.basename(os.fspath(path)))[0]
        if name in names:
            raise ValueError(f"{names[name]} and {os.fspath(path)} would both write {name}.npz; "
                             f"give them different names or batch them into different folders")
        names[name] = os.fspath(path)
    return list(names)


def batch(paths, out_dir, map_args, fit_args=None, client=None, progress=True, resume=False, workers=None,
          threads=None):
    """Maps, and fits when fit_args is given, every stack of `paths`: one
    Dask task a stack, writing <name>.npz and <name>.png into out_dir.

    map_args: image_correlation's parameters (box, shift, m, levels, mode,
    first, last, background, sd); fit_args: pixel_size, psf_sigma (um),
    frame_time (s) and weights ("auto" or "none"). client: a
    dask.distributed Client; None starts a LocalCluster of `workers` worker
    processes (default_workers: as many as the cores, the stacks and the
    memory allow), one stack at a time each, closed at the end. threads: the module's threads
    a stack (default: the worker's host's cores over the stacks that host
    runs at once). resume: a stack whose outputs are complete, from the same
    stack file and parameters, is not redone. progress: stacks done, failed
    and remaining on standard error.

    Returns one dict a stack, in the order of `paths`, with the COLUMNS, and
    writes them to out_dir/summary.csv. Parameters that no stack could take
    raise ValueError before any task starts."""
    paths = [os.fspath(p) for p in paths]
    names = output_names(paths)
    map_args = steps.map_arguments(map_args)
    map_args["shift"] = [int(v) for v in map_args["shift"]]
    fit_args = None if fit_args is None else steps.fit_arguments(fit_args)
    threads = None if threads is None else _threads(threads)
    if workers is not None and client is not None:
        raise ValueError("workers sets the size of the local cluster; it does not apply to a given client")
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)

    own_cluster = None
    if not paths:
        _write_summary(os.path.join(out_dir, "summary.csv"), [])
        return []
    if client is None:
        workers = workers if workers is not None else default_workers(paths)
        own_cluster, client = local_cluster(workers)
    rows = [None] * len(paths)
    try:
        _run(client, paths, names, out_dir, map_args, fit_args, threads, resume, progress, rows)
    finally:
        for k, row in enumerate(rows):
            if row is None:
                rows[k] = _row(paths[k], names[k], map_args, fit_args) | {"status": "not run",
                                                                         "error": "the batch was stopped"}
        _write_summary(os.path.join(out_dir, "summary.csv"), rows)
        if own_cluster is not None:
            client.close()
            own_cluster.close()
    return rows


# A worker's peak over one stack, from `make bench-batch`: the process, and
# the file's bytes three times over (the stack, its traces, the maps).
WORKER_BASE = 200 << 20
WORKER_FACTOR = 3


def default_workers(paths, available=None):
    """As many workers as there are cores and stacks, and as 80 % of the
    memory available holds at the peak a worker reaches over the largest
    stack; at least one."""
    if available is None:
        import psutil
        available = psutil.virtual_memory().available
    largest = max((os.path.getsize(p) for p in paths if os.path.isfile(p)), default=0)
    peak = WORKER_BASE + WORKER_FACTOR * largest
    return max(1, min(len(paths), _threads(None), int(0.8 * available) // peak))


# glibc's malloc, in the worker processes: Dask's nannies set
# MALLOC_TRIM_THRESHOLD_, which also stops malloc from raising its mmap
# threshold as large blocks are freed, so every numpy temporary above 128 KiB
# would be a fresh mapping, faulted in page by page (the blocking error and
# the fit took twice as long). Blocks up to 32 MiB come from the heap again.
WORKER_ENVIRONMENT = {"MALLOC_MMAP_THRESHOLD_": 32 << 20}


def local_cluster(workers, **options):
    """A LocalCluster of `workers` worker processes, one Dask thread each,
    with WORKER_ENVIRONMENT, and a Client of it: (cluster, client)."""
    import logging

    import dask
    from distributed import Client, LocalCluster

    settings = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_ENVIRONMENT.items()}
    with dask.config.set(settings):
        cluster = LocalCluster(n_workers=_threads(workers), threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.ERROR, **options)
    return cluster, Client(cluster)


def _run(client, paths, names, out_dir, map_args, fit_args, threads, resume, progress, rows):
    """Submits a task a stack and fills `rows` as they end; stopped early
    (Ctrl-C), it cancels the tasks not ended."""
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    slots = _slots_by_host(client)
    tag = uuid.uuid4().hex[:8]
    futures = {}
    for k, (path, name) in enumerate(zip(paths, names)):
        future = client.submit(run_stack, path, name, out_dir, map_args, fit_args, resume, threads, slots,
                               key=f"stackcorr-{name}-{tag}", pure=False)
        futures[future] = k
    counts = {"done": 0, "resumed": 0, "failed": 0}
    shown = _Progress(len(paths)) if progress else None
    try:
        for future in as_completed(futures):
            k = futures[future]
            try:
                rows[k] = future.result()
            except KilledWorker as death:
                rows[k] = _row(paths[k], names[k], map_args, fit_args) | {
                    "status": "failed", "error": f"its worker died every time it ran ({death}); the batch went on"}
            except Exception as failure:  # a fault of the task itself, not of the stack: reported, not raised
                rows[k] = _row(paths[k], names[k], map_args, fit_args) | {
                    "status": "failed", "error": f"{type(failure).__name__}: {failure}"}
            counts[rows[k]["status"]] += 1
            if shown:
                shown(counts)
    finally:
        left = [future for future, k in futures.items() if rows[k] is None]
        if left:
            client.cancel(left)


def _slots_by_host(client):
    """The stacks each host runs at once: the Dask threads of its workers."""
    slots = {}
    for info in client.scheduler_info().get("workers", {}).values():
        slots[info["host"]] = slots.get(info["host"], 0) + int(info.get("nthreads", 1))
    return slots


def _task_threads(threads, slots):
    if threads is not None:
        return threads
    try:
        from distributed import get_worker
        from distributed.comm import get_address_host
        worker = get_worker()
        host, own = get_address_host(worker.address), worker.state.nthreads
    except (ImportError, ValueError, AttributeError):
        host, own = None, 1
    return max(1, _threads(None) // max(1, slots.get(host, own)))


def run_stack(path, name, out_dir, map_args, fit_args, resume, threads, slots):
    """One stack's task: its outputs and its summary row. A refusal of the
    stack or of a parameter, and a failure to write, end in the row."""
    started = time.perf_counter()
    row = _row(path, name, map_args, fit_args)
    npz, png = os.path.join(out_dir, name + ".npz"), os.path.join(out_dir, name + ".png")
    try:
        made_from = _made_from(path, map_args, fit_args)
        if resume:
            saved = _complete_outputs(npz, png, made_from)
            if saved is not None:
                return row | _outcome(saved) | {"status": "resumed"}
        threads = _task_threads(threads, slots)
        _, saved = steps.map_step(path, map_args, threads=threads)
        fit = None
        if fit_args is not None:
            fit, saved_fit = steps.fit_step(saved, fit_args, name + ".npz", threads=threads)
            steps.draw_fit(png, saved, fit, saved_fit)
            saved = saved | saved_fit
        else:
            steps.draw_map(png, saved)
        saved |= {"batch": made_from, "seconds": round(time.perf_counter() - started, 3)}
        steps.save_npz(npz, saved)
    except StackError as refusal:
        return row | {"status": "failed", "error_code": refusal.code, "error": refusal.reason,
                      "seconds": round(time.perf_counter() - started, 3)}
    except (ValueError, OSError) as refusal:
        return row | {"status": "failed", "error": str(refusal), "seconds": round(time.perf_counter() - started, 3)}
    return row | _outcome(saved) | {"status": "done"}


def _made_from(path, map_args, fit_args):
    """The stack file (absolute path, size, modification time) and the
    parameters, as one JSON text: outputs made from anything else are redone
    on a resume."""
    info = os.stat(path)
    return json.dumps({"stack": os.path.abspath(path), "bytes": info.st_size, "mtime_ns": info.st_mtime_ns,
                       "map": map_args, "fit": fit_args}, sort_keys=True)


def _complete_outputs(npz, png, made_from):
    if not (os.path.isfile(npz) and os.path.isfile(png)):
        return None
    try:
        with np.load(npz) as stored:
            if "batch" not in stored.files or str(stored["batch"]) != made_from:
                return None
            return {name: stored[name] for name in stored.files}
    except (OSError, ValueError, EOFError):
        return None


def _row(path, name, map_args, fit_args):
    row = dict.fromkeys(COLUMNS, "")
    row |= {"path": path, "name": name, **{k: _cell(map_args[k]) for k in ("first", "last", "box", "m", "levels",
                                                                          "mode", "background", "sd")},
            "shift_dy": map_args["shift"][0], "shift_dx": map_args["shift"][1]}
    if fit_args is not None:
        row |= {k: fit_args[k] for k in ("pixel_size", "psf_sigma", "frame_time", "weights")}
    try:
        row["bytes"] = os.path.getsize(path)
    except OSError:
        pass
    return row


def _cell(value):
    return "" if value is None else value


def _outcome(saved):
    """The summary's columns that a stack's saved arrays give."""
    stack_frames, height, width = (int(v) for v in saved["stack_shape"])
    first, last = int(saved["first"]), int(saved["last"])
    g = saved["g"]
    out = {"stack_frames": stack_frames, "height": height, "width": width, "first": first, "last": last,
           "frames": last - first + 1, "levels": int(saved["levels"]), "boxes": g.shape[0] * g.shape[1],
           "seconds": round(float(saved["seconds"]), 3)}
    try:
        from distributed import get_worker
        out["worker"] = get_worker().address
    except (ImportError, ValueError):
        pass
    if "status" in saved:
        status = saved["status"]
        out |= {column: int(np.count_nonzero(status == code)) for code, column in _STATUS_COLUMNS.items()}
        fitted = status == fcs.FITTED
        for field in ("D", "N"):
            values = saved[field][fitted]
            if values.size:
                q25, median, q75 = np.percentile(values, [25, 50, 75])
                out |= {f"{field}_median": float(median), f"{field}_q25": float(q25), f"{field}_q75": float(q75)}
    return out


def _write_summary(path, rows):
    with steps.replacing(path) as part:
        with open(part, "x", encoding="utf-8", newline="") as stream:
            writer = csv.DictWriter(stream, fieldnames=COLUMNS, lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows)


class _Progress:
    """One line on standard error: stacks done, failed and remaining."""

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = stream if stream is not None else sys.stderr

    def __call__(self, counts):
        done = counts["done"] + counts["resumed"]
        remaining = self.total - done - counts["failed"]
        resumed = f" ({counts['resumed']} complete before)" if counts["resumed"] else ""
        self.stream.write(f"\rbatch: {done} done{resumed}, {counts['failed']} failed, {remaining} remaining")
        if remaining == 0:
            self.stream.write("\n")
        self.stream.flush()
