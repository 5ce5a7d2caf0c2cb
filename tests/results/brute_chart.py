#!/usr/bin/env python3
"""A control chart worked out the plain way, over every row given.

Reads lines "started_ms centivolts" (the readings of one judged reading, oldest first) from the
file named first. Groups them by UTC day (the days of the 250 up to the day given sixth) or, a
number given third, into groups of that many readings counted from the newest (the newest 250
groups, the oldest of which may be short). Writes a line "first_ms count mean stuck" per group,
oldest first (first_ms the day's start, or the group's first reading's), then "centre sigma low
high": the mean of every reading kept, the standard deviation pooled within the groups, and the
window given fourth and fifth. A reading outside its window by more than the window's width, or
no 16-bit value, is stuck: counted apart and left out of the figures.
"""
import sys

import numpy as np


def main(source, target, size, low, high, last_day, most=250):
    rows = np.loadtxt(source, dtype=np.int64, ndmin=2)
    started, values = rows[:, 0], rows[:, 1]
    if size == "day":
        days = started // 86400000
        keys = sorted(d for d in set(days.tolist()) if last_day - most < d <= last_day)
        groups = [np.nonzero(days == d)[0] for d in keys]
    else:
        n = int(size)
        index = np.arange(len(values))[-most * n:]
        cut = len(index) % n
        groups = ([index[:cut]] if cut else []) + [index[i:i + n] for i in range(cut, len(index), n)]
    width = max(1, high - low)
    inside = (high - values) if low <= 0 else np.minimum(values - low, high - values)
    stuck = (inside < -width) | (values < 0) | (values > 65535)
    kept_all, squares, freedom = [], 0.0, 0
    with open(target, "w") as out:
        for g in groups:
            kept = values[g][~stuck[g]].astype(np.float64)
            mean = kept.mean() if kept.size else 0.0
            first = (started[g][0] // 86400000) * 86400000 if size == "day" else started[g][0]
            out.write("%d %d %.9f %d\n" % (first, kept.size, mean,
                                           np.count_nonzero(stuck[g])))
            kept_all.append(kept)
            squares += float(((kept - mean) ** 2).sum())
            freedom += max(0, kept.size - 1)
        every = np.concatenate(kept_all) if kept_all else np.array([])
        centre = every.mean() if every.size else 0.0
        sigma = (squares / freedom) ** 0.5 if freedom else 0.0
        out.write("%.9f %.9f %d %d\n" % (centre, sigma, low, high))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
         int(sys.argv[6]))
