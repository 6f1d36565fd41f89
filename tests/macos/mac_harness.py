"""Runs the GNUstep builds of the macOS maintenance applications as an
unprivileged desk user, with a private display, crontab spool and home.

Use inside private mount, network and PID namespaces (the tests run under
``unshare -m -n -p -f --mount-proc``), so nothing of the machine's own
crontab, /tmp or /etc/passwd is touched, the X display is the test's own, and
every process the applications start ends with the test::

    with MacDesk() as desk:
        user = desk.add_user("mara")
        desk.set_crontab(user, "0 1 * * * /bin/true\\n")
        run = desk.start("Quorvel_MAC_Uninstaller", user)
        run.wait_state("loaded")
        run.send("click", "Execute:")
        ...

The applications carry the test probe (tests/macos/standins/probe.mm): it
writes the window's state and the stand-ins' events as JSON lines to a trace
file and takes commands through a FIFO.
"""

import ctypes
import grp
import json
import os
import pwd
import shutil
import signal
import sys
import subprocess
import tempfile
import time

APPS_DIR = os.environ.get("ZORVEX_MAC_APPS_DIR", "")
ARTEFACT_DIR = os.environ.get("ZORVEX_ARTEFACT_DIR", "")
SCREEN = (1024, 768)
_next_uid = 4300
NO_FONTS = "The font specified for NSFont"


