#!/bin/sh
# Runs the panel's browser tests; 77 (skipped) where Node, Chromium or the test folder's packages
# (npm ci, which scripts/test.sh runs) are missing.
cd "$(dirname "$0")" || exit 1
command -v node >/dev/null 2>&1 || { echo "no node: the panel's browser tests are skipped"; exit 77; }
# node --test with --test-concurrency needs Node.js 20.
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$major" -ge 20 ] || { echo "Node.js $major: the panel's browser tests need 20; skipped"; exit 77; }
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || { echo "no Chromium: skipped"; exit 77; }
[ -d node_modules/puppeteer-core ] || {
  echo "no puppeteer-core: run 'npm ci' in tests/browser (scripts/test.sh does); skipped"; exit 77; }
exec node --test --test-concurrency=1 panel.test.mjs
