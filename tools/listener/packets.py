"""Packet codec of the management listener's side of the link.

Every packet is a 10-byte header (total size u64, payload type u8, record
count u8) followed by its records; all integers little-endian.  decode()
turns a packet the daemon sent into a dict; encode() builds a packet for the
daemon from a dict, with knobs for malformed variants (wrong count or size,
cut short, trailing bytes).
"""

import struct

TYPES = {
    0: "ERROR",
    1: "INIT",
    2: "CAPABILITY",
    3: "CONFIG",
    4: "MONITOR_KEY",
    5: "RESTART_AGENT",
    6: "MONITOR_VCP",
    7: "MONITOR_STATE",
    8: "COMMAND",
    9: "COMMAND_RESPONSE",
    10: "RAW_COMMAND",
    11: "MESSAGE",
    12: "THEFT_DETERRENCE",
    13: "SET_SCHEDULE",
    14: "REMOVE_SCHEDULE",
    15: "GENERIC_RESPONSE",
    16: "FW_UPDATE_1",
    17: "FW_UPDATE_2",
}
TYPE_BY_NAME = {name: value for value, name in TYPES.items()}

HEADER = struct.Struct("<QBB")

INIT_FIXED = 564
INIT_ENTRY = 138


class DecodeError(ValueError):
    pass


def type_value(kind):
    """A payload type given as a number or a name ("COMMAND", "command")."""
    if isinstance(kind, int):
        return kind
    text = str(kind).upper()
    if text.startswith("PAYLOAD_TYPE_"):
        text = text[len("PAYLOAD_TYPE_"):]
    if text.isdigit():
        return int(text)
    if text not in TYPE_BY_NAME:
        raise ValueError("unknown payload type %r" % (kind,))
    return TYPE_BY_NAME[text]


def _text(raw):
    end = raw.find(b"\0")
    if end >= 0:
        raw = raw[:end]
    return raw.decode("utf-8", "replace")


def _need(data, end, what):
    if len(data) < end:
        raise DecodeError("%s needs %d bytes, packet has %d" % (what, end, len(data)))


def _decode_init(data, count):
    _need(data, INIT_FIXED, "INIT")
    version, fixed = struct.unpack_from("<QB", data, 10)
    out = {
        "config_version": version,
        "fixed": fixed,
        "host": _text(data[19:275]),
        "ip": _text(data[275:291]),
        "user": _text(data[291:547]),
        "agent_version": _text(data[547:563]),
        "monitor_count": data[563],
        "monitors": [],
    }
    for i in range(data[563]):
        base = INIT_FIXED + i * INIT_ENTRY
        _need(data, base + INIT_ENTRY, "INIT monitor entry %d" % i)
        entry = data[base:base + INIT_ENTRY]
        out["monitors"].append({
            "serial": _text(entry[0:64]),
            "manufacturer": _text(entry[64:72]),
            "year": struct.unpack_from("<H", entry, 72)[0],
            "model": _text(entry[74:138]),
        })
    return out


def _decode_capability(data, count):
    entries = []
    offset = 10
    for i in range(count):
        _need(data, offset + 10, "CAPABILITY entry %d" % i)
        key, length = struct.unpack_from("<QH", data, offset)
        _need(data, offset + 10 + length, "CAPABILITY string %d" % i)
        text = data[offset + 10:offset + 10 + length].decode("latin-1")
        entries.append({"monitor_key": key, "length": length, "capability": text})
        offset += 10 + length
    return {"entries": entries}


def _decode_monitor_state(data, count):
    _need(data, 19, "MONITOR_STATE")
    key, state = struct.unpack_from("<QB", data, 10)
    return {"monitor_key": key, "state": state}


def _decode_command_response(data, count):
    _need(data, 34, "COMMAND_RESPONSE")
    cmd_key, mon_key, cmd_id, cmd_type, status, value = struct.unpack_from("<QQHBBI", data, 10)
    out = {"cmd_key": cmd_key, "monitor_key": mon_key, "cmd_id": cmd_id,
           "cmd_type": cmd_type, "status": status, "value": value}
    if len(data) > 34:
        out["string"] = _text(data[34:])
    return out


