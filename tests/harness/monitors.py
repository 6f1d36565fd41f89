"""Simulated monitors, their I2C buses and sysfs entries, for process tests.

One call brings up everything a program needs to find and talk to monitors on
a machine that has no I2C at all::

    from harness.sandbox import Sandbox
    from harness.monitors import SimMonitor, bring_up

    with Sandbox() as sb:
        rig = bring_up(sb, [SimMonitor(3, serial="ZX1001"), SimMonitor(5, serial="ZX1002")],
                       session=True)
        sb.start_daemon(extra_env=rig.env)      # or subprocess.run(tool, env={**os.environ, **rig.env})
        ...
        rig.frames(bus=3, kind="W")             # what the program wrote to the monitor on bus 3
        rig.set_present(3, False)               # that monitor goes away (its bus stays)
        rig.unplug(5); rig.plug(SimMonitor(5, serial="ZX2002"))

What it sets up, inside the Sandbox's private mount namespace:

- a fixture file for the preload library libzorvex_simmon.so, which answers
  open, ioctl, read, write and close on "/dev/i2c-N" as the monitors would
  (DDC/CI at 0x37, EDID at 0x50), with the faults each SimMonitor names, and
  appends every frame to a record file (see frames()); the fixture is re-read
  whenever it changes, so update(), set_present(), plug() and unplug() act on
  running programs (a re-read starts the monitors afresh);
- the stand-in "libudev.so.1" (found through LD_LIBRARY_PATH) listing the
  buses as i2c-dev devices in the order given, plus any udev_devices names;
- a tmpfs over /sys with "/sys/bus/i2c/devices/i2c-N/name", the adapter's
  driver link "device/driver/module", "/sys/class/i2c-dev" and the folders
  of "/sys/class/drm" given by drm (None: no /sys/class/drm at all);
- empty "/dev/i2c-N" nodes in the Sandbox's /dev (with shared, each bus's
  device: the monitor's state lives in it, and flock on it works between
  processes);
- with session, a desktop user logged in on an active session, in the files
  under /run/systemd that the real libsystemd reads (harness.session).

The returned rig's env holds LD_PRELOAD, LD_LIBRARY_PATH and
ZORVEX_SIMMON_FIXTURE for the program under test.  Each program process has
its own monitors: values one process sets are not seen by the next, unless
bring_up was given shared=True: then every process sees the same monitors,
and each frame records its process and whether it held the bus's flock.  The
Sandbox undoes the rig's mounts when it ends; close() (or a with block) does
it sooner.
"""

import collections
import os
import shutil
import subprocess

RIG_DIR = "/run/zorvex-simmon"
SYS_MARK = "/sys/.zorvex-simmon"

DEFAULT_CAPABILITIES = (
    "(prot(monitor)type(lcd)model(Zorvex 27Q)cmds(01 02 03 07 0C E3 F3)"
    "vcp(02 04 05 08 10 12 14(05 08 0B) 16 18 1A 52 60(0F 11 12) 62 AC AE B2 B6 C6 C8 "
    "CA(01 02) CC(02 03 04 05 07 08 09 0A 0C 0D 14 16 1E) D6(01 04 05) DF E0 E1 F0)"
    "mswhql(1)asset_eep(40)mccs_ver(2.2))")

# code: (current, maximum)
DEFAULT_VCP = {0x10: (60, 100), 0x12: (50, 100), 0x14: (5, 11), 0x60: (0x0F, 0x12),
               0x62: (30, 100), 0xD6: (1, 5), 0xDF: (0x0202, 0xFFFF)}

# A desktop machine's one graphics card with a DisplayPort connector: no laptop panel.
DEFAULT_DRM = ("card0/card0-DP-1",)

# pid and lock ("L": the process held flock on the bus device, "U": it did not)
# only with shared monitors.
Frame = collections.namedtuple("Frame", "ns bus address kind result data pid lock", defaults=(0, "-"))


