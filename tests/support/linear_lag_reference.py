#!/usr/bin/python3
"""Independent reference for the linear-lag correlator's expected values.

G(K) = (a / D) * M with a = S12 rounded once to float32 from the exact
integer, D = S1 * S2 exact and rounded once to double, the quotient and the
product in double, the result rounded to float32. Python integers are exact;
the float32 rounding of an integer is done here by hand (ties to even),
since numpy would round a large integer to double first.

Prints, per case, the float32 bit patterns of the record as C++ literals.
"""
import numpy as np


def int_to_float32(x):
    if x == 0:
        return np.float32(0.0)
    neg = x < 0
    x = abs(x)
    length = x.bit_length()
    if length <= 24:
        r = np.float32(x)
    else:
        shift = length - 24
        sig, rest = x >> shift, x & ((1 << shift) - 1)
        half = 1 << (shift - 1)
        if rest > half or (rest == half and sig & 1):
            sig += 1
        r = np.float32(np.ldexp(np.float64(sig), shift))  # exact: sig < 2^25
    return -r if neg else r


def corr(t1, t2, lags):
    n = len(t1)
    out = []
    for k in range(lags):
        if k >= n:
            out.append(np.float32(np.nan))
            continue
        m = n - k
        s12 = sum(t1[p] * t2[p + k] for p in range(m))
        s1 = sum(t1[p] for p in range(m))
        s2 = sum(t2[p + k] for p in range(m))
        a = np.float64(int_to_float32(s12))
        d = np.float64(float(s1 * s2))  # Python's int -> float rounds once
        with np.errstate(invalid="ignore", divide="ignore"):
            out.append(np.float32((a / d) * np.float64(m)))
    return out


def show(name, t1, t2, lags):
    bits = ", ".join("0x%08xu" % np.float32(v).view(np.uint32) for v in corr(t1, t2, lags))
    print("%s: {%s}" % (name, bits))


def stack16_5x3x4(k, i):
    """Sample of pixel i in frame k of tests/data/stack16_5x3x4.tif (width 5)."""
    return 65535 - 1021 * (15 * k + i)


def region_call(region1, region2, frames, background, lags):
    """linear_acf_random on stack16_5x3x4.tif: the trace file's int32 values
    and the correlation record. Background subtraction truncates toward zero
    (and clamps to 0 .. 65535); the samples here stay inside."""
    def trace(region):
        return [sum((int(stack16_5x3x4(k, i) - background)) & 0xFFFF for i in region) for k in frames]
    t1, t2 = trace(region1), trace(region2)
    print("region trace file:", [((v + 2**31) % 2**32) - 2**31 for v in t2])
    show("region", t1, t2, lags)


def box_call(pairs, side, frames, lags):
    """linear_acf on stack16_10x3x3.tif (width 10), background 0: per pair
    the trace record (second box) and the correlation record."""
    def sample(k, i):
        return 700 * (30 * k + i) + 11

    def trace(corner):
        return [sum(sample(k, corner + dy * 10 + dx) for dy in range(side) for dx in range(side)) for k in frames]
    for i1, i2 in pairs:
        print("box pair", i1, i2, "trace record:", trace(i2))
        show("box %d %d" % (i1, i2), trace(i1), trace(i2), lags)


if __name__ == "__main__":
    show("small", [1, 2, 3], [4, 5, 6], 3)
    show("pulse", [0, 1, 0, 0], [0, 0, 1, 0], 3)
    show("rounding", [16777217], [1], 1)
    # S12 = 2^54 + 2^30 + 1: through double it would become the tie
    # 2^54 + 2^30 and round down to 2^54; rounded once it goes up.
    show("one_rounding", [1 << 27, 1], [(1 << 27) + 8, 1], 1)
    # A bright, long region: every product sum and S1 x S2 past 2^63.
    bright1 = [6_000_000_000, 1_000_000_007, 4_294_967_296, 2_500_000_001, 65_535, 5_999_999_999, 3_141_592_653]
    bright2 = [2_718_281_828, 6_000_000_011, 17, 4_000_000_000, 1_414_213_562, 999_999_999, 5_000_000_000]
    show("bright", bright1, bright2, 9)
    print("bright1:", bright1)
    print("bright2:", bright2)
    # 100 pixels of 1000 counts over 100,000 frames: D = 10^20.
    show("long", [100_000] * 100_000, [100_000] * 100_000, 2)
    # linear_acf_random, frames 1..4, background 0.5, L = 6 (two lags past N).
    region_call([0, 7, 7, 14], [3, 12], range(0, 4), 0.5, 6)
    # linear_acf, s = 2, frames 1..3, L = 2; the box at 8 holds 8, 9, 18, 19
    # (the box at 9 would pass the right edge and is refused).
    box_call([(8, 8), (0, 12), (13, 4)], 2, range(0, 3), 2)
