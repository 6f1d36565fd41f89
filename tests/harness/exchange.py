"""The management listener's side of the exchange with a running daemon.

After each connect the daemon sends INIT; the listener keys the monitors it
manages (MONITOR_KEY), the daemon answers with their capability strings
(CAPABILITY), the listener gives each monitor its command-id-to-VCP-code list
(MONITOR_VCP) and from then on sends COMMAND packets, each answered by one
COMMAND_RESPONSE per command::

    with TestListener() as listener, Sandbox() as sb:
        ...
        exchange = Exchange(listener)
        init = exchange.wait_packet("INIT")
        keys = exchange.key_monitors(init)           # {serial: monitor key}
        exchange.send_code_lists(keys.values())
        sent = exchange.command(keys["ZX1001"], [get(BRIGHTNESS)])
        answer = exchange.wait_answer(sent)

Records are read from the listener's record file as it grows; every wait
looks only at records after the ones already read.
"""

import json
import time

from harness.listener import wait_until

# The listener's command ids for the demo monitors' controls.
BRIGHTNESS, CONTRAST, INPUT_SOURCE, POWER_MODE = 16, 18, 96, 214

# VCP code-entry flag bits of MONITOR_VCP
POLL = 0x20
SUB_CODE = 0x40
STRING = 0x80
FLAG_POLL = POLL
# command types
GET, SET, STRING_TYPE = 0, 1, 0x80


def code(cmd_id, vcp_code, poll=False, sub_code=None, string=False, code_type=0):
    """One entry of a monitor's MONITOR_VCP code list."""
    flags = code_type & 0x0F
    if poll:
        flags |= POLL
    if sub_code is not None:
        flags |= SUB_CODE
    if string:
        flags |= STRING
    return {"cmd_id": cmd_id, "vcp_code": vcp_code, "sub_code": sub_code or 0, "flags": flags}


def get(cmd_id, string=False):
    return {"cmd_id": cmd_id, "cmd_type": GET | (STRING_TYPE if string else 0), "value": 0}


def put(cmd_id, value):
    return {"cmd_id": cmd_id, "cmd_type": SET, "value": value}


set_ = put


# Brightness, contrast and input source are polled; the power mode is not.
DEFAULT_CODES = [
    code(BRIGHTNESS, 0x10, poll=True),
    code(CONTRAST, 0x12, poll=True),
    code(INPUT_SOURCE, 0x60, poll=True),
    code(POWER_MODE, 0xD6),
]


# The listener's packets, as the test listener's send_packet takes them.
def monitor_key_packet(pairs):
    """MONITOR_KEY with one record per (serial, monitor key)."""
    return {"type": "MONITOR_KEY", "records": [{"serial": serial, "monitor_key": key} for serial, key in pairs]}


def monitor_vcp_packet(records):
    """MONITOR_VCP; each record holds monitor_key and codes (and optional schedule flags)."""
    return {"type": "MONITOR_VCP", "records": records}


def command_packet(records):
    """COMMAND; each record holds cmd_key, monitor_key and commands."""
    return {"type": "COMMAND", "records": records}


class ListenerSide:
    """What the listener says to the daemon, shared by Exchange and harness.hub.Hub.

    Each subclass has a listener and waits for packets its own way:
    start_point() before a packet is sent, then packets_after(start, type_name,
    count, where, timeout) for the daemon's answers to it."""

    def send(self, spec):
        return self.listener.send_packet(spec)

    def send_keys(self, pairs):
        """MONITOR_KEY with one record per (serial, monitor key)."""
        return self.send(monitor_key_packet(pairs))

    def send_code_records(self, records):
        """MONITOR_VCP; each record holds monitor_key and codes (and optional schedule flags)."""
        return self.send(monitor_vcp_packet(records))

    def send_command_records(self, records):
        """COMMAND; each record holds cmd_key, monitor_key and commands."""
        return self.send(command_packet(records))

    def key_and_wait(self, pairs, timeout):
        """MONITOR_KEY, then the CAPABILITY packet that answers it (its record)."""
        start = self.start_point()
        self.send_keys(pairs)
        return self.packets_after(start, "CAPABILITY", 1, None, timeout)[0]


