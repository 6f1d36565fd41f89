"""The DDC layer against simulated monitors in whole programs: the probe tool and the
daemon under the preload library, and libsystemd reading the desktop session."""

import os
import signal
import subprocess
import unittest

from harness.monitors import SimMonitor, bring_up
from harness.sandbox import Sandbox, WORK_DIR

from ddc.ddc_probe import PROBE, log_lines, run_probe

SLACK = 0.45  # seconds a busy machine may add to a pause


# A monitor, and the summary's control lines for it: a code counts as listed
# only at the top of the vcp( ) group, not in a value list or in vcpname( ); a
# code is read whether or not it is listed.
CONTROL_CASES = [
    (SimMonitor(2, capabilities="(prot(monitor)vcp(10 12 60(0F 11 12) D6(01 04 05)))",
                vcp={0x10: (60, 100), 0x12: (50, 100), 0x60: (0x0F, 0x12)}),
     ["brightness (VCP 0x10): 60", "contrast (VCP 0x12): 50", "input source (VCP 0x60): 15",
      "power mode (VCP 0xd6): no value (the read failed)"]),
    (SimMonitor(3, capabilities="(prot(monitor)vcpname(60(Input))vcp(10 14(12 60 D6)))",
                vcp={0x10: (40, 100), 0x12: (45, 100)}),
     ["brightness (VCP 0x10): 40", "contrast (VCP 0x12): 45",
      "input source (VCP 0x60): no value (not in its capabilities)",
      "power mode (VCP 0xd6): no value (not in its capabilities)"]),
]


class Monitors(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox().__enter__()
        self.sb.logger_conf("8")

    def tearDown(self):
        self.sb.__exit__(None, None, None)

    def assertPause(self, measured, mandated):
        self.assertGreaterEqual(measured, mandated)
        self.assertLess(measured, mandated + SLACK)

    def test_two_monitors(self):
        rig = bring_up(self.sb, [
            SimMonitor(3, serial="ZX1001"),
            SimMonitor(6, mfg="ABC", serial="ZX1002", model="Zorvex 32U", year=2023,
                       vcp={0x10: (80, 100), 0x12: (40, 100)}, capabilities="(prot(monitor)vcp(10 12))"),
        ])
        status, fields, out = run_probe(rig.env)
        self.assertEqual(status, 0, out)
        self.assertIn("I2C buses: 3 6", out)
        self.assertIn('monitor: ZVX Zorvex 27Q (product 0x2701), serial "ZX1001", made in 2021', out)
        self.assertIn('monitor: ABC Zorvex 32U (product 0x2701), serial "ZX1002", made in 2023', out)
        self.assertIn("capabilities (read, 25 bytes): (prot(monitor)vcp(10 12))", out)
        self.assertIn("brightness (VCP 0x10): 60", out)
        self.assertIn("brightness (VCP 0x10): 80", out)
        self.assertIn("input source (VCP 0x60): 15", out)
        self.assertIn("input source (VCP 0x60): no value (not in its capabilities)", out)
        for bus in (3, 6):
            written = [f.data.hex(" ") for f in rig.frames(bus=bus, kind="W", address=0x37)]
            self.assertIn("51 82 01 10 ac", written)
            self.assertIn("51 83 f3 00 00 4f", written)
            self.assertEqual(len(rig.frames(bus=bus, kind="O")), len(rig.frames(bus=bus, kind="C")))
            edid_reads = rig.frames(bus=bus, kind="R", address=0x50)
            self.assertEqual(len(edid_reads), 1)
            self.assertEqual(edid_reads[0].data[:8], bytes.fromhex("00ffffffffffff00"))

    def test_controls_against_the_capability_string(self):
        out = run_probe(bring_up(self.sb, [monitor for monitor, _ in CONTROL_CASES]).env)[2]
        for monitor, expected in CONTROL_CASES:
            block = out.split("\nbus %d\n" % monitor.bus, 1)[1].split("\n\n", 1)[0]
            controls = [line.strip() for line in block.splitlines() if "(VCP 0x" in line]
            self.assertEqual(controls, expected, out)

    def test_set_sub_code_and_text(self):
        rig = bring_up(self.sb, [SimMonitor(2, subcodes={(0xE0, 5): 9}, subtexts={(0xF0, 6): "HELLO WORLD"})])
        self.assertEqual(run_probe(rig.env, "set", 2, 0x10, 75)[1]["result"], "0")
        self.assertEqual(run_probe(rig.env, "subget", 2, 0xE0, 5)[1]["value"], "9")
        self.assertEqual(run_probe(rig.env, "text", 2, 0xF0, 6)[1]["text"], "HELLO WORLD")
        self.assertEqual(run_probe(rig.env, "subset", 2, 0xE0, 0x85, 3)[1]["result"], "0")
        written = [f.data.hex(" ") for f in rig.frames(bus=2, kind="W")]
        self.assertEqual(written[0], "51 84 03 10 00 4b e3")
        self.assertEqual(written[1:3], ["51 84 03 e0 85 00 dd", "51 82 01 e0 5c"])
        self.assertEqual(written[3:5], ["51 84 03 f0 86 00 ce", "51 82 01 f0 4c"])
        self.assertEqual(written[-1], "51 84 03 e0 05 03 5e")

    def test_failing_fragment_and_get_attempt_pauses(self):
        rig = bring_up(self.sb, [SimMonitor(4, capabilities="x" * 40, vcp={0x10: (1, 2)},
                                            faults=["bad-checksum on=caps offset=32 count=2",
                                                    "unsupported on=get count=2"])])
        self.assertEqual(run_probe(rig.env, "caps", 4)[1]["result"], "0")
        pauses = rig.reply_pauses(4)
        self.assertEqual(len(pauses), 5)
        for measured, mandated in zip(pauses, (0.055, 0.055, 2.0, 2.5, 0.055)):
            self.assertPause(measured, mandated)
        rig.clear_frames()
        self.assertEqual(run_probe(rig.env, "get", 4, 0x10)[1]["value"], "1")
        pauses = rig.reply_pauses(4)
        self.assertEqual(len(pauses), 3)
        for measured, mandated in zip(pauses, (0.045, 1.0, 1.0)):
            self.assertPause(measured, mandated)
        messages = [m for _, _, m in log_lines(self.sb)]
        self.assertEqual(messages.count("Unsupported VCP Code"), 2)
        self.assertIn("Capability failed @ trycnt=1 delay=2000000 ", messages)

    def test_monitor_goes_away_and_comes_back(self):
        rig = bring_up(self.sb, [SimMonitor(5, serial="FIRST")])
        self.assertEqual(run_probe(rig.env, "edid", 5)[1]["serial"], "FIRST")
        rig.set_present(5, False)
        self.assertEqual(run_probe(rig.env, "edid", 5)[1]["result"], "-1")
        self.assertEqual(run_probe(rig.env, "caps", 5)[1]["result"], "-1")
        self.assertEqual(run_probe(rig.env, "enumerate")[1]["buses"], "5", "the bus stays")
        rig.update(5, present=True, serial="SECOND")
        self.assertEqual(run_probe(rig.env, "edid", 5)[1]["serial"], "SECOND")

    def test_daemon_runs_with_the_simulated_monitors(self):
        rig = bring_up(self.sb, [SimMonitor(3), SimMonitor(4)], session=True)
        self.assertEqual(self.sb.start_daemon(extra_env=rig.env), 0)
        self.sb.wait_log(r"Waiting for thread execute complete")
        with open("/proc/%d/environ" % self.sb.daemon_pid, "rb") as f:
            self.assertIn(b"LD_PRELOAD=" + rig.env["LD_PRELOAD"].encode(), f.read().split(b"\0"))
        self.sb.signal(signal.SIGTERM)
        self.assertEqual(self.sb.wait_exit(), 0)


class NoDevices(unittest.TestCase):
    def test_daemon_warns_once_when_no_i2c_device_exists(self):
        warning = "No /dev/i2c devices exist: the kernel module i2c-dev is required"
        for monitors, warned in (([], True), ([SimMonitor(3)], False)):
            with self.subTest(monitors=len(monitors)), Sandbox() as sb:
                sb.logger_conf("8")
                rig = bring_up(sb, monitors)
                self.assertEqual(sb.start_daemon(extra_env=rig.env), 0)
                sb.wait_log(r"Waiting for thread execute complete")
                # A re-scan is no start: the warning stays single.
                sb.signal(signal.SIGUSR1)
                sb.wait_log(r"New Connected monitors Count = ", timeout=20)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0)
                sb.wait_syslog(r"^Daemon Exited\.")
                lines = [(sev, fn) for sev, fn, m in log_lines(sb) if m == warning]
                self.assertEqual(lines, [("warning", "Initialize")] if warned else [])
                entries = [e["priority"] for e in sb.syslog_messages() if e["message"] == warning]
                self.assertEqual(entries, [4] if warned else [])


