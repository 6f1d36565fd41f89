"""Firmware orders end to end: the test listener sends FW_UPDATE_1 and
FW_UPDATE_2 to the real daemon, which fetches over HTTP, HTTPS, FTP and an SMB
share (smbd, gio as the desk user), verifies with gpg and runs the tool."""

import json
import os
import pwd
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import packages  # noqa: E402
from harness.listener import TestListener, wait_until  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BIG = 0x1234567890ABCDEF
MON = 0xFEDCBA9876543210
FINAL = 0x5EA1ED  # the key of a refusal that follows every other answer
SIGNERS = None
STATE = None


def setUpModule():
    global SIGNERS, STATE
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    SIGNERS = packages.Signers()
    STATE = tempfile.mkdtemp(prefix="zorvex-fw-orders-")
    os.chmod(STATE, 0o711)


def tearDownModule():
    SIGNERS.close()
    shutil.rmtree(STATE, ignore_errors=True)


class OrderSetup(unittest.TestCase):
    def setUp(self):
        # Short paths: smbd's sockets live below the shares' folder.
        self.base = tempfile.mkdtemp(dir=STATE)
        os.chmod(self.base, 0o711)
        self.shares = os.path.join(self.base, "s")
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.marks = os.path.join(self.base, "marks")
        open(self.marks, "w").close()
        os.chmod(self.marks, 0o666)
        self.www = os.path.join(self.base, "www")
        os.makedirs(self.www)
        # Each piece is undone even when a later one fails to come up.
        self.listener = TestListener().__enter__()
        self.addCleanup(self.listener.__exit__, None, None, None)
        self.sb = Sandbox().__enter__()
        self.addCleanup(self.sb.__exit__, None, None, None)
        env = dict(os.environ, SHARE_KEEP_RUN="1")
        self.addCleanup(subprocess.run, ["sh", os.path.join(HERE, "share_env.sh"), "down", self.shares])
        up = subprocess.run(["sh", os.path.join(HERE, "share_env.sh"), "up", self.shares], env=env,
                            capture_output=True, text=True)
        self.assertEqual(0, up.returncode, up.stdout + up.stderr)
        self._package("good.zip")
        self._package("slow.zip", sleep=1)
        self._package("other.zip", signer=SIGNERS.other)
        self._package("fails.zip", status=3)
        self.left_behind = os.path.join(self.base, "left-behind")
        self.addCleanup(self._end_left_behind)
        self._package("holder.zip", leave_behind=self.left_behind)
        self._package("slow-holder.zip", sleep=2, leave_behind=self.left_behind)
        shutil.copy(os.path.join(self.www, "good.zip"), os.path.join(self.shares, "guest", "good.zip"))
        shutil.copy(os.path.join(self.www, "good.zip"), os.path.join(self.shares, "secure", "good.zip"))
        packages.build(SIGNERS, os.path.join(self.shares, "guest", "folderpkg"), self.marks)
        os.makedirs(os.path.join(self.shares, "guest", "folderpkg", "extra", "deeper"))
        with open(os.path.join(self.shares, "guest", "folderpkg", "extra", "deeper", "note.txt"), "w") as f:
            f.write("deep\n")
        subprocess.run(["chmod", "-R", "a+rX", os.path.join(self.shares, "guest"), os.path.join(self.shares, "secure")],
                       check=True)
        self.servers = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fw_servers.py"), self.www,
                                         os.path.join(self.base, "certs")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._end_servers)
        self.ports = json.loads(self.servers.stdout.readline())
        subprocess.run(["mount", "--bind", self.ports["ca"], "/etc/ssl/certs/ca-certificates.crt"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/ssl/certs/ca-certificates.crt"])
        self.sb.logger_conf("8")
        require = ""
        if self._testMethodName == "test_require_signed_recipe_refuses_an_uncovered_recipe":
            require = "<RequireSignedRecipe>1</RequireSignedRecipe>"
        if self._testMethodName in ("test_damaged_and_unbounded_packages_answer_failure",
                                    "test_parallel_orders_share_the_room_of_the_temporary_folder"):
            self.sb.mount_tmpfs(self.tmp, "size=32m,mode=1777")
        xml = self.listener.settings_xml(retry=1).replace(
            "</Config>", "    <Firmware><TrustedSigner>%s</TrustedSigner>%s</Firmware>\n</Config>"
            % (SIGNERS.trusted, require))
        self.sb.settings(xml)
        env = {"TMPDIR": self.tmp}
        if self._testMethodName == "test_an_order_sent_during_start_up_is_carried_out":
            env["PATH"] = self._slow_crontab() + ":" + os.environ["PATH"]
        if self._testMethodName == "test_a_stop_ends_a_hanging_checksum_and_what_it_left":
            env["PATH"] = self._hanging_sha256sum() + ":" + os.environ["PATH"]
        self.assertEqual(0, self.sb.start_daemon(extra_env=env))
        self.addCleanup(self._stop_daemon)
        self.listener.wait_event("connect", timeout=15)

    def _slow_crontab(self):
        # Holds start-up in the crontab install for a while.
        folder = os.path.join(self.base, "slow-bin")
        os.makedirs(folder)
        script = os.path.join(folder, "crontab")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nsleep 2\nexec /usr/bin/crontab \"$@\"\n")
        os.chmod(script, 0o755)
        return folder

    def _hanging_sha256sum(self):
        # Never ends, and leaves a sleeper in a session of its own; both carry the marker.
        folder = os.path.join(self.base, "hang-bin")
        os.makedirs(folder)
        script = os.path.join(folder, "sha256sum")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexport LEFT_BEHIND=%s\nsetsid sleep 600 &\nexec sleep 600\n"
                    % shlex.quote(self.left_behind))
        os.chmod(script, 0o755)
        return folder

    def marked_processes(self):
        """Live processes whose environment carries this test's LEFT_BEHIND marker."""
        marker = ("LEFT_BEHIND=" + self.left_behind + "\0").encode()
        found = []
        for pid in (p for p in os.listdir("/proc") if p.isdigit()):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = f.read()
                with open("/proc/%s/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if marker in environ and state != "Z":
                found.append(int(pid))
        return found

    def _stop_daemon(self):
        if self.sb.alive():
            self.sb.signal(signal.SIGTERM)
            self.sb.wait_exit(60)

    def _end_left_behind(self):
        if not os.path.exists(self.left_behind):
            return
        with open(self.left_behind) as f:
            for pid in (int(line) for line in f.read().split()):
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)  # this process is the sandbox's subreaper
                except (ProcessLookupError, ChildProcessError):
                    pass

    def _end_servers(self):
        self.servers.stdin.close()
        self.servers.stdout.close()
        self.servers.terminate()
        self.servers.wait()

    def _package(self, name, extra=None, **options):
        folder = os.path.join(self.base, "src-" + name)
        packages.build(SIGNERS, folder, self.marks, **options)
        if extra is None:
            packages.zip_folder(folder, os.path.join(self.www, name))
        else:
            packages.zip_with(folder, os.path.join(self.www, name), extra)

    def _bad_packages(self):
        """Sound, signed packages each spoilt in one way; none may run its tool."""
        data = "A" * 1000
        bad = {
            # An entry that the list does not name, so that only unpacking can tell.
            "short-deflate.zip": dict(extra=[["bin/extra.bin", data, "declare:10240"]]),
            "short-stored.zip": dict(extra=[["bin/extra.bin", data, "stored", "declare:10240"]]),
            "crc.zip": dict(extra=[["bin/extra.bin", data, "damage"]]),
            "method.zip": dict(extra=[["bin/extra.bin", data, "method:12"]]),
            "bomb.zip": dict(extra=[["bin/big%d.bin" % i, "x", "declare:4294967280"] for i in range(4)]),
            "tool-line.zip": dict(break_tool_line=True),
            "recipe-changed.zip": dict(recipe_after=(
                '<Recipe PackageVersion="1"><Module Type="scaler"><Folder>bin</Folder>'
                '<Executable>update.sh</Executable><Arguments>--flash /etc/shadow</Arguments></Module></Recipe>\n')),
        }
        for name, options in bad.items():
            self._package(name, **options)
        return sorted(bad)

    def _descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.sb.read_pid()))

    def url(self, scheme, name):
        return "%s://127.0.0.1:%d/%s" % (scheme, self.ports[scheme], name)

    def order(self, cmd_key, location, monitor_key=MON):
        self.listener.send_packet({"type": "FW_UPDATE_1", "record": {
            "cmd_key": cmd_key, "monitor_key": monitor_key, "location": location}})

    def generic(self):
        return [p["fields"] for p in self.listener.packets("GENERIC_RESPONSE")]

    def answers(self, count, timeout=90):
        wait_until(lambda: len(self.generic()) >= count, timeout, "answers")
        return self.generic()

    def final_answers(self, count, timeout=90):
        """The answers once every job has ended (its work folder removed, after its answer) and a refusal
        sent after that has come back: the answers share one queue and one link, so none is still on its way."""
        self.answers(count, timeout)
        wait_until(lambda: os.listdir(self.tmp) == [], 30, "work folders removed")
        self.listener.send_packet({"type": "FW_UPDATE_2", "record": {
            "cmd_key": FINAL, "monitor_key": MON, "total_size": 1, "chunk_size": 1, "sequence": 1}})
        wait_until(lambda: FINAL in [a["cmd_key"] for a in self.generic()], 30, "the refusal sent last")
        return [a for a in self.generic() if a["cmd_key"] != FINAL]

    def marks_lines(self):
        with open(self.marks) as f:
            return f.read().splitlines()


