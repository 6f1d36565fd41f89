"""Runs the daemon's main job in a sandbox and shows its exchange with the listener.

The daemon finds two simulated monitors and reports them to the test listener,
which keys them, gives them their code lists and sends commands; every packet
is printed in a readable line ("->" from the listener, "<-" from the daemon).
Then a value changes on a monitor itself and the next poll reports it, the
listener restarts and the daemon reconnects, and SIGTERM stops it cleanly.
"""

import argparse
import os
import signal
import sys
import time

from ddc_demo import show_frames
from harness.exchange import BRIGHTNESS, CONTRAST, Exchange, get, set_
from harness.listener import TestListener, source_dir
from harness.monitors import DEFAULT_VCP, SimMonitor, bring_up
from harness.sandbox import Sandbox

sys.path.insert(0, os.path.join(source_dir(), "tools", "listener"))
import packets  # noqa: E402  (the listener's codec)

POLL_SECONDS = 4
MONITORS = [
    SimMonitor(3, serial="ZX1001"),
    SimMonitor(5, mfg="ABC", product=0x3201, serial="AB-77", model="ABC View 32", year=2023,
               capabilities="(prot(monitor)type(lcd)model(ABC View 32)vcp(10 12 60(0F 11) D6 DF)mccs_ver(2.1))",
               vcp={**DEFAULT_VCP, 0x10: (35, 100), 0x12: (70, 100), 0x60: (0x11, 0x12)}),
]


class Printer:
    """Prints the listener's records as they come: packets both ways, connects and closes."""

    def __init__(self, exchange, began, sb=None):
        self.exchange = exchange
        self.sb = sb
        self.shown = 0
        self.log_seen = 0
        self.began = began  # before the daemon's start: no record is older

    def show(self):
        self.exchange.poll()
        for record in self.exchange.seen[self.shown:]:
            line = self.describe(record)
            if line:
                print("%6.2f %s" % (record["t"] - self.began, line), flush=True)
        self.shown = len(self.exchange.seen)
        if self.sb is not None:
            text = self.sb.log_text()
            sys.stdout.write(text[self.log_seen:])
            self.log_seen = len(text)

    @staticmethod
    def describe(record):
        event = record["event"]
        if event == "packet":
            return "<- " + packets.describe(record)
        if event == "sent":
            return "-> " + packets.describe(record)
        if event == "connect":
            return "== connection %d from %s" % (record["conn"], record["user_agent"])
        if event == "disconnect":
            return "== connection %d closed (%s)" % (record["conn"], record["code"])
        return None

    def say(self, text):
        self.show()
        print("%6.2f == %s" % (time.time() - self.began, text), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20,
                        help="how long the daemon runs before the listener restarts")
    parser.add_argument("--log-level", default="7", help="first character of logger.conf")
    parser.add_argument("--log", action="store_true", help="print the daemon's log as well")
    parser.add_argument("--no-listener", action="store_true",
                        help="keep the default settings instead of the test listener (prints the log only)")
    args = parser.parse_args()

    if args.no_listener:
        return run_alone(args)
    with TestListener() as listener:
        return run(args, listener)


def start(sb, args, listener=None):
    # Where no monitors or desktop exist, two simulated monitors and a logged-in desk user.
    rig = bring_up(sb, MONITORS, session=True)
    sb.logger_conf(args.log_level)
    if listener:
        sb.settings(listener.settings_xml(retry=1, poll=POLL_SECONDS))
        print("== test listener on %s; the daemon polls every %d s" % (listener.address(), POLL_SECONDS),
              flush=True)
    status = sb.start_daemon(extra_env=rig.env)
    print("== daemon started (status %d, pid %s)" % (status, sb.daemon_pid), flush=True)
    return rig, status == 0 and sb.daemon_pid is not None


def run_alone(args):
    with Sandbox() as sb:
        rig, started = start(sb, args)
        if not started:
            return 1
        end = time.monotonic() + args.seconds
        seen = 0
        while time.monotonic() < end and sb.alive():
            text = sb.log_text()
            sys.stdout.write(text[seen:])
            seen = len(text)
            time.sleep(0.2)
        return stop(sb, seen)


