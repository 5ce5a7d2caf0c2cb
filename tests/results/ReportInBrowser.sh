#!/usr/bin/env bash
# The report in a real browser: headless Chromium opens it and takes a picture, which must show
# the header's colour where the header is and far more than a blank page's colours.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$(dirname "$0")/../../scripts/report-screenshot.sh" "$build" "$work/report.png" >/dev/null
header=$(convert "$work/report.png" -format '%[pixel:p{20,20}]' info:)
colours=$(convert "$work/report.png" -format '%k' info:)
echo "header pixel $header, $colours colours"
[ "$header" = "srgb(30,58,95)" ] || { echo "the header is not drawn" >&2; exit 1; }
[ "$colours" -gt 200 ] || { echo "the page looks empty" >&2; exit 1; }