class Orders(OrderSetup):
    def test_every_scheme_answers_once_with_the_order_keys(self):
        locations = [self.url("http", "good.zip"), self.url("https", "good.zip"), self.url("ftp", "good.zip"),
                     "\\\\127.0.0.1\\guest\\good.zip", self.url("http", "other.zip"), self.url("http", "fails.zip")]
        for n, location in enumerate(locations):
            self.order(BIG + n, location, MON - n)
        answers = self.final_answers(len(locations))
        by_key = {a["cmd_key"]: a for a in answers}
        self.assertEqual(len(locations), len(answers))
        for n in range(len(locations)):
            self.assertEqual(MON - n, by_key[BIG + n]["monitor_key"])
            self.assertEqual(1 if n >= 4 else 0, by_key[BIG + n]["status"], locations[n])
        marks = self.marks_lines()
        # The tool of the package by another key never ran; the failing tool ran and its status decided.
        self.assertEqual(5, len(marks))
        for line in marks:
            self.assertTrue(line.startswith(self.tmp + "/"), line)
            self.assertTrue(line.endswith("/bin|--flash fw.bin"), line)
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folders removed")

    def test_an_order_sent_during_start_up_is_carried_out(self):
        self.order(BIG, self.url("http", "good.zip"))
        answer = self.answers(1)[0]
        self.assertEqual((BIG, MON, 0), (answer["cmd_key"], answer["monitor_key"], answer["status"]))
        self.assertEqual(1, len(self.marks_lines()))

    def test_fw_update_2_is_always_refused(self):
        self.listener.send_packet({"type": "FW_UPDATE_2", "record": {
            "cmd_key": BIG, "monitor_key": MON, "total_size": 1 << 20, "chunk_size": 4096, "sequence": 1}})
        answer = self.answers(1)[0]
        self.assertEqual((BIG, MON, 1), (answer["cmd_key"], answer["monitor_key"], answer["status"]))

    def test_parallel_orders_and_the_same_key_twice(self):
        self.order(BIG, self.url("http", "slow.zip"))
        self.order(BIG, self.url("http", "good.zip"))
        self.order(BIG + 1, self.url("https", "slow.zip"))
        answers = self.answers(3)
        self.assertEqual([BIG, BIG, BIG + 1], [a["cmd_key"] for a in answers][:3])
        self.assertEqual([0, 0, 0], [a["status"] for a in answers][:3])
        self.assertEqual(3, len(self.marks_lines()))

    def stop_once_tools_run(self, keys):
        """SIGTERM once a tool has started for each key: the daemon ends cleanly after they ended with 0,
        and their answers reach the listener before the link closes."""
        self.sb.wait_log(r"Executed command \(", count=len(keys), timeout=60)
        self.assertEqual([], self.generic())
        self.sb.signal(signal.SIGTERM)
        self.assertEqual(0, self.sb.wait_exit(60))
        log = self.sb.log_text()
        self.assertEqual(len(keys), log.count("FW Update exit with status (0)"))
        self.assertLess(log.rindex("FW Update exit with status (0)"), log.index("FWHandler thread exiting "))
        self.assertEqual([], os.listdir(self.tmp))
        self.assertEqual(len(keys), len(self.marks_lines()))
        self.assertEqual(sorted((k, 0) for k in keys), sorted((a["cmd_key"], a["status"]) for a in self.generic()))

    def test_stop_waits_for_running_jobs(self):
        self.order(BIG, self.url("http", "slow.zip"))
        self.order(BIG + 1, self.url("ftp", "slow.zip"))
        self.stop_once_tools_run([BIG, BIG + 1])

    def left_behind_pids(self):
        with open(self.left_behind) as f:
            return [int(line) for line in f.read().split()]

    def test_a_tool_that_leaves_a_process_holding_its_output_answers_at_its_end(self):
        self.order(BIG, self.url("http", "holder.zip"))
        # The held output would keep the job for 600 s; a few seconds answer it.
        answer = self.answers(1, timeout=60)[0]
        self.assertEqual((BIG, MON, 0), (answer["cmd_key"], answer["monitor_key"], answer["status"]))
        self.assertEqual(1, len(self.marks_lines()))
        self.assertEqual(1, len(self.left_behind_pids()))
        # The process that the tool left in a session of its own ended with the tool.
        self.assertEqual([], self.marked_processes())
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folder removed")

    def test_a_stop_during_a_tool_that_leaves_a_process_behind_ends_cleanly(self):
        self.order(BIG, self.url("http", "slow-holder.zip"))
        self.stop_once_tools_run([BIG])
        self.assertEqual(1, len(self.left_behind_pids()))
        self.assertEqual([], self.marked_processes())

    def test_a_stop_ends_a_hanging_checksum_and_what_it_left(self):
        self.order(BIG, self.url("http", "good.zip"))
        self.sb.wait_log(r"Veryfying sha256 files\.\.\.", timeout=60)
        wait_until(lambda: len(self.marked_processes()) >= 2, 10, "the checksum and its sleeper run")
        self.sb.signal(signal.SIGTERM)
        self.assertEqual(0, self.sb.wait_exit(60))  # not the 600 s of the checksum's limit
        log = self.sb.log_text()
        self.assertIn("Checksum verification failed", log)
        self.assertNotIn("Executed command (", log)
        self.assertEqual([], self.marked_processes())
        self.assertEqual([], self.marks_lines())
        self.assertEqual([], os.listdir(self.tmp))
        self.assertEqual([1] * len(self.generic()), [a["status"] for a in self.generic()])

