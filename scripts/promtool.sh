#!/usr/bin/env bash
# Prints the folder that holds promtool, the format checker of Debian's prometheus package, for the
# metrics test. An installed promtool is used as it is; otherwise the package is fetched and only
# promtool is unpacked into build/tools, so no monitoring service is installed or started here.
# Prints nothing when neither works (the test then checks the page by its own reading alone).
set -uo pipefail
cd "$(dirname "$0")/.."
if command -v promtool >/dev/null; then
  dirname "$(command -v promtool)"
  exit 0
fi
dir=$PWD/build/tools
if [ ! -x "$dir/usr/bin/promtool" ]; then
  tmp=$(mktemp -d) || exit 0
  trap 'rm -rf "$tmp"' EXIT
  if (cd "$tmp" && apt-get download prometheus >/dev/null 2>&1); then
    mkdir -p "$dir" && dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/x" &&
      install -D -m 0755 "$tmp/x/usr/bin/promtool" "$dir/usr/bin/promtool"
  fi
fi
[ -x "$dir/usr/bin/promtool" ] && echo "$dir/usr/bin"
exit 0
