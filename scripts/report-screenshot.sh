#!/usr/bin/env bash
# The HTML report of a busy line (a year of runs made from real runs of the stand-in), opened in
# headless Chromium and photographed.
#   scripts/report-screenshot.sh [BUILD_DIR] [OUT_PNG] [DB]
# Default: build/default, docs/screenshots/report.png, and a store of 20,000 runs filled in a
# temporary folder. A DB given (a store of bench/scale.sh, results_bench bulk DB 10000000) is
# reported as it is, its runs counted first. Chromium runs without network, sandbox or profile of
# its own, so it sees only the file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=${2:-docs/screenshots/report.png}
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "report-screenshot: chromium is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=${3:-}
if [ -z "$db" ]; then
  # Each run its own; the fill fails when the store does not hold all 20,000.
  db=$work/results.db
  "$build/bin/results_bench" fill "$db" 20000 >&2
fi
echo "report-screenshot: $(python3 -c 'import sys, sqlite3; print(sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True).execute("SELECT count(*) FROM runs").fetchone()[0])' "$db") runs in $db" >&2
"$build/bin/kivprog" report --html "$work/report.html" --db "$db"
mkdir -p "$work/profile" "$(dirname "$out")"
"$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=1280,2600 \
  --screenshot="$out" "file://$work/report.html" >"$work/chromium.log" 2>&1 ||
  { cat "$work/chromium.log" >&2; exit 1; }
[ -s "$out" ] || { echo "report-screenshot: no screenshot" >&2; cat "$work/chromium.log" >&2; exit 1; }
echo "$out"
