#!/usr/bin/env bash
# Builds the benchmarks (without the tests) and runs them: the DDC layer against
# a simulated monitor linked in, then the command hub end to end (the daemon,
# simulated monitors and the test listener in a private mount namespace).
# Run as root. Arguments go to the hub benchmark (latency, fanout, idle, --rounds N,
# --idle-seconds S, --peers listener,lean, --daemon LABEL=PATH ... to give
# several daemon binaries turns, --turns N).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-root.sh
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_TESTS=OFF -DZORVEX_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)"
echo "== DDC layer (bench_ddc)"
build-bench/bench/ddc/bench_ddc
if [ $# -eq 0 ]; then
  echo "== firmware packages (bench_fw_unzip, bench_fw_fetch)"
  build-bench/bench/fw_update/bench_fw_unzip
  build-bench/bench/fw_update/bench_fw_fetch
fi
echo "== command hub (bench/hub/hub_bench.py)"
export PYTHONPATH="$PWD/tests" ZORVEX_BUILD_DIR="$PWD/build-bench" ZORVEX_SOURCE_DIR="$PWD" \
       ZORVEX_DAEMON="$PWD/build-bench/src/ZorvexDisplayService"
unshare -m /usr/bin/python3 bench/hub/hub_bench.py "$@"
