#!/usr/bin/env bash
# Installs the Debian packages of the named groups (default: all of them):
#   build  what the daemon is built from
#   run    what the installed daemon loads and starts (no server daemon among them)
#   tools  what the test tools and the demos are built and driven with
#   test   tools, and the rest of the test suite (fuzzers, benchmarks, the
#          loopback servers of the firmware tests, GNUstep under Xvfb)
#   all    every group
# The real install takes "build run"; the demos "build run tools"; the test
# command "all". "--list GROUP..." prints the packages, one a line, and installs nothing.
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build pkg-config git
  libboost-log-dev libboost-filesystem-dev libboost-date-time-dev
  libboost-thread-dev libboost-system-dev
  libcpprest-dev libwebsocketpp-dev libssl-dev libcurl4-openssl-dev
  libminizip-dev zlib1g-dev
)
RUN=(
  # the shared libraries it links, and the two it loads at run time
  libboost-log1.74.0 libboost-filesystem1.74.0 libboost-thread1.74.0 libcpprest2.10
  libssl3 libcurl4 libminizip1 zlib1g libsystemd0 libudev1
  # the system's trust store: wss:// listeners and https:// packages
  ca-certificates
  # schedules: crontab, and "service cron restart" after a time-zone change
  cron init-system-helpers
  # firmware packages: gpg, sha256sum and chmod; the desk user's share copies:
  # su, prlimit, gio (libglib2.0-bin) with gvfs's SMB backend
  gpg coreutils util-linux libglib2.0-bin gvfs gvfs-backends
  # desktop notices
  libnotify-bin
)
TOOLS=(
  # the test build: GoogleTest, and GNUstep for the macOS applications' tests
  libgtest-dev libgmock-dev googletest
  gnustep-devel gnustep-make gobjc++ libgnustep-base-dev libgnustep-gui-dev
  # the harness and the test listener
  python3 python3-websockets openssl procps iproute2 psmisc
)
TEST=(
  libbenchmark-dev clang libclang-rt-14-dev
  # firmware update: share copies, package servers and archives of the tests
  samba dbus python3-pyftpdlib zip unzip curl gpg-agent
  # desktop notices: the real notify-send on a private session bus, with a
  # recording notification service (tests/harness/notifications.py)
  dbus-daemon dbus-session-bus-common python3-gi gir1.2-glib-2.0
  # the macOS maintenance applications run under Xvfb (tests/macos), with zsh
  # to read their scripts back
  gnustep-back0.29 gnustep-back0.29-cairo fonts-dejavu-core xvfb xdotool imagemagick zsh
  # the installed unit under systemd booted in private namespaces (tests/systemd)
  systemd
)

list=false
if [ "${1:-}" = "--list" ]; then
  list=true
  shift
fi
[ $# -gt 0 ] || set -- all
PKGS=()
run=false
for group in "$@"; do
  case "$group" in
    build) PKGS+=("${BUILD[@]}") ;;
    run) PKGS+=("${RUN[@]}"); run=true ;;
    tools) PKGS+=("${TOOLS[@]}") ;;
    test) PKGS+=("${TOOLS[@]}" "${TEST[@]}") ;;
    all) PKGS+=("${BUILD[@]}" "${RUN[@]}" "${TOOLS[@]}" "${TEST[@]}"); run=true ;;
    *) echo "usage: $0 [--list] [build|run|tools|test|all]..." >&2; exit 2 ;;
  esac
done
if $list; then
  printf '%s\n' "${PKGS[@]}" | awk '!seen[$0]++'
  exit 0
fi

source "$(dirname "$0")/require-root.sh"
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# What the daemon needs at run time must outlive the packages that first
# brought it in: one already present, installed as another's dependency,
# would stay marked automatic, and "apt autoremove" could take it.
if $run; then
  apt-mark manual "${RUN[@]}" >/dev/null
fi
