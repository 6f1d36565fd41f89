"""Attribute polling: unchanged values send nothing, a value changed on the monitor is
reported with command key 0, a monitor that stops answering is reported, probed at
every cycle and announced again; the real daemon against simulated monitors."""

import datetime
import unittest

from harness.hub import GET, Hub, code, get, settle, wire
from harness.monitors import DEFAULT_VCP, SimMonitor

POLL = 2  # seconds
CAPS = "(prot(monitor)vcp(10 12 DF))"


def monitors():
    return [SimMonitor(3, serial="ZX1001", capabilities=CAPS), SimMonitor(5, serial="ZX1002", capabilities=CAPS)]


def keyed(hub):
    hub.key([("ZX1001", 11), ("ZX1002", 12)])
    for key in (11, 12):
        since = hub.vcp(key, [code(16, 0x10, poll=True), code(18, 0x12, poll=True), code(20, 0x14)])
        hub.wait_packets("COMMAND_RESPONSE", 2, since, where=lambda r: r["fields"]["monitor_key"] == key)


def ticks(hub):
    return hub.log_count("Poll Timer timeout")


def tick_times(hub):
    """The log's time of every poll tick, in seconds."""
    return [datetime.datetime.strptime(line[:26], "%Y-%m-%d, %H:%M:%S.%f").timestamp()
            for line in hub.log().splitlines() if "Poll Timer timeout" in line]


class Polling(unittest.TestCase):
    def test_only_changed_values_are_reported(self):
        with Hub(monitors(), poll=POLL) as hub:
            self.assertIn("Poll Timer started for %d seconds" % POLL, hub.log())
            keyed(hub)
            since = hub.mark()
            now = ticks(hub)
            hub.wait_log(r"Poll Timer timeout", count=now + 5, timeout=6 * POLL + 10)
            settle(1.0)
            self.assertEqual([], hub.responses(since), "unchanged values send nothing")
            # A late tick or a restarted timer only lengthens the span; half the interval cannot reach it.
            first, *_, last = tick_times(hub)[-5:]
            self.assertGreaterEqual(last - first, 0.75 * 4 * POLL, "four poll intervals")

            since = hub.mark()
            hub.rig.update(5, vcp={**DEFAULT_VCP, 0x12: (35, 100)})
            # within one interval (and the reads it starts)
            [report] = hub.wait_packets("COMMAND_RESPONSE", 1, since, timeout=POLL + 5)
            self.assertEqual(wire.command_response_packet(0, 12, 18, GET, 0, 35).hex(), report["hex"])
            now = ticks(hub)
            hub.wait_log(r"Poll Timer timeout", count=now + 2, timeout=3 * POLL + 5)
            settle(1.0)
            self.assertEqual(1, len(hub.responses(since)), "reported once")
            self.assertNotIn(0x14, hub.gets(3), "code 20 has no poll flag")

    def test_a_poll_tick_before_the_code_list_keeps_the_first_poll(self):
        with Hub(monitors()[:1], poll=POLL) as hub:
            hub.key([("ZX1001", 11)])
            now = ticks(hub)
            hub.wait_log(r"monitor 11 ddcCodePacketCount 0", timeout=POLL + 5)
            self.assertGreater(ticks(hub), now)
            since = hub.vcp(11, [code(256, 0xD6), code(16, 0x10, poll=True)])
            reports = hub.wait_packets("COMMAND_RESPONSE", 2, since)
            self.assertEqual([(256, 1), (16, 60)], [(r["fields"]["cmd_id"], r["fields"]["value"]) for r in reports])

    def test_a_monitor_that_stops_answering_is_probed_and_announced_again(self):
        with Hub(monitors(), poll=POLL) as hub:
            keyed(hub)
            since = hub.mark()
            hub.rig.set_present(3, False)
            [state] = hub.wait_packets("MONITOR_STATE", 1, since, timeout=30)
            self.assertEqual(wire.monitor_state_packet(11, 1).hex(), state["hex"])
            hub.wait_log(r"DDC Thread 11 Exiting")
            probes = hub.log_count("checking device at bus=3")
            hub.wait_log(r"checking device at bus=3", count=probes + 2, timeout=4 * POLL + 20)
            self.assertEqual([], hub.packets("INIT", since))
            self.assertNotIn("checking device at bus=5", hub.log(), "the other monitor is polled as before")

            hub.rig.set_present(3, True)
            [init] = hub.wait_packets("INIT", 1, since, timeout=4 * POLL + 20)
            self.assertEqual(702, init["length"])
            self.assertEqual(["ZX1001"], [m["serial"] for m in init["fields"]["monitors"]])
            settle(POLL + 1)
            self.assertEqual(1, len(hub.packets("INIT", since)), "announced once")
            # The listener keys it again; its values are reported afresh.
            self.assertEqual([21], [e["monitor_key"] for e in hub.key([("ZX1001", 21)])["entries"]])
            since = hub.vcp(21, [code(16, 0x10, poll=True)])
            [report] = hub.wait_packets("COMMAND_RESPONSE", 1, since, timeout=10)
            self.assertEqual((0, 21, 16, 60), tuple(report["fields"][k] for k in
                                                    ("cmd_key", "monitor_key", "cmd_id", "value")))
            [answer] = hub.command(5, 12, [get(18)])
            self.assertEqual((0, 50), (answer["status"], answer["value"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
