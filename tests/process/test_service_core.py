"""The daemon's process frame: start-up, settings, log threshold, stop and hot-plug signals."""

import datetime
import os
import queue
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import clock_lock
from harness.hub import Hub, code, get
from harness.monitors import SimMonitor
from harness.sandbox import Sandbox, LOG_DIR, WORK_DIR

JOIN_LINES = ["ResponseThreadHandle completed", "CommandThreadHandle completed",
              "ServerThreadHandle completed", "SchedulerThreadHandle completed",
              "SchNotifierThreadHandle completed", "FWUPThreadHandle completed",
              "CmdWDThreadHandle completed"]
STARTED = r"Waiting for thread execute complete"
PID_PATH = "/run/ZorvexDisplayService.pid"
LOCK_PATH = "/run/ZorvexDisplayService.lock"
NOTIFY_SCRIPT = os.path.join(os.environ.get("ZORVEX_SOURCE_DIR", ""), "packaging", "notify_scheduler.sh")
USAGE = r"Usage: ZorvexDisplayService \[-h \| --help \| -V \| --version\]\n"
NOBODY = 65534


def stamp(line):
    return datetime.datetime.strptime(line.split(" | ", 1)[0], "%Y-%m-%d, %H:%M:%S.%f")


def lines_with(sb, text):
    return [line for line in sb.log_text().splitlines() if text in line]


