#!/usr/bin/env bash
# The bulk fills keep what recording keeps: results_bench fill's runs written through the store,
# and the same runs made in bulk (results_bench bulk on SQLite, bench/pg_fill.sh's COPY on
# PostgreSQL), hold the same rows in every table, the totals included; only the run ids differ,
# each its own.
#   bench/bulk_fill_test.sh BUILD_DIR      (PostgreSQL too with KIV_TEST_PG_URI set:
#                                          scripts/postgres-test-server.sh)
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
runs=400
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every table's rows in one order, the run ids left out, as SQLite reads them.
sqlite_rows() {
  python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                   "AND name NOT LIKE 'sqlite%' ORDER BY name")]
for t in tables:
    cols = [r[1] for r in db.execute("PRAGMA table_info(%s)" % t)]
    print("==", t, cols)
    if t.endswith("_built"):
        # Built to the end, whichever way they came.
        print(db.execute("SELECT done >= upto FROM %s" % t).fetchall())
        continue
    shown = ["run_uuid IS NULL" if c == "run_uuid" else c for c in cols]
    n = 0
    for row in db.execute("SELECT %s FROM %s ORDER BY %s" % (", ".join(shown), t,
                                                           ", ".join(shown))):
        print(row)
        n += 1
    if n == 0 and t not in ("kiv_schema",):
        print("FAIL: no rows in", t, file=sys.stderr)
        sys.exit(1)
print(db.execute("SELECT count(DISTINCT run_uuid) FROM runs").fetchall())
print(sorted(r[0] for r in db.execute("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL")))
print(db.execute("PRAGMA journal_mode").fetchall(), db.execute("SELECT * FROM kiv_schema").fetchall())
PY
}
"$build/bin/results_bench" fill "$work/recorded.db" $runs >/dev/null
"$build/bin/results_bench" bulk "$work/bulk.db" $runs >/dev/null
sqlite_rows "$work/recorded.db" >"$work/recorded.txt"
sqlite_rows "$work/bulk.db" >"$work/bulk.txt"
if ! diff -q "$work/recorded.txt" "$work/bulk.txt" >/dev/null; then
  diff "$work/recorded.txt" "$work/bulk.txt" | head -20
  echo "FAIL: the SQLite store made in bulk differs from the recorded one"
  exit 1
fi
echo "ok: SQLite: $runs runs made in bulk hold what $runs recorded runs hold, totals included"

[ -n "${KIV_TEST_PG_URI:-}" ] || { echo "no PostgreSQL server: KIV_TEST_PG_URI not set"; exit 0; }
recorded=kiv_fill_r$$ loaded=kiv_fill_l$$
trap 'rm -rf "$work"; psql "$KIV_TEST_PG_URI" -qc "DROP SCHEMA IF EXISTS $recorded CASCADE" \
  -c "DROP SCHEMA IF EXISTS $loaded CASCADE" 2>/dev/null || true' EXIT
case "$KIV_TEST_PG_URI" in *\?*) sep='&' ;; *) sep='?' ;; esac
at() { echo "$KIV_TEST_PG_URI${sep}options=-csearch_path%3D$1"; }

psql "$KIV_TEST_PG_URI" -qc "CREATE SCHEMA $recorded"
"$build/bin/results_bench" fill "$(at $recorded)" $runs >/dev/null
"$here/pg_fill.sh" "$build" "$KIV_TEST_PG_URI" $loaded $runs >/dev/null

# Every table's rows in one order, the run ids left out.
rows() {
  local uri
  uri=$(at "$1")
  psql "$uri" -Atc "SELECT table_name FROM information_schema.tables WHERE table_schema = '$1' \
    ORDER BY table_name" | while read -r table; do
    echo "== $table"
    if [[ $table == *_built ]]; then
      psql "$uri" -Atc "SELECT done >= upto FROM $table"  # built to the end, whichever way
      continue
    fi
    columns=$(psql "$uri" -Atc "SELECT string_agg(CASE WHEN column_name = 'run_uuid' THEN \
      'run_uuid IS NULL' ELSE column_name END, ', ' ORDER BY ordinal_position) FROM \
      information_schema.columns WHERE table_schema = '$1' AND table_name = '$table'")
    psql "$uri" -Atc "SELECT $columns FROM $table ORDER BY $columns"
  done
  psql "$uri" -Atc "SELECT count(DISTINCT run_uuid) FROM runs"
}
rows $recorded >"$work/pg_recorded.txt"
rows $loaded >"$work/loaded.txt"
for table in readings reading_days run_days line_days reading_trends; do
  n=$(psql "$(at $loaded)" -Atc "SELECT count(*) FROM $table")
  [ "$n" -gt 0 ] || { echo "FAIL: no rows in $table"; exit 1; }
done
if ! diff -q "$work/pg_recorded.txt" "$work/loaded.txt" >/dev/null; then
  diff "$work/pg_recorded.txt" "$work/loaded.txt" | head -20
  echo "FAIL: the loaded store differs from the recorded one"
  exit 1
fi
echo "ok: PostgreSQL: $runs runs loaded in bulk hold what $runs recorded runs hold, totals included"
