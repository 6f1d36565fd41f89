#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and runs every test: the
# libFuzzer targets briefly, the unit tests under ASan+UBSan, the command hub,
# the child processes, the signal relay and the real daemon (its stop, signal,
# hot-plug and flood tests) under TSan, then the whole suite (unit and
# process-level tests) on the normal build, and each unit program once whole
# in a shuffled order.
#
# Three lanes run side by side: the main lane (normal build, the suite and the
# shuffled programs) prints as it goes; the fuzz lane and the sanitizer lane
# write to a log each, printed whole when the lane ends. The builds beside
# the main one run niced with half the jobs. Every step says how long it took;
# any failed step fails the script, after every lane has ended. (Inside a
# step, set -e does not hold: each step chains its commands with &&.)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-root.sh
JOBS=${JOBS:-$(nproc)}
SIDE_JOBS=$(((JOBS + 1) / 2))
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
UNZIP_LEAK_SECONDS=${UNZIP_LEAK_SECONDS:-120}
TSAN_REPEAT=${TSAN_REPEAT:-12}
started=$SECONDS

# Runs a command as a named step and says how long it took.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  echo "-- $name: $([ "$status" = 0 ] && echo passed || echo "FAILED (exit status $status)") in $((SECONDS - start)) s"
  return "$status"
}

step "install dependencies" bash scripts/install-deps.sh all

# -- fuzz lane ---------------------------------------------------------------
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORVEX_FUZZ=ON -DZORVEX_TESTS=OFF >/dev/null &&
    nice -n 10 cmake --build build-fuzz -j "$SIDE_JOBS"
}

# The zip reader on its failure roads for two minutes (about 140 000 archives;
# ten million would take hours): a run that leaves a descriptor open aborts.
# It reads the short run's corpus and keeps what it finds in its own.
unzip_descriptors() {
  local log=build-fuzz/unzip-leak.log
  mkdir -p build-fuzz/corpus/fuzz_unzip build-fuzz/corpus/fuzz_unzip-descriptors || return
  if ! build-fuzz/fuzz/fw_update/fuzz_unzip -max_total_time="$UNZIP_LEAK_SECONDS" -print_final_stats=1 \
      build-fuzz/corpus/fuzz_unzip-descriptors build-fuzz/corpus/fuzz_unzip fuzz/seeds/fuzz_unzip >"$log" 2>&1 ||
    grep -q "Too many open files" "$log"; then
    tail -n 30 "$log"
    return 1
  fi
  grep -E "number_of_executed_units" "$log"
}

# The short runs of every target and the descriptor check, all side by side.
fuzz_runs() {
  local status=0 check
  mkdir -p build-fuzz
  unzip_descriptors >build-fuzz/unzip-step.log 2>&1 &
  check=$!
  bash scripts/run-fuzzers.sh build-fuzz "$FUZZ_SECONDS" || status=1
  echo "-- fuzz_unzip descriptor check (${UNZIP_LEAK_SECONDS}s)"
  wait "$check" || status=1
  cat build-fuzz/unzip-step.log
  return "$status"
}

fuzz_lane() {
  step "fuzz build" fuzz_build &&
    step "fuzzers side by side, and the fuzz_unzip descriptor check" fuzz_runs
}

# -- sanitizer lane ----------------------------------------------------------
asan_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVEX_SANITIZE=ON >/dev/null &&
    nice -n 10 cmake --build build-asan -j "$SIDE_JOBS"
}

asan_units() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit -j "$SIDE_JOBS" --output-on-failure --no-tests=error
}

tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_TSAN=ON >/dev/null &&
    nice -n 10 cmake --build build-tsan -j "$SIDE_JOBS" --target hub_unit_tests child_process_test \
      child_concurrency_test signal_relay_test ZorvexDisplayService zorvex_simmon udev_stub
}

# The four programs side by side, each output printed whole. A hang costs its
# own limit (exit status 124), not the whole CI run.
tsan_runs() {
  local status=0 name pids=() limit="timeout -k 10 ${TSAN_LIMIT:-900}"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  $limit build-tsan/tests/hub/hub_unit_tests >build-tsan/hub_unit_tests.log 2>&1 &
  pids+=($!)
  $limit build-tsan/tests/unit/child_process_test >build-tsan/child_process_test.log 2>&1 &
  pids+=($!)
  $limit unshare -m build-tsan/tests/unit/child_concurrency_test --gtest_repeat="$TSAN_REPEAT" \
    >build-tsan/child_concurrency_test.log 2>&1 &
  pids+=($!)
  $limit build-tsan/tests/unit/signal_relay_test >build-tsan/signal_relay_test.log 2>&1 &
  pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for name in hub_unit_tests child_process_test child_concurrency_test signal_relay_test; do
    cat "build-tsan/$name.log"
  done
  return "$status"
}

# The ASan unit run goes on while the thread-checker build is made.
sanitizer_lane() {
  local status=0 units
  step "sanitizer build (unit tests)" asan_build || return
  step "unit tests under ASan+UBSan" asan_units >build-asan/units.log 2>&1 &
  units=$!
  step "thread-checker build (command hub, child processes, signal relay, daemon)" tsan_build || status=1
  [ "$status" != 0 ] || step "command hub, child processes and signal relay under TSan" tsan_runs || status=1
  [ "$status" != 0 ] || step "the daemon under TSan: stop, signals, hot plug, flood" \
    bash scripts/run-tsan-daemon.sh build-tsan || status=1
  wait "$units" || status=1
  cat build-asan/units.log
  return "$status"
}

# -- main lane ---------------------------------------------------------------
main_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_BENCH=ON -DZORVEX_WERROR=ON >/dev/null &&
    cmake --build build -j "$JOBS"
}

suite() {
  ctest --test-dir build -j "$JOBS" --output-on-failure --no-tests=error
}

# The shuffled programs run while the suite's long process tests wait on timers.
main_lane() {
  local status=0 shuffled
  step "build" main_build || return
  step "each unit program once, shuffled" bash scripts/run-gtest-shuffled.sh build 3 >build/shuffled.log 2>&1 &
  shuffled=$!
  step "full suite" suite || status=1
  wait "$shuffled" || status=1
  cat build/shuffled.log
  return "$status"
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
fuzz_lane >"$logs/fuzz.log" 2>&1 &
fuzz=$!
sanitizer_lane >"$logs/sanitizers.log" 2>&1 &
sanitizers=$!
failed=()
main_lane || failed+=("main lane")
wait "$fuzz" || failed+=("fuzz lane")
echo "==== fuzz lane"
cat "$logs/fuzz.log"
wait "$sanitizers" || failed+=("sanitizer lane")
echo "==== sanitizer lane"
cat "$logs/sanitizers.log"
echo "== all steps in $((SECONDS - started)) s"
if [ "${#failed[@]}" != 0 ]; then
  printf '== FAILED: %s\n' "${failed[@]}"
  exit 1
fi
