"""Runs the real daemon binary with private system folders.

Use inside a private mount namespace (the process tests run under
``unshare -m``)::

    with Sandbox() as sb:
        sb.logger_conf("8")
        assert sb.start_daemon() == 0
        sb.wait_log(r"Waiting for thread execute complete")
        sb.signal(signal.SIGTERM)
        assert sb.wait_exit() == 0

Each Sandbox mounts fresh tmpfs over /etc/opt (with the working folder
/etc/opt/ZorvexDisplayService), /run, /var/log and /dev (the usual device
nodes bound in, plus a /dev/log syslog listener of its own), makes this
process the child subreaper so the double-forked daemon is reaped here, and
undoes all of it on exit, killing every daemon running below this process
(also one whose pid it never recorded, such as a second start that wrongly
went on). The default listener host of a new settings file names loopback in
a private /etc/hosts, so a daemon left on its defaults never waits on the
machine's resolver.
"""

import ctypes
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

WORK_DIR = "/etc/opt/ZorvexDisplayService"
PID_FILE = "/run/ZorvexDisplayService.pid"
LOG_DIR = "/var/log/ZorvexDisplayService"

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_CHILD_SUBREAPER = 36
_DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")
DEFAULT_LISTENER_HOST = "zorvex-listener.local"


def daemon_binary():
    path = os.environ.get("ZORVEX_DAEMON")
    if not path:
        raise RuntimeError("ZORVEX_DAEMON is not set (run through ctest)")
    return path


def _run(*args):
    subprocess.run(args, check=True)


