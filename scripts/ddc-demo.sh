#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the DDC probe and the
# simulated monitors (the build's output goes to a log file) and runs the DDC
# layer against two simulated monitors in an isolated run, printing what it read.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-env.sh
demo_build ddc_probe zorvex_simmon udev_stub
exec unshare -m /usr/bin/python3 tools/demo/ddc_demo.py "$@"
