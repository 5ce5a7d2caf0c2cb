#!/usr/bin/env python3
"""The watch list worked out the plain way, over every row given.

Reads lines "serial command pin drive_word low high centivolts" (one judged reading of a test run
each, every programmer's in the order its runs ran) from the file named first, and writes a line
"serial command pin drive_word low high runs before now kind" for every reading of a programmer
that the watch list names to the file named second; kind is "drift" or "near". A reading outside
its window by more than the window's width, or no 16-bit value at all, is left out. Of a
programmer's h = half its runs (1 to 10) at each end, before and now are the medians of the first
h and of the last h; it drifts when now moved toward a limit by a tenth of the window and lies
within a quarter of the window of it, and is near when now lies inside, within a tenth of it.
"""
import sys
from collections import defaultdict

import numpy as np


def main(source, target):
    groups = defaultdict(list)
    with open(source) as rows:
        for row in rows:
            serial, *numbers = row.split()
            command, pin, drive, low, high, cv = map(int, numbers)
            width = max(1, high - low)
            inside = (high - cv) if low <= 0 else min(cv - low, high - cv)
            if inside < -width or cv < 0 or cv > 65535:
                continue
            groups[(serial, command, pin, drive, low, high)].append(cv)
    with open(target, "w") as out:
        for (serial, command, pin, drive, low, high), values in sorted(groups.items()):
            v = np.array(values, dtype=np.float64)
            n = v.size
            h = min(10, max(1, n // 2))
            before, now = np.median(v[:h]), np.median(v[-h:])
            width = float(max(1, high - low))
            one_sided = low <= 0
            margin = ((high - now) if one_sided else min(now - low, high - now)) / width
            toward_low = now < before and not one_sided and now - low < high - now
            toward_high = now > before and (one_sided or high - now < now - low)
            kind = None
            if n >= 2 and (toward_low or toward_high) and abs(now - before) >= 0.1 * width \
                    and margin < 0.25:
                kind = "drift"
            elif 0 <= margin < 0.1:
                kind = "near"
            if kind:
                out.write("%s %d %d %d %d %d %d %.6f %.6f %s\n" % (
                    serial, command, pin, drive, low, high, n, before, now, kind))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
