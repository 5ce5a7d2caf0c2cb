#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target]   (default 60)
#
# Each target works on its corpus build/fuzz/corpus/<target>, which keeps what it learnt between
# runs, and reads fuzz/seeds/<target>/ and fuzz/regressions/<target>/ besides (and the words of
# fuzz/<target>.dict where there is one). Whatever it finds lands in
# build/fuzz/findings/<run>/<target>/. Exits non-zero when a target found something.
# Not part of scripts/test.sh: a useful run takes minutes per target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

targets=(fuzz_receiver fuzz_natcomp fuzz_settings fuzz_image fuzz_limits fuzz_telnet)

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The settings target writes and replaces a file per input: on a memory file system if there is
# one, in a folder of this run only.
scratch_parent=build/fuzz
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
scratch=$(mktemp -d "$scratch_parent/kiv-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run=$(date +%Y%m%d-%H%M%S)
found=0
summary=()
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  findings=build/fuzz/findings/$run/$t
  log=build/fuzz/logs/$run-$t.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  dirs=("$corpus" "fuzz/seeds/$t")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")

  echo "== $t: ${seconds}s"
  rc=0
  TMPDIR=$scratch \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/$findings/" "${dict[@]}" "${dirs[@]}" \
    >"$log" 2>&1 || rc=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  artifacts=$(find "$findings" -type f | sort)
  if [ "$rc" -ne 0 ] || [ -n "$artifacts" ]; then
    found=1
    summary+=("$t: ${execs:-?} executions, FOUND something (exit $rc); log $log")
    while IFS= read -r line; do summary+=("    $line"); done < <(
      grep -E 'ERROR: |SUMMARY: |invariant broken|runtime error' "$log" | head -n5)
    for a in $artifacts; do summary+=("    $a"); done
  else
    rmdir "$findings"
    summary+=("$t: ${execs:-?} executions, nothing found")
  fi
done
rmdir "build/fuzz/findings/$run" 2>/dev/null || true

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$found"
