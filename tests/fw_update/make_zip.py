"""Writes a zip archive entry by entry with Python's zipfile, names taken as
given (so "../x", "/etc/x" and duplicates are possible).

    python3 make_zip.py OUT < spec.json

spec: a list of [name, text] or [name, text, "damage"]; a damaged entry is
stored uncompressed and one byte of its data is changed afterwards, so that
only its CRC tells.
"""

import json
import sys
import warnings
import zipfile


def main():
    out = sys.argv[1]
    entries = json.load(sys.stdin)
    warnings.simplefilter("ignore")
    damaged = []
    with zipfile.ZipFile(out, "w") as archive:
        for entry in entries:
            name, text = entry[0], entry[1]
            flags = entry[2:] if len(entry) > 2 else []
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 15, 9, 5, 6))
            info.compress_type = zipfile.ZIP_STORED if "damage" in flags else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, text)
            if "damage" in flags:
                damaged.append(text.encode())
    if damaged:
        data = bytearray(open(out, "rb").read())
        for text in damaged:
            at = data.find(text)
            data[at + len(text) - 1] ^= 0x01
        open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main()