def sync_syslog(sb):
    """Returns once every datagram sent to /dev/log before this call has been collected."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(b"<13>zorvex-test: barrier", "/dev/log")
    sb.wait_syslog(r"^barrier$")
    return [m for m in sb.syslog_messages() if m["ident"] != "zorvex-test"]


def files_below(folder):
    return {os.path.join(top, name) for top, _, names in os.walk(folder) for name in names}


def index_in_order(messages, wanted):
    """Positions of the wanted messages, each after the previous one; fails when one is missing."""
    positions, start = [], 0
    for text in wanted:
        for i in range(start, len(messages)):
            if messages[i].rstrip("\n").startswith(text):
                positions.append(i)
                start = i + 1
                break
        else:
            raise AssertionError("%r missing after position %d" % (text, start))
    return positions


class StartUp(unittest.TestCase):
    def test_start_returns_at_once_and_daemon_runs_in_new_session(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            began = time.monotonic()
            self.assertEqual(sb.start_daemon(), 0)
            self.assertLess(time.monotonic() - began, 10)
            with open("/run/ZorvexDisplayService.pid") as f:
                self.assertEqual(f.read(), "%d\n" % sb.daemon_pid)
            self.assertTrue(os.path.samefile("/proc/%d/exe" % sb.daemon_pid, sb.daemon))
            with open("/proc/%d/stat" % sb.daemon_pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            session, tty = int(fields[3]), int(fields[4])
            self.assertNotEqual(session, os.getsid(0))
            self.assertNotEqual(session, sb.daemon_pid)  # grandchild: not the session leader
            self.assertEqual(tty, 0)
            sb.wait_log(STARTED)  # the PID file is written before the change of folder
            self.assertEqual(os.readlink("/proc/%d/cwd" % sb.daemon_pid), WORK_DIR)
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)
            self.assertTrue(os.path.exists("/run/ZorvexDisplayService.pid"))

    def test_missing_working_folder_ends_start_with_status_1(self):
        with Sandbox() as sb:
            os.rmdir(WORK_DIR)
            # The started process waits for the daemon's outcome and hands it on.
            self.assertEqual(sb.start_daemon(), 1)
            self.assertIn("Config directory doesnot exists.", sb.start_stderr)
            self.assertEqual(sb.wait_exit(), 1)
            entry = sb.wait_syslog(r"^Config directory doesnot exists\. {26}Install the app again")
            self.assertIsNotNone(entry)
            self.assertEqual(sb.read_pid(), sb.daemon_pid)

    def test_a_daemon_that_dies_before_its_word_fails_the_start(self):
        with Sandbox() as sb:
            # No file may grow: the PID file's write kills the daemon (SIGXFSZ), no core.
            self.assertEqual(sb.start_daemon(limits={"fsize": 0, "core": 0}), 1)
            self.assertIn("the daemon ended during start-up", sb.start_stderr)
            self.assertIsNone(sb.read_pid())
            self.assertEqual([], sb.daemons())
            messages = [e["message"] for e in sb.syslog_messages()]
            self.assertTrue([m for m in messages if m.startswith("PID Path is")], messages)
            self.assertFalse([m for m in messages if m.startswith("Valdry daemonization completed")])

    def test_missing_run_folder_is_created(self):
        with Sandbox() as sb:
            sb.mount_tmpfs("/var")  # no /var/run below it
            sb.mount_tmpfs("/var/log")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_syslog(r"^Valdry daemonization completed")
            self.assertTrue(os.path.isdir("/var/run"))
            with open("/var/run/ZorvexDisplayService.pid") as f:
                pid = int(f.read())
            sb.daemon_pid = pid
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_default_settings_written_and_private(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)
            text = sb.read_work_file("ZorvexDisplayService.xml")
            self.assertIn('<?xml version="1.0" encoding="utf-8"?>', text)
            self.assertRegex(text, r'<Config Version="1">\s*<Server Secure="1">\s*<Address>[^<]*'
                                   r'/ZorvexMorvaneHostListener</Address>\s*<RetryInterval>5</RetryInterval>'
                                   r'\s*</Server>\s*<Monitor>\s*<PollInterval>20</PollInterval>\s*</Monitor>'
                                   r'\s*<Scheduler>\s*<NotificationInterval>300</NotificationInterval>')
            self.assertIn("\n    <Server", text)  # four blanks a level
            self.assertIn("Poll Interval is 20 ", sb.log_text())
            mode = os.stat(os.path.join(WORK_DIR, "ZorvexDisplayService.xml")).st_mode
            self.assertFalse(mode & (stat.S_IWGRP | stat.S_IWOTH))
            for path in sb.log_files():
                self.assertFalse(os.stat(path).st_mode & (stat.S_IWGRP | stat.S_IWOTH))
            # The log is root's and its group's alone.
            self.assertEqual(0o750, stat.S_IMODE(os.stat(LOG_DIR).st_mode))
            self.assertEqual([0o640], list({stat.S_IMODE(os.stat(path).st_mode) for path in sb.log_files()}))
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_existing_settings_are_read(self):
        with Sandbox() as sb:
            sb.logger_conf("7")
            xml = ('<?xml version="1.0" encoding="utf-8"?>\n<Config Version="1"><Server Secure="0">'
                   '<Address>127.0.0.1:9/ZorvexMorvaneHostListener</Address></Server>'
                   '<Monitor><PollInterval> 30 </PollInterval></Monitor></Config>\n')
            sb.settings(xml)
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(r"Poll Interval is 30 ")
            self.assertEqual(sb.read_work_file("ZorvexDisplayService.xml"), xml)
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)


class Install(unittest.TestCase):
    def test_installed_daemon_runs_from_its_layout(self):
        stage = tempfile.mkdtemp(prefix="zorvex-install-")
        try:
            env = dict(os.environ, DESTDIR=stage)
            subprocess.run(["cmake", "--install", os.environ["ZORVEX_BUILD_DIR"]], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            binary = os.path.join(stage, "opt/ZorvexDisplayService/bin/ZorvexDisplayService")
            unit = os.path.join(stage, "lib/systemd/system/ZorvexDisplayService.service")
            self.assertTrue(os.access(binary, os.X_OK))
            self.assertTrue(os.path.isdir(os.path.join(stage, "etc/opt/ZorvexDisplayService")))
            with open(unit) as f:
                text = f.read()
            self.assertIn("Type=forking", text)
            self.assertIn("PIDFile=/run/ZorvexDisplayService.pid", text)
            self.assertIn("\nKillMode=mixed\n", text)
            with Sandbox(daemon=binary) as sb:
                shutil.copy(os.path.join(stage, "etc/opt/ZorvexDisplayService/logger.conf"), WORK_DIR)
                self.assertEqual(sb.start_daemon(), 0)
                sb.wait_log(STARTED)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
            level = os.path.join(stage, "etc/opt/ZorvexDisplayService/logger.conf")
            with open(level) as f:
                self.assertEqual(f.read().strip(), "7")
            with open(level, "w") as f:
                f.write("4\n")
            subprocess.run(["cmake", "--install", os.environ["ZORVEX_BUILD_DIR"]], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            with open(level) as f:
                self.assertEqual(f.read(), "4\n", "a reinstall kept the administrator's log level")
        finally:
            shutil.rmtree(stage, ignore_errors=True)


def pipe_identity():
    st = os.lstat(os.path.join(WORK_DIR, "PipeZorvexDisplayService"))
    # The change time tells a new pipe from the old one when its inode number is reused.
    return (st.st_dev, st.st_ino, st.st_ctime_ns) if stat.S_ISFIFO(st.st_mode) else None


def crontab_file():
    return "/var/spool/cron/crontabs/root"


class SingleInstance(unittest.TestCase):
    def test_second_start_is_refused_before_it_touches_anything(self):
        from harness.listener import TestListener
        # A set of the clock anywhere on the machine rebuilds the crontab compared below.
        with clock_lock.shared(), TestListener() as listener, Sandbox() as sb:
            sb.logger_conf("8")
            sb.settings(listener.settings_xml(retry=1))
            self.assertEqual(sb.start_daemon(), 0)
            first = sb.daemon_pid
            listener.wait_event("connect")
            sb.wait_log(STARTED)
            pid_file = os.stat(PID_PATH)
            crontab = os.stat(crontab_file())
            pipe = pipe_identity()
            sb.clear_syslog()
            self.assertEqual(sb.start_daemon(), 1)
            self.assertIn("already running (pid %d)" % first, sb.start_stderr)
            entry = sb.wait_syslog(r"already running \(pid %d\)" % first)
            self.assertEqual(entry["priority"], 3)
            # An argument is refused before the lock is even looked at.
            self.assertEqual(sb.start_daemon(args=("some", "argument")), 2)
            self.assertRegex(sb.start_stderr, USAGE)
            time.sleep(1)  # what a second instance would do, it does at once
            self.assertEqual(sb.daemon_pid, first)
            self.assertTrue(sb.alive())
            after = os.stat(PID_PATH)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (pid_file.st_ino, pid_file.st_mtime_ns))
            self.assertEqual(sb.read_pid(), first)
            self.assertEqual(os.stat(crontab_file()).st_mtime_ns, crontab.st_mtime_ns)
            self.assertEqual(pipe_identity(), pipe)
            self.assertEqual(len(listener.records("connect")), 1)
            messages = [m["message"] for m in sb.syslog_messages()]
            self.assertFalse([m for m in messages if m.startswith("Valdry daemonization completed")])
            # The first still hears cron.
            subprocess.run([NOTIFY_SCRIPT, "REFRESH"], check=True)
            sb.wait_log(r"Crontab updated")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_the_sandbox_ends_every_daemon_it_started(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            first = sb.daemon_pid
            sb.wait_log(STARTED)
            for path in (PID_PATH, LOCK_PATH):  # the next start finds no instance running and goes on
                os.unlink(path)
            self.assertEqual(sb.start_daemon(), 0)
            self.assertNotEqual(first, sb.daemon_pid)
            self.assertEqual(sorted([first, sb.daemon_pid]), sb.daemons())
        left = [pid for pid in (first, sb.daemon_pid) if os.path.exists("/proc/%d" % pid)]
        for pid in left:  # what the sandbox should have ended
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.assertEqual([], left, "daemons outlived their sandbox")

    def test_a_lock_held_by_another_user_keeps_no_start_away(self):
        # A desk user locks every file of the daemon's in /run that it can open,
        # waiting for the daemon to let go; the next start still comes up.
        locker = ("import fcntl, os, sys\n"
                  "for path in sys.argv[1:]:\n"
                  "    try:\n"
                  "        fd = os.open(path, os.O_RDONLY)\n"
                  "    except OSError:\n"
                  "        print('refused', path, flush=True)\n"
                  "        continue\n"
                  "    fcntl.flock(fd, fcntl.LOCK_SH)\n"
                  "    print('held', path, flush=True)\n"
                  "print('done', flush=True)\n"
                  "sys.stdin.read()\n")
        with Sandbox() as sb:
            sb.logger_conf("8")
            before = files_below("/run")
            self.assertEqual(sb.start_daemon(), 0)
            first = sb.daemon_pid
            sb.wait_log(STARTED)
            kept = sorted(files_below("/run") - before)
            self.assertIn(PID_PATH, kept)
            user = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                     sys.executable, "-c", locker] + kept,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            lines = queue.Queue()
            reader = threading.Thread(target=lambda: [lines.put(line.strip()) for line in user.stdout], daemon=True)
            reader.start()
            try:
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
                said = []
                while not said or said[-1] != "done":
                    try:
                        said.append(lines.get(timeout=30))
                    except queue.Empty:
                        self.fail("the user's locks: %r" % said)
                self.assertIn("held " + PID_PATH, said)
                sb.exit_status = None
                self.assertEqual(sb.start_daemon(), 0, sb.start_stderr)
                self.assertNotEqual(sb.daemon_pid, first)
                sb.wait_log(STARTED, count=2)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
            finally:
                user.stdin.close()
                user.wait(10)
                reader.join(10)
                user.stdout.close()

    def test_a_pipe_taken_away_is_made_again(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)
            before = pipe_identity()
            os.unlink(os.path.join(WORK_DIR, "PipeZorvexDisplayService"))
            deadline = time.monotonic() + 10
            while True:
                try:
                    if pipe_identity() not in (None, before):
                        break
                except FileNotFoundError:
                    pass
                self.assertLess(time.monotonic(), deadline, "the pipe was not made again")
                time.sleep(0.05)
            subprocess.run([NOTIFY_SCRIPT, "REFRESH"], check=True)
            sb.wait_log(r"Crontab updated")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)
            self.assertFalse(os.path.exists(os.path.join(WORK_DIR, "PipeZorvexDisplayService")))


class CommandLine(unittest.TestCase):
    def test_help_and_version_print_and_start_nothing(self):
        for option, expected in (("--help", "^" + USAGE), ("-h", "^" + USAGE),
                                 ("--version", r"^ZorvexDisplayService 1\.0\.11\n$"),
                                 ("-V", r"^ZorvexDisplayService 1\.0\.11\n$")):
            with self.subTest(option=option), Sandbox() as sb:
                self.assertEqual(sb.start_daemon(args=(option,), pid_timeout=1), 0)
                self.assertRegex(sb.start_stdout, expected)
                self.assertEqual(sb.start_stderr, "")
                self.assertIsNone(sb.read_pid())
                self.assertEqual(os.listdir(WORK_DIR), [])
                time.sleep(0.5)
                self.assertEqual(sb.syslog_messages(), [])

    def test_any_other_command_line_is_refused_before_anything_starts(self):
        for args in (("--verison",), ("--foo",), ("-x",), ("-hV",), ("-v",), ("",), ("--",), ("start",),
                     ("start", "--version"), ("--help", "extra"), ("-V", "-h")):
            with self.subTest(args=args), Sandbox() as sb:
                sb.logger_conf("8")
                run = set(os.listdir("/run"))
                self.assertEqual(sb.start_daemon(args=args), 2)
                self.assertEqual(sb.start_stdout, "")
                self.assertRegex(sb.start_stderr, r"^ZorvexDisplayService: refused argument '[^\n]*'\n" + USAGE + "$")
                self.assertIsNone(sb.read_pid())
                self.assertEqual(set(os.listdir("/run")), run)
                self.assertEqual(os.listdir(WORK_DIR), ["logger.conf"])
                self.assertFalse(os.path.exists(LOG_DIR) and os.listdir(LOG_DIR))
                self.assertEqual(sync_syslog(sb), [])


class LogThreshold(unittest.TestCase):
    CASES = [("8", True, True), ("7", True, False), ("6", True, False), ("5", False, False),
             ("0", False, False), ("x", False, False), ("", False, False), (None, False, False)]

    def test_threshold_table(self):
        for conf, info, debug in self.CASES:
            with self.subTest(conf=conf), Sandbox() as sb:
                if conf is not None:
                    sb.logger_conf(conf)
                self.assertEqual(sb.start_daemon(), 0)
                # The settings file is written after the logger started: a sign the start went on.
                deadline = time.monotonic() + 10
                while not os.path.exists(os.path.join(WORK_DIR, "ZorvexDisplayService.xml")):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                if info:
                    sb.wait_log(STARTED)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
                text = sb.log_text()
                self.assertEqual("| info    |" in text, info)
                self.assertEqual("| debug   |" in text, debug)
                if conf == "5":
                    self.assertIn("| fatal   |", text)  # "Received POSIX Signals" is level 1
                    self.assertIn("| error   |", text)  # the missing settings file is level 4
                if not (info or conf == "5"):
                    self.assertFalse(os.path.exists(LOG_DIR) and os.listdir(LOG_DIR))
                if conf is None:
                    sb.wait_syslog(r"^ZorvexDisplayService logger.conf file open failed errno=2")

    def test_restart_on_same_day_appends(self):
        with Sandbox() as sb:
            sb.logger_conf("7")
            for run in (1, 2):
                self.assertEqual(sb.start_daemon(), 0)
                sb.wait_log(STARTED, count=run)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
                sb.exit_status = None
            self.assertEqual(len(sb.log_files()), 1)
            self.assertEqual(sb.log_text().count("LOGGER STARTED"), 2)


class Stop(unittest.TestCase):
    def test_each_stop_signal_stops_in_handler_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP):
            with self.subTest(sig=sig.name), Sandbox() as sb:
                sb.logger_conf("8")
                self.assertEqual(sb.start_daemon(), 0)
                sb.wait_log(STARTED)
                sb.signal(sig)
                self.assertEqual(sb.wait_exit(), 0)
                messages = sb.log_messages()
                index_in_order(messages, ["Initializing handlers ", "Waiting for thread execute complete",
                                          "Received POSIX Signals %d" % sig, "Stopping Threads "]
                               + JOIN_LINES + ["Execution completed", "Deinitializing threads ",
                                               "Deinitializing handlers ", "Application Exiting "])
                stops = [m for m in messages if re.match(
                    r"(ResponseHandler::StopThread Entry|CommandHandler::StopThread Entry|"
                    r"ServerHandler stop thread initiated|SchedulerHandler::StopThread Entry|"
                    r"SchedulerNotify Thread stop message sent|FW Thread stop message sent|"
                    r"CmdWDHandler Thread stop message sent)", m)]
                self.assertEqual(len(stops), 7)
                self.assertTrue(stops[0].startswith("ResponseHandler") and stops[-1].startswith("CmdWD"))
                sb.wait_syslog(r"^Daemon Exited\.")  # datagrams may still be queued at exit
                syslog = [e["message"] for e in sb.syslog_messages()]
                index_in_order(syslog, ["Daemon Cleanup started ...", "Force stopping Threads ...",
                                        "Daemon Exited."])
                owner = [e for e in sb.syslog_messages() if e["message"].startswith("Daemon Exited.")][0]
                self.assertEqual(owner["ident"], "ZorvexDisplayService")
                self.assertEqual(owner["pid"], sb.daemon_pid)

    def test_second_sigterm_is_harmless(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)
            sb.signal(signal.SIGTERM)
            time.sleep(0.05)
            try:
                sb.signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.assertEqual(sb.wait_exit(), 0)
            messages = sb.log_messages()
            for line in JOIN_LINES:
                self.assertEqual(messages.count(line), 1, line)
            index_in_order(messages, JOIN_LINES)


class HotPlug(unittest.TestCase):
    def test_burst_gives_one_expiry_and_a_later_signal_a_new_window(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)
            for n in range(1, 6):
                sb.signal(signal.SIGUSR1)
                # one at a time: a signal sent before the last was taken would merge with it
                sb.wait_log(r"Received User Signal 10", count=n)
                time.sleep(0.1)
            sb.wait_log(r"HOTPLUG timer expired", timeout=10)
            sb.wait_log(r"CommandHandler MSG received TRIGGER_DEVICE_HOTPLUG")
            time.sleep(1.0)
            self.assertEqual(len(lines_with(sb, "HOTPLUG timer expired")), 1)
            self.assertEqual(len(lines_with(sb, "Received User Signal 10")), 5)
            self.assertEqual(len(lines_with(sb, "Waiting for timeout, No handling for user signal 10")), 4)
            first = stamp(lines_with(sb, "Received User Signal")[0])
            expiry = stamp(lines_with(sb, "HOTPLUG timer expired")[0])
            self.assertGreater((expiry - first).total_seconds(), 2.5)
            self.assertLess((expiry - first).total_seconds(), 6.0)
            self.assertEqual(len(lines_with(sb, "CommandHandler MSG received TRIGGER_DEVICE_HOTPLUG")), 1)

            sb.signal(signal.SIGUSR1)
            sb.wait_log(r"HOTPLUG timer expired", timeout=10, count=2)
            self.assertEqual(len(lines_with(sb, "Waiting for timeout")), 4)
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_pending_window_at_stop_gives_no_trigger(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)
            sb.signal(signal.SIGUSR1)
            sb.wait_log(r"Received User Signal")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)
            self.assertNotIn("HOTPLUG timer expired", sb.log_text())
            self.assertIn("Timer Deleted", sb.log_text())


HANDLED = (signal.SIGTERM, signal.SIGQUIT, signal.SIGINT, signal.SIGTSTP, signal.SIGUSR1, signal.SIGRTMIN)


def blocked_in_threads(pid):
    """{thread id: (name, set of blocked signals)} of every thread of the process."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        mask = int(fields["SigBlk"], 16)
        threads[int(tid)] = (fields["Name"], {n for n in range(1, 65) if mask >> (n - 1) & 1})
    return threads


