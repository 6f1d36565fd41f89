"""Commands to one monitor through its command thread: read-back rules, codes that are
never verified, the 0x62 follow-up, command id 173, strings, read errors, raw commands,
inactive monitors, and desktop messages; the real daemon against a simulated monitor."""

import collections
import os
import re
import textwrap
import unittest

from harness.hub import GET, SET, STRING_TYPE, Hub, code, get, put, settle, wire
from harness.listener import wait_until
from harness.monitors import DEFAULT_VCP, SimMonitor

KEY = 11
VCP = dict(DEFAULT_VCP)
VCP.update({0x04: (0, 1), 0x8D: (1, 2), 0xCC: (0x1234, 0xFFFF), 0xE2: (0xAAAA, 0xFFFF)})
CODES = [code(16, 0x10, poll=True), code(18, 0x12), code(4, 0x04, poll=True), code(98, 0x62, poll=True),
         code(240, 0x8D), code(173, 0xCC, poll=True), code(200, 0xF0, sub_code=6, string=True),
         code(201, 0xE2), code(96, 0x60)]
POLLED = 4  # 16, 4, 98, 173


def monitor(**changes):
    fields = dict(serial="ZX1001", vcp=VCP, subtexts={(0xF0, 6): "HELLO WORLD"},
                  capabilities="(prot(monitor)vcp(04 10 12 60 62 8D CC E2 F0))")
    fields.update(changes)
    return SimMonitor(3, **fields)


def keyed_hub(monitors=None, **options):
    hub = Hub(monitors or [monitor()], poll=600, **options).__enter__()
    try:
        hub.key([("ZX1001", KEY)])
        since = hub.vcp(KEY, CODES)
        hub.wait_packets("COMMAND_RESPONSE", POLLED, since)
    except BaseException:
        hub.__exit__(None, None, None)
        raise
    return hub


# answers: (command key, command id, type, status, value); "K" is the row's command key.
Row = collections.namedtuple("Row", "name faults commands answers sets gets log", defaults=(None,))

ROWS = [
    Row("verified set matches at the first read-back", [], [put(16, 70)],
        [("K", 16, SET, 0, 70)], [(0x10, 70)], [0x10]),
    Row("monitor takes the value at the second write", ["ignore-set on=set code=0x10 count=1"], [put(16, 71)],
        [("K", 16, SET, 0, 71)], [(0x10, 71)] * 2, [0x10] * 2),
    Row("read-back never matches: failure after three writes", ["ignore-set on=set code=0x10"], [put(16, 72)],
        [("K", 16, SET, 1, 72)], [(0x10, 72)] * 3, [0x10] * 3, "(11) Data mismatch (16, 0x0048, 0x003c)"),
    Row("code without poll flag is written once, not read back", [], [put(18, 33)],
        [("K", 18, SET, 0, 33)], [(0x12, 33)], []),
    Row("no-verify code with poll flag is written once", [], [put(4, 1)],
        [("K", 4, SET, 0, 1)], [(0x04, 1)], []),
    Row("0x62 is followed by command id 240 set to 2", [], [put(98, 40)],
        [("K", 98, SET, 0, 40), (0, 240, SET, 0, 2)], [(0x62, 40), (0x8D, 2)], [0x62]),
    Row("command id 173 reads the low byte", [], [get(173)],
        [("K", 173, GET, 0, 0x34)], [], [0xCC]),
    Row("verified set of 173 keeps the monitor's high byte", [], [put(173, 0x56)],
        [("K", 173, SET, 0, 0x56)], [(0xCC, 0x1256)], [0xCC, 0xCC]),
    Row("on-screen menu read error 0xAAAA is a failure, then the monitor is probed", [], [get(201)],
        [("K", 201, GET, 1, 0xAAAA)], [], [0xE2, 0xDF], "OSD Read error(AAAA)"),
    Row("unmapped get: failure, then the probe", [], [get(999)],
        [("K", 999, GET, 1, 0)], [], [0xDF], "Unable to map cmdId to vcp code DDCCommandHandler 11  cmdId=999"),
    Row("unmapped set: failure with the value, nothing written", [], [put(999, 5)],
        [("K", 999, SET, 1, 5)], [], []),
    Row("three commands answered in packet order", [], [get(16), get(18), get(96)],
        [("K", 16, GET, 0, 60), ("K", 18, GET, 0, 50), ("K", 96, GET, 0, 0x0F)], [], [0x10, 0x12, 0x60]),
]


class PerMonitorRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = keyed_hub()

    @classmethod
    def tearDownClass(cls):
        cls.hub.__exit__(None, None, None)

    def run_row(self, cmd_key, row, send):
        hub = self.hub
        hub.rig.update(3, faults=list(row.faults), vcp=dict(VCP))
        hub.rig.clear_frames()
        since = hub.mark()
        send()
        hub.wait_packets("COMMAND_RESPONSE", len(row.answers), since, timeout=30)
        settle(0.3)
        got = [(a["cmd_key"], a["cmd_id"], a["cmd_type"], a["status"], a["value"]) for a in hub.responses(since)]
        want = [(cmd_key if k == "K" else k,) + tuple(rest) for k, *rest in row.answers]
        self.assertEqual(want, got)
        codes = {c for c, _ in row.sets} | set(row.gets) | {0x10, 0x12, 0x04, 0x62, 0x8D, 0xCC, 0xE2, 0xDF, 0x60}
        self.assertEqual(row.sets, [s for s in hub.sets(3) if s[0] in codes])
        self.assertEqual(row.gets, [g for g in hub.gets(3) if g in codes])
        if row.log:
            self.assertIn(row.log, hub.log())
        return got

    def test_rules_table(self):
        for n, row in enumerate(ROWS):
            with self.subTest(row.name):
                cmd_key = 1000 + n
                self.run_row(cmd_key, row, lambda: self.hub.send({"type": "COMMAND", "records": [
                    {"cmd_key": cmd_key, "monitor_key": KEY, "commands": row.commands}]}))

    def test_raw_commands_use_the_code_as_given_and_verify_every_set(self):
        rows = [
            Row("raw get", [], None, [("K", 0, GET, 0, 50)], [], [0x12]),
            # no code-list entry has command id 0: the write is read back
            Row("raw set is read back", [], None, [("K", 0, SET, 0, 20)], [(0x12, 20)], [0x12]),
            Row("raw set of a no-verify code", [], None, [("K", 0, SET, 0, 1)], [(0x04, 1)], []),
        ]
        raw = [(GET, 0x12, 0), (SET, 0x12, 20), (SET, 0x04, 1)]
        for n, (row, (cmd_type, vcp_code, value)) in enumerate(zip(rows, raw)):
            with self.subTest(row.name):
                cmd_key = 2000 + n
                self.run_row(cmd_key, row, lambda: self.hub.send({"type": "RAW_COMMAND", "records": [
                    {"cmd_key": cmd_key, "monitor_key": KEY, "cmd_type": cmd_type, "vcp_code": vcp_code,
                     "value": value}]}))

    def test_string_get_and_its_failure(self):
        hub = self.hub
        hub.rig.update(3, faults=[], vcp=dict(VCP))
        since = hub.mark()
        [answer] = hub.command(3001, KEY, [get(200, string=True)])
        packet = hub.packets("COMMAND_RESPONSE", since)[0]
        self.assertEqual(wire.command_response_packet(3001, KEY, 200, GET | STRING_TYPE, 0, 0,
                                                      string="HELLO WORLD").hex(), packet["hex"])
        self.assertEqual((46, 12, "HELLO WORLD"), (packet["length"], answer["value"], answer["string"]))

        hub.rig.update(3, faults=["nack-write on=set code=0xF0"], vcp=dict(VCP))
        since = hub.mark()
        [answer] = hub.command(3002, KEY, [get(200, string=True)])
        packet = hub.packets("COMMAND_RESPONSE", since)[0]
        self.assertEqual(wire.command_response_packet(3002, KEY, 200, GET | STRING_TYPE, 1, 0).hex(), packet["hex"])
        self.assertNotIn("string", answer)

    def poll_cycle(self):
        """An empty code list adds nothing but starts a poll cycle; returns once it was read."""
        last = r"\(11\) (Add property|Update property|No Change) \{173,"
        done = len(re.findall(last, self.hub.log()))
        since = self.hub.vcp(KEY, [])
        self.hub.wait_log(last, count=done + 1)
        settle(0.3)
        return since

    def test_reset_codes_make_the_next_poll_report_every_value(self):
        hub = self.hub
        hub.rig.update(3, faults=[], vcp=dict(VCP))
        self.poll_cycle()
        self.assertEqual([], hub.responses(self.poll_cycle()), "unchanged values send nothing")
        for cmd_key, command, resets in ((4001, put(18, 50), False), (4002, put(4, 1), True)):
            with self.subTest(command=command):
                hub.command(cmd_key, KEY, [command])
                reports = hub.responses(self.poll_cycle())
                if resets:
                    self.assertEqual([(0, 16, 60), (0, 4, 1), (0, 98, 30), (0, 173, 0x34)],
                                     [(r["cmd_key"], r["cmd_id"], r["value"]) for r in reports])
                else:
                    self.assertEqual([], reports)


