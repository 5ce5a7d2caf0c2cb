#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, a
# plain Release build as a packager makes it
# with its Debian package installed, run and removed again, and the cross-build for Windows run
# under Wine against the programmer stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# promtool checks the station's metrics page, unpacked alone when Debian's package is not installed.
promdir=$(scripts/promtool.sh)
if [ -n "$promdir" ]; then export PATH="$promdir:$PATH"; fi

# The panel's browser tests drive Debian's Chromium with puppeteer-core, installed from the test
# folder's lock file; no browser is downloaded.
(cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)

# A private PostgreSQL server, so the store's tests run against the real thing; stopped at the end.
pg=$(scripts/postgres-test-server.sh start)
eval "$pg"
trap 'scripts/postgres-test-server.sh stop "$KIV_TEST_PG_DIR"' EXIT

for preset in default asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  QT_QPA_PLATFORM=offscreen ctest --preset "$preset" -j2
done

# The spool against a real server stopped, started and its forwarder killed at random moments.
echo "== spool soak"
scripts/spool-soak.sh build/default

# The tests whose code runs in threads of its own (lanes, the station and its watcher, several
# writers on the store, kivprog's lanes and station end to end), under ThreadSanitizer. The station
# window's test stays out: Debian's Qt is not built for the sanitizer, which then cannot see Qt's
# locks and would report the window's queued signals as races. The preset names the tests and
# builds only what they need.
echo "== tsan: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
echo "== tsan: test"
ctest --preset tsan -j2

# Configured by hand, not by a preset: the build a user or packager starts, plus our warnings
# as errors.
echo "== release: build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON >/dev/null
cmake --build build/release
echo "== release: test"
QT_QPA_PLATFORM=offscreen ctest --test-dir build/release -j2 --output-on-failure --no-tests=error
scripts/package-test.sh

echo "== mingw: cross-build for Windows"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
scripts/wine-e2e.sh
echo "== all tests passed"
