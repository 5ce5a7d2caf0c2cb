#!/usr/bin/env bash
# The report in a real browser. Headless Chromium opens the report of a month of one programmer
# and the report of a busy line: neither may give a console message (an SVG attribute it cannot
# take, a request it would make), both print on A4, and the picture of the first shows the
# header's colour where the header is and far more than a blank page's colours.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
browser=$(command -v chromium || command -v chromium-browser)
"$(dirname "$0")/../../scripts/report-screenshot.sh" "$build" "$work/report.png" >/dev/null
header=$(convert "$work/report.png" -format '%[pixel:p{20,20}]' info:)
colours=$(convert "$work/report.png" -format '%k' info:)
echo "header pixel $header, $colours colours"
[ "$header" = "srgb(30,58,95)" ] || { echo "the header is not drawn" >&2; exit 1; }
[ "$colours" -gt 200 ] || { echo "the page looks empty" >&2; exit 1; }

"$build/bin/results_bench" demo "$work/one.db"
"$build/bin/kivprog" report --html "$work/one.html" --db "$work/one.db" --serial KP-01234
"$build/bin/results_bench" fill "$work/line.db" 20000 >/dev/null
"$build/bin/kivprog" report --html "$work/line.html" --db "$work/line.db"
for report in one line; do
  "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" --enable-logging=stderr --v=0 \
    --print-to-pdf="$work/$report.pdf" --no-pdf-header-footer \
    "file://$work/$report.html" 2>"$work/$report.log" >/dev/null || { cat "$work/$report.log" >&2; exit 1; }
  if grep ':CONSOLE' "$work/$report.log" >&2; then
    echo "the $report report gives console messages" >&2
    exit 1
  fi
  # A4 is 595 by 842 points.
  pages=$(grep -a -c '/MediaBox \[0 0 59[45][.0-9]* 84[12]' "$work/$report.pdf" || true)
  echo "$report: no console message, $pages A4 pages"
  [ "$pages" -gt 0 ] || { echo "the $report report does not print on A4" >&2; exit 1; }
done
