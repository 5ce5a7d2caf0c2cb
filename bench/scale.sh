#!/usr/bin/env bash
# The report and the history as the runs grow, on SQLite and on PostgreSQL.
#   bench/scale.sh [--informational] [BUILD_DIR] [DIR] [RUNS...]
# For each RUNS (10000 100000 1000000 10000000 by default) the SQLite store DIR/scale-RUNS.db is
# used when it holds exactly RUNS runs and made anew in bulk otherwise (results_bench bulk: about
# 20 minutes and 21 GB at ten million); without DIR the stores go into a temporary folder,
# removed at the end. With KIV_TEST_PG_URI set the schema kiv_scale_RUNS on that server is used or
# made alike (bench/pg_fill.sh; about 3.4 GB a million runs). results_bench scale judges each
# store's figures; then the report's median time is printed against the runs for each database,
# and the time at the most runs divided by the time at a tenth of them is judged: at most 1.5,
# as the report reads running totals, not runs. Ends non-zero when a store does not hold RUNS
# runs or, unless --informational, when a figure misses its target.
set -euo pipefail
flags=()
if [ "${1:-}" = --informational ]; then flags=(--informational); shift; fi
build=${1:-build/default}
dir=${2:-}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000 100000 1000000 10000000)
here=$(cd "$(dirname "$0")" && pwd)
made=
if [ -z "$dir" ]; then
  dir=$(mktemp -d)
  made=$dir
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs" ${made:+"$made"}' EXIT
status=0
missed=0

# Runs and the median report time of each store, from results_bench's "growth:" line.
growth() {
  local name=$1 log=$2
  echo "== growth on $name: the report of all runs, median of 3"
  awk '/^growth: / { printf "  %12d runs  %8.1f ms\n", $2, $4 }' "$log"
  awk '/^growth: / { n[++k] = $2; t[k] = $4 }
    END {
      if (k < 2 || n[k] != 10 * n[k - 1]) exit 0
      r = t[k] / t[k - 1]
      printf "  %-6s  the report at %d runs / at %d runs: %.3g, target at most 1.5\n",
        r <= 1.5 ? "met" : "MISSED", n[k], n[k - 1], r
      exit r <= 1.5 ? 0 : 1
    }' "$log" || missed=1
}

measure() {
  local db=$1 runs=$2 log=$3 rc=0
  "$build/bin/results_bench" scale "$db" "$runs" "${flags[@]}" | tee -a "$log" || rc=$?
  [ "$rc" -le 1 ] || exit "$rc"
  [ "$rc" = 0 ] || status=1
}

sqlite_log=$logs/sqlite pg_log=$logs/pg
for runs in "${sizes[@]}"; do
  echo "== SQLite, $runs runs ($dir/scale-$runs.db)"
  measure "$dir/scale-$runs.db" "$runs" "$sqlite_log"
  if [ -n "${KIV_TEST_PG_URI:-}" ]; then
    schema=kiv_scale_$runs
    case "$KIV_TEST_PG_URI" in *\?*) sep='&' ;; *) sep='?' ;; esac
    uri="$KIV_TEST_PG_URI${sep}options=-csearch_path%3D$schema"
    stored=$(psql "$KIV_TEST_PG_URI" -Atc "SELECT count(*) FROM $schema.runs" 2>/dev/null || echo 0)
    [ "$stored" = "$runs" ] || "$here/pg_fill.sh" "$build" "$KIV_TEST_PG_URI" "$schema" "$runs"
    echo "== PostgreSQL, $runs runs (schema $schema)"
    measure "$uri" "$runs" "$pg_log"
  fi
done
growth SQLite "$sqlite_log"
[ -z "${KIV_TEST_PG_URI:-}" ] || growth PostgreSQL "$pg_log"
[ -n "${KIV_TEST_PG_URI:-}" ] || echo "== PostgreSQL: KIV_TEST_PG_URI not set, left out"
if [ "$missed" = 1 ] && [ "${#flags[@]}" = 0 ]; then status=1; fi
exit "$status"
