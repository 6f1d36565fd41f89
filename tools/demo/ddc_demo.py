"""Runs the daemon's DDC layer (tools/ddc_probe) against two simulated monitors.

Prints what it read from each (EDID, capability string, controls), then sets
and reads back a brightness, showing the bytes that went over the simulated
bus and the pauses between them.
"""

import sys

from ddc.ddc_probe import run_probe
from harness.monitors import SimMonitor, bring_up
from harness.sandbox import Sandbox

# Each answers the codes its capability string lists (bus 3: the default table,
# input source and power mode among them).
MONITORS = [
    SimMonitor(3, serial="ZX1001", model="Zorvex 27Q", year=2021),
    SimMonitor(5, mfg="ABC", product=0x3201, serial="AB-77", model="ABC View 32", year=2023,
               capabilities="(prot(monitor)type(lcd)model(ABC View 32)vcp(10 12 60(0F 11))mccs_ver(2.1))",
               vcp={0x10: (35, 100), 0x12: (70, 100), 0x60: (0x11, 0x12)}),
]


def show(title, env, *args):
    print("== %s: %s" % (title, " ".join(["ddc_probe"] + [str(a) for a in args])), flush=True)
    status, _, out = run_probe(env, *args)
    sys.stdout.write(out)
    return status


def show_frames(rig, bus):
    last = None
    for frame in rig.frames(bus=bus):
        if frame.kind not in ("W", "R"):
            continue
        pause = "" if last is None else "  (+%.1f ms)" % ((frame.ns - last) / 1e6)
        print("   %s 0x%02x %s%s" % ("->" if frame.kind == "W" else "<-", frame.address,
                                    frame.data.hex(" ") or "(no acknowledge)", pause))
        last = frame.ns


def main():
    with Sandbox() as sb, bring_up(sb, MONITORS, session=True) as rig:
        status = show("everything it finds", rig.env)
        rig.clear_frames()
        # Each program run starts the simulated monitors afresh: set and read back in one.
        status |= show("brightness of the monitor on bus 5 to 80", rig.env, "setget", 5, "0x10", 80)
        print("== frames on bus 5 (written ->, read <-, time since the frame before)")
        show_frames(rig, 5)
        return status


if __name__ == "__main__":
    sys.exit(main())