class Signals(unittest.TestCase):
    def test_every_thread_blocks_the_handled_signals(self):
        # Only the signal thread takes them, waiting: a thread that did not
        # block one would end the daemon on it (no handler is installed).
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)

            def check(stage):
                threads = blocked_in_threads(sb.daemon_pid)
                self.assertGreater(len(threads), 7)
                for tid, (name, blocked) in threads.items():
                    with self.subTest(stage=stage, thread=tid, name=name):
                        self.assertFalse(set(HANDLED) - blocked, "not blocked")

            check("running")
            sb.signal(signal.SIGUSR1)
            sb.wait_log(r"Timer set ")  # the hot-plug timer armed on the signal thread
            check("hot-plug window")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_sigpipe_leaves_the_daemon_running(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(STARTED)
            for _ in range(3):
                sb.signal(signal.SIGPIPE)
            # Still reacting: a hot-plug signal is heard after the three.
            sb.signal(signal.SIGUSR1)
            sb.wait_log(r"Received User Signal 10")
            self.assertTrue(sb.alive())
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)


class EarlyStop(unittest.TestCase):
    def test_stop_during_start_still_stops(self):
        # SIGTERM as soon as the daemon's first own file appears, while the handlers start.
        for attempt in range(5):
            with self.subTest(attempt=attempt), Sandbox() as sb:
                sb.logger_conf("8")
                self.assertEqual(sb.start_daemon(), 0)
                deadline = time.monotonic() + 10
                while not os.path.exists(os.path.join(WORK_DIR, "ZorvexDisplayService.xml")):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.001)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
                messages = sb.log_messages()
                for line in JOIN_LINES:
                    self.assertEqual(messages.count(line), 1, line)
                index_in_order(messages, JOIN_LINES)


