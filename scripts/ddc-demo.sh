#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the daemon and its tools
# and runs the DDC layer against two simulated monitors in an isolated run,
# printing what it read.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
export ZORVEX_DAEMON="$PWD/build/src/ZorvexDisplayService" ZORVEX_BUILD_DIR="$PWD/build" \
       ZORVEX_SOURCE_DIR="$PWD" PYTHONPATH="$PWD/tests"
exec unshare -m /usr/bin/python3 tools/demo/ddc_demo.py "$@"
