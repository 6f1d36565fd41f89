# Sourced by the demo commands: installs the Debian packages (as root), gives
# demo_build (scripts/demo-build.sh), and exports what the demo drivers read.
source scripts/require-root.sh
bash scripts/install-deps.sh build run tools
export ZORVEX_DAEMON="$PWD/build/src/ZorvexDisplayService" ZORVEX_BUILD_DIR="$PWD/build" \
       ZORVEX_SOURCE_DIR="$PWD" PYTHONPATH="$PWD/tests"
source scripts/demo-build.sh
