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

    def test_main_job_connects_reconnects_and_stops(self):
        code, out = run_demo("main_job.py", "--seconds", "8")
        self.assertEqual(code, 0, out)
        self.assertIn("listener run 1: connection 1 from ZorvexDisplayService-Linux", out)
        self.assertIn("listener run 2: connection 1 from ZorvexDisplayService-Linux", out)
        self.assertIn("== daemon exited with status 0", out)


if __name__ == "__main__":
    unittest.main()
