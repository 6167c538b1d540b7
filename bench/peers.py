"""The Python pipelines a user runs today for what our plug-ins do, measured
by bench/run_bench.py against our calls on the same stacks and traces.

    peers.py box STACK                   every pixel: multipletau.autocorrelate, m 16
    peers.py region STACK A B            two regions' sums: multipletau.correlate, m 16
    peers.py linear STACK PIXELS LAGS    each pixel: FFT autocorrelation, lags 0 .. LAGS - 1
    peers.py linear_region STACK A B LAGS  two regions' sums: FFT cross-correlation
    peers.py mean STACK                  mean image, largest and smallest sample
    peers.py kernel_eight A.i32 B.i32    multipletau.correlate of two traces (seconds a call)
    peers.py kernel_multi_tau X.i32      multipletau.autocorrelate of one trace (seconds a call)
    peers.py kernel_linear X.i32 LAGS    the FFT autocorrelation of one trace (seconds a call)

PIXELS, A and B are comma-separated linear pixel indices (row x width +
column). The whole-stack commands are timed from outside, process start to
exit, read included; the kernel commands print {"seconds": ...}, the best
of several calls. run_bench.py starts each with one thread for the numeric
libraries.
"""
import json
import sys
import time

import multipletau
import numpy as np
import tifffile


def read_stack(path):
    """The stack as (frames, pixels), one column a pixel."""
    stack = tifffile.imread(path)
    return stack.reshape(stack.shape[0], -1)


def indices(text):
    return [int(v) for v in text.split(",")]


def fft_correlation(a, b, lags):
    """G(K) = N_K x sum a[p] b[p + K] / (sum a[p] x sum b[p + K]), p < N_K = N - K,
    K = 0 .. lags - 1, the sums of products through a zero-padded FFT."""
    n = len(a)
    size = 1 << (n + lags - 2).bit_length()
    fa = np.fft.rfft(a, size)
    fb = fa if b is a else np.fft.rfft(b, size)
    products = np.fft.irfft(np.conj(fa) * fb, size)[:lags]
    k = np.arange(lags)
    sum_a = np.cumsum(a)[n - 1 - k]
    sum_b = b.sum() - np.concatenate(([0.0], np.cumsum(b)[: lags - 1]))
    return (n - k) * products / (sum_a * sum_b)


def best_seconds(call, budget=1.0):
    best, spent = float("inf"), 0.0
    while spent < budget or best == float("inf"):
        start = time.perf_counter()
        call()
        seconds = time.perf_counter() - start
        best, spent = min(best, seconds), spent + seconds
    return best


def read_trace(path):
    return np.fromfile(path, dtype="<i4").astype(np.float64)


def main(argv):
    what, args = argv[1], argv[2:]
    if what == "box":
        pixels = np.ascontiguousarray(read_stack(args[0]).T)
        for trace in pixels:
            multipletau.autocorrelate(trace, m=16, normalize=True, dtype=np.float64)
    elif what == "region":
        stack = read_stack(args[0])
        a = stack[:, indices(args[1])].sum(axis=1, dtype=np.int64).astype(np.float64)
        b = stack[:, indices(args[2])].sum(axis=1, dtype=np.int64).astype(np.float64)
        multipletau.correlate(a, b, m=16, normalize=True, dtype=np.float64)
    elif what == "linear":
        stack = read_stack(args[0])
        for p in indices(args[1]):
            trace = stack[:, p].astype(np.float64)
            fft_correlation(trace, trace, int(args[2]))
    elif what == "linear_region":
        stack = read_stack(args[0])
        a = stack[:, indices(args[1])].sum(axis=1, dtype=np.int64).astype(np.float64)
        b = stack[:, indices(args[2])].sum(axis=1, dtype=np.int64).astype(np.float64)
        fft_correlation(a, b, int(args[3]))
    elif what == "mean":
        stack = read_stack(args[0])
        stack.mean(axis=0), stack.max(), stack.min()
    elif what == "kernel_eight":
        a, b = read_trace(args[0]), read_trace(args[1])
        seconds = best_seconds(lambda: multipletau.correlate(a, b, m=16, normalize=True, dtype=np.float64))
        print(json.dumps({"seconds": seconds}))
    elif what == "kernel_multi_tau":
        x = read_trace(args[0])
        seconds = best_seconds(lambda: multipletau.autocorrelate(x, m=16, normalize=True, dtype=np.float64))
        print(json.dumps({"seconds": seconds}))
    elif what == "kernel_linear":
        x = read_trace(args[0])
        seconds = best_seconds(lambda: fft_correlation(x, x, int(args[1])))
        print(json.dumps({"seconds": seconds}))
    else:
        sys.exit("peers.py: unknown pipeline " + what)


if __name__ == "__main__":
    main(sys.argv)
