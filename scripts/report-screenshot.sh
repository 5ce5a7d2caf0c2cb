#!/usr/bin/env bash
# The HTML report of a busy line (20,000 runs of a year, made from real runs of the stand-in),
# opened in headless Chromium and photographed.
#   scripts/report-screenshot.sh [BUILD_DIR] [OUT_PNG]
# Default: build/default, docs/screenshots/report.png. Chromium runs without network, sandbox or
# profile of its own, so it sees only the file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=${2:-docs/screenshots/report.png}
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "report-screenshot: chromium is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each run its own; the fill fails when the store does not hold all 20,000.
"$build/bin/results_bench" fill "$work/results.db" 20000 >&2
"$build/bin/kivprog" report --html "$work/report.html" --db "$work/results.db"
mkdir -p "$work/profile" "$(dirname "$out")"
"$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=1280,2600 \
  --screenshot="$out" "file://$work/report.html" >"$work/chromium.log" 2>&1 ||
  { cat "$work/chromium.log" >&2; exit 1; }
[ -s "$out" ] || { echo "report-screenshot: no screenshot" >&2; cat "$work/chromium.log" >&2; exit 1; }
echo "$out"
