"""Both applications in a real window under Xvfb, clicked through with
xdotool; their texts are read through the controller, and a screenshot of
each final window is kept as a test artefact."""

import os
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

    def click(self, run, name, index=None):
        # The first click on a window that is not in front only brings it there.
        if index is None:
            blank = self.where(run, "blank")
            self.desk.click(blank["x"], blank["y"])
        spot = self.where(run, name)
        spot = spot[index] if index is not None else spot
        self.desk.click(spot["x"], spot["y"])

    def test_uninstaller_confirmation_answered_both_ways(self):
        run = self.desk.start("Quorvel_MAC_Uninstaller", self.user)
        self.click(run, "Execute:")
        run.wait_event("alert")
        self.click(run, "alert", 1)  # Cancel
        self.assertEqual(run.wait_event("alert_answer")["answer"], 1001)
        self.assertEqual(run.events("scheduled"), [])

        self.click(run, "Execute:")
        run.wait_event("alert", count=2)
        self.click(run, "alert", 0)  # OK
        self.assertEqual(run.wait_event("alert_answer", count=2)["answer"], 1000)
        final = run.wait_state("call 2")
        self.assertEqual((final["status"], final["button"], final["tick_hidden"], final["progress"]),
                         ("Successfully uninstalled Quorvel-MAC", "OK", 0, 100))
        shot = self.desk.screenshot("uninstaller-final.png")
        self.assertGreater(os.path.getsize(shot), 0)
        self.click(run, "Execute:")
        self.assertEqual(run.wait_exit(), 0)

    def test_restarter_run_and_quit(self):
        run = self.desk.start("Restart_Quorvel_MAC", self.user)
        self.click(run, "Execute:")
        final = run.wait_state("call 4", timeout=30)
        self.assertEqual((final["status"], final["button"], final["button_enabled"], final["tick_hidden"]),
                         ("Successfully restarted Quorvel", "OK", 1, 0))
        shot = self.desk.screenshot("restarter-final.png")
        self.assertGreater(os.path.getsize(shot), 0)
        self.click(run, "Execute:")
        self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
