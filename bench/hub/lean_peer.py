"""A lean listener for the hub benchmark: the daemon's websocket peer on a raw
socket, with none of the test listener's framework, stamping each round trip
at the socket: CLOCK_MONOTONIC just before the COMMAND's send and just after
the receive that brings the last byte of its last answer.  What it measures is
then the daemon, loopback and one wake-up of this process, not the listener.

    with LeanPeer() as peer:                   # a free port on loopback
        ... the daemon's settings name peer.address() ...
        peer.accept(timeout=60)                # the daemon's websocket handshake
        keys = peer.handshake()                # INIT, MONITOR_KEY, CAPABILITY, MONITOR_VCP, first poll
        seconds, answers = peer.round_trip([(keys["ZX0003"], [get(16)])])
        seconds = peer.ping()                  # the link alone: the daemon's library answers
"""

import base64
import hashlib
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "listener"))

import packets  # noqa: E402  (the listener's packet codec, no framework)

from harness.exchange import (DEFAULT_CODES, FLAG_POLL, command_packet, monitor_key_packet,  # noqa: E402
                              monitor_vcp_packet)

PATH = "/ZorvexMorvaneHostListener"
ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


class LeanPeer:
    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((host, 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.pending = b""
        self.received = 0  # ns of the last receive
        self.next_cmd_key = 1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for sock in (self.conn, self.server):
            if sock is not None:
                sock.close()
        return False

    def address(self):
        return "%s:%d%s" % (self.host, self.port, PATH)

    # -- the websocket ---------------------------------------------------------------
    def accept(self, timeout=60.0):
        """Takes the daemon's connection and answers its upgrade request."""
        self.server.settimeout(timeout)
        self.conn, _ = self.server.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.pending:
            self._receive(deadline)
        request, self.pending = self.pending.split(b"\r\n\r\n", 1)
        key = None
        for line in request.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        if key is None:
            raise RuntimeError("no websocket upgrade: %r" % request[:200])
        accept = base64.b64encode(hashlib.sha1(key + ACCEPT_GUID).digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def _receive(self, deadline):
        """One receive into the pending bytes, time-stamped."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the daemon sent nothing in time")
        self.conn.settimeout(left)
        data = self.conn.recv(65536)
        self.received = time.monotonic_ns()
        if not data:
            raise ConnectionError("the daemon closed the connection")
        self.pending += data

    @staticmethod
    def _parse(data):
        """(final, opcode, payload, rest) of the first whole frame of data, or None."""
        if len(data) < 2:
            return None
        length, at = data[1] & 0x7F, 2
        if length == 126:
            if len(data) < 4:
                return None
            length, at = struct.unpack_from(">H", data, 2)[0], 4
        elif length == 127:
            if len(data) < 10:
                return None
            length, at = struct.unpack_from(">Q", data, 2)[0], 10
        mask = b""
        if data[1] & 0x80:
            mask, at = data[at:at + 4], at + 4
        if len(data) < at + length:
            return None
        payload = data[at:at + length]
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(data[0] & 0x80), data[0] & 0x0F, payload, data[at + length:]

    def _frame(self, deadline):
        """The next whole frame: (final, opcode, payload, ns of the receive that brought its end)."""
        while True:
            parsed = self._parse(self.pending)
            if parsed is not None:
                final, opcode, payload, self.pending = parsed
                return final, opcode, payload, self.received
            self._receive(deadline)

    def _send(self, opcode, payload):
        """One unmasked frame; the ns just before it leaves."""
        length = len(payload)
        if length < 126:
            header = struct.pack(">BB", 0x80 | opcode, length)
        elif length < 65536:
            header = struct.pack(">BBH", 0x80 | opcode, 126, length)
        else:
            header = struct.pack(">BBQ", 0x80 | opcode, 127, length)
        frame = header + payload
        stamp = time.monotonic_ns()
        self.conn.sendall(frame)
        return stamp

    def _message(self, deadline):
        """The next data message (its bytes, ns of its end); pings are answered on the way."""
        parts = []
        while True:
            final, opcode, payload, stamp = self._frame(deadline)
            if opcode == OP_PING:
                self._send(OP_PONG, payload)
            elif opcode == OP_CLOSE:
                raise ConnectionError("the daemon closed the link")
            elif opcode in (OP_TEXT, OP_BINARY, OP_CONTINUATION):
                parts.append(payload)
                if final:
                    return b"".join(parts), stamp

    # -- packets ---------------------------------------------------------------------
    def send(self, spec):
        return self._send(OP_BINARY, packets.encode(spec))

    def wait_packet(self, type_name, where=None, timeout=30.0):
        """The next packet of the type (and matching where): (decoded, ns of its arrival)."""
        deadline = time.monotonic() + timeout
        while True:
            data, stamp = self._message(deadline)
            record = packets.decode(data)
            if record.get("type_name") == type_name and (where is None or where(record)):
                return record, stamp

    def handshake(self, codes=DEFAULT_CODES, timeout=60.0):
        """INIT, MONITOR_KEY, CAPABILITY, MONITOR_VCP and the first poll; returns {serial: key}."""
        init, _ = self.wait_packet("INIT", timeout=timeout)
        keys = {m["serial"]: 1001 + i for i, m in enumerate(init["fields"]["monitors"])}
        self.send(monitor_key_packet(keys.items()))
        self.wait_packet("CAPABILITY", timeout=timeout)
        self.send(monitor_vcp_packet([{"monitor_key": key, "codes": codes} for key in keys.values()]))
        polled = sum(1 for c in codes if c["flags"] & FLAG_POLL)
        wanted = {key: polled for key in keys.values()}
        while any(wanted.values()):
            record, _ = self.wait_packet("COMMAND_RESPONSE", timeout=timeout,
                                         where=lambda r: r["fields"]["cmd_key"] == 0
                                         and wanted.get(r["fields"]["monitor_key"]))
            wanted[record["fields"]["monitor_key"]] -= 1
        return keys

    def round_trip(self, per_monitor, timeout=30.0):
        """One COMMAND packet with a record per (monitor key, commands): seconds from
        its send to the arrival of its last answer, and the answers' fields."""
        records, wanted = [], {}
        for monitor_key, commands in per_monitor:
            records.append({"cmd_key": self.next_cmd_key, "monitor_key": monitor_key, "commands": commands})
            wanted[self.next_cmd_key] = len(commands)
            self.next_cmd_key += 1
        sent = self.send(command_packet(records))
        answers, last = [], sent
        while any(wanted.values()):
            record, last = self.wait_packet("COMMAND_RESPONSE", timeout=timeout,
                                            where=lambda r: wanted.get(r["fields"]["cmd_key"]))
            wanted[record["fields"]["cmd_key"]] -= 1
            answers.append(record["fields"])
        return (last - sent) / 1e9, answers

    def ping(self, timeout=10.0):
        """Seconds from a ping's send to its pong's arrival."""
        sent = self._send(OP_PING, b"lean")
        deadline = time.monotonic() + timeout
        while True:
            _, opcode, payload, stamp = self._frame(deadline)
            if opcode == OP_PONG and payload == b"lean":
                return (stamp - sent) / 1e9
            if opcode == OP_PING:
                self._send(OP_PONG, payload)
