"""The handshake after every connect: INIT, MONITOR_KEY and CAPABILITY, MONITOR_VCP
and its poll cycle, the first commands; the real daemon against simulated monitors
and the test listener."""

import os
import re
import unittest

from harness.hub import ALL_ONES, GET, SET, Hub, code, get, put, settle, wire
from harness.monitors import SimMonitor

CAPS_A = "(prot(monitor)type(lcd)model(Zorvex 27Q)vcp(10 12 14(05 08) 60(0F 11) D6(01 04) DF))"
CAPS_B = "(prot(monitor)vcp(10 12))"


def entry(monitor):
    return {"serial": monitor.serial, "manufacturer": monitor.mfg, "year": monitor.year, "model": monitor.model}


class Handshake(unittest.TestCase):
    def monitors(self):
        return [SimMonitor(3, serial="ZX1001", capabilities=CAPS_A),
                SimMonitor(5, serial="ZX1002", mfg="ABC", model="Zorvex 32U", year=2023,
                           capabilities=CAPS_B, faults=["nack-write on=caps"])]

    def test_init_lists_only_monitors_whose_capability_string_read(self):
        monitors = self.monitors()
        with Hub(monitors) as hub:
            fields = hub.init["fields"]
            self.assertEqual(702, hub.init["length"])
            self.assertEqual(702, hub.init["size"])
            self.assertEqual(1, fields["monitor_count"])
            self.assertEqual(os.uname().nodename, fields["host"])
            self.assertEqual("desk", fields["user"])
            self.assertRegex(fields["ip"], r"^(\d{1,3}\.){3}\d{1,3}$|^$")
            expected = wire.init_packet(os.uname().nodename, fields["ip"], "desk", [entry(monitors[0])])
            self.assertEqual(expected.hex(), hub.init["hex"])
            self.assertEqual(1, len(hub.packets("INIT")), "one INIT per connect")

    def test_monitor_key_rules(self):
        monitors = self.monitors()
        with Hub(monitors) as hub:
            threads = hub.threads()
            # (records, keys given in the CAPABILITY packet; None: no entry)
            rows = [
                ("whole serial", [("ZX1001", 11)], [(11, CAPS_A)]),
                ("prefix: the first monitor it begins", [("ZX10", 21)], [(21, CAPS_A)]),
                ("empty serial: the first monitor of all", [("", 31)], [(31, CAPS_A)]),
                ("nothing matches", [("QQ", 41)], []),
                ("a longer serial is no prefix", [("ZX10011", 51)], []),
                ("the same key twice: two entries", [("ZX1001", 61), ("ZX1001", 61)], [(61, CAPS_A), (61, CAPS_A)]),
                ("an inactive monitor is keyed but has no entry", [("ZX1002", 71)], []),
                ("a serial field of 64 bytes without NUL", [("Z" * 64, 91)], []),
                ("keys in record order", [("ZX1002", 72), ("ZX1001", 81)], [(81, CAPS_A)]),
            ]
            for name, records, expected in rows:
                with self.subTest(name):
                    since = hub.mark()
                    fields = hub.key(records)
                    packet = hub.packets("CAPABILITY", since)[0]
                    self.assertEqual(wire.capability_packet(expected).hex(), packet["hex"])
                    self.assertEqual(len(expected), packet["count"])
                    if not expected:
                        self.assertEqual(10, packet["length"])
                    self.assertEqual([k for k, _ in expected], [e["monitor_key"] for e in fields["entries"]])
            # Re-keying kept the threads: one per keyed monitor, none stopped.
            self.assertEqual(threads + 2, hub.threads())
            self.assertNotIn("Exiting", "\n".join(l for l in hub.log().splitlines() if "DDC Thread" in l))
            # The inactive monitor got its key: a raw command reaches its thread.
            since = hub.mark()
            hub.send({"type": "RAW_COMMAND", "records": [
                {"cmd_key": 5, "monitor_key": 72, "cmd_type": GET, "vcp_code": 0x10}]})
            [answer] = hub.answers(5, 1, since)
            self.assertEqual((72, 0, 1, 0), (answer["monitor_key"], answer["cmd_id"], answer["status"],
                                             answer["value"]))
            # Answers carry the monitor's current key (no code list yet: a failure).
            [answer] = hub.command(6, 81, [get(16)])
            self.assertEqual((81, 1), (answer["monitor_key"], answer["status"]))

    def test_monitor_vcp_starts_a_poll_cycle_with_the_first_poll_ids(self):
        with Hub(self.monitors()[:1], poll=600) as hub:
            hub.key([("ZX1001", 11)])
            since = hub.vcp(11, [code(16, 0x10, poll=True), code(18, 0x12), code(113, 0x14),
                                 code(255, 0x60), code(256, 0xD6), code(96, 0x60, poll=True)])
            reports = [r["fields"] for r in hub.wait_packets("COMMAND_RESPONSE", 5, since, timeout=15)]
            # first-poll ids 256, 255, 113 in that order, then the polled codes in list order
            self.assertEqual([(256, 1), (255, 0x0F), (113, 5), (16, 60), (96, 0x0F)],
                             [(r["cmd_id"], r["value"]) for r in reports])
            for r in reports:
                self.assertEqual((0, 11, GET, 0), (r["cmd_key"], r["monitor_key"], r["cmd_type"], r["status"]))
            self.assertIn("msg received : PAYLOAD_TYPE_MONITOR_VCP", hub.log())
            self.assertNotIn("Poll Timer timeout", hub.log())  # not the timer: the packet's own cycle
            settle(1.0)
            self.assertEqual(5, len(hub.responses(since)))
            self.assertEqual([], hub.gets(3, 0x12), "code 18 is not polled")

    def test_command_get_and_set_answers(self):
        with Hub(self.monitors()[:1], poll=600) as hub:
            hub.key([("ZX1001", 11)])
            since = hub.vcp(11, [code(16, 0x10, poll=True), code(18, 0x12)])
            hub.wait_packets("COMMAND_RESPONSE", 1, since)
            key = 0x0123456789ABCDEF  # every byte of the 64-bit keys is echoed
            answers = hub.command(key, 11, [get(16), put(18, 0x1234), get(18)])
            self.assertEqual([(16, GET, 0, 60), (18, SET, 0, 0x1234), (18, GET, 0, 0x1234)],
                             [(a["cmd_id"], a["cmd_type"], a["status"], a["value"]) for a in answers])
            packets = hub.packets("COMMAND_RESPONSE", where=lambda r: r["fields"]["cmd_key"] == key)
            self.assertEqual(wire.command_response_packet(key, 11, 16, GET, 0, 60).hex(), packets[0]["hex"])
            self.assertEqual(wire.command_response_packet(key, 11, 18, SET, 0, 0x1234).hex(), packets[1]["hex"])
            self.assertEqual([34] * 3, [p["length"] for p in packets])
            self.assertEqual([(0x12, 0x1234)], hub.sets(3, 0x12))