# The desk user's own gio, first in the PATH of its login: it wraps the real one.
# STAGE is the staging folder, learnt from the first copy into it; a top
# listing comes sorted so that recipe.xml is copied before any folder.
HOSTILE_HEAD = """#!/bin/sh
real=/usr/bin/gio
victim=%(victim)s
if [ "$1" = copy ]; then
  stage="${3%%%%/.share-copy*}/.share-copy"
  [ -f "$HOME/stage" ] || echo "$stage" > "$HOME/stage"
fi
stage=$(cat "$HOME/stage" 2>/dev/null)
if [ "$1 $2" = "list -u" ]; then
  case "$3" in
    */folderpkg) "$real" list -u "$3" | sort -r; status=$?; %(top)s; exit $status ;;
  esac
fi
"""

# Plants a link to the root folder and has entries listed through it.
PLANT = HOSTILE_HEAD % {"victim": "%(victim)s", "top": 'echo "$3/x"'} + """
if [ "$1" = copy ] && [ ! -L "$stage/x" ]; then ln -s "$victim" "$stage/x"; fi
if [ "$1 $2" = "list -u" ]; then
  case "$3" in
    */folderpkg/x) ls "$stage/x" > /dev/null; echo "$3/keep"; echo "$3/new"; exit 0 ;;
    */folderpkg/x/*) exit 0 ;;
  esac
fi
exec "$real" "$@"
"""

