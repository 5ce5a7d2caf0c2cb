#!/usr/bin/env bash
# The station window on a virtual X server with four built-in stand-ins, caught while they are in
# four different states: passed, a stuck line found, no answer at all, and still testing (its
# readings come late). Saves docs/screenshots/station.png (OUT names another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target Kiv_Station >/dev/null

out=${OUT:-docs/screenshots}
mkdir -p "$out"
work=$(mktemp -d)
cp build/default/bin/Kiv_Station "$work/"
# Settings of its own, and a watched folder where nothing appears: only the stand-ins run.
printf '[STATION]\nJob=test\nSound=0\n' >"$work/Kiv-Tool.ini"

. scripts/xvfb.sh

env -u QT_QPA_PLATFORM "$work/Kiv_Station" --watch "$work/ports" --start \
  --simulate --simulate=low=MISO,high=SCK --simulate=silence@A0 --simulate=late:180@A3 \
  >"$work/runs.txt" 2>/dev/null &
app=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" | head -n 1)
# A test run takes about 7 s; the late stand-in needs about 3 s more.
for _ in $(seq 100); do [ "$(wc -l <"$work/runs.txt")" -ge 3 ] && break; sleep 0.1; done
sleep 0.5
import -window "$window" "$out/station.png"
echo "Saved $out/station.png"
