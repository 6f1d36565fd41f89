"""Runs the daemon's main job in a sandbox and prints its log as it grows."""

import argparse
import signal
import sys
import time

from harness.listener import TestListener
from harness.monitors import SimMonitor, bring_up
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
    parser.add_argument("--no-listener", action="store_true",
                        help="keep the default settings instead of the test listener (tools/listener)")
    args = parser.parse_args()

    if args.no_listener:
        return run(args, None)
    with TestListener() as listener:
        return run(args, listener)


def report_connects(listener):
    # The record file spans the listener's runs; each run numbers connections from 1.
    run, last = 1, 0
    for record in listener.records("connect"):
        if record["conn"] <= last:
            run += 1
        last = record["conn"]
        print("== listener run %d: connection %d from %s" % (run, record["conn"], record["user_agent"]),
              flush=True)


def run(args, listener):
    with Sandbox() as sb:
        # Where no monitors or desktop exist, two simulated monitors and a logged-in desk user.
        rig = bring_up(sb, [SimMonitor(3, serial="ZX1001"),
                            SimMonitor(5, mfg="ABC", model="ABC View 32", serial="AB-77")], session=True)
        sb.logger_conf(args.log_level)
        if listener:
            sb.settings(listener.settings_xml(retry=1))
            print("== test listener on %s" % listener.address(), flush=True)
        status = sb.start_daemon(extra_env=rig.env)
        print("== daemon started (status %d, pid %s)" % (status, sb.daemon_pid), flush=True)
        if status != 0 or sb.daemon_pid is None:
            return 1
        began = time.monotonic()
        seen, end, restarted = 0, began + args.seconds, False
        while time.monotonic() < end and sb.alive():
            seen = follow(sb, seen)
            if listener and not restarted and time.monotonic() > began + args.seconds / 2:
                print("== restarting the test listener", flush=True)
                connects = len(listener.records("connect"))
                listener.restart()
                restarted = True
            time.sleep(0.2)
        if restarted:
            try:  # a busy machine may take longer than the run to reconnect
                listener.wait_event("connect", count=connects + 1, timeout=30)
            except TimeoutError:
                print("== no reconnect to the restarted listener", flush=True)
        if listener:
            report_connects(listener)
        print("== stopping the daemon (SIGTERM)", flush=True)
        sb.signal(signal.SIGTERM)
        code = sb.wait_exit(30)
        follow(sb, seen)
        print("== daemon exited with status %d" % code)
        return code


if __name__ == "__main__":
    sys.exit(main())