class Exchange(ListenerSide):
    def __init__(self, listener, first_cmd_key=1):
        self.listener = listener
        self.next_cmd_key = first_cmd_key
        self._offset = 0
        self._pending = ""
        self.seen = []  # every record read so far, in file order
        self._floor = 0  # waits look at records from this index on
        self._taken = set()  # indices of records a wait has returned

    # -- records -----------------------------------------------------------------
    def poll(self):
        """Reads the records written since the last call; returns them."""
        try:
            with open(self.listener.record_file) as f:
                f.seek(self._offset)
                chunk = f.read()
                self._offset = f.tell()
        except OSError:
            return []
        lines = (self._pending + chunk).split("\n")
        self._pending = lines.pop()  # a line still being written
        fresh = [json.loads(line) for line in lines if line]
        self.seen.extend(fresh)
        return fresh

    def wait_record(self, match, timeout=15.0, what="a record"):
        """The first record not returned before that matches (each is returned once)."""
        def found():
            self.poll()
            for i in range(self._floor, len(self.seen)):
                if i not in self._taken and match(self.seen[i]):
                    self._taken.add(i)
                    return self.seen[i]
            return None
        return wait_until(found, timeout, what, interval=0.002)

    def wait_packet(self, type_name, timeout=15.0, where=None):
        """The next packet from the daemon of this type (and matching where)."""
        return self.wait_record(
            lambda r: r["event"] == "packet" and r.get("type_name") == type_name and (where is None or where(r)),
            timeout, "a %s packet" % type_name)

    def skip_to_end(self):
        """Later waits look only at records written from now on."""
        self.poll()
        self._floor = len(self.seen)

    def start_point(self):
        return None  # each wait sees only records no wait has returned

    def packets_after(self, start, type_name, count, where, timeout):
        return [self.wait_packet(type_name, timeout, where) for _ in range(count)]

    # -- the handshake -------------------------------------------------------------
    def key_monitors(self, init, first_key=1001, timeout=30.0):
        """Keys every monitor of the INIT record, in its order; waits for the CAPABILITY answer.

        Returns {serial: key}."""
        keys = {m["serial"]: first_key + i for i, m in enumerate(init["fields"]["monitors"])}
        self.key_and_wait(keys.items(), timeout)
        return keys

    def send_code_lists(self, monitor_keys, codes=DEFAULT_CODES):
        """One MONITOR_VCP packet giving each monitor the same code list; the daemon polls at once."""
        self.send_code_records([{"monitor_key": key, "codes": codes} for key in monitor_keys])

    def wait_first_poll(self, monitor_keys, codes=DEFAULT_CODES, timeout=30.0):
        """Waits for the first poll's reports (every polled value is new); returns them."""
        polled = sum(1 for c in codes if c["flags"] & FLAG_POLL)
        wanted = {key: polled for key in monitor_keys}
        reports = []
        while any(wanted.values()):
            record = self.wait_packet("COMMAND_RESPONSE", timeout,
                                      where=lambda r: r["fields"]["cmd_key"] == 0
                                      and wanted.get(r["fields"]["monitor_key"]))
            wanted[record["fields"]["monitor_key"]] -= 1
            reports.append(record)
        return reports

    def handshake(self, codes=DEFAULT_CODES, timeout=30.0):
        """INIT, MONITOR_KEY, CAPABILITY, MONITOR_VCP and the first poll; returns {serial: key}."""
        init = self.wait_packet("INIT", timeout)
        keys = self.key_monitors(init, timeout=timeout)
        self.send_code_lists(keys.values(), codes)
        self.wait_first_poll(keys.values(), codes, timeout)
        return keys

    # -- commands ------------------------------------------------------------------
    def command(self, monitor_key, commands):
        """Sends one COMMAND record; returns its "sent" record."""
        return self.commands([(monitor_key, commands)])

    def commands(self, per_monitor):
        """One COMMAND packet with a record per (monitor key, commands); returns its "sent" record."""
        records = []
        for monitor_key, commands in per_monitor:
            records.append({"cmd_key": self.next_cmd_key, "monitor_key": monitor_key, "commands": commands})
            self.next_cmd_key += 1
        self.send_command_records(records)
        first = records[0]["cmd_key"]
        return self.wait_record(lambda r: r["event"] == "sent" and r.get("type_name") == "COMMAND"
                                and r["fields"]["records"][0]["cmd_key"] == first,
                                what="the COMMAND's sent record")

    def wait_answers(self, sent, timeout=15.0):
        """Every COMMAND_RESPONSE to a sent COMMAND packet, in arrival order."""
        wanted = {}
        for record in sent["fields"]["records"]:
            wanted[record["cmd_key"]] = wanted.get(record["cmd_key"], 0) + len(record["commands"])
        answers = []
        while any(wanted.values()):
            record = self.wait_packet("COMMAND_RESPONSE", timeout,
                                      where=lambda r: wanted.get(r["fields"]["cmd_key"]))
            wanted[record["fields"]["cmd_key"]] -= 1
            answers.append(record)
        return answers

    def wait_answer(self, sent, timeout=15.0):
        return self.wait_answers(sent, timeout)[0]


def round_trip(sent, answers):
    """Seconds from a COMMAND leaving the listener to its last answer arriving there."""
    return max(a["t"] for a in answers) - sent["t"]


def wait_quiet(exchange, seconds=1.0, timeout=60.0):
    """Waits until no packet has come from the daemon for the given time."""
    deadline = time.monotonic() + timeout
    last = time.monotonic()
    while time.monotonic() < deadline:
        if any(r["event"] == "packet" for r in exchange.poll()):
            last = time.monotonic()
        elif time.monotonic() - last >= seconds:
            return
        time.sleep(0.05)
    raise TimeoutError("the daemon kept sending for %.0fs" % timeout)
