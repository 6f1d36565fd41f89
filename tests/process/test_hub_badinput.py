"""Bad input through the listener: truncated packets of each type, counts larger than
the records, size field 0, unknown types, the daemon's own types sent back, keys that
match nothing, code lists that grow across packets. After each the daemon stays up and
answers the next good command; the real daemon against a simulated monitor."""

import collections
import re
import unittest

from harness.hub import GET, SET, Hub, code, get, put, settle, wire
from harness.monitors import SimMonitor

KEY = 11
GOOD = {"cmd_key": 1, "monitor_key": KEY, "commands": [get(16)]}
DISPATCHED = "CommandHandler MSG to packet dispatcher"


def command(cmd_key, commands, monitor_key=KEY):
    return {"cmd_key": cmd_key, "monitor_key": monitor_key, "commands": commands}


def packet(kind, records=None, record=None, **knobs):
    spec = {"type": kind}
    if records is not None:
        spec["records"] = records
    if record is not None:
        spec["record"] = record
    spec.update(knobs)
    return spec


TD = {"cmd_key": 70, "monitor_key": KEY, "action": 7}
FW1 = {"cmd_key": 71, "monitor_key": KEY, "location": "https://updates.example/fw.zip"}
FW2 = {"cmd_key": 72, "monitor_key": KEY, "total_size": 1 << 40, "chunk_size": 512, "sequence": 3}
SCHEDULE = {"cmd_key": 73, "monitor_key": KEY, "name": "night", "start_date": "01/02/2030", "time": "22:00:00"}
MESSAGE = {"title": "T", "body": "B"}

# answers: (packet type, command key) in arrival order; logged / not_logged: log texts that
# the packet adds, or must not add.
Row = collections.namedtuple("Row", "name spec answers logged not_logged", defaults=((), ()))

