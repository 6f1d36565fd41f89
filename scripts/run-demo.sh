#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the daemon and runs its
# main job in an isolated run (private /etc/opt, /run, /var/log and /dev),
# printing the daemon's log as it goes. Stops after DEMO_SECONDS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
export ZORVEX_DAEMON="$PWD/build/src/ZorvexDisplayService" ZORVEX_BUILD_DIR="$PWD/build" \
       ZORVEX_SOURCE_DIR="$PWD" PYTHONPATH="$PWD/tests"
exec unshare -m /usr/bin/python3 tools/demo/main_job.py --seconds "${DEMO_SECONDS:-20}" "$@"
