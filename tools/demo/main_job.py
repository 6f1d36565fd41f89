"""Runs the daemon's main job in a sandbox and prints its log as it grows."""

import argparse
import signal
import sys
import time

from harness.sandbox import Sandbox


def follow(sb, seen):
    text = sb.log_text()
    if len(text) > seen:
        sys.stdout.write(text[seen:])
        sys.stdout.flush()
    return len(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=float, default=20, help="how long the daemon runs")
    parser.add_argument("--log-level", default="7", help="first character of logger.conf")
    args = parser.parse_args()

    with Sandbox() as sb:
        sb.logger_conf(args.log_level)
        status = sb.start_daemon()
        print("== daemon started (status %d, pid %s)" % (status, sb.daemon_pid), flush=True)
        if status != 0 or sb.daemon_pid is None:
            return 1
        seen, end = 0, time.monotonic() + args.seconds
        while time.monotonic() < end and sb.alive():
            seen = follow(sb, seen)
            time.sleep(0.2)
        print("== stopping the daemon (SIGTERM)", flush=True)
        sb.signal(signal.SIGTERM)
        code = sb.wait_exit(30)
        follow(sb, seen)
        print("== daemon exited with status %d" % code)
        return code


if __name__ == "__main__":
    sys.exit(main())
