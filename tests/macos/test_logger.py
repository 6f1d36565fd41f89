"""The applications' shared logger: its switch, its records, the previous
run's log, and the failures it prints instead of passing on."""

import os
import unittest

from mac_harness import MacDesk

LOG_NAME = "Uninstaller_Log.txt"


class LoggerTest(unittest.TestCase):
    def setUp(self):
        self.desk = MacDesk().__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)
        self.user = self.desk.add_user("lena")
        self.log = os.path.join(self.user.documents, LOG_NAME)

    def write_old_log(self):
        with open(self.log, "w") as f:
            f.write("previous run\n")
        os.chown(self.log, self.user.uid, self.user.uid)

    def read_log(self):
        with open(self.log, "rb") as f:
            return f.read().decode()

    def test_switch_ignores_case_and_records_are_undecorated(self):
        # The restarter's first log use comes from the probe here, so the
        # old log is still there until then.
        self.write_old_log()
        run = self.desk.start("Restart_Quorvel_MAC", self.user)
        self.assertTrue(os.path.exists(self.log))
        cases = [("false", False), ("true", True), ("TRUE", True), ("TrUe", True), ("", False),
                 ("yes", False), (" true", False), ("1", False)]
        expected = ""
        for number, (switch, on) in enumerate(cases):
            run.command("logswitch", switch)
            message = "record %d for %r" % (number, switch)
            run.command("log", message)
            if number == 0:
                self.assertFalse(os.path.exists(self.log), "the first use deletes the last run's log")
            if on:
                expected += message + "\n"
        run.command("logswitch", "true")
        run.command("log", "line one\nline two")
        expected += "line one\nline two\n"
        self.assertEqual(self.read_log(), expected)
        self.assertEqual(run.stdout_lines(), [""])
        run.close()

    def test_uninstaller_deletes_the_log_at_start_and_writes_none_while_off(self):
        self.write_old_log()
        run = self.desk.start("Quorvel_MAC_Uninstaller", self.user)
        self.assertFalse(os.path.exists(self.log))
        run.command("log", "not written")
        self.assertFalse(os.path.exists(self.log))
        run.send("click", "OnCancel:")
        self.assertEqual(run.wait_exit(), 0)

    def test_unwritable_log_is_replaced_and_unwritable_folder_is_printed(self):
        run = self.desk.start("Restart_Quorvel_MAC", self.user)
        run.command("logswitch", "true")
        run.command("log", "first")
        run.command("log", "second")
        self.assertEqual(self.read_log(), "first\nsecond\n")

        # A log the user may not write is replaced through the atomic write.
        os.chmod(self.log, 0o444)
        run.command("log", "third")
        self.assertEqual(self.read_log(), "third\n")

        # A Documents folder the user may not write: the record is lost and printed about.
        os.remove(self.log)
        os.chmod(self.user.documents, 0o555)
        run.command("log", "lost")
        self.assertFalse(os.path.exists(self.log))
        self.assertEqual(run.stdout_lines(), ["Error creating file://%s" % self.log, ""])
        run.close()

    def test_failed_removal_of_the_old_log_is_printed(self):
        self.write_old_log()
        os.chmod(self.user.documents, 0o555)
        run = self.desk.start("Quorvel_MAC_Uninstaller", self.user)
        lines = run.stdout_lines()
        self.assertTrue(os.path.exists(self.log))
        errors = [line for line in lines if line.startswith("Error: ")]
        self.assertEqual(len(errors), 1, lines)
        self.assertGreater(len(errors[0]), len("Error: "))
        run.send("click", "OnCancel:")
        self.assertEqual(run.wait_exit(), 0)


class RunRecords(unittest.TestCase):
    """Every record of a run, with the switch turned on after the window loaded."""

    def setUp(self):
        self.desk = MacDesk().__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)
        self.user = self.desk.add_user("rita")
        self.log = os.path.join(self.user.documents, LOG_NAME)

    def records(self, app, outcome, last_call):
        run = self.desk.start(app, self.user, env={"ZORVEX_APPLESCRIPT_RESULT": outcome})
        run.command("logswitch", "true")
        run.send("click", "Execute:")
        if app == "Quorvel_MAC_Uninstaller":
            run.wait_event("alert")
            run.send("alert", "0")
        run.wait_state(last_call, timeout=30)
        run.close()
        with open(self.log) as f:
            return f.read()

    def test_uninstaller(self):
        script = os.path.join(self.user.tmp, "uninstaller")
        source = 'on run\ndo shell script "%s" with administrator privileges\nend run' % script
        head = ("Programatically creating uninstaller path = %s\nGot file\nRunning Script = %s\n"
                % (script, source))
        self.assertEqual(self.records("Quorvel_MAC_Uninstaller", "success", "call 2"),
                         head + "Successfully run Script\nSuccessfully uninstaller Third Time (on no file)\n"
                         "Removing Cron Job\nCompleting uninstall\n")
        os.remove(self.log)
        failed = self.records("Quorvel_MAC_Uninstaller", "cancel", "call 1")
        self.assertTrue(failed.startswith(head + "Faild to run Script "), failed)
        self.assertIn("User canceled.", failed)
        self.assertTrue(failed.endswith("\nUninstall Failed 3)\n"), failed)

    def test_restarter(self):
        script = os.path.join(self.user.tmp, "restartDrevol")
        source = 'on run\ndo shell script "%s"\nend run' % script
        self.assertEqual(self.records("Restart_Quorvel_MAC", "success", "call 2"),
                         "Running Script = %s\nSuccessfully run Script\n" % source)
        os.remove(self.log)
        self.assertEqual(self.records("Restart_Quorvel_MAC", "failure", "call 2"),
                         "Running Script = %s\n" % source)


if __name__ == "__main__":
    unittest.main()
