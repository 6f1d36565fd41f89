"""The hub while the listener floods the link: MESSAGE packets that each run a
notice (a slow one) and GETs keep the command queue full while a keyed monitor
is unplugged and the link is reset. The daemon keeps reading, stops within
seconds of SIGTERM with the flood still on, and leaves no System V queue. Half
a million GETs to one busy monitor leave its backlog bounded. The real daemon
against simulated monitors, in an IPC namespace of its own."""

import ctypes
import os
import subprocess
import textwrap
import threading
import time
import unittest

from harness.hub import Hub, code, get
from harness.listener import wait_until
from harness.monitors import SimMonitor

CLONE_NEWIPC = 0x08000000
CAPS = "(prot(monitor)vcp(10 12))"
KEY = 11
STOP_BOUND = 20  # seconds from SIGTERM to the daemon's exit; it takes about one here

SLOW_NOTIFY = textwrap.dedent("""\
    #!/bin/sh
    # A notice that takes its time, so that the command thread falls behind.
    sleep 0.05
    """)


def setUpModule():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWIPC) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWIPC)")


def queues():
    """(id, bytes, messages) of every System V queue of the namespace."""
    out = []
    with open("/proc/sysvipc/msg") as f:
        next(f)
        for line in f:
            fields = line.split()
            out.append((int(fields[1]), int(fields[3]), int(fields[4])))
    return out


def queue_limit():
    with open("/proc/sys/kernel/msgmnb") as f:
        return int(f.read())


def ipcs_queues():
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if line.startswith("0x")]


class SlowNotices(Hub):
    """A notify-send that sleeps before it returns."""

    def prepare(self):
        self.sb.mount_tmpfs("/usr/local/bin")
        with open("/usr/local/bin/notify-send", "w") as f:
            f.write(SLOW_NOTIFY)
        os.chmod("/usr/local/bin/notify-send", 0o755)
        self.extra_env["PATH"] = "/usr/local/bin:" + os.environ.get("PATH", "/usr/bin:/bin")


class Flood:
    """Sends MESSAGE and COMMAND packets back to back from a thread of its own
    until stopped; a send that the full link holds up is given up and the next tried."""

    def __init__(self, hub):
        self.hub = hub
        self.done = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(30)
        return False

    def _run(self):
        n = 0
        while not self.done.is_set():
            n += 1
            try:
                if n % 5 == 0:
                    self.hub.send({"type": "MESSAGE", "records": [{"title": "T%d" % n, "body": "B"}]})
                self.hub.send({"type": "COMMAND", "records": [
                    {"cmd_key": n * 100 + i, "monitor_key": KEY, "commands": [get(16)]} for i in range(20)]})
                self.sent += 1
            except Exception:  # the listener gave up a send to a link that does not read
                time.sleep(0.05)


class StopUnderFlood(unittest.TestCase):
    def test_unplug_reconnect_and_stop_while_the_queue_is_full(self):
        self.assertEqual([], queues(), "a fresh IPC namespace")
        with SlowNotices([SimMonitor(3, serial="ZX1001", capabilities=CAPS),
                          SimMonitor(5, serial="ZX1002", capabilities=CAPS)], poll=600, log_level="7") as hub:
            caps = hub.key([("ZX1001", KEY)])
            self.assertEqual([KEY], [e["monitor_key"] for e in caps["entries"]])
            hub.vcp(KEY, [code(16, 0x10)])
            hub.command(1, KEY, [get(16)])
            full = queue_limit() - 13
            with Flood(hub):
                wait_until(lambda: any(b >= full for _, b, _ in queues()), 60, "a full command queue")
                since = hub.mark()
                hub.rig.unplug(3)
                hub.wait_packets("COMMAND_RESPONSE", since=since, timeout=60,
                                 where=lambda r: r["fields"]["monitor_key"] == KEY and r["fields"]["status"] == 1)
                # The command thread joins the monitor's thread while the flood keeps its queue full.
                hub.wait_log(r"CommandHandler MSG received TRIGGER_DEVICE_INACTIVE", timeout=120)
                connects = len(hub.listener.records("connect"))
                hub.listener.drop()
                hub.listener.wait_event("connect", count=connects + 1, timeout=60)
                wait_until(lambda: any(b >= full for _, b, _ in queues()), 60, "the command queue full again")
                started = time.monotonic()
                self.assertEqual(0, hub.stop(timeout=STOP_BOUND), "exit status")
                stopped = time.monotonic() - started
            log = hub.log()
            self.assertIn("Received POSIX Signals 15", log)
            self.assertIn("CommandThreadHandle completed", log)
            self.assertIn("Application Exiting", log)
            self.assertNotIn("crashed", log)
            self.assertEqual([], queues(), "every queue removed")
            self.assertEqual([], ipcs_queues())
            print("stopped %.1f s after SIGTERM" % stopped)


class BacklogMemory(unittest.TestCase):
    GETS = 500000
    PER_PACKET = 250
    # Growth of the resident set: about 9 MB measured here (the refused commands
    # wait as their answers, 18 bytes each); 22 MB when every GET waited whole.
    GROWTH_BOUND_KB = 16 * 1024

    def test_half_a_million_gets_to_a_busy_monitor(self):
        with Hub([SimMonitor(3, serial="ZX1001", capabilities=CAPS)], poll=600, log_level="7") as hub:
            hub.key([("ZX1001", KEY)])
            hub.vcp(KEY, [code(16, 0x10)])
            hub.command(1, KEY, [get(16)])
            base = hub.status_value("VmRSS")
            for p in range(self.GETS // self.PER_PACKET):
                hub.send({"type": "COMMAND", "records": [
                    {"cmd_key": p * self.PER_PACKET + i, "monitor_key": KEY, "commands": [get(16)]}
                    for i in range(self.PER_PACKET)]})
            # A packet the dispatcher only logs, after the flood: every GET has been read.
            hub.send_hex(bytes([10, 0, 0, 0, 0, 0, 0, 0, 0, 0]))
            hub.wait_log(r"msg received : PAYLOAD_TYPE_ERROR", timeout=120)
            growth = hub.status_value("VmHWM") - base
            print("resident set %d kB, grew %d kB" % (hub.status_value("VmRSS"), growth))
            self.assertLess(growth, self.GROWTH_BOUND_KB, "kB")
            lines = hub.log_count("backlog full: commands refused")
            self.assertGreaterEqual(lines, 1)
            self.assertLess(lines, 10, "one line a burst, not one a command")
            self.assertEqual(0, hub.stop(timeout=STOP_BOUND))


if __name__ == "__main__":
    unittest.main(verbosity=2)