def _decode_generic_response(data, count):
    _need(data, 27, "GENERIC_RESPONSE")
    cmd_key, mon_key, status = struct.unpack_from("<QQB", data, 10)
    return {"cmd_key": cmd_key, "monitor_key": mon_key, "status": status}


DECODERS = {
    1: _decode_init,
    2: _decode_capability,
    7: _decode_monitor_state,
    9: _decode_command_response,
    15: _decode_generic_response,
}


def decode(data, decoders=None):
    """Decodes one packet sent by the daemon.  Never raises: a packet that
    does not decode carries an "error" entry next to what could be read.
    decoders: the table by payload type (default DECODERS; SENT_DECODERS
    reads the packets made for the daemon, see decode_sent)."""
    out = {"length": len(data), "hex": data.hex()}
    if len(data) < HEADER.size:
        out["error"] = "shorter than the header"
        return out
    size, ptype, count = HEADER.unpack_from(data, 0)
    out.update({"size": size, "type": ptype, "type_name": TYPES.get(ptype, "UNKNOWN"),
                "count": count})
    if size != len(data):
        out["size_mismatch"] = True
    decoder = (DECODERS if decoders is None else decoders).get(ptype)
    if decoder is not None:
        try:
            out["fields"] = decoder(data, count)
        except DecodeError as err:
            out["error"] = str(err)
    return out


# ---- packets for the daemon ----

def _u64(value):
    return struct.pack("<Q", int(value) & 0xFFFFFFFFFFFFFFFF)


def _fixed_text(value, width):
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return raw[:width].ljust(width, b"\0")


def _blob(value):
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


def _monitor_key_record(r):
    return _fixed_text(r.get("serial", ""), 64) + _u64(r["monitor_key"])


def _vcp_record(r):
    codes = r.get("codes", [])
    out = _u64(r["monitor_key"]) + struct.pack(
        "<HBB", r.get("n", len(codes)), r.get("sleep_sche", 0), r.get("power_sche", 0))
    for c in codes:
        out += struct.pack("<HBBB", c["cmd_id"], c["vcp_code"], c.get("sub_code", 0),
                           c.get("flags", 0))
    return out


def _command_record(r):
    commands = r.get("commands", [])
    out = _u64(r["cmd_key"]) + _u64(r["monitor_key"]) + struct.pack("<B", r.get("n", len(commands)))
    for c in commands:
        out += struct.pack("<HBH", c["cmd_id"], c.get("cmd_type", 0), c.get("value", 0))
    return out


def _raw_command_record(r):
    return _u64(r["cmd_key"]) + _u64(r["monitor_key"]) + struct.pack(
        "<BBH", r.get("cmd_type", 0), r["vcp_code"], r.get("value", 0))


def _message_record(r):
    return _fixed_text(r.get("title", ""), 256) + _fixed_text(r.get("body", ""), 1024)


def _td_record(r):
    return _u64(r["cmd_key"]) + _u64(r["monitor_key"]) + struct.pack(
        "<BHHHHBHHHHHH", r.get("action", 0), r.get("pH", 0), r.get("pL", 0), r.get("oH", 0),
        r.get("oL", 0), r.get("timeout", 0), r.get("timeout_cid", 0), r.get("lcid", 0),
        r.get("hcid", 0), r.get("ecid", 0), r.get("enable_value", 0), r.get("disable_value", 0))


def _schedule_record(r):
    return (_u64(r["cmd_key"]) + _u64(r["monitor_key"]) + _fixed_text(r.get("name", ""), 32)
            + _fixed_text(r.get("start_date", ""), 12) + _fixed_text(r.get("time", ""), 10)
            + _fixed_text(r.get("end_date", ""), 12)
            + struct.pack("<BBBHBBHHHH", r.get("occurrence", 0), r.get("week_mask", 0),
                          r.get("schedule_type", 1), r.get("value", 0), r.get("days_off", 0),
                          r.get("days_on", 0), r.get("cmd_id_a", 0), r.get("value_a", 0),
                          r.get("cmd_id_b", 0), r.get("value_b", 0)))


