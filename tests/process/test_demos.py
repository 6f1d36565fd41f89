"""The README's demo drivers keep working: each runs to its end and shows what it promises."""

import os
import pty
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("ZORVEX_SOURCE_DIR", "")
DEMO_DIR = os.path.join(SOURCE_DIR, "tools", "demo")


def run_demo(script, *args):
    result = subprocess.run([sys.executable, os.path.join(DEMO_DIR, script)] + list(args),
                            capture_output=True, text=True, timeout=180)
    return result.returncode, result.stdout + result.stderr


def bus_block(out, bus):
    """The probe summary's lines of one bus."""
    return out.split("\nbus %d\n" % bus, 1)[1].split("\n\n", 1)[0]


class Demos(unittest.TestCase):
    def test_ddc_demo_reads_both_monitors_and_sets_a_brightness(self):
        code, out = run_demo("ddc_demo.py")
        self.assertEqual(code, 0, out)
        self.assertIn("I2C buses: 3 5", out)
        self.assertIn('serial "ZX1001"', out)
        self.assertIn('serial "AB-77"', out)
        self.assertIn("laptop panel bus: 255 (none)", out)
        self.assertIn("set result: 0 (ok)\nget result: 0 (ok)\nvalue: 80", out)
        # the Set frame for brightness 80 (0x50) with its checksum
        self.assertIn("-> 0x37 51 84 03 10 00 50 f8", out)
        # every control that a capability string lists is answered
        for bus, lines in ((3, ["input source (VCP 0x60): 15", "power mode (VCP 0xd6): 1"]),
                           (5, ["input source (VCP 0x60): 17",
                                "power mode (VCP 0xd6): no value (not in its capabilities)"])):
            block = bus_block(out, bus)
            for line in lines:
                self.assertIn(line, block, out)
        self.assertNotIn("the read failed", out)

    def test_main_job_shows_the_exchange_reconnects_and_stops(self):
        code, out = run_demo("main_job.py", "--seconds", "8")
        self.assertEqual(code, 0, out)
        self.assertIn("listener run 1: connection 1 from ZorvexDisplayService-Linux", out)
        self.assertIn("listener run 2: connection 1 from ZorvexDisplayService-Linux", out)
        self.assertIn("== daemon exited with status 0", out)
        self.assertIn("Application Exiting", out)
        # Each line of the exchange, in the order the daemon and the listener make it.
        expected = [
            '<- INIT host "', '2 monitor(s): "ZX1001" ZVX 2021 "Zorvex 27Q", "AB-77" ABC 2023 "ABC View 32"',
            '-> MONITOR_KEY "ZX1001" gets key 1001, "AB-77" gets key 1002',
            "<- CAPABILITY key 1001: (prot(monitor)type(lcd)model(Zorvex 27Q)",
            "-> MONITOR_VCP key 1001: 16=0x10 (polled) 18=0x12 (polled) 96=0x60 (polled) 214=0xd6",
            "<- COMMAND_RESPONSE poll report, monitor 1002: GET 18 ok, value 70",
            "-> COMMAND cmd key 1, monitor 1001: GET 16",
            "<- COMMAND_RESPONSE cmd key 1, monitor 1001: GET 16 ok, value 60",
            "-> COMMAND cmd key 2, monitor 1001: SET 16 = 80",
            "<- COMMAND_RESPONSE cmd key 2, monitor 1001: SET 16 ok, value 80",
            "-> 0x37 51 84 03 10 00 50 f8",  # the SET's frame on the bus, then its read-back
            "<- 0x37 6e 88 02 00 10 00 00 64 00 50",
            "<- COMMAND_RESPONSE poll report, monitor 1002: GET 18 ok, value 75",
            "== restarting the test listener",
            "== stopping the daemon (SIGTERM)",
            "Received POSIX Signals 15",
            "== daemon exited with status 0",
        ]
        position = 0
        for text in expected:
            found = out.find(text, position)
            self.assertNotEqual(found, -1, "%r missing after position %d:\n%s" % (text, position, out))
            position = found + len(text)
        self.assertNotIn("FAILED", out)
        self.assertNotIn("stopped short", out)
        # The first screen is the exchange: before the INIT only the driver's own few lines.
        lines = out.splitlines()
        init = next(i for i, line in enumerate(lines) if "<- INIT" in line)
        self.assertLessEqual(init, 3, out)
        for line in lines[:init]:
            self.assertRegex(line, r"^( *\d+\.\d\d )?== ", out)


# A stand-in cmake: the configure says a line; the build records its arguments,
# prints ninja's 300 steps and a warning, and fails with an error when FAIL is set.
FAKE_CMAKE = """#!/bin/sh
if [ "$1" != --build ]; then echo "-- Configuring done"; exit 0; fi
echo "$@" > "$ARGS"
i=1
while [ $i -le 300 ]; do echo "[$i/300] Building CXX object step$i.o"; i=$((i + 1)); done
echo "step7.cpp:1:1: warning: a warning"
if [ -n "$FAIL" ]; then echo "step9.cpp:2:1: error: broken"; exit 1; fi
"""


def run_build(folder, tty, fail):
    """Runs demo_build in folder with the stand-in cmake; its exit status and its screen."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "cmake"), "w") as f:
        f.write(FAKE_CMAKE)
    os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
    env = {**os.environ, "PATH": bin_dir + ":" + os.environ["PATH"], "ARGS": os.path.join(folder, "args"),
           "FAIL": "1" if fail else ""}
    command = ["bash", "-c", 'set -euo pipefail; source "$1"; demo_build one two', "demo",
               os.path.join(SOURCE_DIR, "scripts", "demo-build.sh")]
    if not tty:
        result = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    screen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other side is closed
            break
        if not chunk:
            break
        screen += chunk
    os.close(master)
    return proc.wait(timeout=60), screen.decode().replace("\r\n", "\n")


class DemoBuild(unittest.TestCase):
    """The demos' build step: one line on the screen, the build's output in its log."""

    def test_one_line_on_the_screen_and_the_output_in_the_log(self):
        for tty, fail in ((False, False), (True, False), (False, True), (True, True)):
            with self.subTest(tty=tty, fail=fail), tempfile.TemporaryDirectory() as folder:
                code, screen = run_build(folder, tty, fail)
                log = os.path.join(folder, "build", "demo-build.log")
                with open(log) as f:
                    self.assertIn("[300/300] Building CXX object step300.o\nstep7.cpp:1:1: warning: a warning",
                                  f.read())
                with open(os.path.join(folder, "args")) as f:
                    self.assertEqual(f.read().split()[-3:], ["--target", "one", "two"])
                if tty:  # the counter redrawn in place, then the line cleared for the end
                    self.assertIn("\r\x1b[K", screen)
                    counter, screen = screen.rsplit("\r\x1b[K", 1)
                    self.assertTrue(counter.endswith("\r== building what the demo runs: 300/300"), counter)
                    self.assertNotIn("\n", counter)
                self.assertNotIn("\r", screen)
                if fail:
                    self.assertNotEqual(code, 0, screen)
                    self.assertTrue(screen.startswith("== the build FAILED (its output: %s); its end:\n" % log),
                                    screen)
                    self.assertIn("step9.cpp:2:1: error: broken", screen)
                    self.assertNotIn("step1.o", screen, "only the log's end")
                else:
                    self.assertEqual(code, 0, screen)
                    self.assertRegex(screen, r"\A== built what the demo runs in \d+ s \(the build output: %s\)\n\Z"
                                     % re.escape(log))


if __name__ == "__main__":
    unittest.main()