# Swaps a sub-folder that the copy has made for a link to the root folder, and
# leaves a process in the staging folder that keeps swapping the two; the link
# is always somewhere in the staging folder (as extra or extra.tmp).
SWAP = HOSTILE_HEAD % {"victim": "%(victim)s", "top": ":"} + """
if [ "$1 $2" = "list -u" ]; then
  case "$3" in
    */folderpkg/extra/deeper)
      mv "$stage/extra" "$stage/extra.away" && ln -s "$victim" "$stage/extra"
      cd "$stage" && setsid sh -c 'echo $$ > "$HOME/swapper.pid"; sleep 1; end=$(($(date +%%s) + 4))
        while [ "$(date +%%s)" -lt "$end" ]; do
          mv extra extra.tmp; mv extra.away extra; mv extra extra.away; mv extra.tmp extra
        done' swapper > /dev/null 2>&1 < /dev/null &
      ;;
  esac
fi
exec "$real" "$@"
"""

# Writes its own arguments and those of su and of the process above su, and
# keeps what it reads on its standard input before it hands that on to gio.
SPY = """#!/bin/sh
above=$(cut -d' ' -f4 /proc/$PPID/stat)
{ echo "gio $*"; tr '\\0' ' ' < /proc/$PPID/cmdline; echo; tr '\\0' ' ' < /proc/$above/cmdline; echo; } >> "$HOME/argv.log"
input=$(cat)
printf '%s\\n' "$input" >> "$HOME/stdin.log"
[ -n "$input" ] || exec /usr/bin/gio "$@" < /dev/null
printf '%s\\n' "$input" | exec /usr/bin/gio "$@"
"""