def _remove_schedule_record(r):
    return _u64(r["cmd_key"]) + _u64(r["monitor_key"]) + _fixed_text(r.get("name", ""), 32)


def _fw1_record(r):
    location = _blob(r.get("location", ""))
    return _u64(r["cmd_key"]) + _u64(r["monitor_key"]) + struct.pack(
        "<H", r.get("length", len(location))) + location


def _fw2_record(r):
    return _u64(r["cmd_key"]) + _u64(r["monitor_key"]) + struct.pack(
        "<QHH", r.get("total_size", 0), r.get("chunk_size", 0), r.get("sequence", 0))


ENCODERS = {
    4: _monitor_key_record,
    6: _vcp_record,
    8: _command_record,
    10: _raw_command_record,
    11: _message_record,
    12: _td_record,
    13: _schedule_record,
    14: _remove_schedule_record,
    16: _fw1_record,
    17: _fw2_record,
}


def encode(spec):
    """Builds a packet from a dict: {"type": name or number, "records": [...]}
    (or "record": {...} for the single-record types).  Optional: "count" and
    "size" override the header fields, "truncate" cuts the packet to that many
    bytes, "append_hex" adds bytes at the end, "payload_hex" replaces the
    records by raw bytes."""
    ptype = type_value(spec["type"])
    records = spec.get("records")
    if records is None:
        records = [spec["record"]] if "record" in spec else []
    if "payload_hex" in spec:
        body = bytes.fromhex(spec["payload_hex"])
    else:
        encoder = ENCODERS.get(ptype)
        if encoder is None and records:
            raise ValueError("type %s carries no records" % TYPES.get(ptype, ptype))
        body = b"".join(encoder(r) for r in records) if records else b""
    body += bytes.fromhex(spec.get("append_hex", ""))
    count = spec.get("count", len(records) if records else (1 if ptype in (12, 16, 17) else 0))
    size = spec.get("size", HEADER.size + len(body))
    packet = HEADER.pack(int(size) & 0xFFFFFFFFFFFFFFFF, ptype, int(count) & 0xFF) + body
    if "truncate" in spec:
        packet = packet[:int(spec["truncate"])]
    return packet


# ---- packets for the daemon, read back (the listener's record of what it sent) ----

def _records(data, count, width_of, what):
    """Splits the records after the header; width_of(data, offset) gives a record's length."""
    out, offset = [], HEADER.size
    for i in range(count):
        _need(data, offset + 1, "%s record %d" % (what, i))
        width = width_of(data, offset)
        _need(data, offset + width, "%s record %d" % (what, i))
        out.append((offset, width))
        offset += width
    return out


def _decode_monitor_key_sent(data, count):
    return {"records": [{"serial": _text(data[o:o + 64]), "monitor_key": struct.unpack_from("<Q", data, o + 64)[0]}
                        for o, _ in _records(data, count, lambda d, o: 72, "MONITOR_KEY")]}


def _decode_monitor_vcp_sent(data, count):
    def width(d, o):
        _need(d, o + 12, "MONITOR_VCP record")
        return 12 + 5 * struct.unpack_from("<H", d, o + 8)[0]
    records = []
    for o, _ in _records(data, count, width, "MONITOR_VCP"):
        key, n, sleep, power = struct.unpack_from("<QHBB", data, o)
        codes = []
        for i in range(n):
            cmd_id, code, sub, flags = struct.unpack_from("<HBBB", data, o + 12 + 5 * i)
            codes.append({"cmd_id": cmd_id, "vcp_code": code, "sub_code": sub, "flags": flags})
        records.append({"monitor_key": key, "sleep_sche": sleep, "power_sche": power, "codes": codes})
    return {"records": records}


