"""The README's demo drivers keep working: each runs to its end and shows what it promises."""

import os
import subprocess
import sys
import unittest

DEMO_DIR = os.path.join(os.environ.get("ZORVEX_SOURCE_DIR", ""), "tools", "demo")


def run_demo(script, *args):
    result = subprocess.run([sys.executable, os.path.join(DEMO_DIR, script)] + list(args),
                            capture_output=True, text=True, timeout=180)
    return result.returncode, result.stdout + result.stderr


class Demos(unittest.TestCase):
    def test_ddc_demo_reads_both_monitors_and_sets_a_brightness(self):
        code, out = run_demo("ddc_demo.py")
        self.assertEqual(code, 0, out)
        self.assertIn("I2C buses: 3 5", out)
        self.assertIn('serial "ZX1001"', out)
        self.assertIn('serial "AB-77"', out)
        self.assertIn("value: 80", out)
        # the Set frame for brightness 80 (0x50) with its checksum
        self.assertIn("-> 0x37 51 84 03 10 00 50 f8", out)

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


if __name__ == "__main__":
    unittest.main()
