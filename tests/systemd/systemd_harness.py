"""systemd booted as PID 1 of private namespaces, for tests of the service unit.

    with BootedSystemd(binds=[build_dir, source_dir]) as sd:
        sd.run("cmake", "--install", build_dir)
        sd.systemctl("start", "ZorvexDisplayService")
        sd.show("ZorvexDisplayService", "ActiveState")   # "active"

The namespaces (PID, mount, UTS, cgroup) come from `unshare`; inside,
boot_systemd.sh builds an overlay of `/` (its upper layer on a tmpfs) with
fresh tmpfs on /tmp, /run, /var/tmp and /dev, read-only /proc/sys and /sys,
and a cgroup tree below a group made for this boot, pivots into it and execs
systemd. Everything that would act on the machine (udev, networking, clocks,
gettys, the fstab mounts, other servers) is masked, and modprobe@.service
only records the module it was asked for; the boot target wants
journald alone, and the tests start cron and the service themselves. Leaving
the block kills the namespace's PID 1 by its pid, which ends everything in it.
"""

import ctypes
import glob
import os
import signal
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_SCRIPT = os.path.join(HERE, "boot_systemd.sh")
TARGET = "zorvex-test.target"
UNIT_DIRS = ("/lib/systemd/system", "/usr/lib/systemd/system", "/etc/systemd/system")
GENERATOR_DIRS = ("/lib/systemd/system-generators", "/usr/lib/systemd/system-generators",
                  "/etc/systemd/system-generators")
# Units the tests may start; every other unit that some target wants is masked.
KEEP = {"systemd-journald.service", "systemd-journald.socket", "systemd-journald-dev-log.socket",
        "cron.service", "dbus.service", "dbus.socket"}
# Masked besides: they would act on the machine's devices, network, clock or consoles.
ALWAYS_MASKED = (
    "systemd-udevd.service", "systemd-udevd-control.socket", "systemd-udevd-kernel.socket",
    "systemd-udev-trigger.service", "systemd-udev-settle.service",
    "systemd-networkd.service", "systemd-networkd.socket", "systemd-networkd-wait-online.service",
    "systemd-resolved.service", "systemd-timesyncd.service", "systemd-timedated.service",
    "systemd-logind.service", "systemd-hostnamed.service", "systemd-localed.service",
    "getty@.service", "serial-getty@.service", "console-getty.service", "container-getty@.service",
    "getty.target", "systemd-journald-audit.socket", "systemd-journal-flush.service",
    "systemd-tmpfiles-clean.timer", "systemd-hwdb-update.service", "systemd-sysctl.service",
    "systemd-modules-load.service", "kmod-static-nodes.service", "systemd-binfmt.service",
    "systemd-random-seed.service", "systemd-remount-fs.service", "hwclock.service",
    "network-online.target")
CGROUP_ROOTS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")
# modprobe@.service would load modules into the machine's kernel: here each of
# its instances only appends its module's name to this file.
MODPROBE_RECORD = "/run/zorvex-modprobe"
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


class BootError(RuntimeError):
    pass


def _wanted_units():
    names = set()
    for folder in UNIT_DIRS:
        for wants in glob.glob(os.path.join(folder, "*.wants")) + glob.glob(os.path.join(folder, "*.requires")):
            names.update(os.listdir(wants))
    return names


