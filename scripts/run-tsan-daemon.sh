#!/usr/bin/env bash
# Runs the real daemon of a thread-checker build (-DZORVEX_TSAN=ON, with the
# targets ZorvexDisplayService, zorvex_simmon and udev_stub built) in the
# process tests of its stop, its signals, hot plug and a flood, side by side.
# The daemon's standard error is /dev/null, so the checker writes its reports
# to files; a failed test or any report fails the run, with the test's output
# and the reports.
#
# The simulated monitors' preload library and the udev stand-in come from the
# same build and carry the checker too: a program that the daemon or a test
# starts with them loads the checker's runtime, and a report of one fails the
# run as well.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-root.sh
build=$(cd "${1:-build-tsan}" && pwd)
outputs=$(mktemp -d)
reports=$(mktemp -d)
trap 'rm -rf "$outputs" "$reports"' EXIT
# The first report ends the daemon (status 66), so the test that ran it fails.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path='$reports/tsan'"
export PYTHONPATH="$PWD/tests" ZORVEX_SOURCE_DIR="$PWD" ZORVEX_BUILD_DIR="$build" \
  ZORVEX_DAEMON="$build/src/ZorvexDisplayService"

names=()
pids=()
# name, then the script in tests/process and the test classes to run
run() {
  local name=$1
  shift
  # A hang costs its own limit (exit status 124).
  timeout -k 10 600 unshare -m -i /usr/bin/python3 "tests/process/$1" "${@:2}" >"$outputs/$name" 2>&1 &
  names+=("$name")
  pids+=("$!")
}
run stop-and-signals test_service_core.py Stop EarlyStop HotPlug Signals
run hub-hotplug test_hub_hotplug.py
# Not BacklogMemory: it bounds the daemon's memory, which the checker's own outgrows.
run hub-flood test_hub_flood.py StopUnderFlood

failed=0
for i in "${!names[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "-- ${names[$i]}"
  if [ "$status" != 0 ]; then
    cat "$outputs/${names[$i]}"
    echo "-- ${names[$i]} FAILED (exit status $status)"
    failed=1
  else
    tail -n 3 "$outputs/${names[$i]}"
  fi
done
if compgen -G "$reports/tsan*" >/dev/null; then
  for report in "$reports"/tsan*; do
    echo "-- thread-checker report $(basename "$report")"
    cat "$report"
  done
  failed=1
fi
exit "$failed"
