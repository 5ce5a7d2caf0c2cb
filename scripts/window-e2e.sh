#!/usr/bin/env bash
# Drives the real workbench window end to end on a virtual X server with mouse and keyboard, as a
# technician would, against the built-in programmer stand-in:
#   pass    Start Test, wait for the verdict, UPDATE tab, Start Update, wait, EXIT
#   fail    the stand-in holds MISO low: the test shows the MISO cross and "Errors found"
#   silent  the stand-in never answers: the program's error dialog comes up and Enter closes it
#   pty     kivprog-sim on its pseudo-terminal, named with --port: Start Test passes over it
# Each scenario ends with EXIT and checks the settings file the program wrote as it ended. A picture
# of each outcome goes to docs/screenshots/ (OUT names another folder). Prints PASS or FAIL per
# check and ends non-zero when any check failed.
#
# The window is looked at from outside only: its title, its windows, and the pixels of a few of its
# controls (result icons, the status panel, the EXIT button, the progress bar) at their places in
# uMain.ui.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null || exit 1
cmake --build build/default --target Kiv_Tool_ kivprog-sim -j2 >/dev/null || exit 1

out=${OUT:-docs/screenshots}
mkdir -p "$out"
title="KIV-PROG Tool v4.7.5"

# Places in the window's client area (no window manager, so no frame around it).
start_button=(430 40)
update_tab=(80 84)
exit_button=(446 330)
exit_rect=74x23+409+319
status_rect=400x19+0+349
progress_rect=193x17+158+197
# The tab page starts 97 pixels down: the 73-pixel top panel and the tab bar.
declare -A pin_slot=(
  [10]=24x24+160+129 [4]=24x24+160+219 [2]=24x24+160+249
  [9]=24x24+303+129 [7]=24x24+303+159 [5]=24x24+303+189 [3]=24x24+303+219 [1]=24x24+303+249
)

failures=0
check() {  # check NAME CONDITION-EXIT-STATUS
  if [ "$2" -eq 0 ]; then
    echo "PASS  $scenario: $1"
  else
    echo "FAIL  $scenario: $1"
    failures=$((failures + 1))
  fi
}

tmp=$(mktemp -d)
work=$tmp
. scripts/xvfb.sh

# ---- Looking at the window ----

snap() { import -window "$window" "$tmp/now.png"; }

# pixels RECT [FILE]: "dark SPAN green red blue" of the rectangle: how many nearly black pixels and
# how wide they spread, and how many clearly green, red and blue ones.
pixels() {
  convert "${2:-$tmp/now.png}" -crop "$1" +repage -depth 8 txt:- |
    awk -F'[(),: ]+' 'NR > 1 {
      x = $1; r = $3; g = $4; b = $5
      if (r < 80 && g < 80 && b < 80) { dark++; if (lo == "" || x < lo) lo = x; if (x > hi) hi = x }
      if (g > r + 60 && g > b + 40) green++
      if (r > g + 80 && r > b + 80) red++
      if (b > r + 60 && b > g + 20) blue++
    } END { printf "%d %d %d %d %d\n", dark, dark ? hi - lo + 1 : 0, green, red, blue }'
}
field() { echo "$1" | cut -d' ' -f"$2"; }

# The EXIT button's caption is black while it is enabled and grey while a run is under way.
exit_enabled() { [ "$(field "$(pixels "$exit_rect")" 1)" -gt 20 ]; }
status_span() { field "$(pixels "$status_rect")" 2; }
dialog() { xdotool search --onlyvisible --name '^(Error|INFO)$' 2>/dev/null | head -n 1; }

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

# wait_run: after a click on Start, the run must begin (EXIT greyed) and end (EXIT black again).
# Sets saw_progress when the progress bar was seen partly filled on the way.
wait_run() {
  local started=1 i
  saw_progress=1
  for i in $(seq 40); do
    snap
    exit_enabled || { started=0; break; }
    sleep 0.1
  done
  check "the run begins (EXIT greyed)" $started
  [ $started -eq 0 ] || return 1
  for i in $(seq 150); do
    [ "$(field "$(pixels "$progress_rect")" 5)" -gt 50 ] && saw_progress=0
    exit_enabled && return 0
    sleep 0.2
    snap
  done
  check "the run ends within 30 s (EXIT black again)" 1
  return 1
}

