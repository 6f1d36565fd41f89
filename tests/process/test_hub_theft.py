"""Theft deterrence through THEFT_DETERRENCE packets: enable, disable and change with the
switch read back, the answers, the owner-only state file and its survival across a
restart, and PIN words that appear only in the frames that carry them; the real daemon
against simulated monitors."""

import collections
import os
import re
import stat
import struct
import unittest

from harness.hub import Hub, code, settle, wire
from harness.monitors import DEFAULT_VCP, SimMonitor
from harness.sandbox import WORK_DIR

KEY = 11
TIMEOUT, LOW, HIGH, SWITCH = 0xE8, 0xE9, 0xEA, 0xEB
CODES = [code(16, 0x10), code(300, TIMEOUT), code(301, SWITCH), code(302, LOW), code(303, HIGH)]
PIN = (0xB7E4, 0x93C5)        # (low, high)
NEW_PIN = (0x6D1F, 0xC28A)
WRONG_PIN = (0x1111, 0x2222)


def vcp(switch=0):
    return {**DEFAULT_VCP, TIMEOUT: (0, 255), LOW: (0, 0xFFFF), HIGH: (0, 0xFFFF), SWITCH: (switch, 1)}


def td(cmd_key, action, pin=(0, 0), old=(0, 0), monitor_key=KEY, timeout_cid=300, timeout=5):
    return {"type": "THEFT_DETERRENCE", "record": {
        "cmd_key": cmd_key, "monitor_key": monitor_key, "action": action, "pL": pin[0], "pH": pin[1],
        "oL": old[0], "oH": old[1], "timeout": timeout, "timeout_cid": timeout_cid, "lcid": 302, "hcid": 303,
        "ecid": 301, "enable_value": 1, "disable_value": 0}}


def state_file(serial="ZX1001"):
    """The bytes of the serial's state file, or None."""
    path = os.path.join(WORK_DIR, serial)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    return data


def enabled_sets(pin, timeout=5):
    return [(TIMEOUT, timeout), (LOW, pin[0]), (HIGH, pin[1]), (SWITCH, 1)]


def disabled_sets(pin):
    return [(LOW, pin[0]), (HIGH, pin[1]), (SWITCH, 0)]


def pin_patterns(word):
    """Every form in which a 16-bit word could show in a log line."""
    hi, lo = word >> 8, word & 0xFF
    return [r"(?i)(?<![0-9a-f])%04x(?![0-9a-f])" % word, r"(?<!\d)%d(?!\d)" % word,
            r"(?i)(?<![0-9a-f])%02x %02x(?![0-9a-f])" % (hi, lo)]


# packet: the THEFT_DETERRENCE packet; switch: the switch's value on the monitor before;
# status: of the COMMAND_RESPONSE; sets/gets: frames; pin: the PIN the state file then holds (None: no file)
Row = collections.namedtuple("Row", "name packet switch faults status sets gets pin")

ROWS = [
    Row("enable", td(1, 0, PIN), 0, [], 0, enabled_sets(PIN), [SWITCH], PIN),
    Row("disable whose switch stays on fails and keeps the state", td(2, 1, PIN), 1,
        ["ignore-set on=set code=0xeb"], 1, disabled_sets(PIN), [SWITCH], PIN),
    Row("change with a wrong old PIN leaves it as it was", td(3, 2, NEW_PIN, WRONG_PIN), 1,
        ["ignore-set on=set code=0xeb"], 1, disabled_sets(WRONG_PIN), [SWITCH], PIN),
    Row("change", td(4, 2, NEW_PIN, PIN), 1, [], 0, disabled_sets(PIN) + enabled_sets(NEW_PIN),
        [SWITCH, SWITCH], NEW_PIN),
    Row("action 7 does nothing and succeeds", td(5, 7, PIN), 1, [], 0, [], [], NEW_PIN),
    Row("disable", td(6, 1, NEW_PIN), 1, [], 0, disabled_sets(NEW_PIN), [SWITCH], None),
    Row("enable with an unmapped timeout id writes nothing", td(7, 0, PIN, timeout_cid=399), 0, [], 1, [], [],
        None),
    Row("enable whose switch never turns on", td(8, 0, PIN), 0, ["ignore-set on=set code=0xeb"], 1,
        enabled_sets(PIN), [SWITCH], None),
]


