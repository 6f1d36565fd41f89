#!/usr/bin/env bash
# Runs every fuzz_* target of a fuzz build for a few seconds each.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
found=0
while IFS= read -r target; do
  found=1
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -n 4
done < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
[ "$found" = 1 ] || echo "no fuzz targets built"
