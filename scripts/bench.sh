#!/usr/bin/env bash
# Builds the benchmarks (without the tests) and runs them: the DDC layer against
# a simulated monitor linked in, then the command hub end to end (the daemon,
# simulated monitors and the test listener in a private mount namespace).
# Run as root. Arguments go to the hub benchmark (latency, fanout, idle, --rounds N,
# --idle-seconds S).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-root.sh
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_TESTS=OFF -DZORVEX_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)"
echo "== DDC layer (bench_ddc)"
build-bench/bench/ddc/bench_ddc
echo "== command hub (bench/hub/hub_bench.py)"
export PYTHONPATH="$PWD/tests" ZORVEX_BUILD_DIR="$PWD/build-bench" ZORVEX_SOURCE_DIR="$PWD" \
       ZORVEX_DAEMON="$PWD/build-bench/src/ZorvexDisplayService"
unshare -m /usr/bin/python3 bench/hub/hub_bench.py "$@"
