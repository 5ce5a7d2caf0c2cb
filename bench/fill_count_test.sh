#!/usr/bin/env bash
# The fills the figures stand on hold what they say: a fill of N runs leaves N more runs, each
# with a run id of its own, also when a second fill adds to the same store; measure adds every
# run it writes; and the demo store of one programmer holds what was written.
#   bench/fill_count_test.sh RESULTS_BENCH
set -euo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Rows and distinct run ids, counted by SQLite itself, not by the store under test.
count() {
  python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(*db.execute("SELECT count(*), count(DISTINCT run_uuid) FROM runs").fetchone())
PY
}
expect() {
  local got
  got=$(count "$1")
  [ "$got" = "$2 $2" ] || { echo "FAIL: $3: $got runs and distinct run ids, expected $2" >&2; exit 1; }
  echo "ok: $3: $2 runs, each its own run id"
}

"$bench" fill "$work/line.db" 300
expect "$work/line.db" 300 "fill of 300"
"$bench" fill "$work/line.db" 300
expect "$work/line.db" 600 "a second fill of 300 into the same store"

"$bench" fill "$work/big.db" 20000 >/dev/null
"$bench" measure "$work/big.db" --informational
expect "$work/big.db" 20201 "measure's 201 writes"

"$bench" demo "$work/one.db"
rows=$(count "$work/one.db")
[ "${rows% *}" -gt 30 ] && [ "${rows% *}" = "${rows#* }" ] ||
  { echo "FAIL: demo store: $rows runs and distinct run ids" >&2; exit 1; }
echo "ok: demo store: $rows"
