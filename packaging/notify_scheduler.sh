#!/bin/sh
# Run by cron: hands "SERIAL ACTION VALUE" or "REFRESH" to the display
# service through its named pipe, as one line in one write.
# Writes only into a pipe that is there (never creates a file at its path),
# and never waits: without a reader (the service is down) opening the pipe
# non-blocking fails at once, and so does a write into a full pipe.
PIPE=/etc/opt/ZorvexDisplayService/PipeZorvexDisplayService
[ -p "$PIPE" ] || exit 0
IFS=' '
printf '%s\n' "$*" |
  dd of="$PIPE" bs=4096 iflag=fullblock oflag=nonblock conv=nocreat,notrunc status=none 2>/dev/null
exit 0