def report_connects(listener):
    # The record file spans the listener's runs; each run numbers connections from 1.
    run, last = 1, 0
    for record in listener.records("connect"):
        if record["conn"] <= last:
            run += 1
        last = record["conn"]
        print("== listener run %d: connection %d from %s" % (run, record["conn"], record["user_agent"]),
              flush=True)


def exchange_packets(printer, exchange, rig):
    """INIT, MONITOR_KEY, CAPABILITY, MONITOR_VCP, a GET and a SET, and a change the poll reports."""
    init = exchange.wait_packet("INIT", timeout=30)
    printer.say("the daemon reported the machine and its monitors; the listener keys them")
    keys = exchange.key_monitors(init)
    printer.say("the listener gives each monitor its command ids: 16 brightness, 18 contrast, 96 input "
                "(polled), 214 power mode; the daemon polls at once and reports every value")
    exchange.send_code_lists(keys.values())
    exchange.wait_first_poll(keys.values())
    first, second = keys["ZX1001"], keys["AB-77"]
    printer.say("GET brightness of monitor %d" % first)
    exchange.wait_answer(exchange.command(first, [get(BRIGHTNESS)]))
    rig.clear_frames()
    printer.say("SET brightness of monitor %d to 80: written, then read back" % first)
    exchange.wait_answer(exchange.command(first, [set_(BRIGHTNESS, 80)]))
    printer.show()
    print("== the SET on bus 3 (written ->, read <-, time since the frame before)", flush=True)
    show_frames(rig, 3)
    # Each change of the fixture starts the simulated monitors afresh: bus 3 keeps its 80.
    rig.update(3, vcp={**MONITORS[0].vcp, 0x10: (80, 100)})
    rig.update(5, vcp={**MONITORS[1].vcp, 0x12: (75, 100)})
    printer.say("contrast of monitor %d set to 75 at the monitor itself; the next poll reports it" % second)
    exchange.wait_packet("COMMAND_RESPONSE", timeout=3 * POLL_SECONDS + 10,
                         where=lambda r: r["fields"]["cmd_key"] == 0 and r["fields"]["monitor_key"] == second
                         and r["fields"]["cmd_id"] == CONTRAST and r["fields"]["value"] == 75)
    printer.show()


def stop(sb, log_seen=None):
    """SIGTERM; prints the log from log_seen on, or else from the signal's line on."""
    print("== stopping the daemon (SIGTERM)", flush=True)
    sb.signal(signal.SIGTERM)
    code = sb.wait_exit(30)
    text = sb.log_text()
    if log_seen is None:
        signalled = text.rfind("Received POSIX Signals")
        log_seen = text.rfind("\n", 0, signalled) + 1 if signalled >= 0 else len(text)
    sys.stdout.write(text[log_seen:])
    print("== daemon exited with status %d" % code)
    return code


def run(args, listener):
    with Sandbox() as sb:
        began = time.time()
        rig, started = start(sb, args, listener)
        if not started:
            return 1
        exchange = Exchange(listener)
        printer = Printer(exchange, began, sb if args.log else None)
        try:
            exchange_packets(printer, exchange, rig)
        except TimeoutError as err:
            printer.show()
            print("== the exchange stopped short: %s" % err, flush=True)
        end = printer.began + args.seconds
        while time.time() < end and sb.alive():
            printer.show()
            time.sleep(0.2)
        printer.say("restarting the test listener")
        connects = len(listener.records("connect"))
        listener.restart()
        try:  # a busy machine may take longer than the run to reconnect
            listener.wait_event("connect", count=connects + 1, timeout=30)
            exchange.wait_packet("INIT", timeout=30)
        except TimeoutError:
            print("== no reconnect to the restarted listener", flush=True)
        printer.show()
        report_connects(listener)
        return stop(sb, printer.log_seen if args.log else None)


if __name__ == "__main__":
    sys.exit(main())
