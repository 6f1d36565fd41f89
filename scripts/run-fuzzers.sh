#!/usr/bin/env bash
# Runs every fuzz_* target of a fuzz build for a few seconds each, all side by
# side (each is one process on one core). A target that fails, or whose output
# holds any sanitizer report, fails the run with its whole output.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
# A report of the undefined-behaviour checker ends the target, so its input is kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
outputs=$(mktemp -d)
trap 'rm -rf "$outputs"' EXIT
targets=()
pids=()
while IFS= read -r target; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$outputs/$name" 2>&1 &
  targets+=("$name")
  pids+=("$!")
done < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
[ "${#targets[@]}" -gt 0 ] || echo "no fuzz targets built"
echo "-- ${#targets[@]} fuzz targets side by side (${seconds}s each)"
failed=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "-- $name (${seconds}s)"
  if [ "$status" != 0 ] || grep -qE 'runtime error:|ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$outputs/$name"; then
    cat "$outputs/$name"
    echo "-- $name FAILED (exit status $status)"
    failed=1
  else
    tail -n 4 "$outputs/$name"
  fi
done
exit "$failed"
