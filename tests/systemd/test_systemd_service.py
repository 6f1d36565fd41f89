"""The installed unit under real systemd: start, stop, failure, restart, one instance, hardening."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from service_fixture import DAEMON, PID_FILE, UNIT, UNIT_FILE, WORK_DIR, InstalledService  # noqa: E402
from systemd_harness import MODPROBE_RECORD  # noqa: E402
from harness.listener import TestListener  # noqa: E402

NOT_OUR_CHILD = "which is not our child"
MODPROBE = "modprobe@i2c_dev.service"
# The unit's effective settings, each on its own row, so that a line dropped
# from the unit fails its row: property, the words `systemctl show` must give
# (all of them, and nothing else unless "at least").
SETTINGS = [
    ("DevicePolicy", "closed"),
    ("DeviceAllow", "at least", "char-i2c rw"),
    ("ProtectSystem", "strict"),
    ("PrivateTmp", "yes"),
    ("PrivateIPC", "yes"),
    ("ReadWritePaths", "-/etc/opt/ZorvexDisplayService -/var/spool/cron /run"),
    ("CapabilityBoundingSet", "cap_setuid cap_setgid cap_chown cap_fowner cap_dac_override "
                              "cap_dac_read_search cap_kill cap_audit_write"),
    ("KillMode", "mixed"),
    ("Wants", "at least", MODPROBE),
    ("After", "at least", MODPROBE),
    ("LogsDirectory", "ZorvexDisplayService"),
    ("LogsDirectoryMode", "0750"),
    ("ProtectKernelTunables", "yes"),
    ("ProtectKernelModules", "yes"),
    ("ProtectKernelLogs", "yes"),
    ("ProtectControlGroups", "yes"),
    ("ProtectClock", "yes"),
    ("ProtectHostname", "yes"),
    ("ProtectProc", "invisible"),
    ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"),
    ("RestrictNamespaces", "yes"),
    ("LockPersonality", "yes"),
    ("RestrictRealtime", "yes"),
    ("RestrictSUIDSGID", "yes"),
    ("SystemCallArchitectures", "native"),
    ("SystemCallErrorNumber", "1"),   # EPERM
]
# Outside @system-service: the filter must refuse them.
REFUSED_CALLS = ("reboot", "kexec_load", "init_module", "mount", "swapon", "ptrace", "settimeofday")


def lines_with(text, part):
    return [line for line in text.splitlines() if part in line]


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.listener = TestListener().__enter__()
        try:
            cls.svc = InstalledService().__enter__()
            cls.svc.settings(cls.listener.settings_xml(retry=1))
        except BaseException:
            cls.listener.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)
        cls.listener.__exit__(None, None, None)

    def tearDown(self):
        self.svc.stop(check=False)
        self.svc.systemctl("reset-failed", UNIT, check=False)

    def assert_stopped_cleanly(self):
        state = self.svc.state()
        # Result "signal" or "timeout" would mean a SIGKILL: systemd saw its child exit on SIGTERM.
        self.assertEqual((state["ActiveState"], state["Result"]), ("inactive", "success"), state)

    def test_start_runs_forking_with_its_pid_file_and_journal(self):
        svc = self.svc
        connects = len(self.listener.records("connect"))
        svc.start()
        status = svc.systemctl("status", UNIT, check=False).stdout
        self.assertRegex(status, r"Active: active \(running\)")
        self.assertEqual(svc.show(UNIT, "Type"), "forking")
        self.assertEqual(svc.show(UNIT, "PIDFile"), PID_FILE)
        pid = svc.main_pid()
        self.assertEqual(svc.read(PID_FILE), "%d\n" % pid)
        self.assertEqual(os.readlink(svc.path("/proc/%d/exe" % pid)), DAEMON)
        self.assertEqual(os.readlink(svc.path("/proc/%d/cwd" % pid)), WORK_DIR)
        self.listener.wait_event("connect", count=connects + 1)
        svc.wait_log(r"Waiting for thread execute complete")
        journal = svc.unit_journal()
        for line in ("Starting Valdry daemonization", "PID Path is /var/run/ZorvexDisplayService.pid",
                     "Valdry daemonization completed", "StartUserMonitor Entry"):
            self.assertIn(line, journal)
        svc.stop()
        self.assert_stopped_cleanly()
        journal = svc.unit_journal()
        for line in ("Daemon Cleanup started ...", "Force stopping Threads ...", "Daemon Exited."):
            self.assertIn(line, journal)
        self.assertEqual(lines_with(svc.journal(), NOT_OUR_CHILD), [])

    def test_twenty_starts_and_stops_end_on_sigterm_alone(self):
        svc = self.svc
        earlier = len(svc.journal().splitlines())
        for run in range(20):
            with self.subTest(run=run):
                svc.start()
                pid = svc.main_pid()
                self.assertEqual(svc.read(PID_FILE), "%d\n" % pid)
                svc.stop()
                self.assert_stopped_cleanly()
        journal = "\n".join(svc.journal().splitlines()[earlier:])
        self.assertEqual(lines_with(journal, NOT_OUR_CHILD), [])
        self.assertEqual(lines_with(journal, "SIGKILL"), [])

    def test_hardening_settings_each_in_effect(self):
        for row in SETTINGS:
            prop, expected = row[0], row[-1]
            with self.subTest(setting=prop):
                words = self.svc.show(UNIT, prop).split()
                if len(row) == 3:
                    self.assertIn(expected.split(), [words[i:i + len(expected.split())] for i in range(len(words))])
                else:
                    self.assertEqual(sorted(words), sorted(expected.split()))
        with self.subTest(setting="SystemCallFilter"):
            allowed = self.svc.show(UNIT, "SystemCallFilter")
            self.assertFalse(allowed.startswith("~"), "a deny list: " + allowed[:80])
            allowed = set(allowed.split())
            self.assertIn("openat", allowed)
            self.assertIn("pidfd_open", allowed)   # the start waits with it for a failed daemon to end
            self.assertEqual(allowed & set(REFUSED_CALLS), set())

    def test_the_i2c_module_is_loaded_before_the_daemon_starts(self):
        svc = self.svc
        svc.start()
        # DeviceAllow=char-i2c resolves only once the module is in.
        self.assertIn("i2c_dev", svc.read(MODPROBE_RECORD).split())
        self.assertEqual(svc.show(MODPROBE, "Result"), "success")
        loaded = int(svc.show(MODPROBE, "ExecMainExitTimestampMonotonic"))
        began = int(svc.show(UNIT, "InactiveExitTimestampMonotonic"))
        self.assertGreater(loaded, 0)
        self.assertLessEqual(loaded, began)
        svc.stop()
        self.assert_stopped_cleanly()

    def test_failed_starts_leave_nothing_to_kill(self):
        # A failed daemon ends before the started process reports: systemd finds
        # nothing of the start left to kill.
        svc = self.svc
        earlier = len(svc.journal().splitlines())
        svc.run("mv", WORK_DIR, WORK_DIR + ".away")
        try:
            for attempt in range(5):
                with self.subTest(cause="no working folder", attempt=attempt):
                    self.assertNotEqual(svc.start(check=False).returncode, 0)
                    self.assertEqual(svc.show(UNIT, "Result"), "exit-code")
                svc.systemctl("reset-failed", UNIT, check=False)
        finally:
            svc.run("mv", WORK_DIR + ".away", WORK_DIR)
        svc.run(DAEMON)
        by_hand = int(svc.read(PID_FILE))
        try:
            for attempt in range(5):
                with self.subTest(cause="already running", attempt=attempt):
                    self.assertNotEqual(svc.start(check=False).returncode, 0)
                    self.assertEqual(svc.show(UNIT, "Result"), "exit-code")
                svc.systemctl("reset-failed", UNIT, check=False)
            self.assertIn("already running (pid %d)" % by_hand, svc.unit_journal())
        finally:
            svc.run("kill", str(by_hand))
            svc.wait_for(lambda: svc.run("kill", "-0", str(by_hand), check=False).returncode != 0, 30,
                         "the daemon started by hand to end")
        journal = "\n".join(svc.journal().splitlines()[earlier:])
        self.assertEqual(lines_with(journal, "SIGKILL"), [])
        self.assertEqual(lines_with(journal, NOT_OUR_CHILD), [])

    def test_start_without_working_folder_fails_at_once_and_stays_failed(self):
        svc = self.svc
        svc.run("mv", WORK_DIR, WORK_DIR + ".away")
        try:
            started = svc.start(check=False)
            self.assertNotEqual(started.returncode, 0)
            state = svc.state()
            self.assertEqual((state["ActiveState"], state["Result"]), ("failed", "exit-code"), state)
            journal = svc.unit_journal()
            self.assertIn("Config directory doesnot exists.", journal)
            self.assertIn("ZorvexDisplayService: Config directory doesnot exists. Install the app again", journal)
            # No restart: a start that failed is not mended by waiting (RestartSec is 5 s).
            time.sleep(7)
            self.assertEqual(svc.show(UNIT, "ActiveState"), "failed")
            self.assertEqual(svc.show(UNIT, "NRestarts"), "0")
        finally:
            svc.run("mv", WORK_DIR + ".away", WORK_DIR)

    def test_a_daemon_that_dies_is_restarted(self):
        svc = self.svc
        svc.start()
        first = svc.main_pid()
        restarts = int(svc.show(UNIT, "NRestarts"))
        svc.run("kill", "-SEGV", str(first))
        svc.wait_for(lambda: int(svc.show(UNIT, "NRestarts")) == restarts + 1
                     and svc.show(UNIT, "SubState") == "running", 60, "the restart")
        second = svc.main_pid()
        self.assertNotEqual(second, first)
        self.assertEqual(svc.read(PID_FILE), "%d\n" % second)
        svc.stop()
        self.assertEqual(svc.show(UNIT, "ActiveState"), "inactive")

    def test_a_second_instance_by_hand_is_refused(self):
        svc = self.svc
        svc.start()
        pid = svc.main_pid()
        svc.wait_log(r"Waiting for thread execute complete")
        for args, status, text in (((), 1, "already running (pid %d)" % pid),
                                   (("--foreground",), 2, "Usage: ZorvexDisplayService")):
            with self.subTest(args=args):
                second = svc.run(DAEMON, *args, check=False)
                self.assertEqual(second.returncode, status)
                self.assertIn(text, second.stderr)
        self.assertEqual(svc.main_pid(), pid)
        self.assertEqual(svc.read(PID_FILE), "%d\n" % pid)
        self.assertEqual(svc.show(UNIT, "SubState"), "running")
        self.assertIn("already running (pid %d)" % pid, svc.journal())
        svc.stop()
        self.assert_stopped_cleanly()

    def test_security_exposure_is_below_five(self):
        report = self.svc.run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT_FILE,
                              check=False)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", report.stdout)
        self.assertIsNotNone(found, report.stdout + report.stderr)
        score = float(found.group(1))
        print("systemd-analyze security --offline=true: %.1f" % score)
        self.assertLess(score, 5.0, report.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
