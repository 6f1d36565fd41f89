#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the daemon and its tools
# and runs the DDC layer against two simulated monitors in an isolated run,
# printing what it read.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-env.sh
exec unshare -m /usr/bin/python3 tools/demo/ddc_demo.py "$@"
