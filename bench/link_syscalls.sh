#!/usr/bin/env bash
# System calls of the link per received byte, counted by strace on the benchmark's main thread
# (the link's side; the peer thread is not traced because strace runs without -f).
#   bench/link_syscalls.sh [exchanges]      # needs strace and a built build/default
set -euo pipefail
cd "$(dirname "$0")/.."
exchanges=${1:-2000}
bin=build/default/bin/link_exchange
[ -x "$bin" ] || { echo "build first: cmake --build build/default --target link_exchange" >&2; exit 1; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
strace -c -o "$report" -e trace=read,poll,ppoll,write,ioctl "$bin" "$exchanges" >/dev/null
cat "$report"
# Warm-up, opening and the counter reads add a few calls; over 2000 exchanges they are noise.
awk -v n="$exchanges" '$NF ~ /^(read|poll|ppoll)$/ { calls += $4 }
  END { printf "read + poll: %.3f per received byte (%d calls, %d bytes received)\n", calls / (n * 7), calls, n * 7 }' "$report"