class BadInput(unittest.TestCase):
    def test_malformed_settings_run_on_defaults_and_stay(self):
        for xml in ("<Config Version='1'><Server", "\x00\xff garbage", "<Other/>",
                    "<Config><Monitor><PollInterval>30s</PollInterval></Monitor></Config>"):
            with self.subTest(xml=xml), Sandbox() as sb:
                sb.logger_conf("8")
                sb.settings(xml)
                self.assertEqual(sb.start_daemon(), 0)
                sb.wait_log(r"Poll Interval is 20 ")
                self.assertEqual(sb.read_work_file("ZorvexDisplayService.xml"), xml)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)

    def test_unreadable_settings_path_is_never_overwritten(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            os.mkdir(os.path.join(WORK_DIR, "ZorvexDisplayService.xml"))
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(r"Failed to load xml")
            self.assertTrue(os.path.isdir(os.path.join(WORK_DIR, "ZorvexDisplayService.xml")))
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_log_folder_that_cannot_be_created(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            with open(LOG_DIR, "w") as f:
                f.write("not a folder")
            self.assertEqual(sb.start_daemon(), 0)
            deadline = time.monotonic() + 10
            while not os.path.exists(os.path.join(WORK_DIR, "ZorvexDisplayService.xml")):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            time.sleep(0.3)
            self.assertTrue(sb.alive())
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)


class StartWarnings(unittest.TestCase):
    """What is wrong in the settings reaches the log at level 5 and syslog at start."""

    def test_bad_settings_are_named_in_log_and_syslog(self):
        xml = ('<?xml version="1.0" encoding="utf-8"?>\n<Config Version="1"><Server Secure="0">'
               '<Address>ws://127.0.0.1:9/ZorvexMorvaneHostListener</Address>'
               '<RetryInterval>-1</RetryInterval></Server><Sever/></Config>\n')
        expected = [
            'ZorvexDisplayService.xml: Server/Address "ws://127.0.0.1:9/ZorvexMorvaneHostListener" carries a '
            'scheme, which Server/@Secure chooses; using ws://127.0.0.1:9/ZorvexMorvaneHostListener',
            'ZorvexDisplayService.xml: Server/RetryInterval "-1" is negative; using 5',
            'ZorvexDisplayService.xml: unknown section Sever; ignored with everything in it',
        ]
        # At level 4 the file log drops warnings: syslog still has them.
        for conf in ("7", "4"):
            with self.subTest(conf=conf), Sandbox() as sb:
                sb.logger_conf(conf)
                sb.settings(xml)
                self.assertEqual(sb.start_daemon(), 0)
                for text in expected:
                    entry = sb.wait_syslog("^" + re.escape(text))
                    self.assertEqual(entry["priority"], 4)  # LOG_WARNING
                    self.assertEqual(entry["ident"], "ZorvexDisplayService")
                if conf == "7":
                    sb.wait_log("Waiting for thread execute complete")
                    warnings = [line for line in sb.log_text().splitlines() if "| warning |" in line]
                    for text in expected:
                        self.assertEqual(sum(text in line for line in warnings), 1, text)
                    # The link uses the address without its second scheme.
                    sb.wait_log(r"Establishing connection \(ws://127\.0\.0\.1:9/ZorvexMorvaneHostListener\)")
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)

    def test_malformed_settings_name_the_line(self):
        with Sandbox() as sb:
            sb.settings('<?xml version="1.0"?>\n<Config Version="1">\n<Server Secure=1>\n</Server></Config>\n')
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_syslog(r"^ZorvexDisplayService\.xml: line 3: malformed XML \(.+\); using the defaults")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)

    def test_level_file_that_turns_the_log_off_is_named(self):
        with Sandbox() as sb:
            sb.logger_conf("debug")
            self.assertEqual(sb.start_daemon(), 0)
            entry = sb.wait_syslog(r'^logger\.conf: level "debug" does not start with a digit 1 to 8 '
                                   r'\(0 turns the log off\); the file log is off')
            self.assertEqual(entry["priority"], 4)
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)
            self.assertFalse(os.path.exists(LOG_DIR) and os.listdir(LOG_DIR))


