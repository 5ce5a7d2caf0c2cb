#!/usr/bin/env bash
# A PostgreSQL store of results_bench fill's N runs, made in bulk: the store makes its tables, the
# rows the store would write (results_bench rows) come in by COPY with the indexes made
# afterwards, and the totals are then built by the store's own step for runs stored before them.
# What it holds is what N recorded runs leave (bench/bulk_fill_test.sh compares the two).
#   bench/pg_fill.sh BUILD_DIR URI SCHEMA N
# SCHEMA is made anew on the server of URI. Ends non-zero unless it then holds N runs, each with
# a run id of its own.
set -euo pipefail
build=${1:?build folder}
base=${2:?PostgreSQL URI}
schema=${3:?schema}
runs=${4:?number of runs}
case "$base" in *\?*) sep='&' ;; *) sep='?' ;; esac
uri="$base${sep}options=-csearch_path%3D$schema"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

psql "$base" -qc "DROP SCHEMA IF EXISTS $schema CASCADE" -c "CREATE SCHEMA $schema"
# Made, and marked a store of results, as its first writer does.
"$build/bin/results_bench" fill "$uri" 0 >/dev/null
query() { psql "$uri" -Atc "$1"; }
indexes=$(query "SELECT indexdef FROM pg_indexes WHERE schemaname = '$schema' AND tablename IN \
  ('runs', 'pins', 'readings') AND indexname NOT LIKE '%pkey'")
query "SELECT indexname FROM pg_indexes WHERE schemaname = '$schema' AND tablename IN \
  ('runs', 'pins', 'readings') AND indexname NOT LIKE '%pkey'" |
  while read -r name; do psql "$uri" -qc "DROP INDEX $schema.$name"; done

# One producer, three tables loaded at once. The rows' run ids are their runs' own, so the
# foreign keys are not checked row by row (a replica's session).
for table in runs pins readings; do mkfifo "$work/$table"; done
"$build/bin/results_bench" rows "$runs" "$work/runs" "$work/pins" "$work/readings" &
producer=$!
loaders=()
for table in runs pins readings; do
  columns=$("$build/bin/results_bench" columns $table)
  psql "$uri" -v ON_ERROR_STOP=1 -qc "SET session_replication_role = replica" \
    -c "\\copy $columns FROM '$work/$table' WITH (FORMAT csv)" &
  loaders+=($!)
done
status=0
wait "$producer" || status=1
for pid in "${loaders[@]}"; do wait "$pid" || status=1; done
[ "$status" = 0 ] || { echo "pg_fill: the rows did not all load" >&2; exit 1; }

# The indexes, three at a time.
pids=()
while read -r def; do
  [ -n "$def" ] || continue
  psql "$uri" -v ON_ERROR_STOP=1 -qc "$def" &
  pids+=($!)
  if [ "${#pids[@]}" -ge 3 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done <<<"$indexes"
for pid in "${pids[@]}"; do wait "$pid"; done

# As the steps that made the totals leave a store that held runs: none added up yet, all to do,
# in every table of totals (each with its table of how far it was built).
psql "$uri" -v ON_ERROR_STOP=1 -qc \
  "SELECT setval(pg_get_serial_sequence('runs', 'id'), (SELECT max(id) FROM runs))"
query "SELECT table_name FROM information_schema.tables WHERE table_schema = '$schema' AND \
  table_name LIKE '%\\_built'" | while read -r built; do
  psql "$uri" -v ON_ERROR_STOP=1 -qc "UPDATE $built SET upto = (SELECT max(id) FROM runs), done = 0"
done
psql "$uri" -qc "ANALYZE"
# The first opening builds them, in its batches.
"$build/bin/kivprog" history --db "$uri" --serial none >/dev/null
psql "$uri" -qc "VACUUM ANALYZE"

counted=$(query "SELECT count(*) || ' ' || count(DISTINCT run_uuid) FROM runs")
[ "$counted" = "$runs $runs" ] ||
  { echo "pg_fill: $counted runs and distinct run ids in $schema, expected $runs" >&2; exit 2; }
echo "pg_fill: $runs runs in schema $schema, each its own run id"