class BootedSystemd:
    def __init__(self, binds=(), boot_timeout=60.0):
        self.binds = [os.path.realpath(b) for b in binds]
        self.boot_timeout = boot_timeout
        self.pid = None          # the namespace's PID 1, as the machine sees it
        self._unshare = None
        self._temp = None
        self._cgroups = []
        self._console = None

    # -- boot and tear-down -----------------------------------------------------
    def __enter__(self):
        try:
            self._boot()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.pid is not None:
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass
        if self._unshare is not None:
            try:
                self._unshare.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._unshare.kill()
                self._unshare.wait()
            self._unshare = None
        self.pid = None
        for group in self._cgroups:
            self._remove_cgroup(group)
        self._cgroups = []
        if self._console is not None:
            self._console.close()
            self._console = None
        if self._temp:
            # Only mount points of the ended namespace lived in here.
            shutil.rmtree(self._temp, ignore_errors=True)
            self._temp = None
        return False

    def _seed(self, seed):
        units = os.path.join(seed, "etc/systemd/system")
        os.makedirs(units)
        for name in sorted((_wanted_units() - KEEP) | set(ALWAYS_MASKED)):
            path = os.path.join(units, name)
            if not os.path.lexists(path):
                os.symlink("/dev/null", path)
        generators = os.path.join(seed, "etc/systemd/system-generators")
        os.makedirs(generators)
        for folder in GENERATOR_DIRS:
            for name in (os.listdir(folder) if os.path.isdir(folder) else ()):
                path = os.path.join(generators, name)
                if not os.path.lexists(path):
                    os.symlink("/dev/null", path)
        modprobe = os.path.join(units, "modprobe@.service.d")
        os.makedirs(modprobe)
        with open(os.path.join(modprobe, "zorvex-test.conf"), "w") as f:
            f.write("[Service]\nExecStart=\nExecStart=/bin/sh -c 'echo %%i >> %s'\n" % MODPROBE_RECORD)
        with open(os.path.join(units, TARGET), "w") as f:
            f.write("[Unit]\nDescription=Zorvex service tests\n"
                    "Wants=systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket\n"
                    "After=systemd-journald.service\nAllowIsolate=yes\n")

    def _make_cgroups(self):
        name = "zorvex-systemd-%d" % os.getpid()
        for top in CGROUP_ROOTS:
            # Groups of earlier boots whose test process was killed.
            for stale in glob.glob(os.path.join(top, "zorvex-systemd-*")):
                owner = stale.rsplit("-", 1)[1]
                if owner.isdigit() and not os.path.exists("/proc/" + owner):
                    self._remove_cgroup(stale)
            group = os.path.join(top, name)
            os.makedirs(group, exist_ok=True)
            self._cgroups.append(group)

    def _join_cgroups(self):
        # Runs in the forked child before unshare: its cgroup namespace is rooted
        # here, and unshare (then, through --kill-child, PID 1) dies with this process.
        if _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
        for group in self._cgroups:
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write("0\n")

    def _boot(self):
        self._temp = tempfile.mkdtemp(prefix="zorvex-systemd-")
        stage = os.path.join(self._temp, "stage")
        seed = os.path.join(self._temp, "seed")
        os.mkdir(stage)
        self._seed(seed)
        self._make_cgroups()
        console_path = os.path.join(self._temp, "console.log")
        self._console = open(console_path, "w+")
        self._unshare = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child=SIGKILL", "--mount", "--uts", "--cgroup",
             "--propagation", "private",
             BOOT_SCRIPT, stage, seed, TARGET] + self.binds,
            stdin=subprocess.DEVNULL, stdout=self._console, stderr=subprocess.STDOUT,
            preexec_fn=self._join_cgroups)
        deadline = time.monotonic() + self.boot_timeout
        while self.pid is None:
            children = "/proc/%d/task/%d/children" % (self._unshare.pid, self._unshare.pid)
            try:
                with open(children) as f:
                    found = f.read().split()
            except OSError:
                found = []
            if found:
                self.pid = int(found[0])
            elif self._unshare.poll() is not None or time.monotonic() > deadline:
                raise BootError("the namespace did not start: " + self.console())
            else:
                time.sleep(0.02)
        last = ""
        while time.monotonic() < deadline:
            if self._unshare.poll() is not None:
                raise BootError("systemd ended: " + self.console())
            r = self.run("systemctl", "is-system-running", check=False)
            last = r.stdout.strip()
            if last in ("running", "degraded"):
                break
            time.sleep(0.1)
        if last != "running":
            failed = self.run("systemctl", "--failed", "--no-legend", check=False).stdout
            raise BootError("system is %r; failed units: %s; console: %s" % (last, failed, self.console()))

    def _remove_cgroup(self, group):
        for dirpath, dirnames, _ in sorted(os.walk(group), key=lambda e: -e[0].count("/")):
            try:
                os.rmdir(dirpath)
            except OSError:
                pass

    def console(self):
        if self._console is None:
            return ""
        self._console.flush()
        with open(self._console.name, errors="replace") as f:
            return f.read()[-4000:]

    # -- inside ------------------------------------------------------------------
    def command(self, *args):
        """The argument list that runs args inside the booted system."""
        return ["nsenter", "-t", str(self.pid), "-m", "-p", "-u", "-C", "--"] + list(args)

    def run(self, *args, check=True, timeout=120, input=None, env=None):
        r = subprocess.run(self.command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=timeout, input=input, env=env)
        if check and r.returncode != 0:
            raise subprocess.CalledProcessError(r.returncode, args, r.stdout, r.stderr)
        return r

    def systemctl(self, *args, check=True, timeout=120):
        return self.run("systemctl", "--no-pager", *args, check=check, timeout=timeout)

    def show(self, unit, prop):
        return self.systemctl("show", "-P", prop, unit).stdout.strip()

    def journal(self, *args):
        """The journal's messages (identifier: message), oldest first."""
        return self.run("journalctl", "--no-pager", "-o", "cat", "--output-fields=MESSAGE", *args,
                        check=False).stdout

    def write_file(self, path, text, mode=0o644):
        self.run("install", "-D", "-m", "%o" % mode, "/dev/stdin", path, input=text)

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("timed out waiting for " + what)
            time.sleep(0.1)
