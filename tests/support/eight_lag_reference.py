#!/usr/bin/python3
"""Independent reference for the eight-lag multi-tau correlator.

Exact Python integers for every sum and product; numpy.float32 and Python
floats (IEEE doubles) for the roundings the correlator makes:
  level 0:      G = float32(S_ab) / double(S_a * S_b) * n
  later levels: G = double(S_ab) / (double(S_a) * double(S_b)) * n
A lag without terms is NaN. Prints the bit patterns of the float32 values as
a C++ initializer list for tests/eight_lag_test.cpp.

  python3 tests/support/eight_lag_reference.py
"""
import numpy as np


def exact_to_double(v):
    # Python's int -> float conversion rounds correctly (to nearest, ties to even).
    return float(v)


def exact_to_float32(v):
    # Correct rounding of a big integer to float32: via the exact rational.
    from fractions import Fraction
    f = np.float32(float(v))  # may double-round; fix up by comparing neighbours
    best = None
    for cand in (np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))):
        err = abs(Fraction(int(cand)) - v) if np.isfinite(cand) else None
        if err is None:
            continue
        if best is None or err < best[0] or (err == best[0] and (int(cand.view(np.uint32)) & 1) == 0):
            best = (err, cand)
    return best[1]


def correlate(a, b, m, levels):
    g = []
    n_frames = len(a)
    for k in range(m):
        n = n_frames - k
        if n <= 0:
            g.append(np.float32('nan'))
            continue
        s_ab = sum(a[i] * b[i + k] for i in range(n))
        s_a = sum(a[i] for i in range(n))
        s_b = sum(b[i + k] for i in range(n))
        v = float(exact_to_float32(s_ab)) / exact_to_double(s_a * s_b) * float(n)
        g.append(np.float32(v))
    ta, tb = list(a), list(b)
    for _ in range(1, levels):
        h = len(ta) // 2
        ta = [ta[2 * i] + ta[2 * i + 1] for i in range(h)]
        tb = [tb[2 * i] + tb[2 * i + 1] for i in range(h)]
        for k in range(8):
            d = m // 2 + k
            n = h - d
            if n <= 0:
                g.append(np.float32('nan'))
                continue
            s_ab = sum(ta[i] * tb[i + d] for i in range(n))
            s_a = sum(ta[i] for i in range(n))
            s_b = sum(tb[i + d] for i in range(n))
            v = exact_to_double(s_ab) / (exact_to_double(s_a) * exact_to_double(s_b)) * float(n)
            g.append(np.float32(v))
    return g


def bits(g):
    return ", ".join("0x%08x" % int(np.float32(x).view(np.uint32)) for x in g)


if __name__ == "__main__":
    # The traces of tests/eight_lag_test.cpp, ReferenceTraces.
    n = 130
    a = [(i * 37) % 101 + 1000 for i in range(n)]
    b = [(i * 53) % 97 + 2000 + (i // 10) * 13 for i in range(n)]
    print("m 16, L 4:", bits(correlate(a, b, 16, 4)))
    print("m 5, L 3:", bits(correlate(a, b, 5, 3)))
    # Past 2^63: a single frame of 3037000500 on both sides, m 1, L 1.
    print("big:", bits(correlate([3037000500], [3037000500], 1, 1)))
    print("big2:", bits(correlate([3037000500, 7], [3037000501, 5], 2, 2)))
