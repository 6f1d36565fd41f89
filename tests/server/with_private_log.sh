#!/bin/sh
# Runs a test program in a private mount namespace with a fresh /var/log, so
# that it can start the daemon's logger without touching the machine's logs.
exec unshare -m sh -c 'mount -t tmpfs tmpfs /var/log && exec "$@"' sh "$@"
