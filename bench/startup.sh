#!/usr/bin/env bash
# Start-up time and peak memory of the workbench against a minimal Qt Widgets window, on a private
# virtual X server. Both run from copies in a temporary folder, so the workbench's settings file
# lands there and not in the build tree.
#   bench/startup.sh [--informational] [runs]   # default 10 of each; needs a built build/default
# Ends with 1 when a target is missed (0 with --informational).
set -euo pipefail
cd "$(dirname "$0")/.."
flags=()
if [ "${1:-}" = --informational ]; then flags=(--informational); shift; fi
runs=${1:-10}
bin=build/default/bin
for program in startup_bench Kiv_Tool_ MinimalWindow; do
  [ -x "$bin/$program" ] || { echo "build first: cmake --build build/default -j2" >&2; exit 1; }
done

work=$(mktemp -d)
display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

cp "$bin/Kiv_Tool_" "$bin/MinimalWindow" "$work/"
env -u QT_QPA_PLATFORM "$bin/startup_bench" "$work/Kiv_Tool_" "$work/MinimalWindow" "$runs" "${flags[@]}"