ROWS = [
    # truncated packets of each type
    Row("header cut short", {"hex": "0c00000000000000"}, [], (), ("Packet size =",)),
    Row("COMMAND cut inside its record", packet("COMMAND", [command(10, [get(16)])], truncate=30), [],
        ("PAYLOAD_TYPE_COMMAND Packet count  = 1",), ("cmdkey=10 ",)),
    Row("COMMAND cut inside its second command", packet("COMMAND", [command(11, [get(16), get(18)])], truncate=25),
        [], ("PAYLOAD_TYPE_COMMAND Packet count",), ("cmdkey=11 ",)),
    Row("COMMAND whose second record is cut: the first is acted on",
        packet("COMMAND", [command(12, [get(16)]), command(13, [get(18)])], truncate=10 + 22 + 20),
        [("COMMAND_RESPONSE", 12)], (), ("cmdkey=13 ",)),
    Row("RAW_COMMAND cut", packet("RAW_COMMAND", [{"cmd_key": 14, "monitor_key": KEY, "vcp_code": 0x10}], truncate=29),
        [], ("msg received : PAYLOAD_TYPE_RAW_COMMAND",), ("RAW_COMMAND Processing",)),
    Row("MONITOR_KEY cut: answered with an empty capability packet",
        packet("MONITOR_KEY", [{"serial": "ZX1001", "monitor_key": 99}], truncate=60),
        [("CAPABILITY", None)], (), ("Pckt 0",)),
    Row("MONITOR_VCP cut inside its entries", packet("MONITOR_VCP", [
        {"monitor_key": KEY, "codes": [code(18, 0x12), code(20, 0x14)]}], truncate=10 + 12 + 7),
        [], ("msg received : PAYLOAD_TYPE_MONITOR_VCP",), ("VCP code count",)),
    Row("MESSAGE cut", packet("MESSAGE", [MESSAGE], truncate=1000), [], (), ("MsgPkt header",)),
    Row("THEFT_DETERRENCE cut", packet("THEFT_DETERRENCE", record=TD, truncate=47), [], (), ("TD Msg sent",)),
    Row("FW_UPDATE_1 cut inside its location", packet("FW_UPDATE_1", record=FW1, truncate=40), [], (),
        ("URI Length",)),
    Row("FW_UPDATE_1 whose length claims more than it carries", packet("FW_UPDATE_1", record=dict(FW1, length=900)),
        [], (), ("URI Length",)),
    Row("FW_UPDATE_2 cut", packet("FW_UPDATE_2", record=FW2, truncate=37), [], (), ("Chunkk Size",)),
    Row("SET_SCHEDULE cut", packet("SET_SCHEDULE", [SCHEDULE], truncate=60), [],
        ("msg received : PAYLOAD_TYPE_SET_SCHEDULE",), ()),
    Row("REMOVE_SCHEDULE cut", packet("REMOVE_SCHEDULE", [{"cmd_key": 74, "monitor_key": KEY, "name": "x"}],
                                      truncate=40), [], ("msg received : PAYLOAD_TYPE_REMOVE_SCHEDULE",), ()),
    # counts and sizes
    Row("COMMAND counting three records holding two", packet("COMMAND", [command(20, [get(16)]), command(21, [get(18)])],
                                                             count=3),
        [("COMMAND_RESPONSE", 20), ("COMMAND_RESPONSE", 21)]),
    Row("COMMAND with count 0", packet("COMMAND", [command(22, [get(16)])], count=0), [],
        ("PAYLOAD_TYPE_COMMAND Packet count  = 0",), ("cmdkey=22 ",)),
    Row("COMMAND claiming 255 commands", packet("COMMAND", [dict(command(23, [get(16)]), n=255)]), [], (),
        ("cmdkey=23 ",)),
    Row("MONITOR_KEY counting five records holding one",
        packet("MONITOR_KEY", [{"serial": "ZX1001", "monitor_key": KEY}], count=5), [("CAPABILITY", None)]),
    Row("size field 0", packet("COMMAND", [command(24, [get(16)])], size=0), [], (),
        ("Packet size =", "PAYLOAD_TYPE_COMMAND")),
    Row("size field larger than the packet: the received bytes decide",
        packet("COMMAND", [command(25, [get(16)])], size=5000), [("COMMAND_RESPONSE", 25)], ("Packet size = 5000",)),
    Row("trailing bytes after the records", packet("COMMAND", [command(26, [get(16)])], append_hex="ff" * 9),
        [("COMMAND_RESPONSE", 26)]),
    Row("FW_UPDATE_2 is always refused", packet("FW_UPDATE_2", record=FW2), [("GENERIC_RESPONSE", 72)],
        ("Total file size = 1099511627776",)),
    # types the daemon does not take
    Row("unknown type 18", packet(18, payload_hex="00" * 20), [], ("msg received : default (18) 30",)),
    Row("unknown type 255", packet(255), [], ("msg received : default (255) 10",)),
    Row("ERROR", packet(0), [], ("msg received : PAYLOAD_TYPE_ERROR",)),
    Row("CONFIG", packet(3, payload_hex="01020304"), [], ("msg received : PAYLOAD_TYPE_CONFIG",)),
    Row("RESTART_AGENT", packet(5), [], ("msg received : PAYLOAD_TYPE_RESTART_AGENT",)),
] + [
    Row("own type %d sent back" % kind, {"hex": data.hex()}, [], ("msg received : default (%d) %d" % (kind, len(data)),))
    for kind, data in ((1, wire.init_packet("host", "10.0.0.1", "u", [])),
                       (2, wire.capability_packet([(KEY, "(vcp(10))")])),
                       (7, wire.monitor_state_packet(KEY)),
                       (9, wire.command_response_packet(1, KEY, 16, GET, 0, 5)),
                       (15, wire.generic_response_packet(1, KEY, 0)))
] + [
    # keys that match nothing
    Row("COMMAND for an unknown key", packet("COMMAND", [command(30, [get(16)], monitor_key=999)]), [],
        ("Key not matching 999",)),
    Row("RAW_COMMAND for an unknown key", packet("RAW_COMMAND", [
        {"cmd_key": 31, "monitor_key": 999, "vcp_code": 0x10}]), [], ("No display matching with mon key 999",)),
    Row("MONITOR_VCP for an unknown key", packet("MONITOR_VCP", [{"monitor_key": 999, "codes": [code(18, 0x12)]}]),
        [], ("VCP code count =1",), ("Monitor key matching key=999",)),
    Row("THEFT_DETERRENCE for an unknown key", packet("THEFT_DETERRENCE", record=dict(TD, monitor_key=999)),
        [("GENERIC_RESPONSE", 70)], ("Monitor key not matching with monitor list 999",)),
    # other forms of a message
    Row("a text message carrying a packet", dict(packet("COMMAND", [command(32, [get(16)])]), text=True),
        [("COMMAND_RESPONSE", 32)]),
    Row("an empty message", {"hex": ""}, []),
]


