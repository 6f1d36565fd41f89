"""Both applications in a real window under Xvfb, clicked through with
xdotool; their texts are read through the controller, and a screenshot of
each final window is kept as a test artefact."""

import os
import time
import unittest

from mac_harness import MacDesk


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.desk = MacDesk().__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)
        self.user = self.desk.add_user("wanda")

    def where(self, run, name):
        run.command("geometry")
        return run.events("geometry")[-1][name]

    def press(self, run, name, seen, index=None):
        """Clicks the button until seen() holds: the first click on a window
        that is not in front (the main window after its alert closed, say)
        only brings it there."""
        for _ in range(3):
            if index is None:
                blank = self.where(run, "blank")
                self.desk.click(blank["x"], blank["y"])
            spot = self.where(run, name)
            spot = spot[index] if index is not None else spot
            self.desk.click(spot["x"], spot["y"])
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                if seen():
                    return
                time.sleep(0.05)
        self.fail("clicking %s changed nothing" % name)

    def test_uninstaller_confirmation_answered_both_ways(self):
        run = self.desk.start("Quorvel_MAC_Uninstaller", self.user)
        self.press(run, "Execute:", lambda: run.events("alert"))
        self.press(run, "alert", lambda: run.events("alert_answer"), index=1)  # Cancel
        self.assertEqual(run.events("alert_answer")[0]["answer"], 1001)
        self.assertEqual(run.events("scheduled"), [])

        self.press(run, "Execute:", lambda: len(run.events("alert")) == 2)
        self.press(run, "alert", lambda: len(run.events("alert_answer")) == 2, index=0)  # OK
        self.assertEqual(run.events("alert_answer")[1]["answer"], 1000)
        final = run.wait_state("call 2")
        self.assertEqual((final["status"], final["button"], final["tick_hidden"], final["progress"]),
                         ("Successfully uninstalled Quorvel-MAC", "OK", 0, 100))
        shot = self.desk.screenshot("uninstaller-final.png")
        self.assertGreater(os.path.getsize(shot), 0)
        self.press(run, "Execute:", lambda: run.proc.poll() is not None)
        self.assertEqual(run.wait_exit(), 0)

    def test_restarter_run_and_quit(self):
        run = self.desk.start("Restart_Quorvel_MAC", self.user)
        self.press(run, "Execute:", lambda: run.events("scheduled"))
        final = run.wait_state("call 4", timeout=30)
        self.assertEqual((final["status"], final["button"], final["button_enabled"], final["tick_hidden"]),
                         ("Successfully restarted Quorvel", "OK", 1, 0))
        shot = self.desk.screenshot("restarter-final.png")
        self.assertGreater(os.path.getsize(shot), 0)
        self.press(run, "Execute:", lambda: run.proc.poll() is not None)
        self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
