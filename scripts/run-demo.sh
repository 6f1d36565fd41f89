#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the daemon and its
# stand-ins (the build's output goes to a log file) and runs its main job in an
# isolated run (private /etc/opt, /run, /var/log, /dev and /sys) against two
# simulated monitors, a desk user and the test listener, printing the exchange
# as it goes. Stops after DEMO_SECONDS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-env.sh
demo_build ZorvexDisplayService zorvex_simmon udev_stub
exec unshare -m /usr/bin/python3 tools/demo/main_job.py --seconds "${DEMO_SECONDS:-20}" "$@"