class BadInput(unittest.TestCase):
    def test_rows_and_the_next_good_command(self):
        with Hub([SimMonitor(3, serial="ZX1001")], poll=600) as hub:
            hub.key([("ZX1001", KEY)])
            hub.vcp(KEY, [code(16, 0x10), code(18, 0x12)])
            hub.wait_log(r"monitor 11 ddcCodePacketCount 2")  # the list and the poll cycle it starts
            settle()
            pid = hub.sb.daemon_pid
            for n, row in enumerate(ROWS):
                with self.subTest(row.name):
                    since, log_since = hub.mark(), len(hub.log())
                    taken = hub.log_count(DISPATCHED)
                    spec = dict(row.spec)
                    text = spec.pop("text", False)
                    if "hex" in spec:
                        hub.listener.send_hex(spec["hex"], text=text)
                    else:
                        hub.listener.send_packet(spec, text=text)
                    if spec.get("hex") != "":  # an empty message never reaches the command thread
                        hub.wait_log(re.escape(DISPATCHED), count=taken + 1)
                    settle(0.3)
                    log = hub.log()[log_since:]
                    good = 10000 + n
                    hub.send({"type": "COMMAND", "records": [dict(GOOD, cmd_key=good)]})
                    hub.answers(good, 1, since)
                    settle(0.2)
                    got = [(p["type_name"], p.get("fields", {}).get("cmd_key")) for p in hub.packets(since=since)
                           if p.get("fields", {}).get("cmd_key") != good]
                    self.assertEqual(list(row.answers), got)
                    for text_ in row.logged:
                        self.assertIn(text_, log)
                    for text_ in row.not_logged:
                        self.assertNotIn(text_, log)
                    self.assertTrue(hub.sb.alive())
            self.assertEqual(pid, hub.sb.daemon_pid)
            self.assertEqual(1, len(hub.listener.records("connect")), "the link was never reset")
            self.assertNotIn("crashed", hub.log())

    def test_code_lists_grow_across_packets_and_the_first_entry_wins(self):
        with Hub([SimMonitor(3, serial="ZX1001")], poll=600) as hub:
            hub.key([("ZX1001", KEY)])
            hub.vcp(KEY, [code(16, 0x10)])
            hub.vcp(KEY, [code(16, 0x12), code(18, 0x12)])
            hub.wait_log(r"Monitor key matching key=11 ddcCodepPacketCount=3")
            answers = hub.command(1, KEY, [get(16), get(18), put(16, 44)])
            self.assertEqual([(16, 60), (18, 50), (16, 44)], [(a["cmd_id"], a["value"]) for a in answers])
            self.assertEqual([(0x10, 44)], hub.sets(3))
            # A record whose entries run past the packet adds none of them.
            since = hub.mark()
            hub.send({"type": "MONITOR_VCP", "records": [
                {"monitor_key": KEY, "n": 5, "codes": [code(20, 0x14), code(22, 0x16)]}]})
            [answer] = hub.command(2, KEY, [get(20)])
            self.assertEqual((1, 0), (answer["status"], answer["value"]))
            self.assertNotIn("Monitor key matching key=11 ddcCodepPacketCount=5", hub.log())
            self.assertEqual(1, len([p for p in hub.packets(since=since)]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
