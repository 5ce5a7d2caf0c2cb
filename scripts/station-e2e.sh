#!/usr/bin/env bash
# Drives the real station window end to end on a virtual X server: Start watching with the mouse,
# then programmers (kivprog-sim behind links in the watched folder) plugged in, pulled out and
# plugged in again as a technician would, Stop watching, and the window ended by SIGTERM like a
# logout. Checks the line the window prints per run, the colour of each verdict in its own tile's
# part of the window, that a tile stays in its place when its programmer is pulled out and comes
# back there, the greyed tiles once stopped, the settings section written at the end (the slots
# learned among it) and the runs in the store of results. Prints PASS or FAIL per check; non-zero
# when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null || exit 1
cmake --build build/default --target Kiv_Station kivprog-sim kivprog -j2 >/dev/null || exit 1

work=$(mktemp -d)
tmp=$work
cp build/default/bin/Kiv_Station "$work/"
mkdir "$work/ports"
printf '[CONFIG]\nComPort=COM3\n[STATION]\nJob=update\nSound=1\nWatch=%s\n' "$work/ports" \
  >"$work/Kiv-Tool.ini"

failures=0
check() {  # check NAME CONDITION-EXIT-STATUS
  if [ "$2" -eq 0 ]; then echo "PASS  $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}

. scripts/xvfb.sh
sims=()
trap 'for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done; cleanup' EXIT

env -u QT_QPA_PLATFORM "$work/Kiv_Station" >"$work/runs.txt" 2>/dev/null &
app=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" | head -n 1)
sleep 0.5

# plug NAME SWITCH...: a stand-in on a new terminal, linked into the watched folder.
plug() {
  local name=$1
  shift
  build/default/bin/kivprog-sim "$@" >"$work/$name.pty" &
  sims+=($!)
  for _ in $(seq 50); do [ -s "$work/$name.pty" ] && break; sleep 0.1; done
  ln -s "$(head -n 1 "$work/$name.pty")" "$work/ports/$name"
}
# wait_line TEXT: the window printed a run's line holding TEXT within 10 s.
wait_line() {
  for _ in $(seq 100); do grep -q "$1" "$work/runs.txt" && return 0; sleep 0.1; done
  return 1
}
# colour_count R G B [left|right]: pixels of about that colour in the window now, or in its left
# or right half (two slots stand side by side there).
colour_count() {
  import -window "$window" "$work/now.png"
  local crop=()
  local w
  w=$(identify -format '%w' "$work/now.png")
  case ${4:-} in
    left) crop=(-crop "$((w / 2))x100000+0+0" +repage) ;;
    right) crop=(-crop "$((w / 2))x100000+$((w / 2))+0" +repage) ;;
  esac
  convert "$work/now.png" "${crop[@]}" -depth 8 txt:- |
    awk -F'[(),: ]+' -v R="$1" -v G="$2" -v B="$3" 'NR > 1 {
      d = ($3 - R) ^ 2 + ($4 - G) ^ 2 + ($5 - B) ^ 2; if (d < 300) n++ } END { print n + 0 }'
}

# Start watching: the first button of the top bar.
xdotool mousemove --window "$window" 100 24 click 1
plug usb-KIV_PROG_E2E-1 fwversion=47 serial=KP-E2E-1
wait_line $'usb-KIV_PROG_E2E-1\tKP-E2E-1\tPASS'
check "a programmer plugged in is run once and passes" $?
sleep 0.3
[ "$(colour_count 27 138 46)" -gt 5000 ]
check "its tile shows PASS in green" $?

plug usb-KIV_PROG_E2E-2 silence@F2
wait_line $'usb-KIV_PROG_E2E-2\t---\tERROR'
check "a second one that never answers ends with ERROR" $?
sleep 0.3
[ "$(colour_count 27 138 46 left)" -gt 5000 ] && [ "$(colour_count 224 122 0 right)" -gt 5000 ]
check "two slots side by side: PASS in green on the left, ERROR in orange on the right" $?

pty1=$(readlink "$work/ports/usb-KIV_PROG_E2E-1")
rm "$work/ports/usb-KIV_PROG_E2E-1"
sleep 0.5
[ "$(colour_count 27 138 46)" -lt 100 ] && [ "$(colour_count 224 122 0 right)" -gt 5000 ] &&
  [ "$(colour_count 224 122 0 left)" -lt 100 ]
check "unplugged: its slot stays on the left, PASS dimmed; the ERROR tile stays on the right" $?
[ "$(grep -c 'usb-KIV_PROG_E2E-1' "$work/runs.txt")" -eq 1 ]
check "one run for one plug" $?

ln -s "$pty1" "$work/ports/usb-KIV_PROG_E2E-1"
for _ in $(seq 100); do [ "$(grep -c 'usb-KIV_PROG_E2E-1' "$work/runs.txt")" -ge 2 ] && break; sleep 0.1; done
sleep 0.3
[ "$(grep -c 'usb-KIV_PROG_E2E-1' "$work/runs.txt")" -eq 2 ] &&
  [ "$(colour_count 27 138 46 left)" -gt 5000 ] && [ "$(colour_count 224 122 0 right)" -gt 5000 ]
check "plugged in again: run once more, back in its own tile on the left" $?

# Stop watching: the same button.
xdotool mousemove --window "$window" 100 24 click 1
sleep 0.5
[ "$(colour_count 27 138 46)" -lt 100 ] && [ "$(colour_count 224 122 0)" -lt 100 ]
check "stopped: every tile greyed" $?

kill -TERM "$app"
wait "$app"
app=""
grep -Eq $'^Job=update\r?$' "$work/Kiv-Tool.ini" && grep -Eq $'^Watching=0\r?$' "$work/Kiv-Tool.ini" &&
  grep -Eq $'^ComPort=COM3\r?$' "$work/Kiv-Tool.ini" &&
  grep -Eq $'^Slots=Slot 1 = usb-KIV_PROG_E2E-1;Slot 2 = usb-KIV_PROG_E2E-2\r?$' "$work/Kiv-Tool.ini"
check "ended by SIGTERM: the STATION section and its slots written, the workbench's keys kept" $?
[ "$failures" -eq 0 ] || cat "$work/Kiv-Tool.ini"

# The store beside the settings file holds the three runs.
[ "$(build/default/bin/kivprog history --db "$work/Kiv-Results.db" --format json | wc -l)" -eq 3 ]
check "every run is in the store of results beside the settings" $?

[ "$failures" -eq 0 ]
