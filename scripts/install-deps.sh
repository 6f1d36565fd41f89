#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the daemon.
set -euo pipefail
source "$(dirname "$0")/require-root.sh"
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  build-essential cmake ninja-build pkg-config git
  libboost-log-dev libboost-filesystem-dev libboost-date-time-dev
  libboost-thread-dev libboost-system-dev libboost-program-options-dev
  libcpprest-dev libwebsocketpp-dev libssl-dev libcurl4-openssl-dev
  libminizip-dev zlib1g-dev libbsd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libsystemd0 libudev1
  python3 python3-websockets openssl
  cron gpg coreutils util-linux procps iproute2 psmisc
)
# Desktop notices: the real notify-send on a private session bus, with a
# recording notification service (tests/harness/notifications.py).
PKGS+=(libnotify-bin dbus-daemon dbus-session-bus-common python3-gi gir1.2-glib-2.0)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