def build_dir():
    path = os.environ.get("ZORVEX_BUILD_DIR")
    if not path:
        raise RuntimeError("ZORVEX_BUILD_DIR is not set (run through ctest)")
    return path


class SimMonitor:
    """One I2C adapter and, unless present is False, the monitor behind it.

    adapter: the adapter's sysfs name (False: no name file); driver: the
    module its driver link names (None: no link).  The EDID is generated from
    mfg, product, serial_number, week, year and the descriptor texts serial
    (0xFF), model (0xFC) and text (0xFE), unless edid gives the bytes.  vcp
    maps codes to (current, maximum); subcodes maps (code, sub) to a number,
    subtexts (code, sub) to a text; endless_texts lists (code, sub) texts
    that never end; unsupported lists codes the monitor refuses; faults are
    fixture fault lines such as "bad-checksum on=caps offset=32 count=2"
    (tools/simmon/simmon.h lists them).
    """

    def __init__(self, bus, present=True, adapter=None, driver="amdgpu", mfg="ZVX",
                 product=0x2701, serial=None, serial_number=None, model="Zorvex 27Q", text=None,
                 year=2021, week=12, edid=None, capabilities=DEFAULT_CAPABILITIES, fragment=32,
                 vcp=None, subcodes=None, subtexts=None, endless_texts=(), unsupported=(),
                 faults=()):
        self.bus = bus
        self.present = present
        self.adapter = "AMDGPU DM i2c hw bus %d" % bus if adapter is None else adapter
        self.driver = driver
        self.mfg = mfg
        self.product = product
        self.serial = "ZVX%05d" % bus if serial is None else serial
        self.serial_number = bus if serial_number is None else serial_number
        self.model = model
        self.text = text
        self.year = year
        self.week = week
        self.edid = edid
        self.capabilities = capabilities
        self.fragment = fragment
        self.vcp = dict(DEFAULT_VCP if vcp is None else vcp)
        self.subcodes = dict(subcodes or {})
        self.subtexts = dict(subtexts or {})
        self.endless_texts = list(endless_texts)
        self.unsupported = list(unsupported)
        self.faults = list(faults)

    def fixture_lines(self):
        lines = ["bus %d" % self.bus, "monitor %d" % (1 if self.present else 0)]
        if self.edid is not None:
            lines.append("edid " + bytes(self.edid).hex())
        else:
            lines += ["edid-mfg " + self.mfg, "edid-product %d" % self.product,
                      "edid-serial-number %d" % self.serial_number, "edid-week %d" % self.week,
                      "edid-year %d" % self.year]
            for key, value in (("serial", self.serial), ("name", self.model), ("text", self.text)):
                if value:
                    lines.append("edid-%s %s" % (key, value))
        lines += ["capabilities " + self.capabilities, "capabilities-fragment %d" % self.fragment]
        lines += ["vcp 0x%02x %d %d" % (code, cur, top) for code, (cur, top) in sorted(self.vcp.items())]
        lines += ["subcode 0x%02x %d %d" % (c, s, v) for (c, s), v in sorted(self.subcodes.items())]
        lines += ["subtext 0x%02x %d %s" % (c, s, t) for (c, s), t in sorted(self.subtexts.items())]
        lines += ["subtext-endless 0x%02x %d" % cs for cs in self.endless_texts]
        if self.unsupported:
            lines.append("unsupported " + " ".join("0x%02x" % c for c in self.unsupported))
        lines += ["fault " + f for f in self.faults]
        return lines


