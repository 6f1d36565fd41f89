"""The hub under load and at its stop: ten thousand COMMAND records in bursts across
eight monitors, every answer in order per monitor with bounded memory; a stop with
commands queued on every monitor ends every thread and leaves no queue behind. The
real daemon against simulated monitors, in an IPC namespace of its own (System V
queues are counted)."""

import collections
import ctypes
import subprocess
import time
import unittest

from harness.hub import GET, SET, Hub, code, get, put
from harness.monitors import SimMonitor

CLONE_NEWIPC = 0x08000000
BUSES = range(1, 9)
CAPS = "(prot(monitor)vcp(10 12))"
RECORDS = 10000
PER_PACKET = 250
BURST = 10           # packets sent back to back, then a pause
REAL_EVERY = 25      # every 25th record reads the monitor; the others are answered at once
UNMAPPED = 999
RSS_BOUND_KB = 64 * 1024  # about 11 MB measured here


def setUpModule():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWIPC) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWIPC)")


def queues():
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines() if line.startswith("0x")]


def monitors():
    return [SimMonitor(bus, serial="ZX20%02d" % bus, capabilities=CAPS) for bus in BUSES]


def keyed(hub):
    caps = hub.key([("ZX20%02d" % bus, 100 + bus) for bus in BUSES])
    assert [e["monitor_key"] for e in caps["entries"]] == [100 + bus for bus in BUSES]
    for bus in BUSES:
        hub.vcp(100 + bus, [code(16, 0x10), code(18, 0x12)])


class Load(unittest.TestCase):
    def test_ten_thousand_records_in_bursts(self):
        with Hub(monitors(), poll=600, log_level="6") as hub:
            keyed(hub)
            hub.command(1, 101, [get(16)])
            threads = hub.threads()
            since = hub.mark()
            # Record i goes to monitor 1 + i % 8; its command key tells the monitor and the order.
            records = []
            for i in range(RECORDS):
                bus = BUSES[i % len(BUSES)]
                seq = i // len(BUSES)
                command = get(16) if seq % REAL_EVERY == 0 else put(UNMAPPED, seq)
                records.append({"cmd_key": bus * 1000000 + seq, "monitor_key": 100 + bus, "commands": [command]})
            packets = [records[i:i + PER_PACKET] for i in range(0, RECORDS, PER_PACKET)]
            for n, chunk in enumerate(packets):
                hub.send({"type": "COMMAND", "records": chunk})
                if n % BURST == BURST - 1:
                    time.sleep(0.5)
            answers = [r["fields"] for r in hub.wait_packets("COMMAND_RESPONSE", RECORDS, since,
                                                              timeout=240, interval=0.5)]
            self.assertEqual(RECORDS, len(answers))
            self.assertEqual(sorted(r["cmd_key"] for r in records), sorted(a["cmd_key"] for a in answers),
                             "every record answered once")
            per_monitor = collections.defaultdict(list)
            for a in answers:
                per_monitor[a["monitor_key"]].append(a)
            for bus in BUSES:
                got = per_monitor[100 + bus]
                seqs = [a["cmd_key"] - bus * 1000000 for a in got]
                self.assertEqual(list(range(RECORDS // len(BUSES))), seqs, "in order on monitor %d" % bus)
                for seq, a in zip(seqs, got):
                    if seq % REAL_EVERY == 0:
                        self.assertEqual((16, GET, 0, 60), (a["cmd_id"], a["cmd_type"], a["status"], a["value"]))
                    else:
                        self.assertEqual((UNMAPPED, SET, 1, seq), (a["cmd_id"], a["cmd_type"], a["status"],
                                                                   a["value"]))
            self.assertLess(hub.status_value("VmHWM"), RSS_BOUND_KB, "peak resident set in kB")
            self.assertEqual(threads, hub.threads())
            self.assertEqual(1, len(hub.listener.records("connect")), "the link was never reset")
            log = hub.log()
            for line in ("DDC CommandHandler msgsnd", "msgsnd failed", "Resetting server connection", "crashed"):
                self.assertNotIn(line, log)
            self.assertEqual(0, hub.stop())


class Stop(unittest.TestCase):
    def test_stop_with_commands_queued_on_every_monitor(self):
        self.assertEqual([], queues(), "a fresh IPC namespace")
        with Hub(monitors(), poll=600) as hub:
            handler_queues = len(queues())
            keyed(hub)
            self.assertEqual(handler_queues + len(BUSES), len(queues()), "one queue per keyed monitor")
            since = hub.mark()
            for bus in BUSES:
                records = [{"cmd_key": bus * 1000 + i, "monitor_key": 100 + bus, "commands": [get(16)]}
                           for i in range(400)]
                for i in range(0, len(records), PER_PACKET):
                    hub.send({"type": "COMMAND", "records": records[i:i + PER_PACKET]})
            hub.wait_packets("COMMAND_RESPONSE", len(BUSES), since)
            self.assertEqual(0, hub.stop(timeout=30))
            answers = hub.responses(since)
            self.assertLess(len(answers), 400 * len(BUSES), "the stop did not wait for every command")
            self.assertEqual(len(answers), len({a["cmd_key"] for a in answers}), "none answered twice")
            log = hub.log()
            for bus in BUSES:
                self.assertIn("DDC Thread %d Exiting" % (100 + bus), log)
            self.assertIn("CommandThreadHandle completed", log)
            self.assertEqual([], queues(), "every queue removed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
