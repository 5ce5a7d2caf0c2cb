#!/usr/bin/env bash
# System calls of the link per received byte, counted by strace on the benchmark's main thread
# (the link's side; the peer thread is not traced because strace runs without -f).
#   bench/link_syscalls.sh [--informational] [exchanges]   # needs strace and a built build/default
# Ends with 1 when the calls per received byte miss the target of 2 (0 with --informational).
set -euo pipefail
informational=0
if [ "${1:-}" = --informational ]; then informational=1; shift; fi
cd "$(dirname "$0")/.."
exchanges=${1:-2000}
bin=build/default/bin/link_exchange
[ -x "$bin" ] || { echo "build first: cmake --build build/default --target link_exchange" >&2; exit 1; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
strace -c -o "$report" -e trace=read,poll,ppoll,write,ioctl "$bin" "$exchanges" --informational >/dev/null
cat "$report"
# Warm-up, opening and the counter reads add a few calls; over 2000 exchanges they are noise.
awk -v n="$exchanges" -v informational="$informational" '$NF ~ /^(read|poll|ppoll)$/ { calls += $4 }
  END {
    perByte = calls / (n * 7)
    printf "read + poll: %.3f per received byte (%d calls, %d bytes received)\n", perByte, calls, n * 7
    met = perByte <= 2
    printf "  %-6s  read + poll per received byte: %.3f, target at most 2\n", met ? "met" : "MISSED", perByte
    exit met || informational ? 0 : 1
  }' "$report"
