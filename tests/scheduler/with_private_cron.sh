#!/bin/sh
# Runs a test program in a private mount namespace with a fresh /var/log and
# a fresh cron spool, so the real crontab command works on a crontab of its
# own and the machine's crontabs stay untouched.
exec unshare -m sh -c '
  mount -t tmpfs tmpfs /var/log &&
  mkdir -p /var/spool/cron &&
  mount -t tmpfs -o mode=0755 tmpfs /var/spool/cron &&
  mkdir /var/spool/cron/crontabs &&
  chown root:crontab /var/spool/cron/crontabs &&
  chmod 1730 /var/spool/cron/crontabs &&
  exec "$@"' sh "$@"
