#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and runs every test:
# the libFuzzer targets briefly, the unit tests under ASan+UBSan, then the
# whole suite (unit and process-level tests) on the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-root.sh
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

bash scripts/install-deps.sh all

echo "== fuzz build"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVEX_FUZZ=ON -DZORVEX_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS"
bash scripts/run-fuzzers.sh build-fuzz "$FUZZ_SECONDS"
# The zip reader on its failure roads for two minutes (about 140 000 archives;
# ten million would take hours): a run that leaves a descriptor open aborts.
echo "-- fuzz_unzip descriptor check (${UNZIP_LEAK_SECONDS:=120}s)"
mkdir -p build-fuzz/corpus/fuzz_unzip
if ! build-fuzz/fuzz/fw_update/fuzz_unzip -max_total_time="$UNZIP_LEAK_SECONDS" -print_final_stats=1 \
    build-fuzz/corpus/fuzz_unzip fuzz/seeds/fuzz_unzip >build-fuzz/unzip-leak.log 2>&1 ||
  grep -q "Too many open files" build-fuzz/unzip-leak.log; then
  tail -n 30 build-fuzz/unzip-leak.log
  exit 1
fi
grep -E "number_of_executed_units" build-fuzz/unzip-leak.log

echo "== sanitizer build (unit tests)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVEX_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit -j "$JOBS" --output-on-failure --no-tests=error

echo "== thread-checker build (command hub, child processes)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_TSAN=ON >/dev/null
cmake --build build-tsan -j "$JOBS" --target hub_unit_tests child_process_test child_concurrency_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build-tsan/tests/hub/hub_unit_tests
build-tsan/tests/unit/child_process_test
unshare -m build-tsan/tests/unit/child_concurrency_test --gtest_repeat=3
unset TSAN_OPTIONS

echo "== build and full suite"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_BENCH=ON >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build -j "$JOBS" --output-on-failure --no-tests=error