class MonitorRig:
    def __init__(self, sandbox, monitors, session, drm, udev_devices, build, shared=False):
        self.sb = sandbox
        self.shared = shared
        self.monitors = collections.OrderedDict((m.bus, m) for m in monitors)
        self.drm = drm
        self.udev_devices = list(udev_devices)
        self.fixture_path = os.path.join(RIG_DIR, "fixture")
        self.record_path = os.path.join(RIG_DIR, "frames")
        self.desk = None
        self.session_uid = None
        self._mounted = []
        preload = os.path.join(build, "tools", "simmon", "libzorvex_simmon.so")
        stub_dir = os.path.join(build, "tools", "udev_stub", "lib")
        for path in (preload, os.path.join(stub_dir, "libudev.so.1")):
            if not os.path.exists(path):
                raise RuntimeError("missing %s: build the test tools first" % path)
        os.makedirs(RIG_DIR, exist_ok=True)
        if any(c in preload for c in " :"):
            # The loader splits LD_PRELOAD at blanks and colons: a checkout whose path
            # holds one gets a copy of the library here.
            preload = shutil.copy(preload, os.path.join(RIG_DIR, os.path.basename(preload)))
        library_path = os.environ.get("LD_LIBRARY_PATH")
        self.env = {"LD_PRELOAD": preload,
                    "LD_LIBRARY_PATH": stub_dir + (":" + library_path if library_path else ""),
                    "ZORVEX_SIMMON_FIXTURE": self.fixture_path}
        open(self.record_path, "w").close()
        self._mount_sys()
        self._write()
        if session:
            self._log_in(session if isinstance(session, dict) else {})

    # -- changing the machine -------------------------------------------------------
    def update(self, bus, **changes):
        """Changes fields of the monitor on bus (a replaced monitor, a new fault...)."""
        monitor = self.monitors[bus]
        for key, value in changes.items():
            if not hasattr(monitor, key):
                raise AttributeError(key)
            setattr(monitor, key, value)
        self._write()

    def set_present(self, bus, present):
        self.update(bus, present=present)

    def plug(self, monitor):
        self.monitors[monitor.bus] = monitor
        self._write()

    def unplug(self, bus):
        """The whole bus goes: no device node, no udev device, no sysfs entry."""
        del self.monitors[bus]
        self._write()

    def set_drm(self, drm):
        self.drm = drm
        self._write()

    # -- what the program did ---------------------------------------------------------
    def frames(self, bus=None, kind=None, address=None):
        """Recorded frames: kind "W" written, "R" read, "O" open, "C" close; ns on CLOCK_MONOTONIC."""
        out = []
        with open(self.record_path) as f:
            for line in f:
                ns, fbus, faddr, fkind, result, data, *owner = line.split()
                frame = Frame(int(ns), int(fbus), int(faddr), fkind, int(result),
                              b"" if data == "-" else bytes.fromhex(data),
                              int(owner[0]) if owner else 0, owner[1] if owner else "-")
                if ((bus is None or frame.bus == bus) and (kind is None or frame.kind == kind)
                        and (address is None or frame.address == address)):
                    out.append(frame)
        return out

    def reply_pauses(self, bus):
        """Seconds between each write and the read that answered it."""
        pauses, last = [], None
        for frame in self.frames(bus=bus):
            if frame.kind == "W":
                last = frame
            elif frame.kind == "R" and last is not None:
                pauses.append((frame.ns - last.ns) / 1e9)
                last = None
        return pauses

    def clear_frames(self):
        open(self.record_path, "w").close()

    # -- set-up and tear-down ---------------------------------------------------------
    def hide_system_library(self, soname):
        """Makes the system's copy of a library unloadable until the rig closes.

        An empty file is bound over every copy the dynamic loader knows of, so a
        dlopen by name fails as on a machine without the library (the rig's own
        libudev, found first through LD_LIBRARY_PATH, is not affected)."""
        empty = os.path.join(RIG_DIR, "empty-" + soname)
        open(empty, "w").close()
        listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
        targets = set()
        for line in listing.splitlines():
            parts = line.split(" => ")
            if len(parts) == 2 and parts[0].split()[0] == soname:
                targets.add(os.path.realpath(parts[1].strip()))
        for target in sorted(targets):
            self._mount("--bind", empty, target)
        return sorted(targets)

    def close(self):
        for target in reversed(self._mounted):
            subprocess.run(["umount", "-l", target], check=False)
            if target in self.sb._mounts:
                self.sb._mounts.remove(target)
        self._mounted = []
        if self.desk is not None:
            self.desk.cleanup()
            self.desk = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _mount(self, *args):
        # Registered with the Sandbox as well, which unmounts it when it ends.
        subprocess.run(["mount"] + list(args), check=True)
        self._mounted.append(args[-1])
        self.sb._mounts.append(args[-1])

    def _mount_sys(self):
        self._mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/sys")
        open(SYS_MARK, "w").close()

    def _log_in(self, options):
        from harness.session import DesktopSessions
        self.desk = DesktopSessions(self.sb)
        self.session_uid = self.desk.add_user(options.get("user", "desk"))
        self.desk.login(self.session_uid, options.get("session", "c1"),
                        active=options.get("active", True))

    def _write(self):
        lines = ["record " + self.record_path]
        if self.shared:
            lines.append("devices /dev")
        lines += ["udev-device " + name for name in self.udev_devices]
        for monitor in self.monitors.values():
            lines += monitor.fixture_lines()
        tmp = self.fixture_path + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(tmp, self.fixture_path)
        self._write_sys()
        self._write_dev_nodes()

    def _write_dev_nodes(self):
        for name in os.listdir("/dev"):
            if name.startswith("i2c-") and int(name[4:]) not in self.monitors:
                os.remove("/dev/" + name)
        for bus in self.monitors:
            open("/dev/i2c-%d" % bus, "a").close()

    def _write_sys(self):
        if not os.path.exists(SYS_MARK):
            raise RuntimeError("/sys is not the rig's own tmpfs")
        for name in os.listdir("/sys"):
            path = os.path.join("/sys", name)
            if path != SYS_MARK:
                shutil.rmtree(path)
        for monitor in self.monitors.values():
            self._write_adapter(monitor)
        if self.drm is not None:
            os.makedirs("/sys/class/drm")
            for folder in self.drm:
                os.makedirs(os.path.join("/sys/class/drm", folder), exist_ok=True)

    @staticmethod
    def _link(target, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(os.path.relpath(target, os.path.dirname(path)), path)

    def _write_adapter(self, monitor):
        name = "i2c-%d" % monitor.bus
        device = "/sys/devices/platform/simmon/" + name
        node = os.path.join(device, "i2c-dev", name)
        os.makedirs(node)
        with open(os.path.join(node, "dev"), "w") as f:
            f.write("89:%d\n" % monitor.bus)
        if monitor.adapter is not False:
            with open(os.path.join(device, "name"), "w") as f:
                f.write(monitor.adapter + "\n")
        if monitor.driver:
            card = "/sys/devices/pci0000:00/%s-card-%d" % (monitor.driver, monitor.bus)
            driver = "/sys/bus/pci/drivers/" + monitor.driver
            module = "/sys/module/" + monitor.driver
            for folder in (card, driver, module):
                os.makedirs(folder, exist_ok=True)
            self._link(driver, os.path.join(card, "driver"))
            if not os.path.lexists(os.path.join(driver, "module")):
                self._link(module, os.path.join(driver, "module"))
            self._link(card, os.path.join(device, "device"))
        self._link(device, "/sys/bus/i2c/devices/" + name)
        self._link(node, "/sys/class/i2c-dev/" + name)


def bring_up(sandbox, monitors, session=None, drm=DEFAULT_DRM, udev_devices=(), build=None, shared=False):
    """Brings up the monitors (SimMonitor list, in the order libudev lists them).

    session: None for no desktop user, True for user "desk" on an active
    session "c1", or a dict with "user", "session" and "active".
    drm: folders below /sys/class/drm, e.g. ["card0/card0-eDP-1/i2c-4"];
    None leaves /sys/class/drm out.  udev_devices: more device names for
    libudev to list after the buses (e.g. "i2c-abc").  build: the build
    folder (default ZORVEX_BUILD_DIR).  shared: every process sees the same
    monitors (see above).  Returns the MonitorRig.
    """
    return MonitorRig(sandbox, monitors, session, drm, udev_devices, build or build_dir(), shared)