class Network(unittest.TestCase):
    def test_daemon_only_connects_out(self):
        """No socket of the daemon listens (TCP, UDP or a named stream socket), while it tries the listener."""
        with Sandbox() as sb:
            sb.logger_conf("7")
            sb.settings('<?xml version="1.0" encoding="utf-8"?>\n<Config Version="1"><Server Secure="0">'
                        '<Address>127.0.0.1:9/ZorvexMorvaneHostListener</Address><RetryInterval>1</RetryInterval>'
                        '</Server></Config>\n')
            self.assertEqual(sb.start_daemon(), 0)
            sb.wait_log(r"ServerHandler::Unable to establish a connection", timeout=20, count=2)
            pid = sb.daemon_pid
            inodes = set()
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                m = re.match(r"socket:\[(\d+)\]$", target)
                if m:
                    inodes.add(m.group(1))
            self.assertTrue(inodes)  # syslog at least
            listening = []
            for table in ("tcp", "tcp6", "udp", "udp6"):
                with open("/proc/%d/net/%s" % (pid, table)) as f:
                    for line in f.readlines()[1:]:
                        fields = line.split()
                        # TCP: LISTEN (0A); UDP: any socket of the daemon's receives.
                        if fields[9] in inodes and (table.startswith("udp") or fields[3] == "0A"):
                            listening.append((table, fields[1]))
            with open("/proc/%d/net/unix" % pid) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[6] in inodes and int(fields[3], 16) & 0x10000:  # accepting connections
                        listening.append(("unix", fields[7] if len(fields) > 7 else ""))
            self.assertEqual(listening, [])
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)