def _run(*args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


_libc = ctypes.CDLL(None, use_errno=True)
_MS_BIND, _MS_REC = 4096, 16384


def _bind_fd(fd, target):
    """Binds the folder open as fd onto target (the source path may be hidden by now)."""
    if _libc.mount(b"/proc/self/fd/%d" % fd, os.fsencode(target), None, _MS_BIND | _MS_REC, None) != 0:
        raise OSError(ctypes.get_errno(), "bind %s" % target)


def _tops_below(folder, paths):
    """The folders right below folder that hold one of paths (a checkout cloned there)."""
    tops = set()
    for path in paths:
        if not path:
            continue
        relative = os.path.relpath(os.path.realpath(path), folder)
        if relative != "." and not relative.startswith(".."):
            tops.add(os.path.join(folder, relative.split(os.sep)[0]))
    return sorted(tops)


def end_processes_of(uid):
    """Ends what an application left running as uid (GNUstep's pasteboard and
    notification servers; inside this PID namespace nothing else runs as the
    test user) and reaps them: a second launch beside them can fail."""
    ended = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat("/proc/" + entry).st_uid == uid:
                os.kill(int(entry), signal.SIGKILL)
                ended.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    for pid in ended:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


class User:
    def __init__(self, name, uid, home):
        self.name, self.uid, self.home = name, uid, home
        self.documents = os.path.join(home, "Documents")
        self.tmp = None


class AppRun:
    """One launch of an application; trace, stdout and the command FIFO."""

    def __init__(self, desk, app, user, env, bundle):
        self.app, self.user, self.bundle = app, user, bundle
        self.dir = tempfile.mkdtemp(prefix="run-", dir=desk.stage)
        os.chown(self.dir, user.uid, user.uid)
        self.trace_path = os.path.join(self.dir, "trace")
        self.fifo = os.path.join(self.dir, "commands")
        os.mkfifo(self.fifo, 0o600)
        os.chown(self.fifo, user.uid, user.uid)
        self.stdout_path = os.path.join(self.dir, "stdout")
        run_env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": user.home, "USER": user.name,
            "LOGNAME": user.name, "DISPLAY": desk.display,
            "TMPDIR": user.tmp, "TMP": user.tmp, "TEMP": user.tmp,
            "ZORVEX_PROBE_TRACE": self.trace_path, "ZORVEX_PROBE_FIFO": self.fifo,
        }
        run_env.update(env or {})
        self._out = open(self.stdout_path, "wb")
        self._err = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen([os.path.join(bundle, app)], cwd=user.home, env=run_env,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
                                     user=user.uid, group=user.uid, extra_groups=[])
        self._writer = None

    # -- commands -----------------------------------------------------------
    def send(self, *words):
        if self._writer is None:
            self._writer = os.open(self.fifo, os.O_WRONLY)
        os.write(self._writer, (json.dumps(list(words)) + "\n").encode())

    def command(self, *words, timeout=10.0):
        """Sends a command and waits until the probe has carried it out."""
        count = len(self.events("done"))
        self.send(*words)
        return self.wait_event("done", count=count + 1, timeout=timeout)

    # -- trace --------------------------------------------------------------
    def events(self, kind=None):
        try:
            with open(self.trace_path) as f:
                records = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in records if kind is None or r["event"] == kind]

    def states(self):
        return self.events("state")

    def wait_event(self, kind, count=1, timeout=20.0, where=None):
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events(kind) if where is None or where(e)]
            if len(found) >= count:
                return found[count - 1]
            if self.proc.poll() is not None:
                raise AssertionError("%s ended (%s) before %d %r events; stderr: %s"
                                     % (self.app, self.proc.returncode, count, kind, self.stderr()[-2000:]))
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d %r events from %s; last events: %s; stderr: %s"
                                   % (len(found), count, kind, self.app, self.events()[-4:],
                                      self.stderr()[-1500:]))
            time.sleep(0.05)

    def wait_state(self, tag, timeout=20.0):
        return self.wait_event("state", where=lambda e: e["tag"] == tag, timeout=timeout)

    def stdout_lines(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode().split("\n")

    def stderr(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read().decode(errors="replace")

    # -- end ----------------------------------------------------------------
    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        finally:
            self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        end_processes_of(self.user.uid)
        if self._writer is not None:
            os.close(self._writer)
            self._writer = None
        self._out.close()
        self._err.close()


class MacDesk:
    def __init__(self):
        self.stage = None
        self.display = None
        self._mounts = []
        self._xvfb = None
        self._runs = []
        self._users = []

    def __enter__(self):
        _run("mount", "--make-rprivate", "/")
        try:
            self._tmpfs_keeping_checkout("/tmp", "mode=1777")
            # Every desk's Xvfb is display :0 and compiles its keymap to the same file here.
            self._tmpfs("/var/lib/xkb")
            self.stage = tempfile.mkdtemp(prefix="zorvex-mac-")
            os.chmod(self.stage, 0o755)
            for name in ("passwd", "group"):
                copy = os.path.join(self.stage, name)
                shutil.copy("/etc/" + name, copy)
                os.chmod(copy, 0o644)
                self._bind(copy, "/etc/" + name)
            self._tmpfs("/var/spool/cron")
            spool = "/var/spool/cron/crontabs"
            os.makedirs(spool)
            os.chown(spool, 0, grp.getgrnam("crontab").gr_gid)
            os.chmod(spool, 0o1730)
            self._start_display()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for run in self._runs:
            run.close()
        for user in self._users:
            end_processes_of(user.uid)
        if self._xvfb is not None:
            self._xvfb.kill()
            self._xvfb.wait()
            self._xvfb = None
        for target in reversed(self._mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self._mounts = []
        return False

    def _tmpfs(self, target, options="mode=0755"):
        os.makedirs(target, exist_ok=True)
        _run("mount", "-t", "tmpfs", "-o", options, "tmpfs", target)
        self._mounts.append(target)

    def _tmpfs_keeping_checkout(self, target, options):
        """A fresh tmpfs over target, through which the build, the artefact folder and
        these tests stay where they were (for a checkout below target)."""
        here = os.path.dirname(os.path.abspath(__file__))
        tops = _tops_below(target, [APPS_DIR, ARTEFACT_DIR, here, os.getcwd()])
        fds = [os.open(top, os.O_PATH | os.O_DIRECTORY) for top in tops]
        try:
            self._tmpfs(target, options)
            for top, fd in zip(tops, fds):
                os.mkdir(top)
                _bind_fd(fd, top)
                self._mounts.append(top)
        finally:
            for fd in fds:
                os.close(fd)

    def _bind(self, source, target):
        _run("mount", "--bind", source, target)
        self._mounts.append(target)

    def _start_display(self):
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
             "-nolisten", "tcp", "-ac"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    # -- users --------------------------------------------------------------
    def add_user(self, name, home=None):
        """A desk user with its own home (any path but ':' and line feeds),
        Documents folder and temporary folder."""
        # Never the id of an earlier desk's user, whose GNUstep servers may
        # still be on their way out.
        global _next_uid
        uid = _next_uid
        _next_uid += 1
        home = home or os.path.join(self.stage, "home", name)
        os.makedirs(os.path.join(home, "Documents"))
        with open("/etc/passwd", "a") as f:
            f.write("%s:x:%d:%d::%s:/bin/sh\n" % (name, uid, uid, home))
        with open("/etc/group", "a") as f:
            f.write("%s:x:%d:\n" % (name, uid))
        user = User(name, uid, home)
        self._users.append(user)
        user.tmp = os.path.join(self.stage, "tmp-" + name)
        os.makedirs(user.tmp, mode=0o700)
        for path in (home, user.documents, user.tmp):
            os.chown(path, uid, uid)
        # The user's font cache is made before any application starts: GNUstep
        # starts its servers beside the application, and a font cache that one
        # of them is still writing leaves the other without fonts.
        self.as_user(user, "fc-cache")
        return user

    def set_crontab(self, user, text):
        _run("crontab", "-u", user.name, "-", input=text.encode())

    def crontab(self, user):
        out = subprocess.run(["crontab", "-u", user.name, "-l"], capture_output=True)
        return out.stdout.decode() if out.returncode == 0 else None

    def as_user(self, user, *args):
        return subprocess.run(args, user=user.uid, group=user.uid, extra_groups=[],
                              capture_output=True, env={"HOME": user.home, "PATH": "/usr/bin:/bin"})

    # -- applications ---------------------------------------------------------
    def bundle(self, app, extra_resources=()):
        """A copy of the application's bundle, with extra resource files
        (paths relative to Resources)."""
        target = tempfile.mkdtemp(prefix="bundle-", dir=self.stage)
        os.chmod(target, 0o755)
        bundle = os.path.join(target, app + ".app")
        shutil.copytree(os.path.join(APPS_DIR, app + ".app"), bundle)
        for relative in extra_resources:
            path = os.path.join(bundle, "Resources", relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("service\n")
        return bundle

    def start(self, app, user, env=None, bundle=None, attempts=8):
        """Launches the application and waits for its window's first state.

        GNUstep's cairo back end now and then finds no fonts while it starts
        and then crashes, hangs, or draws the window without its texts,
        before any code of the application runs; such a launch is retried."""
        bundle = bundle or self.bundle(app)
        for attempt in range(attempts):
            run = AppRun(self, app, user, env, bundle)
            self._runs.append(run)
            try:
                run.wait_event("ready", timeout=20.0)
                fonts_missing = NO_FONTS in run.stderr()
            except (AssertionError, TimeoutError):
                if NO_FONTS not in run.stderr() and run.proc.poll() is not None:
                    raise
                fonts_missing = True
            if not fonts_missing:
                return run
            run.close()
            sys.stderr.write("%s: GNUstep started without fonts, launching again\n" % app)
        raise AssertionError("%s: GNUstep started without fonts %d times" % (app, attempts))

    # -- the screen -----------------------------------------------------------
    def click(self, x, y):
        _run("xdotool", "mousemove", str(x), str(y), "click", "1", env=self._x_env())

    def screenshot(self, name):
        """Saves the screen as a test artefact; returns its path."""
        folder = ARTEFACT_DIR or self.stage
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        _run("import", "-window", "root", path, env=self._x_env())
        return path

    def _x_env(self):
        return dict(os.environ, DISPLAY=self.display)


def script_lines(path):
    with open(path, "rb") as f:
        return f.read().decode().split("\n")


def without_tag(state):
    return {k: v for k, v in state.items() if k not in ("t", "tag", "event")}