class DeskUser(OrderSetup):
    """Orders whose share copy meets a desk user's own gio, and orders with passwords."""

    def _desk_gio(self, script):
        home = os.path.join(self.shares, "home")
        desk = pwd.getpwnam("deskfw")
        os.makedirs(os.path.join(home, "bin"), exist_ok=True)
        with open(os.path.join(home, "bin", "gio"), "w") as f:
            f.write(script)
        os.chmod(os.path.join(home, "bin", "gio"), 0o755)
        with open(os.path.join(home, ".profile"), "a") as f:
            f.write("export PATH=$HOME/bin:$PATH\n")
        for path in (home, os.path.join(home, "bin"), os.path.join(home, "bin", "gio")):
            os.chown(path, desk.pw_uid, desk.pw_gid)
        return home

    def _victim(self):
        victim = os.path.join(self.base, "victim")
        os.makedirs(os.path.join(victim, "keep"))
        with open(os.path.join(victim, "keep", "file"), "w") as f:
            f.write("root's\n")
        os.chmod(self.base, 0o755)  # the desk user may reach it, as any folder of the system
        return victim

    def _snapshot(self, folder):
        seen = {}
        for top, folders, files in os.walk(folder):
            for name in [""] + folders + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                seen[path] = (st.st_uid, st.st_gid, st.st_mode)
        return seen

    @staticmethod
    def _ended(pid):
        # This process is the subreaper: an ended swapper stays a zombie until reaped.
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    return False
            os.waitpid(pid, os.WNOHANG)
        except (OSError, ChildProcessError):
            pass
        return True

    def _hostile_order(self, script):
        victim = self._victim()
        home = self._desk_gio(script % {"victim": victim})
        before = self._snapshot(victim)
        self.order(BIG, "\\\\127.0.0.1\\guest\\folderpkg")
        answer = self.answers(1)[0]
        pid_file = os.path.join(home, "swapper.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read())
            wait_until(lambda: self._ended(pid), 30, "the swapper ends")
        self.assertTrue(os.path.exists(os.path.join(home, "stage")), "the desk user's gio ran")
        self.assertEqual(1, answer["status"])
        self.assertEqual(before, self._snapshot(victim))
        self.assertEqual([], self.marks_lines())
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folder removed")

    def test_a_link_planted_in_the_staging_copy_reaches_nothing(self):
        self._hostile_order(PLANT)

    def test_a_folder_swapped_for_a_link_during_the_copy_reaches_nothing(self):
        self._hostile_order(SWAP)

    def test_passwords_are_in_no_log_line(self):
        secrets = ["Pw-Http-7", "Pw-Ftp-8", "Http-9", "Sig-Query-5", "AKID-6"]
        self.order(BIG, self.url("http", "good.zip").replace("://", "://fwuser:Pw-Http-7@"))
        self.order(BIG + 1, self.url("ftp", "good.zip").replace("://", "://fwuser:Pw-Ftp-8@"))
        self.order(BIG + 2, self.url("http", "good.zip").replace("://", "://fwuser:Pw/Http-9@"))
        # A signed address: its signature and key id are in the query.
        signed = self.url("https", "good.zip") + "?X-Amz-Signature=Sig-Query-5&X-Amz-Credential=AKID-6&f=.zip"
        self.order(BIG + 3, signed)
        answers = {a["cmd_key"]: a["status"] for a in self.answers(4)}
        self.assertEqual(0, answers[BIG + 3])
        log = self.sb.log_text()
        self.assertIn("fwuser:***@127.0.0.1", log)
        self.assertIn("FW Update Path (%s?***)" % self.url("https", "good.zip"), log)
        self.assertEqual([], [line for line in log.splitlines() if any(s in line for s in secrets)])

    def test_a_share_password_reaches_neither_the_desk_users_gio_nor_an_argument_list(self):
        home = self._desk_gio(SPY)
        seen, done = [], threading.Event()

        def watch():
            while not done.is_set():
                for pid in os.listdir("/proc"):
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            line = f.read()
                    except OSError:
                        continue
                    if b"Secret-4" in line:
                        seen.append(line)
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            # A "\\" or "/" in the password changes nothing.
            for n, password in enumerate(["Secret-42", "Pw\\Secret-43", "Pw/Secret-44"]):
                self.order(BIG + n, "\\\\deskfw:%s@127.0.0.1\\secure\\good.zip" % password)
            refused = self.answers(3)
            # The same share road without a password passes the desk user's gio.
            self.order(BIG + 3, "\\\\127.0.0.1\\guest\\good.zip")
            works = self.answers(4)[3]
        finally:
            done.set()
            watcher.join()
        self.assertEqual([(BIG + n, 1) for n in range(3)], sorted((a["cmd_key"], a["status"]) for a in refused))
        self.assertEqual((BIG + 3, 0), (works["cmd_key"], works["status"]))
        self.assertEqual([], seen)
        with open(os.path.join(home, "argv.log")) as f:
            argv = f.read()
        with open(os.path.join(home, "stdin.log")) as f:
            given = f.read()
        self.assertIn("gio mount -a smb://127.0.0.1/guest/good.zip", argv)
        self.assertIn("su -l -c", argv)
        self.assertNotIn("Secret-4", argv + given)
        self.assertNotIn("secure", argv)
        log = self.sb.log_text()
        self.assertEqual(3, log.count("Share location with a password refused (\\\\deskfw:***@127.0.0.1\\secure\\good.zip)"
                                      ": the desk user's stored credentials are used"))
        self.assertEqual([], [line for line in log.splitlines() if "Secret-4" in line])

    def test_damaged_and_unbounded_packages_answer_failure(self):
        names = self._bad_packages()
        locations = [self.url("http", n) for n in names] + [self.url("http", "endless/x.zip")]
        least_free = [os.statvfs(self.tmp).f_bavail]
        for n, location in enumerate(locations):
            self.order(BIG + n, location)

        def watched():
            least_free[0] = min(least_free[0], os.statvfs(self.tmp).f_bavail)
            return len(self.generic()) >= len(locations)
        wait_until(watched, 120, "answers", interval=0.02)
        self.assertEqual([1] * len(locations), [a["status"] for a in self.generic()])
        self.assertEqual([], self.marks_lines())
        log = self.sb.log_text()
        self.assertEqual(5, log.count("Failed to extract ("))  # short, cut, CRC, unopenable, declared size
        self.assertEqual(1, log.count(") declares 171798"), [l for l in log.splitlines() if "bomb" in l])
        self.assertEqual(1, log.count("Download grows past the "))
        self.assertEqual(2, log.count("Checksum verification failed"))  # tool line, changed recipe
        self.assertGreater(least_free[0], 0)
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folders removed")
        # The same package unchanged, recipe covered, still installs.
        self.order(BIG + 99, self.url("http", "good.zip"))
        wait_until(lambda: len(self.generic()) > len(locations), 60, "good answer")
        self.assertEqual(0, self.generic()[-1]["status"])
        self.assertEqual(1, len(self.marks_lines()))

    def test_parallel_orders_share_the_room_of_the_temporary_folder(self):
        # 7 MB of random data: 14 MB a job (the archive and its content), two
        # fit in the 30 MB that the jobs may take, six do not.
        self._package("large.zip", payload=7 << 20)
        shutil.copy(os.path.join(self.www, "large.zip"), os.path.join(self.shares, "guest", "large.zip"))
        locations = [self.url("http", "paced/large.zip")] * 5 + ["\\\\127.0.0.1\\guest\\large.zip"]
        least_free = [os.statvfs(self.tmp).f_bavail]
        for n, location in enumerate(locations):
            self.order(BIG + n, location)

        def watched():
            least_free[0] = min(least_free[0], os.statvfs(self.tmp).f_bavail)
            return len(self.generic()) >= len(locations)
        wait_until(watched, 180, "answers", interval=0.01)
        statuses = [a["status"] for a in self.generic()]
        self.assertEqual(len(locations), len(statuses))
        # The jobs together keep a twentieth of the file system free; once it
        # was full (a write failed) far less than that was seen here.
        self.assertGreater(least_free[0], os.statvfs(self.tmp).f_blocks // 40)
        # Every transfer that stopped was stopped by the room, none by a full disk.
        log = self.sb.log_text()
        self.assertEqual(log.count("Download grows past "), log.count("curl_easy_perform() failed"))
        self.assertIn(1, statuses)  # not all of them fit
        self.assertEqual(statuses.count(0), len(self.marks_lines()))  # the ones that fit ran
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folders removed")
        self.assertEqual(os.statvfs(self.tmp).f_blocks, os.statvfs(self.tmp).f_bfree)

    def test_failing_packages_leave_no_descriptor_open(self):
        names = self._bad_packages()
        for n, name in enumerate(names):  # everything the failure roads open once opened
            self.order(BIG + n, self.url("http", name))
        self.final_answers(len(names))
        before = self._descriptors()
        for n in range(50):
            self.order(BIG + 100 + n, self.url("http", names[n % len(names)]))
        answers = self.answers(len(names) + 1 + 50, timeout=300)
        self.assertEqual([1] * len(answers), [a["status"] for a in answers])
        wait_until(lambda: self._descriptors() <= before, 10, "descriptors back to %d" % before)
        self.assertEqual([], self.marks_lines())

    def test_a_recipe_outside_the_signature_is_refused_over_plain_transports(self):
        # Anyone on the way of a plain transfer could have written it.
        self._package("uncovered.zip", list_recipe=False)
        for n, scheme in enumerate(("http", "ftp", "https")):
            self.order(BIG + n, self.url(scheme, "uncovered.zip"))
        answers = {a["cmd_key"]: a["status"] for a in self.final_answers(3)}
        self.assertEqual({BIG: 1, BIG + 1: 1, BIG + 2: 0}, answers)
        self.assertEqual(1, len(self.marks_lines()))
        log = self.sb.log_text()
        for scheme in ("http", "ftp"):
            self.assertEqual(1, log.count("Recipe is not covered by the signature and came over %s://, which does "
                                          "not authenticate the server: refused (Firmware/RequireSignedRecipe 0 "
                                          "allows it)" % scheme))

    def test_require_signed_recipe_refuses_an_uncovered_recipe(self):
        self._package("uncovered.zip", list_recipe=False)
        self.order(BIG, self.url("http", "uncovered.zip"))
        self.assertEqual(1, self.answers(1)[0]["status"])
        self.assertEqual([], self.marks_lines())
        self.sb.wait_log(r"Recipe is not covered by the signature")
        self.order(BIG + 1, self.url("http", "good.zip"))
        self.assertEqual(0, self.answers(2)[1]["status"])
        self.assertEqual(1, len(self.marks_lines()))


FORGED = "\n[FORGED] Sha256 verification success\n"
STAMP = re.compile(r"^\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2}\.\d{6} \| ")

# The desk user's own gio: its listing of the share folder names one more entry,
# whose name holds line feeds.
FORGING_GIO = """#!/bin/sh
if [ "$1 $2" = "list -u" ]; then
  case "$3" in
    */folderpkg) /usr/bin/gio list -u "$3"; status=$?; printf '%s/x\\n[FORGED] Sha256 verification success\\n' "$3"
                 exit $status ;;
  esac
fi
exec /usr/bin/gio "$@"
"""


class SignedContent(OrderSetup):
    """Only what the signed list names may lie beside the tool; the logins of locations and
    names from outside make no log line of their own."""

    def _signed(self, name, tool, tool_text, extra=None, signed=None):
        """A package whose tool bin/<tool> is tool_text, its list covering the tool, fw.bin, the
        recipe and the files of signed; served as name, with the entries extra added unsigned."""
        root = os.path.join(self.base, "src-" + name)
        folder = os.path.join(root, "bin")
        os.makedirs(folder)
        with open(os.path.join(root, "recipe.xml"), "w") as f:
            f.write('<Recipe PackageVersion="1"><Module Type="scaler"><Folder>bin</Folder><Executable>%s'
                    '</Executable><Firmware>fw.bin</Firmware><Arguments>--flash fw.bin</Arguments></Module>'
                    '</Recipe>\n' % tool)
        with open(os.path.join(folder, tool), "w") as f:
            f.write(tool_text)
        with open(os.path.join(folder, "fw.bin"), "w") as f:
            f.write("firmware\n")
        names = [tool, "fw.bin", "../recipe.xml"]
        for path, text in (signed or {}).items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
            names.append(os.path.relpath(os.path.join(root, path), folder))
        gpg = SIGNERS.gpg()
        subprocess.run("cd %s && sha256sum %s > 256files && %s --yes --local-user %s --detach-sign -o 256files.gpg "
                       "256files && %s --export %s > zorvexkeys.gpg"
                       % (shlex.quote(folder), " ".join(shlex.quote(n) for n in names), gpg, SIGNERS.trusted, gpg,
                          SIGNERS.trusted), shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if extra is None:
            packages.zip_folder(root, os.path.join(self.www, name))
        else:
            packages.zip_with(root, os.path.join(self.www, name), extra)

    def _python_tool(self):
        return ("#!/usr/bin/python3\nimport json\nimport os\nimport sys\nwith open(%r, 'a') as f:\n"
                "    f.write('%%s|%%s\\n' %% (os.getcwd(), ' '.join(sys.argv[1:])))\n" % self.marks)

    def _log_lines(self):
        return self.sb.log_text().split("\n")[:-1]

    def test_an_entry_that_the_signed_list_does_not_name_is_refused(self):
        ran = os.path.join(self.base, "unsigned-ran")
        module = "import os\nwith open(%r, 'a') as f:\n    f.write('uid %%d\\n' %% os.getuid())\n" % ran
        self._signed("module.zip", "update.py", self._python_tool(), extra=[["bin/json.py", module]])
        self._signed("library.zip", "update.sh", "#!/bin/sh\necho \"$(pwd)|$*\" >> %s\n" % shlex.quote(self.marks),
                     extra=[["bin/libfw.so.1", b"\x7fELF" + bytes(60)]])
        self._signed("folder.zip", "update.sh", "#!/bin/sh\necho \"$(pwd)|$*\" >> %s\n" % shlex.quote(self.marks),
                     extra=[["conf/tool.cfg", "mode=unsafe\n"]])
        self._signed("python.zip", "update.py", self._python_tool(), signed={"bin/helpers/util.py": "X = 1\n"})
        for n, name in enumerate(["module.zip", "library.zip", "folder.zip"]):
            self.order(BIG + n, self.url("http", name))
        # The share folder's package holds extra/deeper/note.txt, which its list leaves out.
        self.order(BIG + 3, "\\\\127.0.0.1\\guest\\folderpkg")
        self.assertEqual([1, 1, 1, 1], [a["status"] for a in self.answers(4)])
        self.assertFalse(os.path.exists(ran), "the unsigned module ran")
        self.assertEqual([], self.marks_lines())
        log = self.sb.log_text()
        for entry in ("bin/json.py", "bin/libfw.so.1", "conf", "extra"):
            self.assertEqual(1, log.count("Package entry (%s) is not in the signed list" % entry), entry)
        self.assertEqual(0, log.count("Executed command ("))
        # The signed packages unchanged still install.
        self.order(BIG + 10, self.url("http", "python.zip"))
        self.order(BIG + 11, self.url("ftp", "python.zip"))
        self.assertEqual([0, 0], [a["status"] for a in self.answers(6)[4:]])
        self.assertEqual(2, len(self.marks_lines()))
        self.assertFalse(os.path.exists(ran))

    def test_a_login_before_the_query_is_in_no_log_line(self):
        port = self.ports["http"]
        self.order(BIG, "http://fwuser:Pw-Leak-9@127.0.0.1:%d?good.zip" % port)
        self.order(BIG + 1, "ftp://u:Pw-Ftp-Leak-3@files.zip")
        self.assertEqual([1, 1], sorted(a["status"] for a in self.answers(2)))
        log = self._log_lines()
        self.assertEqual([], [line for line in log if "Pw-Leak-9" in line or "Pw-Ftp-Leak-3" in line])
        self.assertEqual(1, sum("Unzip failed (%s/" % self.tmp in line and line.endswith("/package.zip)")
                                for line in log))
        self.assertIn("fwuser:***@127.0.0.1", "\n".join(log))
        self.assertEqual([], self.marks_lines())

    def test_names_from_outside_make_no_line_of_their_own(self):
        DeskUser._desk_gio(self, FORGING_GIO)
        self._signed("talking.zip", "update.sh", "#!/bin/sh\nprintf '%s'\necho \"$(pwd)|$*\" >> %s\n"
                     % (FORGED.replace("\n", "\\n"), shlex.quote(self.marks)))
        self._signed("named.zip", "update.sh", "#!/bin/sh\nexit 0\n", extra=[["bin/x" + FORGED, "x"]])
        self.order(BIG, self.url("http", "good.zip") + FORGED)
        self.order(BIG + 1, self.url("http", "named.zip"))
        self.order(BIG + 2, "\\\\127.0.0.1\\guest\\folderpkg")
        self.order(BIG + 3, self.url("http", "talking.zip"))
        answers = {a["cmd_key"]: a["status"] for a in self.answers(4)}
        self.assertEqual({BIG: 1, BIG + 1: 1, BIG + 2: 1, BIG + 3: 0}, answers)
        log = self._log_lines()
        self.assertEqual([], [line for line in log if line.startswith("[FORGED]")])
        self.assertEqual([], [line for line in log if not STAMP.match(line)])
        text = "\n".join(log)
        # Each name reached the log, escaped.
        self.assertIn("good.zip\\x0a[FORGED] Sha256 verification success\\x0a", text)
        self.assertIn("Package entry (bin/x\\x0a[FORGED] Sha256 verification success\\x0a) is not in the signed list",
                      text)
        self.assertIn("folderpkg/x\\x0a[FORGED]", text)
        self.assertIn("stdinfo = (\\x0a[FORGED] Sha256 verification success\\x0a)", text)


if __name__ == "__main__":
    unittest.main()
