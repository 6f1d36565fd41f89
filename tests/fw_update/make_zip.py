"""Writes a zip archive entry by entry with Python's zipfile, names taken as
given (so "../x", "/etc/x" and duplicates are possible).

    python3 make_zip.py OUT < spec.json

spec: a list of [name, text, flag...]. Flags:
  "damage"     stored uncompressed, one byte of its data changed afterwards,
               so that only its CRC tells;
  "stored"     stored uncompressed;
  "zeros:N"    the data is N zero bytes instead of the text;
  "declare:N"  its headers declare N bytes uncompressed, whatever it holds;
  "method:M"   its headers name compression method M.
"""

import json
import struct
import sys
import warnings
import zipfile


def central_records(data):
    """Offsets of the central directory records, in order."""
    end = data.rfind(b"PK\x05\x06")
    count, _, at = struct.unpack_from("<HII", data, end + 10)
    offsets = []
    for _ in range(count):
        offsets.append(at)
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name + extra + comment
    return offsets


def write(out, entries):
    """Writes entries ([name, text or bytes, flag...]) to the archive out."""
    warnings.simplefilter("ignore")
    damaged, patches = [], []
    with zipfile.ZipFile(out, "w") as archive:
        for index, entry in enumerate(entries):
            name, text = entry[0], entry[1]
            text = text.encode() if isinstance(text, str) else text
            flags = dict((f.split(":") + [""])[:2] for f in entry[2:])
            if "zeros" in flags:
                text = bytes(int(flags["zeros"]))
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 15, 9, 5, 6))
            stored = "damage" in flags or "stored" in flags
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, text)
            if "damage" in flags:
                damaged.append(text)
            if "declare" in flags or "method" in flags:
                patches.append((index, flags))
    data = bytearray(open(out, "rb").read())
    for text in damaged:
        at = data.find(text)
        data[at + len(text) - 1] ^= 0x01
    records = central_records(data)
    with zipfile.ZipFile(out) as archive:
        infos = archive.infolist()
    for index, flags in patches:
        local, central = infos[index].header_offset, records[index]
        if "declare" in flags:
            struct.pack_into("<I", data, local + 22, int(flags["declare"]))
            struct.pack_into("<I", data, central + 24, int(flags["declare"]))
        if "method" in flags:
            struct.pack_into("<H", data, local + 8, int(flags["method"]))
            struct.pack_into("<H", data, central + 10, int(flags["method"]))
    open(out, "wb").write(bytes(data))


def main():
    write(sys.argv[1], json.load(sys.stdin))


if __name__ == "__main__":
    main()
