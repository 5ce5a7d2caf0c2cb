#!/usr/bin/env bash
# The spool against a real PostgreSQL server that comes and goes, end to end with kivprog:
#   1. 200 runs (25 processes of 8 lanes) while the server is stopped and started again three
#      times at random moments, then `kivprog sync`;
#   2. 200 runs kept while the server is away, then forwarded by `kivprog sync` processes killed
#      with SIGKILL at random moments, 20 times, then a last sync.
# After each: every run exactly once in the central store, none pending, the spool's
# PRAGMA integrity_check ok. Its own server, on a socket in a temporary folder.
#   scripts/spool-soak.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ ! -x "$bindir/pg_ctl" ]; then
  echo "spool-soak: skipped, no PostgreSQL server installed"
  exit 0
fi

eval "$(scripts/postgres-test-server.sh start)"
work=$(mktemp -d /tmp/kiv-soak-XXXXXX)
cleanup() {
  scripts/postgres-test-server.sh stop "$KIV_TEST_PG_DIR"
  rm -rf "$work"
}
trap cleanup EXIT

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    local user=postgres
    id "$user" >/dev/null 2>&1 || user=nobody
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}
server() {
  case "$1" in
    stop) as_owner "$bindir/pg_ctl" -D "$KIV_TEST_PG_DIR/data" -m immediate -w stop >/dev/null ;;
    start)
      as_owner "$bindir/pg_ctl" -D "$KIV_TEST_PG_DIR/data" -l "$KIV_TEST_PG_DIR/server.log" -w \
        -t 30 -o "-k $KIV_TEST_PG_DIR -c listen_addresses= -c fsync=off \
        -c unix_socket_permissions=0777" start >/dev/null ;;
  esac
}
pause() { sleep "$(printf '%d.%03d' $(( $1 + RANDOM % $2 / 1000 )) $(( RANDOM % 1000 )))"; }

# A kivprog of its own, so its settings and spool are this script's.
cp "$build/bin/kivprog" "$work/kivprog"
kivprog="$work/kivprog"
uri=$KIV_TEST_PG_URI
printf '[RESULTS]\nDatabase=%s\n' "$uri" >"$work/Kiv-Tool.ini"
fail() { echo "spool-soak: $*" >&2; exit 1; }

# 25 processes of 8 lanes each, their run ids collected from their lanes reports.
runs() {
  local round=$1
  for p in $(seq 1 25); do
    local args=()
    for _ in 1 2 3 4 5 6 7 8; do args+=(--simulate=fwversion=47); done
    "$kivprog" update "${args[@]}" --json "$work/$round-$p.json" \
      >/dev/null 2>>"$work/$round.err" || fail "round $round: kivprog ended with $?"
  done
  python3 -c '
import json, sys
for f in sys.argv[1:]:
    for lane in json.load(open(f))["lanes"]:
        print(lane["runId"])' "$work/$round"-*.json | sort >"$work/$round.ids"
}

check() {
  local round=$1
  local central
  central=$(psql "$uri" -tAc "SELECT run_uuid FROM runs ORDER BY run_uuid" | sort)
  comm -23 "$work/$round.ids" <(echo "$central") | grep -q . &&
    fail "round $round: runs missing in the central store"
  [ "$(psql "$uri" -tAc "SELECT count(*) - count(DISTINCT run_uuid) FROM runs")" = 0 ] ||
    fail "round $round: a run is in the central store twice"
  "$kivprog" history --pending | grep -qx '(no runs)' || fail "round $round: runs still pending"
  python3 -c '
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' \
    "$work/Kiv-Spool.db" | grep -qx ok || fail "round $round: the spool is damaged"
  echo "spool-soak: round $round: $(wc -l <"$work/$round.ids") runs, each once centrally," \
    "none pending, spool intact"
}

# 1. The server stopped (as by a crash: mid-transaction where one was under way) and started
# again three times while the runs go on.
(
  for _ in 1 2 3; do
    pause 1 3000
    server stop
    pause 1 2000
    server start
  done
) &
flipper=$!
runs 1
wait "$flipper"
"$kivprog" sync >/dev/null || "$kivprog" sync || fail "round 1: sync left runs waiting"
check 1

# 2. Runs kept while the server is away, then forwarded by sync processes killed at random.
server stop
runs 2
server start
[ "$("$kivprog" history --pending --format csv | tail -n +2 | wc -l)" -ge 150 ] ||
  fail "round 2: the runs did not wait in the spool"
for _ in $(seq 1 20); do
  "$kivprog" sync >/dev/null 2>&1 &
  pid=$!
  pause 0 150
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
"$kivprog" sync || fail "round 2: sync left runs waiting"
check 2
