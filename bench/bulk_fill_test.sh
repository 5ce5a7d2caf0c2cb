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
cols = [r[1] for r in db.execute("PRAGMA table_info(runs)") if r[1] != "run_uuid"]
for row in db.execute("SELECT %s, run_uuid IS NULL FROM runs ORDER BY id" % ", ".join(cols)):
    print(row)
for t, order in [("pins", "run_id, pin"), ("readings", "run_id, seq"),
                 ("reading_days", "day, station, port, command, pin, drive_word, low, high"),
                 ("run_days", "day, station, port, job, verdict, version_before, version_after, "
                              "serial_known"),
                 ("line_days", "day, station, port, job, pin, line")]:
    n = 0
    print("==", t)
    for row in db.execute("SELECT * FROM %s ORDER BY %s" % (t, order)):
        print(row)
        n += 1
    if n == 0:
        print("FAIL: no rows in", t, file=sys.stderr)
        sys.exit(1)
print(db.execute("SELECT r.done >= r.upto, d.done >= d.upto FROM reading_days_built r, "
                 "run_days_built d").fetchall())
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
  psql "$uri" -Atc "SELECT id, started_ms, duration_ms, station, program_version, port, job, \
    verdict, failure_text, serial, programmer_version, sys_code, power_index, voltage, \
    tolerance, version_before, version_after, carried_version, carried_info, blocks_total, \
    blocks_written, forced, failure_kind, failure_cause, leds_0, leds_1, carried_end_offset, \
    limits_name, limits_version, limits_sha256, operator_name, order_ref, destination, \
    image_sha256, run_uuid IS NULL FROM runs ORDER BY id"
  for table in "pins ORDER BY run_id, pin" "readings ORDER BY run_id, seq" \
    "reading_days ORDER BY day, station, port, command, pin, drive_word, low, high" \
    "run_days ORDER BY day, station, port, job, verdict, version_before, version_after, \
      serial_known" "line_days ORDER BY day, station, port, job, pin, line"; do
    echo "== $table"
    psql "$uri" -Atc "SELECT * FROM $table"
  done
  # Built to the end, whichever way they came.
  psql "$uri" -Atc "SELECT r.done >= r.upto, d.done >= d.upto FROM reading_days_built r, \
    run_days_built d"
  psql "$uri" -Atc "SELECT count(DISTINCT run_uuid) FROM runs"
}
rows $recorded >"$work/pg_recorded.txt"
rows $loaded >"$work/loaded.txt"
for table in readings reading_days run_days line_days; do
  n=$(psql "$(at $loaded)" -Atc "SELECT count(*) FROM $table")
  [ "$n" -gt 0 ] || { echo "FAIL: no rows in $table"; exit 1; }
done
if ! diff -q "$work/pg_recorded.txt" "$work/loaded.txt" >/dev/null; then
  diff "$work/pg_recorded.txt" "$work/loaded.txt" | head -20
  echo "FAIL: the loaded store differs from the recorded one"
  exit 1
fi
echo "ok: PostgreSQL: $runs runs loaded in bulk hold what $runs recorded runs hold, totals included"