class EveryConnect(unittest.TestCase):
    def test_a_reconnect_rebuilds_the_list_and_forgets_the_keys(self):
        with Hub([SimMonitor(3, serial="ZX1001", capabilities=CAPS_B)], poll=600) as hub:
            hub.key([("ZX1001", 11)])
            hub.vcp(11, [code(16, 0x10)])
            self.assertEqual(1, len(hub.command(1, 11, [get(16)])))
            since = hub.mark()
            hub.listener.close(1001, "again")
            second = hub.wait_packets("INIT", 1, since, timeout=20)[0]
            self.assertEqual(702, second["length"])
            hub.wait_log(r"DDC Thread 11 Exiting")
            since = hub.mark()
            hub.send({"type": "COMMAND", "records": [{"cmd_key": 2, "monitor_key": 11, "commands": [get(16)]}]})
            hub.wait_log(r"Key not matching 11")
            settle()
            self.assertEqual([], hub.responses(since), "old keys are gone after a connect")
            fields = hub.key([("ZX1001", 12)])
            self.assertEqual([12], [e["monitor_key"] for e in fields["entries"]])
            since = hub.vcp(12, [code(16, 0x10)])
            [answer] = hub.command(3, 12, [get(16)])
            self.assertEqual((0, 60), (answer["status"], answer["value"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
