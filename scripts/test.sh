#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the cross-build of the GUI-free part for
# Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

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

echo "== mingw: cross-build for Windows"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
echo "== all tests passed"