class Sessions(unittest.TestCase):
    def test_real_libsystemd_reads_the_desktop_session(self):
        with Sandbox() as sb:
            rig = bring_up(sb, [SimMonitor(3)], session={"user": "alice", "session": "c7"})
            status, fields, out = run_probe(rig.env, "sessions")
            self.assertEqual(fields["sessions"], "1", out)
            self.assertIn("session c7 active=1 uid=%d user=alice" % rig.session_uid, out)
            self.assertIn("user %d state=active" % rig.session_uid, out)
            rig.desk.logout("c7")
            status, fields, out = run_probe(rig.env, "sessions")
            self.assertEqual((fields["sessions"], fields["users"]), ("0", "0"), out)

    def test_login_monitor_wakes_on_a_change(self):
        with Sandbox() as sb:
            rig = bring_up(sb, [], session=True)
            probe = subprocess.Popen([PROBE, "watch-logins", "20"], env={**os.environ, **rig.env}, cwd=WORK_DIR,
                                     stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(probe.stdout.readline().strip(), "watching")
                rig.desk.set_user_state(rig.session_uid, "online")
                self.assertEqual(probe.stdout.readline().strip(), "changed")
                self.assertEqual(probe.wait(timeout=20), 0)
            finally:
                if probe.poll() is None:
                    probe.kill()
                    probe.wait()

    def test_libsystemd_absent(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            rig = bring_up(sb, [], session=True)
            self.assertTrue(rig.hide_system_library("libsystemd.so.0"))
            status, fields, out = run_probe(rig.env, "sessions")
            self.assertEqual((fields["sessions"], fields["users"]), ("-22", "-22"), out)
            lines = [(sev, m) for sev, _, m in log_lines(sb)]
            self.assertIn(("error", "Unable to find the library(libsystemd.so.0)"), lines)
            self.assertIn(("error", "Invalid handle"), lines)
            self.assertIn(("warning", "Failed to load symbol (sd_get_sessions)"), lines)
            self.assertIn(("warning", "Failed to load symbol (sd_get_uids)"), lines)


if __name__ == "__main__":
    unittest.main()