def _processes():
    """{pid: (command name, state, parent pid)} of every process that /proc shows."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(entry)] = (stat[stat.index("(") + 1:stat.rindex(")")], fields[0], int(fields[1]))
    return found


def _is_daemon(comm):
    return comm.startswith("ZorvexDisplay")  # the name, cut to 15 characters


class SyslogListener:
    """Collects the datagrams that syslog(3) sends to /dev/log."""

    _pattern = re.compile(rb"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^:\[]*)(?:\[(\d+)\])?: ?(.*)$", re.S)

    def __init__(self, path):
        self.messages = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(path)
        self._sock.settimeout(0.2)
        self._running = True
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while self._running:
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            m = self._pattern.match(data)
            if m:
                entry = {"priority": int(m.group(1)) & 7, "facility": int(m.group(1)) >> 3,
                         "ident": m.group(2).decode(errors="replace"),
                         "pid": int(m.group(3)) if m.group(3) else None,
                         "message": m.group(4).decode(errors="replace")}
            else:
                entry = {"priority": None, "facility": None, "ident": "", "pid": None,
                         "message": data.decode(errors="replace")}
            with self._lock:
                self.messages.append(entry)

    def snapshot(self):
        with self._lock:
            return list(self.messages)

    def clear(self):
        with self._lock:
            self.messages = []

    def close(self):
        self._running = False
        self._thread.join()
        self._sock.close()


class Sandbox:
    def __init__(self, daemon=None):
        self.daemon = daemon or daemon_binary()
        self.daemon_pid = None
        self.exit_status = None
        self._mounts = []
        self._stage = None
        self._syslog = None

    # -- set-up and tear-down -------------------------------------------------
    def __enter__(self):
        _run("mount", "--make-rprivate", "/")
        if _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        self._stage = tempfile.mkdtemp(prefix="zorvex-sandbox-")
        try:
            self._mount_dev()
            for folder in ("/etc/opt", "/run", "/var/log"):
                self.mount_tmpfs(folder)
            os.makedirs(WORK_DIR, mode=0o755)
            os.makedirs("/run/lock", exist_ok=True)
            self._private_hosts()
            self._private_cron_spool()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.kill_daemon()
        if self._syslog:
            self._syslog.close()
            self._syslog = None
        for target in reversed(self._mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self._mounts = []
        if self._stage:
            shutil.rmtree(self._stage, ignore_errors=True)
            self._stage = None
        return False

    def make_folder(self, prefix):
        """A fresh folder that goes with the sandbox (nothing is left in /tmp)."""
        return tempfile.mkdtemp(prefix=prefix, dir=self._stage)

    def mount_tmpfs(self, target, options="mode=0755"):
        os.makedirs(target, exist_ok=True)
        _run("mount", "-t", "tmpfs", "-o", options, "tmpfs", target)
        self._mounts.append(target)

    def _bind(self, source, target):
        _run("mount", "--bind", source, target)
        self._mounts.append(target)

    def _private_hosts(self):
        hosts = os.path.join(self._stage, "hosts")
        with open("/etc/hosts") as src, open(hosts, "w") as dst:
            dst.write(src.read().rstrip("\n") + "\n127.0.0.1 %s\n" % DEFAULT_LISTENER_HOST)
        os.chmod(hosts, 0o644)
        self._bind(hosts, "/etc/hosts")

    def _private_cron_spool(self):
        # The daemon installs root's crontab at start-up; keep the machine's own untouched.
        self.mount_tmpfs("/var/spool/cron")
        spool = "/var/spool/cron/crontabs"
        os.mkdir(spool)
        shutil.chown(spool, "root", "crontab")
        os.chmod(spool, 0o1730)

    def _mount_dev(self):
        old = os.path.join(self._stage, "dev")
        os.makedirs(old)
        _run("mount", "--rbind", "/dev", old)
        self._mounts.append(old)
        self.mount_tmpfs("/dev")
        for node in _DEV_NODES:
            source = os.path.join(old, node)
            if os.path.exists(source):
                open("/dev/" + node, "w").close()
                self._bind(source, "/dev/" + node)
        os.makedirs("/dev/pts")
        self._bind(os.path.join(old, "pts"), "/dev/pts")
        os.symlink("pts/ptmx", "/dev/ptmx")
        self.mount_tmpfs("/dev/shm", "mode=1777")
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, "/dev/" + name)
        self._syslog = SyslogListener("/dev/log")

    # -- files ------------------------------------------------------------------
    def write_work_file(self, name, text, mode=0o644):
        path = os.path.join(WORK_DIR, name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(path, mode)
        return path

    def logger_conf(self, text):
        return self.write_work_file("logger.conf", text)

    def settings(self, xml_text):
        return self.write_work_file("ZorvexDisplayService.xml", xml_text)

    def read_work_file(self, name):
        with open(os.path.join(WORK_DIR, name)) as f:
            return f.read()

    # -- the daemon -------------------------------------------------------------
    def start_daemon(self, env=None, extra_env=None, pid_timeout=10.0, args=(), limits=None):
        """Starts the binary; returns the started process's exit status.

        The started process returns once the daemon is ready (0) or has
        failed (1, the reason in start_stderr). A new pid in the PID file
        becomes daemon_pid. limits: resource limits it starts under, as
        prlimit names them ({"fsize": 0})."""
        run_env = dict(os.environ if env is None else env)
        run_env.update(extra_env or {})
        command = [self.daemon] + list(args)
        if limits:
            command = ["prlimit"] + ["--%s=%d" % item for item in sorted(limits.items())] + command
        started = subprocess.run(command, env=run_env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        status = started.returncode
        self.start_stdout = started.stdout.decode(errors="replace")
        self.start_stderr = started.stderr.decode(errors="replace")
        stale = self.daemon_pid  # a PID file left by an earlier run in this sandbox
        deadline = time.monotonic() + (pid_timeout if status == 0 else 0)
        while True:
            pid = self.read_pid()
            if pid and pid != stale:
                self.daemon_pid = pid
                self.exit_status = None
                break
            if time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        self._reap_start_up()
        return status

    def read_pid(self):
        try:
            with open(PID_FILE) as f:
                text = f.read()
        except OSError:
            return None
        return int(text) if re.fullmatch(r"\d+\n", text) else None

    def _reap_start_up(self):
        # The session leader of the start-up is reparented here; reap it (and only it).
        for pid, (comm, state, parent) in _processes().items():
            if pid != self.daemon_pid and state == "Z" and parent == os.getpid() and _is_daemon(comm):
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass

    def signal(self, sig):
        os.kill(self.daemon_pid, sig)

    def alive(self):
        if self.daemon_pid is None or self.exit_status is not None:
            return False
        return self._poll_exit() is None

    def _poll_exit(self):
        try:
            pid, status = os.waitpid(self.daemon_pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if pid == 0:
            return None
        self.exit_status = os.waitstatus_to_exitcode(status)
        return self.exit_status

    def wait_exit(self, timeout=15.0):
        """The daemon's exit status (negative: killed by that signal); raises on time-out."""
        deadline = time.monotonic() + timeout
        while self.exit_status is None:
            if self._poll_exit() is not None:
                break
            if time.monotonic() > deadline:
                raise TimeoutError("daemon %s did not exit within %.1fs" % (self.daemon_pid, timeout))
            time.sleep(0.02)
        return self.exit_status

    def kill_daemon(self):
        """Kills every daemon still running below this process, the recorded one and any other.

        Only live processes below this one are signalled: a pid that was reaped
        already (and may belong to another process by now) is left alone."""
        running = self.daemons()
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # Each is a child here (the subreaper): reaped once it has gone.
        deadline = time.monotonic() + 10
        while running and time.monotonic() < deadline:
            for pid in list(running):
                if pid == self.daemon_pid:
                    done = self._poll_exit() is not None
                else:
                    try:
                        done = os.waitpid(pid, os.WNOHANG)[0] != 0
                    except ChildProcessError:
                        done = True
                if done:
                    running.remove(pid)
            time.sleep(0.02)

    def daemons(self):
        """Pids of the daemons running below this process, recorded or not."""
        processes = _processes()
        children = {}
        for pid, (_, _, parent) in processes.items():
            children.setdefault(parent, []).append(pid)
        found, below = [], list(children.get(os.getpid(), []))
        while below:
            pid = below.pop()
            below.extend(children.get(pid, []))
            comm, state, _ = processes[pid]
            if state != "Z" and _is_daemon(comm):
                found.append(pid)
        return sorted(found)

    # -- logs -------------------------------------------------------------------
    def log_files(self):
        return sorted(glob.glob(os.path.join(LOG_DIR, "ZorvexDisplayService_*.log")))

    def log_text(self):
        parts = []
        for path in self.log_files():
            with open(path, errors="replace") as f:
                parts.append(f.read())
        return "".join(parts)

    def log_messages(self):
        """The message field of every log line."""
        return [line.split(" | ", 4)[4] if line.count(" | ") >= 4 else line
                for line in self.log_text().splitlines()]

    def wait_log(self, pattern, timeout=10.0, count=1):
        """Waits until pattern matches count times in the log; returns the matches."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            found = list(regex.finditer(self.log_text()))
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError("log has %d of %d matches for %r" % (len(found), count, pattern))
            time.sleep(0.05)

    def syslog_messages(self):
        return self._syslog.snapshot() if self._syslog else []

    def clear_syslog(self):
        if self._syslog:
            self._syslog.clear()

    def wait_syslog(self, pattern, timeout=10.0):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.syslog_messages():
                if regex.search(entry["message"]):
                    return entry
            if time.monotonic() > deadline:
                raise TimeoutError("no syslog message matches %r" % pattern)
            time.sleep(0.05)