class InactiveMonitor(unittest.TestCase):
    def test_keyed_monitor_whose_capability_string_failed(self):
        monitors = [monitor(), SimMonitor(5, serial="ZX1002", faults=["nack-write on=caps"])]
        with Hub(monitors, poll=600) as hub:
            caps = hub.key([("ZX1001", KEY), ("ZX1002", 12)])
            self.assertEqual([KEY], [e["monitor_key"] for e in caps["entries"]])
            hub.vcp(12, [code(16, 0x10, poll=True)])
            hub.rig.clear_frames()
            since = hub.mark()
            hub.send({"type": "COMMAND", "records": [{"cmd_key": 1, "monitor_key": 12, "commands": [get(16)]},
                                                     {"cmd_key": 2, "monitor_key": KEY, "commands": [get(18)]}]})
            hub.wait_log(r"Key not matching 12")
            hub.send({"type": "RAW_COMMAND", "records": [
                {"cmd_key": 3, "monitor_key": 12, "cmd_type": SET, "vcp_code": 0x10, "value": 9}]})
            [raw] = hub.answers(3, 1, since)
            self.assertEqual((12, 0, SET, 1, 0), (raw["monitor_key"], raw["cmd_id"], raw["cmd_type"],
                                                  raw["status"], raw["value"]))
            settle()
            # Answers of different monitors come in no order.
            self.assertEqual([2, 3], sorted(a["cmd_key"] for a in hub.responses(since)),
                             "the skipped record gets no answer")
            self.assertEqual([], hub.rig.frames(bus=5, kind="W"), "nothing reaches the inactive monitor")
            # A poll cycle neither polls nor probes a keyed inactive monitor.
            hub.vcp(KEY, [])
            hub.wait_log(r"monitor 12 ddcCodePacketCount 1")
            settle()
            self.assertEqual([], hub.rig.frames(bus=5, kind="W"))
            self.assertNotIn("checking device at bus=5", hub.log())
            self.assertIn("Device InActive, ignoring commands", hub.log())


FAKE_NOTIFY = textwrap.dedent("""\
    #!/bin/sh
    # Records who ran it, one argument a line.
    out=/run/notify-record/$(date +%s%N).$(id -u).$$
    { echo "uid=$(id -u)"; for a in "$@"; do printf 'arg=%s\\n' "$a"; done; } > "$out.tmp"
    mv "$out.tmp" "$out"
    """)


class NoticeHub(Hub):
    """The desk user "desk" and a second active user, and a notify-send that records its calls."""

    def prepare(self):
        self.second = self.rig.desk.add_user("alice")
        self.rig.desk.login(self.second, "c2")
        self.sb.mount_tmpfs("/usr/local/bin")
        with open("/usr/local/bin/notify-send", "w") as f:
            f.write(FAKE_NOTIFY)
        os.chmod("/usr/local/bin/notify-send", 0o755)
        os.makedirs("/run/notify-record")
        os.chmod("/run/notify-record", 0o1777)
        self.extra_env["PATH"] = "/usr/local/bin:" + os.environ.get("PATH", "/usr/bin:/bin")

    def notices(self):
        out = []
        for name in sorted(n for n in os.listdir("/run/notify-record") if not n.endswith(".tmp")):
            with open(os.path.join("/run/notify-record", name)) as f:
                lines = f.read().splitlines()
            out.append((int(lines[0][4:]), [l[4:] for l in lines[1:]]))
        return out


class Messages(unittest.TestCase):
    def test_one_notice_per_record_and_active_user_shown_literally(self):
        with NoticeHub([monitor()]) as hub:
            records = [{"title": "it's \"$HOME\"; `id`", "body": "body; $(reboot) & `rm -rf /` 'x'"},
                       {"title": "Second", "body": "line two $PATH"}]
            since = hub.mark()
            hub.send({"type": "MESSAGE", "records": records})
            notices = wait_until(lambda: hub.notices() if len(hub.notices()) >= 4 else None, 20, "four notices")
            users = sorted([hub.rig.session_uid, hub.second])
            self.assertEqual(users, sorted(uid for uid, _ in notices[:2]))
            self.assertEqual(users, sorted(uid for uid, _ in notices[2:]))
            for uid, args in notices[:2]:
                self.assertEqual(["-a", "Zorvex Display Service", records[0]["title"], records[0]["body"]], args)
            for uid, args in notices[2:]:
                self.assertEqual(["-a", "Zorvex Display Service", records[1]["title"], records[1]["body"]], args)
            settle()
            self.assertEqual(4, len(hub.notices()))
            self.assertEqual([], hub.packets(since=since), "a message is not answered")


if __name__ == "__main__":
    unittest.main(verbosity=2)
