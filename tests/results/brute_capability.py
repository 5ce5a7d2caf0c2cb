#!/usr/bin/env python3
"""Capability of every judged reading worked out the plain way, over every row given.

Reads lines "command pin drive_word low high centivolts" (one reading each) from the file named
first and writes one line per reading "command pin drive_word low high count mean sd cpk marginal
stuck" to the file named second; cpk is "-" without spread. A reading outside its window by more
than the window's width, or no 16-bit value at all, is a line that never moved: counted as stuck
and left out.
"""
import sys
from collections import defaultdict

import numpy as np


def main(source, target):
    rows = np.loadtxt(source, dtype=np.int64, ndmin=2)
    groups = defaultdict(list)
    for command, pin, drive, low, high, cv in rows:
        groups[(command, pin, drive, low, high)].append(cv)
    with open(target, "w") as out:
        for (command, pin, drive, low, high), values in sorted(groups.items()):
            v = np.array(values, dtype=np.int64)
            width = max(1, high - low)
            one_sided = low <= 0
            inside = (high - v) if one_sided else np.minimum(v - low, high - v)
            stuck = (inside < -width) | (v < 0) | (v > 65535)
            kept = v[~stuck].astype(np.float64)
            inside = inside[~stuck]
            n = kept.size
            mean = kept.mean() if n else 0.0
            sd = kept.std(ddof=1) if n > 1 else 0.0
            if sd > 0:
                near = (high - mean) if one_sided else min(high - mean, mean - low)
                cpk = "%.6f" % (near / (3 * sd))
            else:
                cpk = "-"
            marginal = np.count_nonzero((inside >= 0) & (inside * 10 < width)) / n if n else 0.0
            out.write("%d %d %d %d %d %d %.6f %.6f %s %.6f %d\n" % (
                command, pin, drive, low, high, n, mean, sd, cpk, marginal,
                np.count_nonzero(stuck)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
