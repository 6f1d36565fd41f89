"""The hub's slow timers at their real lengths: the command watchdog (a tick every 60 s)
resets the link of a listener that stays silent after INIT and leaves one that answers
alone; the theft-deterrence refresh (every 120 s) writes the PIN words as command ids
302 and 303 without forwarding their answers. Each class runs as a test of its own, so
the two waits overlap."""

import time
import unittest

from harness import clock_lock
from harness.hub import Hub, code, settle
from harness.monitors import SimMonitor

from test_hub_theft import (CODES, HIGH, LOW, PIN, assert_pin_nowhere_in_the_log, assert_pin_only_in_its_frames,
                            td, vcp)

TICK = 60  # seconds
REFRESH = 120


def wait_refresh(hub):
    """Waits for the first theft-deterrence tick. A clock step anywhere on the machine restarts the
    hub's timers, and the tick comes a full interval later: the tests that set the clock wait for
    the clock lock, but a clock set outside the tests is still allowed for."""
    started = "TD Timer started for %d seconds" % REFRESH
    deadline = time.monotonic() + 4 * REFRESH
    while True:
        starts = hub.log_count(started)
        try:
            return hub.wait_log(r"TD Timer timeout", timeout=REFRESH + 30)
        except TimeoutError:
            if hub.log_count(started) == starts or time.monotonic() > deadline:
                raise


class Silent(unittest.TestCase):
    def setUp(self):
        self.enterContext(clock_lock.shared())

    def test_a_listener_silent_after_init_gets_the_link_reset_at_the_second_tick(self):
        with Hub([SimMonitor(3, serial="ZX1001")], poll=600) as hub:
            since = hub.mark()
            hub.wait_log(r"Resetting server connection", timeout=2 * TICK + 30)
            again = hub.wait_packets("INIT", 1, since, timeout=30)[0]
            self.assertEqual(702, again["length"])
            self.assertEqual(2, len(hub.listener.records("connect")))
            messages = [m for m in hub.sb.log_messages() if "TRIGGER_CMD_WATCHDOG" in m or "Resetting" in m]
            self.assertEqual(["TRIGGER_CMD_WATCHDOG (0x01)", "TRIGGER_CMD_WATCHDOG (0x01)",
                              "Resetting server connection"], [m.strip() for m in messages[:3]])


class Answering(unittest.TestCase):
    def setUp(self):
        self.enterContext(clock_lock.shared())

    def test_an_answering_listener_keeps_its_link_and_the_pin_is_refreshed(self):
        with Hub([SimMonitor(3, serial="ZX1001", vcp=vcp())], poll=600) as hub:
            hub.key([("ZX1001", 11)])
            since = hub.vcp(11, CODES + [code(16, 0x10, poll=True)])
            # MONITOR_VCP's poll goes to the back of the command queue, where the PIN write
            # may overtake it: its report must be in before the window below opens.
            hub.wait_packets("COMMAND_RESPONSE", 1, since, where=lambda r: r["fields"]["cmd_key"] == 0)
            since = hub.mark()
            hub.send(td(1, 0, PIN))
            [answer] = hub.answers(1, 1, since)
            self.assertEqual(0, answer["status"])
            hub.rig.clear_frames()
            since = hub.mark()
            wait_refresh(hub)
            hub.wait_log(r"Sending Pin Write msg to ddc 11")
            hub.wait_log(r"TRIGGER_CMD_WATCHDOG \(0x0f\)", count=2, timeout=2 * TICK + 30)
            settle(2.0)
            self.assertEqual([(LOW, PIN[0]), (HIGH, PIN[1])], hub.sets(3), "302 = low word, then 303 = high")
            self.assertEqual([], hub.packets("COMMAND_RESPONSE", since), "refresh answers stay inside")
            self.assertNotIn("Resetting server connection", hub.log())
            self.assertEqual(1, len(hub.listener.records("connect")))
            assert_pin_only_in_its_frames(self, hub, [PIN], 2)
            assert_pin_nowhere_in_the_log(self, hub, [PIN])


if __name__ == "__main__":
    unittest.main(verbosity=2)