class MessageQueues(unittest.TestCase):
    """Queues that cannot be made: this test's IPC name space allows no more (msgget fails)."""

    def allow_queues(self, count):
        if os.readlink("/proc/self/ns/ipc") == os.readlink("/proc/%d/ns/ipc" % os.getppid()):
            self.fail("run through ctest: needs an IPC name space of its own")
        path = "/proc/sys/kernel/msgmni"
        with open(path) as f:
            before = f.read()

        def write(text):
            with open(path, "w") as f:
                f.write(text)
        self.addCleanup(write, before)
        write(str(count))

    @staticmethod
    def fatal_lines(log, text):
        return [line for line in log.splitlines() if " | fatal   | " in line and line.endswith(" | " + text)]

    def test_no_handler_receives_again_and_again_without_its_queue(self):
        self.allow_queues(0)
        owners = [("ResponseHandler", "ERROR: msgrcv failed ResponseHandler ", "ResponseHandler thread exiting "),
                  ("CommandHandler", "Error in CommandHandler::msgrcv ", "CommandHandler Thread Exiting"),
                  ("SchedulerNotifyHandler", "ERROR: msgrcv failed SchedulerNotify ",
                   "SchedulerNotifyHandler thread exiting "),
                  ("FWHandler", "ERROR: msgrcv failed FWHandler ", "FWHandler thread exiting "),
                  ("CmdWDHandler", "ERROR: msgrcv failed CmdWDHandler ", "CmdWDHandler thread exiting ")]
        with Sandbox() as sb:
            sb.logger_conf("7")
            self.assertEqual(sb.start_daemon(), 0)
            # Each thread ends after its first failed receive, before any stop.
            for _, _, ended in owners:
                sb.wait_log(re.escape(ended))
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait_exit(), 0)
            log = sb.log_text()
            for owner, failed, _ in owners:
                self.assertEqual(1, len(self.fatal_lines(
                    log, "Unable to create the %s queue: No space left on device" % owner)), owner)
                self.assertEqual(1, log.count(failed), owner)

    def test_a_monitor_without_its_queue_is_named_and_its_thread_ends(self):
        with Hub([SimMonitor(3, serial="ZX1001")], poll=600) as hub:
            with open("/proc/sysvipc/msg") as f:
                made = len(f.read().splitlines()) - 1  # the handlers' queues
            self.allow_queues(made)
            hub.key([("ZX1001", 11)])
            hub.wait_log(r"ERROR DDCCommandHandler msgrcv 22")
            # A command posted to it is lost with a line of its own, after the thread's one failed receive.
            hub.vcp(11, [code(16, 0x10)])
            hub.send_command_records([{"cmd_key": 5, "monitor_key": 11, "commands": [get(16)]}])
            hub.wait_log(r"DDC CommandHandler msgsnd")
            self.assertEqual(0, hub.stop())
            log = hub.log()
            self.assertEqual(1, len(self.fatal_lines(
                log, "Unable to create the DDCCommandHandler (bus 3) queue: No space left on device")))
            self.assertEqual(1, log.count("ERROR DDCCommandHandler msgrcv 22"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
