"""The poll's bounds against the real daemon and simulated monitors: a poll interval below a
second reads as the default, so the command thread still connects and the daemon stops; a
poll interval shorter than one cycle's reads keeps at most one cycle queued, with flat memory,
and a listener command waits at most that long. Each class runs as a test of its own."""

import subprocess
import time
import unittest

from harness.hub import GET, Hub, code, get
from harness.monitors import SimMonitor

CAPS = "(prot(monitor)vcp(10 12 DF))"
POLLED = [0x20 + i for i in range(30)]    # thirty polled codes, cmd ids 1000 and up
UNPOLLED = (16, 0x10)                     # a code the listener reads now and then
RUN_SECONDS = 60


def daemon_queues():
    """(messages, bytes) waiting in each System V queue; the test's IPC namespace holds the daemon's only."""
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines() if line.startswith("0x")]
    return [(int(r[5]), int(r[4])) for r in rows]


class Interval(unittest.TestCase):
    def test_an_interval_below_a_second_reads_as_the_default(self):
        for setting in ("0", "0.5"):
            with self.subTest(PollInterval=setting):
                with Hub([SimMonitor(3, serial="ZX1001", capabilities=CAPS)], poll=setting) as hub:
                    # The connect's init sequence replaced the timers; the command thread still works.
                    self.assertEqual([11], [e["monitor_key"] for e in hub.key([("ZX1001", 11)])["entries"]])
                    hub.vcp(11, [code(*UNPOLLED)])
                    [answer] = hub.command(5, 11, [get(16)])
                    self.assertEqual((0, 60), (answer["status"], answer["value"]))
                    self.assertEqual(0, hub.stop(timeout=30))
                    for line in ("Poll Interval is 20 ", "Poll Timer started for 20 seconds",
                                 "CommandHandler Thread Exiting"):
                        self.assertTrue(line in hub.log(), line)
                    self.assertLess(hub.log_count("Poll Timer timeout"), 3)


class Backlog(unittest.TestCase):
    def test_a_poll_slower_than_its_interval_keeps_one_cycle_queued(self):
        vcp = {c: (c, 255) for c in POLLED}
        vcp.update({0x10: (60, 100), 0xDF: (0x0202, 0xFFFF)})
        with Hub([SimMonitor(3, serial="ZX1001", capabilities=CAPS, vcp=vcp)], poll=1, log_level="8") as hub:
            hub.key([("ZX1001", 11)])
            codes = [code(1000 + i, c, poll=True) for i, c in enumerate(POLLED)] + [code(*UNPOLLED)]
            started = time.monotonic()
            since = hub.vcp(11, codes)
            # The first cycle reports every value: the time it takes is one cycle's reads.
            hub.wait_packets("COMMAND_RESPONSE", len(POLLED), since, timeout=60)
            cycle = time.monotonic() - started
            self.assertGreater(cycle, 1.0, "the reads outlast the interval, or this shows nothing")
            bound = 2 * cycle + 1.0  # one cycle's reads, with room for a loaded machine

            rss, waiting, delays = [], [], []
            end = started + RUN_SECONDS
            key = 100
            while time.monotonic() < end:
                waiting.append(sum(n for n, _ in daemon_queues()))
                rss.append(hub.status_value("VmRSS"))
                key += 1
                sent = time.monotonic()
                [answer] = hub.command(key, 11, [get(16)], timeout=120)
                delays.append(time.monotonic() - sent)
                self.assertEqual((0, 60), (answer["status"], answer["value"]))
                time.sleep(2.0)

            self.assertLessEqual(max(waiting), len(POLLED) + 1, "at most one cycle queued: %s" % waiting)
            self.assertLess(max(delays), bound, "a GET waits at most one cycle (%.1f s): %s" % (cycle, delays))
            settled = rss[len(rss) // 4:]
            self.assertLess(max(settled) - min(settled), 2048, "resident set in kB stays flat: %s" % rss)
            self.assertEqual(0, hub.stop(timeout=30))
            self.assertGreater(hub.log_count("previous poll still queued"), 0, "ticks came during a cycle")
            self.assertEqual(0, hub.log_count("msgsnd"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
