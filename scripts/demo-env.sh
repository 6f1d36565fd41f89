# Sourced by the demo commands: installs the Debian packages (as root), builds
# the daemon and its tools, and exports what the demo drivers read.
source scripts/require-root.sh
bash scripts/install-deps.sh build run tools
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"
export ZORVEX_DAEMON="$PWD/build/src/ZorvexDisplayService" ZORVEX_BUILD_DIR="$PWD/build" \
       ZORVEX_SOURCE_DIR="$PWD" PYTHONPATH="$PWD/tests"