# pins_show EXPECTED: EXPECTED maps pin numbers to check (green) or cross (red); every other slot
# must show a check.
pins_show() {
  local -A want=()
  local pin ok=0 p
  for p in "$@"; do want[${p%=*}]=${p#*=}; done
  for pin in "${!pin_slot[@]}"; do
    p=$(pixels "${pin_slot[$pin]}")
    case ${want[$pin]:-check} in
      check) [ "$(field "$p" 3)" -gt 40 ] && [ "$(field "$p" 4)" -eq 0 ] || { echo "      pin $pin: no check" >&2; ok=1; } ;;
      cross) [ "$(field "$p" 4)" -gt 40 ] && [ "$(field "$p" 3)" -eq 0 ] || { echo "      pin $pin: no cross" >&2; ok=1; } ;;
    esac
  done
  return $ok
}

no_pins_shown() {
  local pin p
  for pin in "${!pin_slot[@]}"; do
    p=$(pixels "${pin_slot[$pin]}")
    [ "$(field "$p" 3)" -eq 0 ] && [ "$(field "$p" 4)" -eq 0 ] || return 1
  done
}

# ---- One copy of the program per scenario ----

# start OPTION...: a fresh copy in a folder of its own (its settings file lands there), set to the
# stand-in's port, started as a user would start it.
port=Simulator
start() {
  run="$tmp/$scenario"
  mkdir -p "$run"
  cp build/default/bin/Kiv_Tool_ "$run/"
  printf '[CONFIG]\nComPort=Simulator\n' >"$run/Kiv-Tool.ini"
  (cd "$run" && exec env -u QT_QPA_PLATFORM ./Kiv_Tool_ "$@" >"$run/out.log" 2>&1) &
  app=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" 2>/dev/null | head -n 1)
  check "the window appears" "$([ -n "$window" ]; echo $?)"
  [ -n "$window" ] || return 1
  check "the title reads \"$title\"" "$([ "$(xdotool getwindowname "$window")" = "$title" ]; echo $?)"
  # Painted once the event loop has run a little.
  sleep 1
}

