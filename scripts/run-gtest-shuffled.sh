#!/usr/bin/env bash
# Runs each GoogleTest program of a build once, whole, in a shuffled order
# (ctest runs one case a process, so it never shows a case that depends on
# another's leftovers), several programs side by side. A failing program
# fails the run with its whole output, which names its random seed.
set -euo pipefail
build=${1:-build}
jobs=${2:-4}
list="$build/gtest-programs.txt"
[ -s "$list" ] || { echo "no program list in $list"; exit 1; }
outputs=$(mktemp -d)
trap 'rm -rf "$outputs"' EXIT
run_one() {  # index, then the command's words
  local index=$1
  shift
  # A hang costs its own limit (exit status 124), not the whole run.
  if timeout -k 10 "${SHUFFLED_LIMIT:-600}" "$@" --gtest_shuffle >"$outputs/$index.log" 2>&1; then
    echo "$(basename "${!#}"): $(grep -E '^\[  PASSED  \]' "$outputs/$index.log" || echo passed)"
  else
    cat "$outputs/$index.log"
    echo "-- $(basename "${!#}") FAILED in a shuffled order"
    touch "$outputs/failed"
  fi
}
index=0
while IFS=$'\t' read -r -a words; do
  [ "${#words[@]}" -gt 0 ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$index" "${words[@]}" &
  index=$((index + 1))
done <"$list"
wait
[ ! -e "$outputs/failed" ]
