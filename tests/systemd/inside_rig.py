"""Run inside the booted system (nsenter): the simulated monitors and a desk user.

    inside_rig.py monitors BUS:SERIAL...   # writes RIG_DIR (fixture, libraries, sysfs tree)
    inside_rig.py desk NAME UID             # account, logged-in active session, runtime folder
    inside_rig.py session-bus UID           # the desk user's bus and notice recorder, until stdin closes

The sysfs tree is written below RIG_DIR/sys, through a private bind of it
over /sys in a namespace of this process only: systemd's own /sys stays, and
the unit's drop-in binds the tree over /sys for the daemon alone. The
libraries are copied into RIG_DIR, which the daemon's namespace shows
(the build tree may lie below /tmp, which the unit makes private).
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import monitors as sim  # noqa: E402

RIG_DIR = sim.RIG_DIR
SYS_TREE = os.path.join(RIG_DIR, "sys")


class _NoSandbox:
    _mounts = []


def bring_up_monitors(specs):
    os.makedirs(SYS_TREE, exist_ok=True)
    subprocess.run(["unshare", "-m", "--propagation", "private", "--", sys.executable, __file__,
                    "write-monitors"] + specs, check=True)
    build = sim.build_dir()
    shutil.copy(os.path.join(build, "tools", "simmon", "libzorvex_simmon.so"), RIG_DIR)
    os.makedirs(os.path.join(RIG_DIR, "udev"), exist_ok=True)
    shutil.copy(os.path.join(build, "tools", "udev_stub", "lib", "libudev.so.1"), os.path.join(RIG_DIR, "udev"))
    for path in (sim.RIG_DIR, os.path.join(RIG_DIR, "udev")):
        os.chmod(path, 0o755)


def write_monitors(specs):
    # A private namespace of this process: the tree lands in SYS_TREE.
    subprocess.run(["mount", "--bind", SYS_TREE, "/sys"], check=True)
    open(sim.SYS_MARK, "w").close()
    monitors = [sim.SimMonitor(int(bus), serial=serial) for bus, serial in (s.split(":") for s in specs)]
    sim.MonitorRig._mount_sys = lambda self: None
    sim.MonitorRig(_NoSandbox(), monitors, None, sim.DEFAULT_DRM, (), sim.build_dir())
    # The unit's ProtectControlGroups= makes this read-only in the daemon's view.
    os.makedirs("/sys/fs/cgroup", exist_ok=True)


def desk(name, uid):
    uid = int(uid)
    home = "/home/" + name
    with open("/etc/passwd", "a") as f:
        f.write("%s:x:%d:%d::%s:/bin/sh\n" % (name, uid, uid, home))
    with open("/etc/group", "a") as f:
        f.write("%s:x:%d:\n" % (name, uid))
    os.makedirs(home, exist_ok=True)
    os.chown(home, uid, uid)
    for folder in ("/run/systemd/sessions", "/run/systemd/users"):
        os.makedirs(folder, exist_ok=True)
    with open("/run/systemd/sessions/c1", "w") as f:
        f.write("UID=%d\nACTIVE=1\nSTATE=active\n" % uid)
    with open("/run/systemd/users/%d" % uid, "w") as f:
        f.write("STATE=active\n")
    runtime = "/run/user/%d" % uid
    os.makedirs(runtime, exist_ok=True)
    os.chown(runtime, uid, uid)
    os.chmod(runtime, 0o700)


def session_bus(uid):
    from harness.notifications import SessionBus
    bus = SessionBus(int(uid), int(uid))
    try:
        print(bus.record_file, flush=True)
        sys.stdin.read()
    finally:
        bus.close()


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "monitors":
        bring_up_monitors(args)
    elif what == "write-monitors":
        write_monitors(args)
    elif what == "desk":
        desk(*args)
    elif what == "session-bus":
        session_bus(*args)
    else:
        raise SystemExit("unknown: " + what)