def _decode_command_sent(data, count):
    def width(d, o):
        _need(d, o + 17, "COMMAND record")
        return 17 + 5 * d[o + 16]
    records = []
    for o, _ in _records(data, count, width, "COMMAND"):
        cmd_key, mon_key, n = struct.unpack_from("<QQB", data, o)
        commands = [dict(zip(("cmd_id", "cmd_type", "value"), struct.unpack_from("<HBH", data, o + 17 + 5 * i)))
                    for i in range(n)]
        records.append({"cmd_key": cmd_key, "monitor_key": mon_key, "commands": commands})
    return {"records": records}


def _decode_raw_command_sent(data, count):
    return {"records": [dict(zip(("cmd_key", "monitor_key", "cmd_type", "vcp_code", "value"),
                                 struct.unpack_from("<QQBBH", data, o)))
                        for o, _ in _records(data, count, lambda d, o: 20, "RAW_COMMAND")]}


def _decode_message_sent(data, count):
    return {"records": [{"title": _text(data[o:o + 256]), "body": _text(data[o + 256:o + 1280])}
                        for o, _ in _records(data, count, lambda d, o: 1280, "MESSAGE")]}


SENT_DECODERS = {
    4: _decode_monitor_key_sent,
    6: _decode_monitor_vcp_sent,
    8: _decode_command_sent,
    10: _decode_raw_command_sent,
    11: _decode_message_sent,
}


def decode_sent(data):
    """Decodes a packet made for the daemon (as encode() builds them), like decode()."""
    return decode(data, SENT_DECODERS)


# ---- one readable line per packet ----

FLAG_POLL, FLAG_SUB_CODE, FLAG_STRING = 0x20, 0x40, 0x80


def _command_word(cmd_type):
    word = {0: "GET", 1: "SET"}.get(cmd_type & 0x0F, "type %d" % (cmd_type & 0x0F))
    return word + (" text" if cmd_type & 0x80 else "")


def _short(text, width=56):
    return text if len(text) <= width else text[:width] + "..."


def _describe_init(f):
    monitors = ", ".join('"%s" %s %d "%s"' % (m["serial"], m["manufacturer"], m["year"], m["model"])
                         for m in f["monitors"])
    return 'host "%s" address %s user "%s" agent %s; %d monitor(s): %s' % (
        f["host"], f["ip"], f["user"], f["agent_version"], f["monitor_count"], monitors or "none")


def _describe_capability(f):
    if not f["entries"]:
        return "no entries"
    return "; ".join("key %d: %s (%d bytes)" % (e["monitor_key"], _short(e["capability"]), e["length"])
                     for e in f["entries"])


def _describe_monitor_key(f):
    return ", ".join('"%s" gets key %d' % (r["serial"], r["monitor_key"]) for r in f["records"])


def _describe_code(c):
    marks = [name for bit, name in ((FLAG_POLL, "polled"), (FLAG_SUB_CODE, "sub 0x%02x" % c["sub_code"]),
                                    (FLAG_STRING, "text")) if c["flags"] & bit]
    return "%d=0x%02x%s" % (c["cmd_id"], c["vcp_code"], " (%s)" % ", ".join(marks) if marks else "")


def _describe_monitor_vcp(f):
    return "; ".join("key %d: %s" % (r["monitor_key"], " ".join(_describe_code(c) for c in r["codes"]))
                     for r in f["records"])


def _describe_command(f):
    parts = []
    for r in f["records"]:
        commands = ", ".join(_command_word(c["cmd_type"]) + " %d" % c["cmd_id"] +
                             (" = %d" % c["value"] if c["cmd_type"] & 0x0F == 1 else "") for c in r["commands"])
        parts.append("cmd key %d, monitor %d: %s" % (r["cmd_key"], r["monitor_key"], commands))
    return "; ".join(parts)