class TheftDeterrence(unittest.TestCase):
    def test_actions_table(self):
        with Hub([SimMonitor(3, serial="ZX1001", vcp=vcp())], poll=600) as hub:
            hub.key([("ZX1001", KEY)])
            hub.vcp(KEY, CODES)
            mask = None
            for row in ROWS:
                with self.subTest(row.name):
                    hub.rig.update(3, vcp=vcp(row.switch), faults=list(row.faults))
                    hub.rig.clear_frames()
                    since = hub.mark()
                    cmd_key = row.packet["record"]["cmd_key"]
                    hub.send(row.packet)
                    [generic] = hub.answers(cmd_key, 1, since, type_name="GENERIC_RESPONSE")
                    self.assertEqual(wire.generic_response_packet(cmd_key, KEY, 0).hex(),
                                     hub.packets("GENERIC_RESPONSE", since)[0]["hex"], "accepted at once")
                    [answer] = hub.answers(cmd_key, 1, since)
                    order = [p["type_name"] for p in hub.packets(since=since)]
                    self.assertEqual(["GENERIC_RESPONSE", "COMMAND_RESPONSE"], order)
                    self.assertEqual(wire.command_response_packet(cmd_key, KEY, 0, 0, row.status, 0).hex(),
                                     hub.packets("COMMAND_RESPONSE", since)[0]["hex"])
                    self.assertEqual(row.sets, hub.sets(3))
                    self.assertEqual(row.gets, hub.gets(3))
                    hub.wait_log(r"TD cmd reply to RESP handler 11 retVal", count=ROWS.index(row) + 1)
                    self.assert_pin_only_in_its_frames(hub, [PIN, NEW_PIN, WRONG_PIN],
                                                       len([c for c, _ in row.sets if c in (LOW, HIGH)]))
                    settle(0.3)  # the status message reaches the command thread after the answer
                    data = state_file()
                    if row.pin is None:
                        self.assertIsNone(data)
                        continue
                    self.assertEqual(6, len(data))
                    self.assertEqual(0o600, stat.S_IMODE(os.stat(os.path.join(WORK_DIR, "ZX1001")).st_mode))
                    low, high = struct.unpack_from("<HH", data, 2)
                    self.assertEqual((1, 0), (data[0], data[1]))
                    self.assertNotEqual(row.pin, (low, high), "the PIN is not stored in the clear")
                    if mask is None:
                        mask = low ^ row.pin[0]
                    self.assertEqual((row.pin[0] ^ mask, row.pin[1] ^ mask), (low, high), "one mask for both")
            self.assert_pin_nowhere_in_the_log(hub, [PIN, NEW_PIN, WRONG_PIN])
            self.assertIn("TD File removed 11", hub.log())

    def test_unknown_monitor_key_is_refused(self):
        with Hub([SimMonitor(3, serial="ZX1001", vcp=vcp())], poll=600) as hub:
            hub.key([("ZX1001", KEY)])
            hub.vcp(KEY, CODES)
            since = hub.mark()
            hub.send(td(9, 0, PIN, monitor_key=99))
            [generic] = hub.answers(9, 1, since, type_name="GENERIC_RESPONSE")
            self.assertEqual(wire.generic_response_packet(9, 99, 1).hex(),
                             hub.packets("GENERIC_RESPONSE", since)[0]["hex"])
            settle()
            self.assertEqual([], hub.responses(since))
            self.assertEqual([], hub.sets(3))
            self.assertIn("Monitor key not matching with monitor list 99", hub.log())

    def assert_pin_only_in_its_frames(self, hub, pins, expected):
        assert_pin_only_in_its_frames(self, hub, pins, expected)

    def assert_pin_nowhere_in_the_log(self, hub, pins):
        assert_pin_nowhere_in_the_log(self, hub, pins)


def assert_pin_only_in_its_frames(test, hub, pins, expected):
    """Every frame on the bus that holds a PIN word is a Set of a PIN code; expected of them."""
    words = {w for pin in pins for w in pin}
    carrying = 0
    for frame in hub.rig.frames():
        if any(struct.pack(">H", word) in frame.data for word in words):
            test.assertEqual(("W", 0x03), (frame.kind, frame.data[2]), frame)
            test.assertIn(frame.data[3], (LOW, HIGH), frame)
            carrying += 1
    test.assertEqual(expected, carrying)


