#!/usr/bin/env bash
# Starts the workbench on a virtual X server, clicks through its tabs as a user would and saves a
# picture of each into docs/screenshots/. Extra environment (QT_SCALE_FACTOR=2, say) reaches the
# program; OUT names another folder for the pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target Kiv_Tool_ >/dev/null

out=${OUT:-docs/screenshots}
mkdir -p "$out"
scale=${QT_SCALE_FACTOR:-1}

# The program writes its settings beside itself: run a copy in a folder of its own.
work=$(mktemp -d)
cp build/default/bin/Kiv_Tool_ "$work/"
# Start on the built-in stand-in's port.
printf '[CONFIG]\nComPort=Simulator\n' >"$work/Kiv-Tool.ini"

. scripts/xvfb.sh

env -u QT_QPA_PLATFORM "$work/Kiv_Tool_" --simulate >/dev/null 2>&1 &
app=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" | head -n 1)
# Painted once the event loop has run a little.
sleep 1
at() { awk -v v="$1" -v s="$scale" 'BEGIN { printf "%d", v * s }'; }

# A whole test run against the built-in stand-in: Start Test, then the verdict about 7 s later.
xdotool mousemove --window "$window" "$(at 430)" "$(at 40)" click 1
sleep 9
import -window "$window" "$out/test-tab.png"

# The UPDATE tab: second tab of the tab bar just below the 73-pixel top panel.
xdotool mousemove --window "$window" "$(at 80)" "$(at 84)" click 1
sleep 0.5
# A whole update: Start Update, then about 2.5 s of blocks.
xdotool mousemove --window "$window" "$(at 430)" "$(at 40)" click 1
sleep 4
import -window "$window" "$out/update-tab.png"
echo "Saved $out/test-tab.png and $out/update-tab.png"