def _describe_command_response(f):
    who = "poll report" if f["cmd_key"] == 0 else "cmd key %d" % f["cmd_key"]
    value = '"%s"' % f["string"] if "string" in f else "%d" % f["value"]
    return "%s, monitor %d: %s %d %s, value %s" % (
        who, f["monitor_key"], _command_word(f["cmd_type"]), f["cmd_id"],
        "ok" if f["status"] == 0 else "FAILED", value)


def _describe_monitor_state(f):
    return "monitor %d: %s" % (f["monitor_key"], "powered off" if f["state"] == 1 else "state %d" % f["state"])


def _describe_generic_response(f):
    return "cmd key %d, monitor %d: %s" % (f["cmd_key"], f["monitor_key"], "ok" if f["status"] == 0 else "FAILED")


def _describe_raw_command(f):
    return "; ".join("cmd key %d, monitor %d: %s 0x%02x = %d" % (
        r["cmd_key"], r["monitor_key"], _command_word(r["cmd_type"]), r["vcp_code"], r["value"]) for r in f["records"])


def _describe_message(f):
    return "; ".join('"%s": "%s"' % (r["title"], _short(r["body"])) for r in f["records"])


DESCRIBERS = {
    "INIT": _describe_init,
    "CAPABILITY": _describe_capability,
    "MONITOR_KEY": _describe_monitor_key,
    "MONITOR_VCP": _describe_monitor_vcp,
    "COMMAND": _describe_command,
    "COMMAND_RESPONSE": _describe_command_response,
    "MONITOR_STATE": _describe_monitor_state,
    "GENERIC_RESPONSE": _describe_generic_response,
    "RAW_COMMAND": _describe_raw_command,
    "MESSAGE": _describe_message,
}


def describe(entry):
    """One readable line for a decoded packet (decode() or decode_sent() output, or a record)."""
    name = entry.get("type_name") or "?"
    describer = DESCRIBERS.get(name)
    if "fields" in entry and describer is not None:
        text = describer(entry["fields"])
    elif "error" in entry:
        text = "(%s)" % entry["error"]
    else:
        text = "(%d bytes)" % entry.get("length", 0)
    return "%s %s" % (name, text)


# ---- packets the daemon sends, built here on their own for byte-for-byte checks ----

def _out_text(value, width):
    """A text field of an outgoing packet: cut to width - 1 and NUL-padded."""
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return raw[:width - 1].ljust(width, b"\0")


def _packet(ptype, count, body):
    return HEADER.pack(HEADER.size + len(body), ptype, count) + body


def init_packet(host, ip, user, monitors, config_version=1, agent="1.0.11"):
    """monitors: dicts with serial, manufacturer, year, model (as the EDID holds them)."""
    body = struct.pack("<QB", config_version, 1) + _out_text(host, 256) + _out_text(ip, 16)
    body += _out_text(user, 256) + _out_text(agent, 16) + struct.pack("<B", len(monitors))
    for m in monitors:
        body += (_fixed_text(m["serial"], 64) + _fixed_text(m["manufacturer"], 8)
                 + struct.pack("<H", m["year"]) + _fixed_text(m["model"], 64))
    return _packet(1, 1, body)


def capability_packet(entries):
    """entries: (monitor key, capability text) pairs."""
    body = b"".join(_u64(key) + struct.pack("<H", len(text)) + _blob(text) for key, text in entries)
    return _packet(2, len(entries), body)


def monitor_state_packet(monitor_key, state=1):
    return _packet(7, 1, _u64(monitor_key) + struct.pack("<B", state))


def command_response_packet(cmd_key, monitor_key, cmd_id, cmd_type, status, value, string=None):
    """With string, the value field holds its length + 1 and the text and its NUL follow."""
    if string is not None:
        value = len(_blob(string)) + 1
    body = _u64(cmd_key) + _u64(monitor_key) + struct.pack("<HBBI", cmd_id, cmd_type, status, value)
    if string is not None:
        body += _blob(string) + b"\0"
    return _packet(9, 1, body)


def generic_response_packet(cmd_key, monitor_key, status):
    return _packet(15, 1, _u64(cmd_key) + _u64(monitor_key) + struct.pack("<B", status))