def assert_pin_nowhere_in_the_log(test, hub, pins):
    log = hub.log()
    for pin in pins:
        for word in pin:
            for pattern in pin_patterns(word):
                test.assertIsNone(re.search(pattern, log), pattern)


class StateFile(Hub):
    """A short state file for ZX1002 before the start."""

    def prepare(self):
        self.sb.write_work_file("ZX1002", b"\x01\x00\x00\x00\x00", mode=0o600)


class AcrossRestarts(unittest.TestCase):
    def test_state_survives_a_restart_and_short_or_odd_names_are_handled(self):
        monitors = [SimMonitor(3, serial="ZX1001", vcp=vcp()), SimMonitor(5, serial="AB/CD", vcp=vcp()),
                    SimMonitor(7, serial="ZX1002", vcp=vcp())]
        with StateFile(monitors, poll=600) as hub:
            self.assertIn("fread TD pin size error 5", hub.log())
            self.assertIn("Monitor ZX1002 theft deterrence 0", hub.log())
            hub.key([("ZX1001", 11), ("AB/CD", 12)])
            for n, key in enumerate((11, 12)):
                hub.vcp(key, CODES)
                since = hub.mark()
                hub.send(td(20 + n, 0, PIN, monitor_key=key))
                [answer] = hub.answers(20 + n, 1, since)
                self.assertEqual(0, answer["status"])
            hub.wait_log(r"TD state of AB_CD written, enabled=1")
            self.assertTrue({"AB_CD", "ZX1001", "ZX1002"} <= set(os.listdir(WORK_DIR)))
            self.assertFalse(os.path.exists(os.path.join(WORK_DIR, "AB")), "no folder is made of the serial")
            self.assertEqual(state_file("ZX1001"), state_file("AB_CD"), "the same PIN stored the same way")

            hub.restart()
            log = hub.log()
            self.assertIn("Monitor ZX1001 theft deterrence 1", log)
            self.assertIn("Monitor AB/CD theft deterrence 1", log)
            self.assertEqual(2, log.count("fread TD pin size error 5"))
            # The loaded state is the record's: a disable after the restart removes the file.
            hub.key([("ZX1001", 31)])
            hub.vcp(31, CODES)
            hub.rig.update(3, vcp=vcp(1))
            since = hub.mark()
            hub.send(td(40, 1, PIN, monitor_key=31))
            [answer] = hub.answers(40, 1, since)
            self.assertEqual(0, answer["status"])
            hub.wait_log(r"TD File removed 31")
            self.assertIsNone(state_file("ZX1001"))
            assert_pin_nowhere_in_the_log(self, hub, [PIN])


class DaemonFileSerial(unittest.TestCase):
    """A monitor whose EDID serial names one of the daemon's own files."""

    def test_its_theft_deterrence_is_refused_and_the_file_kept(self):
        monitors = [SimMonitor(3, serial="ZX1001", vcp=vcp()), SimMonitor(5, serial="logger.conf", vcp=vcp(1))]
        with Hub(monitors, poll=600) as hub:
            conf = state_file("logger.conf")
            hub.key([("ZX1001", 11), ("logger.conf", 12)])
            for key in (11, 12):
                hub.vcp(key, CODES)
            hub.rig.clear_frames()
            since = hub.mark()
            hub.send(td(50, 0, PIN, monitor_key=12))
            hub.send(td(51, 1, PIN, monitor_key=12))
            for cmd_key in (50, 51):
                [answer] = hub.answers(cmd_key, 1, since, type_name="GENERIC_RESPONSE")
                self.assertEqual(1, answer["status"])
            hub.send(td(52, 0, PIN, monitor_key=11))
            [answer] = hub.answers(52, 1, since)
            self.assertEqual(0, answer["status"])
            self.assertEqual([], hub.responses(since, lambda r: r["fields"]["cmd_key"] in (50, 51)))
            self.assertEqual([], hub.sets(5))
            self.assertEqual(conf, state_file("logger.conf"), "neither written nor removed")
            self.assertEqual(6, len(state_file("ZX1001")), "the other monitor's state under its own name")
            self.assertEqual(2, hub.log_count(
                'Theft deterrence refused for 12: its serial "logger.conf" can name no state file'))

            hub.restart()
            self.assertEqual(2, hub.log_count("LOGGER STARTED"), "the file log is still on")
            self.assertIn("Monitor logger.conf theft deterrence 0", hub.log())
            self.assertIn("Monitor ZX1001 theft deterrence 1", hub.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
