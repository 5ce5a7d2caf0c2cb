#!/usr/bin/env bash
# The station window at 1280x1024 on a virtual X server, full screen, with 8 and then 16 slots
# caught in a mix of states: passed, a failing pin with its reading against its window, no answer
# at all, still testing (its readings come late), an empty slot, and a slot whose programmer was
# pulled out after its run (the last verdict dimmed). Built-in stand-ins fill most slots; the
# pulled-out one is a kivprog-sim behind a link in the watched folder. Saves
# docs/screenshots/station-8.png and station-16.png, and the eight slots again in Chinese
# (station-8-zh.png, in Debian's Noto CJK fonts) and German (station-8-de.png); OUT names another
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target Kiv_Station kivprog-sim >/dev/null

out=${OUT:-docs/screenshots}
mkdir -p "$out"
work=$(mktemp -d)
cp build/default/bin/Kiv_Station "$work/"
. scripts/xvfb.sh

# shot NAME SWITCHES...: one window; each argument a stand-in's switches, "-" an empty slot, "pulled"
# the stand-in that is plugged in through a link and pulled out once it has an answer.
shot() {
  local name=$1
  shift
  local slots="" args=() k=0 sims=0 pulled=""
  rm -rf "$work/ports" && mkdir "$work/ports"
  for s in "$@"; do
    k=$((k + 1))
    case $s in
      -) slots+="Slot $k = usb-port-$k;" ;;
      pulled) slots+="Slot $k = bench-link;" pulled=1 ;;
      *)
        sims=$((sims + 1))
        slots+="Slot $k = Simulator $sims;"
        args+=("--simulate${s:+=$s}")
        ;;
    esac
  done
  # No store: the figures are this window's runs alone.
  printf '[RESULTS]\nDatabase=\n[STATION]\nJob=test\nPassSound=0\nFailSound=0\nInstruction=%s\nErrorInstruction=%s\nLanguage=%s\nSlots=%s\n' \
    "${instruction:-Put it in the red box}" "${error_instruction:-Plug it in again}" \
    "${language:-en}" "$slots" >"$work/Kiv-Tool.ini"
  env -u QT_QPA_PLATFORM "$work/Kiv_Station" --watch "$work/ports" --start --fullscreen "${args[@]}" \
    >"$work/runs.txt" 2>/dev/null &
  app=$!
  local window
  window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" | head -n 1)
  local sim=""
  if [ -n "$pulled" ]; then
    # No answer, so it ends in an error at once; pulled out a moment later.
    build/default/bin/kivprog-sim --link "$work/ports/bench-link" --unplug-after 2500 \
      --replug-after 600000 silence@A0 >/dev/null &
    sim=$!
  fi
  # A test run takes about 7 s; the late stand-ins need about 3 s more. Every stand-in but the
  # late ones has its verdict by then.
  local done_runs=$((sims - $(printf '%s\n' "$@" | grep -c late || true) + ${pulled:-0}))
  for _ in $(seq 150); do [ "$(wc -l <"$work/runs.txt")" -ge "$done_runs" ] && break; sleep 0.1; done
  sleep 1
  import -window "$window" "$out/$name.png"
  echo "Saved $out/$name.png ($(identify -format '%wx%h' "$out/$name.png"))"
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  kill "$app" && wait "$app" || true
  app=""
}

shot station-8 "" low=MISO "" vcc=412 silence@A0 late:180@A3 - pulled
shot station-16 "" low=MISO,high=SCK "" vcc=412 silence@A0 "" late:180@A3 - \
  high=RESET "" silence@F2 pulled "" late:200@A3 - value=OSC:0:150
# The instructions are the line's own words, written in the settings in the operator's language.
language=zh instruction="放入红色盒子" error_instruction="请重新插入" \
  shot station-8-zh "" low=MISO "" vcc=412 silence@A0 late:180@A3 - pulled
language=de instruction="In die rote Kiste legen" error_instruction="Erneut einstecken" \
  shot station-8-de "" low=MISO "" vcc=412 silence@A0 late:180@A3 - pulled
