#!/usr/bin/python3
"""make bench-batch: one batch of stacks (stackcorr.batch, map and fit)
through local clusters of several layouts, workers x threads, on this
machine: wall seconds, stacks a minute, and the peak of the workers'
resident sets together, sampled every 0.2 s.

    /usr/bin/python3 bench/batch_layouts.py [--build BUILD] [--stacks 12] [--size 64] [--frames 10000]
                                            [--layouts 1x15,3x5,5x3,15x1] [--sd none,blocking]

The stack is simulated once (python3 -m stackcorr simulate) into
BUILD/bench/batch/ and copied under the other names; a batch's outputs go to
a fresh folder that is removed afterwards.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def layouts_of(text):
    out = []
    for item in text.split(","):
        workers, threads = item.lower().split("x")
        out.append((int(workers), int(threads)))
    return out


class PeakMemory:
    """The peak, over samples, of the summed resident sets of the cluster's
    worker processes (the nannies' children)."""

    def __init__(self, client):
        import psutil

        self.processes = [psutil.Process(pid) for pid in client.run(os.getpid).values()]
        self.peak = 0
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.running:
            total = 0
            for process in self.processes:
                try:
                    total += process.memory_info().rss
                except Exception:  # a worker gone between two samples
                    pass
            self.peak = max(self.peak, total)
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(HERE.parent / "build"))
    parser.add_argument("--stacks", type=int, default=12)
    parser.add_argument("--size", type=int, default=64, help="width and height of the stacks")
    parser.add_argument("--frames", type=int, default=10000)
    parser.add_argument("--layouts", type=layouts_of, default=layouts_of("1x15,3x5,5x3,15x1"))
    parser.add_argument("--sd", default="none,blocking", help="the maps' error: none, blocking, or both")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import stackcorr

    folder = build / "bench" / "batch"
    folder.mkdir(parents=True, exist_ok=True)
    source = folder / f"sim_{args.size}x{args.size}x{args.frames}.tif"
    if not source.exists():
        env = dict(os.environ, PYTHONPATH=str(build / "python"))
        subprocess.run([sys.executable, "-m", "stackcorr", "simulate", str(source), "--width", str(args.size),
                        "--height", str(args.size), "--frames", str(args.frames), "--particles",
                        str(args.size * args.size // 10), "--seed", "1"], check=True, env=env)
    stacks = folder / "stacks"
    stacks.mkdir(exist_ok=True)
    for old in stacks.iterdir():
        old.unlink()
    for k in range(args.stacks):
        os.link(source, stacks / f"stack{k:03d}.tif")
    paths = stackcorr.batches.stack_paths(stacks)
    fit = {"pixel_size": 0.1, "psf_sigma": 0.08, "frame_time": 1e-3}

    print(f"{args.stacks} stacks of {args.size} x {args.size} x {args.frames} "
          f"({source.stat().st_size / 1e6:.0f} MB each), box 1, m 16, map and fit, {os.cpu_count()} cores")
    print(f"{'sd':>9} {'layout':>7} {'seconds':>8} {'stacks/min':>11} {'peak MB':>8}")
    for sd in args.sd.split(","):
        for workers, threads in args.layouts:
            cluster, client = stackcorr.batches.local_cluster(workers, memory_limit=0)
            out = Path(tempfile.mkdtemp(dir=folder))
            try:
                memory = PeakMemory(client)
                started = time.perf_counter()
                rows = stackcorr.batch(paths, out, {"box": 1, "background": 100, "sd": None if sd == "none" else sd},
                                       fit, client=client, progress=False, threads=threads)
                seconds = time.perf_counter() - started
                peak = memory.stop()
            finally:
                client.close()
                cluster.close()
                shutil.rmtree(out)
            failed = sum(row["status"] != "done" for row in rows)
            note = f"  {failed} failed" if failed else ""
            print(f"{sd:>9} {workers:>3}x{threads:<3} {seconds:8.1f} {60 * len(rows) / seconds:11.1f} "
                  f"{peak / 1e6:8.0f}{note}", flush=True)


if __name__ == "__main__":
    main()
