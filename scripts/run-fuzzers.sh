#!/usr/bin/env bash
# Runs every fuzz_* target of a fuzz build for a few seconds each. A target that
# fails, or whose output holds any sanitizer report, fails the run with its output.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
# A report of the undefined-behaviour checker ends the target, so its input is kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
found=0
failed=0
output=$(mktemp)
trap 'rm -f "$output"' EXIT
while IFS= read -r target; do
  found=1
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name (${seconds}s)"
  status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$output" 2>&1 || status=$?
  if [ "$status" != 0 ] || grep -qE 'runtime error:|ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$output"; then
    cat "$output"
    echo "-- $name FAILED (exit status $status)"
    failed=1
  else
    tail -n 4 "$output"
  fi
done < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
[ "$found" = 1 ] || echo "no fuzz targets built"
exit "$failed"
