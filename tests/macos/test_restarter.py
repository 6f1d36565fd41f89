"""The restarter, run as a desk user: its script, the AppleScript it hands
over, and the window through the timed steps, after a successful and a
failed script run."""

import os
import stat
import unittest

from mac_harness import MacDesk, script_lines, without_tag

APP = "Restart_Quorvel_MAC"
AGENT = '"/Library/LaunchAgents/Ostrel.ZorvexDisplayService.plist"'
SCRIPT = [
    "#!/bin/zsh",
    "# Delete AgentFiles",
    "launchctl stop " + AGENT,
    "launchctl remove " + AGENT,
    "launchctl unload -w " + AGENT,
    "sleep 1",
    "launchctl load -w " + AGENT,
    "launchctl start " + AGENT,
    "exit 0",
]

READY = {"status": "Ready to restart Quorvel-MAC", "status_hidden": 1, "progress": 0, "progress_hidden": 1,
         "button": "Restart", "button_enabled": 1, "button_hidden": 0, "tick_hidden": 1}
PREPARING = dict(READY, status="Preparing restart Quorvel", status_hidden=0, progress=15, progress_hidden=0,
                 button_enabled=0)
UNLOADING = dict(PREPARING, status="Unloading Quorvel", progress=35)
RESTARTING = dict(UNLOADING, status="Restarting Quorvel", progress=65)
FINISHING = dict(RESTARTING, progress=100)
DONE = dict(FINISHING, status="Successfully restarted Quorvel", button="OK", button_enabled=1, tick_hidden=0)

# Delayed call: (its delay, the state after it).
STEPS = [(0.5, UNLOADING), (5.0, RESTARTING), (8.0, FINISHING), (2.0, DONE)]


class RestarterTest(unittest.TestCase):
    def setUp(self):
        self.desk = MacDesk().__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)
        self.user = self.desk.add_user("remy")
        self.script = os.path.join(self.user.tmp, "restartDrevol")
        self.log = os.path.join(self.user.documents, "Uninstaller_Log.txt")

    def run_once(self, outcome, seconds="0.3"):
        with open(self.log, "w") as f:
            f.write("left by the uninstaller\n")
        run = self.desk.start(APP, self.user, env={"ZORVEX_APPLESCRIPT_RESULT": outcome,
                                                   "ZORVEX_APPLESCRIPT_SECONDS": seconds})
        self.assertEqual(without_tag(run.wait_state("loaded")), READY)
        self.assertTrue(os.path.exists(self.log), "the restarter does not log at start")

        run.send("click", "Execute:")
        self.assertEqual(without_tag(run.wait_state("Execute:")), PREPARING)
        self.assertEqual(run.events("alert"), [])
        done = run.wait_state("call 4", timeout=30)

        scheduled, fired = run.events("scheduled"), run.events("fired")
        self.assertEqual([round(s["delay"], 3) for s in scheduled], [step[0] for step in STEPS])
        for number, (delay, state) in enumerate(STEPS, start=1):
            with self.subTest(call=number):
                self.assertEqual(fired[number - 1]["call"], number)
                self.assertGreaterEqual(fired[number - 1]["t"] - scheduled[number - 1]["t"], delay - 1e-3)
                self.assertEqual(without_tag(run.wait_state("call %d" % number)), state)
        self.assertEqual(without_tag(done), DONE)

        # The script runs within the first delayed call, which shows "Unloading Quorvel" meanwhile.
        script_run = run.events("applescript")[0]
        self.assertEqual(script_run["source"], 'on run\ndo shell script "%s"\nend run' % self.script)
        self.assertEqual(without_tag(run.wait_state("script")), UNLOADING)
        self.assertFalse(os.path.exists(self.log), "the first log call deletes the last run's log")

        self.assertEqual(script_lines(self.script), SCRIPT)
        self.assertEqual(stat.S_IMODE(os.stat(self.script).st_mode), 0o755)
        self.assertEqual(run.stdout_lines(), ["Restart Path = file://" + self.script, ""])

        run.send("click", "Execute:")
        self.assertEqual(run.wait_exit(), 0)
        # The two later steps are counted from the end of the script run.
        return scheduled[1]["t"] - script_run["t"]

    def test_successful_script_then_timed_steps(self):
        pause = self.run_once("success")
        self.assertGreaterEqual(pause, 0.3 + 1.0)

    def test_failed_script_still_ends_with_success_display(self):
        pause = self.run_once("failure", seconds="0")
        self.assertLess(pause, 1.0)

    def test_old_script_that_cannot_be_removed(self):
        locked = os.path.join(self.script, "locked")
        os.makedirs(locked)
        open(os.path.join(locked, "file"), "w").close()
        os.chown(self.script, self.user.uid, self.user.uid)
        run = self.desk.start(APP, self.user)
        run.wait_state("loaded")
        run.send("click", "Execute:")
        run.wait_state("call 4", timeout=30)
        lines = run.stdout_lines()
        self.assertTrue(lines[0].startswith("Permissions error:  "), lines)
        # (The URL of an existing folder ends in "/".)
        self.assertIn(lines[1], ["Restart Path = file://" + self.script, "Restart Path = file://%s/" % self.script])
        self.assertTrue(lines[2].startswith("error: "), lines)
        self.assertEqual(run.events("applescript")[0]["source"], 'on run\ndo shell script "%s"\nend run' % self.script)
        run.send("click", "Execute:")
        self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
