#!/usr/bin/env bash
# The report and the history at a million runs, on SQLite and on PostgreSQL.
#   bench/scale.sh [--informational] [BUILD_DIR] [RUNS] [DB]
# The SQLite store DB is filled (a few minutes at a million: real runs of the stand-in, each with
# its own run id, varied per programmer, many to a transaction) unless it holds exactly RUNS runs
# already; a DB given is kept for the next call, without one the store is made in a temporary
# folder and removed at the end. With KIV_TEST_PG_URI set (scripts/postgres-test-server.sh start)
# the same rows are copied into a schema of their own on that server (psql's \copy from sqlite3's
# CSV, the fastest way in) and measured there too. Ends non-zero when a store does not hold RUNS
# runs or, unless --informational, when a figure misses its target.
set -euo pipefail
flags=()
if [ "${1:-}" = --informational ]; then flags=(--informational); shift; fi
build=${1:-build/default}
runs=${2:-1000000}
db=${3:-}
if [ -z "$db" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  db="$work/scale.db"
fi
echo "== SQLite ($db)"
status=0
"$build/bin/results_bench" scale "$db" "$runs" "${flags[@]}" || status=$?
[ "$status" -le 1 ] || exit "$status"

[ -n "${KIV_TEST_PG_URI:-}" ] || { echo "== PostgreSQL: KIV_TEST_PG_URI not set, left out"; exit "$status"; }
schema=kiv_scale
case "$KIV_TEST_PG_URI" in *\?*) sep='&' ;; *) sep='?' ;; esac
uri="$KIV_TEST_PG_URI${sep}options=-csearch_path%3D$schema"
stored=$(psql "$KIV_TEST_PG_URI" -Atc "SELECT count(*) FROM $schema.runs" 2>/dev/null || echo 0)
if [ "$stored" != "$runs" ]; then
  echo "== PostgreSQL: copying $runs runs into schema $schema"
  psql "$KIV_TEST_PG_URI" -qc "DROP SCHEMA IF EXISTS $schema CASCADE" -c "CREATE SCHEMA $schema"
  # The store makes its tables; the rows come in bulk with the indexes made afterwards.
  "$build/bin/kivprog" history --db "$uri" --serial none >/dev/null
  indexes=$(psql "$uri" -Atc "SELECT indexdef FROM pg_indexes WHERE schemaname = '$schema' AND indexname NOT LIKE '%pkey'")
  psql "$uri" -Atc "SELECT indexname FROM pg_indexes WHERE schemaname = '$schema' AND indexname NOT LIKE '%pkey'" |
    while read -r name; do psql "$uri" -qc "DROP INDEX $schema.$name"; done
  for table in runs pins readings; do
    notnull=$(case $table in
      runs) echo "station, program_version, port, job, verdict, failure_text" ;;
      pins) echo "line, label" ;;
      readings) echo "" ;;
    esac)
    options="FORMAT csv"
    [ -z "$notnull" ] || options="$options, FORCE_NOT_NULL ($notnull)"
    sqlite3 -csv "$db" "SELECT * FROM $table" |
      psql "$uri" -qc "\\copy $table FROM STDIN WITH ($options)"
  done
  while read -r def; do [ -z "$def" ] || psql "$uri" -qc "$def"; done <<<"$indexes"
  psql "$uri" -qc "SELECT setval(pg_get_serial_sequence('runs', 'id'), (SELECT max(id) FROM runs))" \
    -c "VACUUM ANALYZE"
fi
echo "== PostgreSQL ($schema)"
"$build/bin/results_bench" scale "$uri" "$runs" "${flags[@]}" || exit $?
exit "$status"