# finish: EXIT ends the program, which writes its settings file.
finish() {
  click "${exit_button[@]}"
  local state rc
  for _ in $(seq 100); do
    state=$(awk '{ print $3 }' "/proc/$app/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.1
  done
  [ "$state" = Z ] || kill "$app" 2>/dev/null
  wait "$app"
  rc=$?
  app=""
  check "EXIT ends the program with status 0" "$([ "$rc" -eq 0 ]; echo $?)"
  settings_written "$run/Kiv-Tool.ini"
}

# The file as the program writes it: [CONFIG] and [Main], each key=value under its section.
settings_written() {
  local ini=$1 missing=() kv
  local size
  size=$(xdpyinfo | awk '/dimensions:/ { print $2; exit }')
  for kv in "CONFIG/ComPort=$port" CONFIG/Power=0 "CONFIG/Version=$title" \
    Main/FormVersion= Main/ShowCmd= Main/Flags= Main/PixelsPerInch= \
    Main/MinMaxPos= "Main/MinMaxPos($size)=" Main/NormPos= "Main/NormPos($size)="; do
    awk -v sec="${kv%%/*}" -v want="${kv#*/}" '
      /^\[/ { in_sec = ($0 == "[" sec "]"); next }
      in_sec && index($0, want) == 1 && (substr(want, length(want)) != "=" || length($0) > length(want)) { found = 1 }
      END { exit !found }' "$ini" || missing+=("[${kv%%/*}] ${kv#*/}")
  done
  check "the settings file holds ComPort, Power, Version and the window placement" ${#missing[@]}
  [ ${#missing[@]} -eq 0 ] || printf '      missing: %s\n' "${missing[@]}"
}

# ---- The scenarios ----

scenario=pass
if start --simulate; then
  click "${start_button[@]}"
  if wait_run; then
    check "no dialog comes up" "$([ -z "$(dialog)" ]; echo $?)"
    check "every pin shows a check" "$(pins_show; echo $?)"
    span=$(status_span)
    check "the status panel shows a short verdict (OK)" "$([ "$span" -gt 5 ] && [ "$span" -lt 30 ]; echo $?)"
    cp "$tmp/now.png" "$out/window-test-pass.png"
  fi
  click "${update_tab[@]}"
  sleep 0.5
  click "${start_button[@]}"
  if wait_run; then
    check "the progress bar fills while the blocks are written" $saw_progress
    check "no dialog comes up" "$([ -z "$(dialog)" ]; echo $?)"
    check "the progress bar is empty again" "$([ "$(field "$(pixels "$progress_rect")" 5)" -eq 0 ]; echo $?)"
    span=$(status_span)
    check "the status panel shows a short verdict (OK)" "$([ "$span" -gt 5 ] && [ "$span" -lt 30 ]; echo $?)"
    cp "$tmp/now.png" "$out/window-update.png"
  fi
  finish
fi

scenario=fail
if start --simulate=low=MISO; then
  click "${start_button[@]}"
  if wait_run; then
    check "no dialog comes up" "$([ -z "$(dialog)" ]; echo $?)"
    check "MISO shows a cross, every other pin a check" "$(pins_show 9=cross; echo $?)"
    span=$(status_span)
    check "the status panel shows a long verdict (Errors found * Fehler gefunden)" \
      "$([ "$span" -gt 120 ]; echo $?)"
    cp "$tmp/now.png" "$out/window-test-fail.png"
  fi
  finish
fi

scenario=silent
if start --simulate=silence@A0; then
  click "${start_button[@]}"
  box=""
  for _ in $(seq 100); do
    box=$(dialog)
    [ -n "$box" ] && break
    sleep 0.2
  done
  check "the error dialog comes up" "$([ -n "$box" ]; echo $?)"
  if [ -n "$box" ]; then
    check "the dialog is titled Error" "$([ "$(xdotool getwindowname "$box")" = Error ]; echo $?)"
    sleep 0.5
    # The dialog is a window of its own: the whole screen is taken, then the part the window covers.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root "$tmp/root.png"
    convert "$tmp/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/window-test-silent.png"
    # Its button has the focus: Enter closes it, as a user would.
    xdotool key Return
    gone=1
    for _ in $(seq 25); do
      [ -z "$(dialog)" ] && { gone=0; break; }
      sleep 0.2
    done
    check "Enter closes the dialog" $gone
    sleep 0.3
    snap
    check "EXIT is enabled again" "$(exit_enabled; echo $?)"
    check "the status panel is empty and no pin shows a result" \
      "$([ "$(status_span)" -eq 0 ] && no_pins_shown; echo $?)"
  fi
  finish
fi

# The stand-in as installed, on a pseudo-terminal the port list does not show, named on the command
# line: no modem lines there, and the test passes all the same.
scenario=pty
sim_out="$tmp/sim.out"
build/default/bin/kivprog-sim >"$sim_out" 2>&1 &
sim=$!
for _ in $(seq 50); do
  port=$(grep -o '/dev/pts/[0-9]*' "$sim_out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
check "kivprog-sim prints its pseudo-terminal" "$([ -n "$port" ]; echo $?)"
if [ -n "$port" ] && start --port "$port"; then
  click "${start_button[@]}"
  if wait_run; then
    check "no dialog comes up" "$([ -z "$(dialog)" ]; echo $?)"
    check "every pin shows a check" "$(pins_show; echo $?)"
  fi
  finish
fi
kill "$sim" 2>/dev/null
wait "$sim" 2>/dev/null

echo
if [ $failures -eq 0 ]; then
  echo "window-e2e: PASS (pictures in $out/)"
else
  echo "window-e2e: FAIL ($failures checks failed)"
  exit 1
fi
