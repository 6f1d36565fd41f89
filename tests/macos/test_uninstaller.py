"""The uninstaller, run as a desk user: the script it writes, what the
administrator step is handed, the window at each step, and the user's own
crontab filter and folder removal carried out for real."""

import os
import stat
import subprocess
import unittest

from mac_harness import MacDesk, script_lines, without_tag

APP = "Quorvel_MAC_Uninstaller"
REMOVAL_CODE = os.environ.get("ZORVEX_MAC_REMOVAL_CODE", "QRV1011")
AGENT = '"/Library/LaunchAgents/Ostrel.ZorvexDisplayService.plist"'

FOREIGN_CRON = [
    "# backups of the desk",
    "15 2 * * * /usr/bin/rsync -a /srv /backup",
    "*/5 * * * * /usr/local/bin/quorvel-lowercase-check",
    "0 3 * * 1 echo weekly",
]
QUORVEL_CRON = [
    "0 9 * * * /Library/Scripts/Quorvel/ZorvexDisplayService-MAC --tick",
    "30 18 * * * /usr/bin/true # MyQuorvelJob",
]


def expected_script(data_folder_word):
    return [
        "#!/bin/zsh",
        "",
        "# Delete AgentFiles",
        "/Library/Scripts/Quorvel/ZorvexDisplayService-MAC %s remove false" % REMOVAL_CODE,
        "sudo killall ZorvexDisplayService-MAC",
        "launchctl stop " + AGENT,
        "sleep 1",
        "launchctl remove " + AGENT,
        "sleep 1",
        "launchctl unload -w " + AGENT,
        "sleep 1",
        "sudo rm " + AGENT,
        'sudo rm "/Library/Scripts/Quorvel/ZorvexDisplayService-MAC"',
        'sudo rm -r "/Library/Scripts/Quorvel"',
        "crontab -l | grep -v 'Quorvel'  | crontab - \"Quorvel\"",
        "sudo rm -r ~/Documents/Quorvel_Files/*.*",
        "sudo rm -r ~/Documents/Quorvel_Files",
        "sudo rm -r " + data_folder_word,
        "exit 0",
    ]


def admin_source(path):
    return 'on run\ndo shell script "%s" with administrator privileges\nend run' % path


READY = {"status": "Ready to uninstall Quorvel-MAC", "status_hidden": 1, "progress": 0, "progress_hidden": 1,
         "button": "Uninstall", "button_enabled": 1, "button_hidden": 0, "tick_hidden": 1, "exec_path": ""}
PREPARING = dict(READY, status="Preparing uninstalling", status_hidden=0, progress=15, progress_hidden=0,
                 button_enabled=0)
REMOVING = dict(PREPARING, status="Removing associated files!!", progress=60, button="OK", button_enabled=1)
DONE = dict(REMOVING, status="Successfully uninstalled Quorvel-MAC", progress=100, tick_hidden=0)
FAILED = dict(PREPARING, status="Uninstall Failed !!", button="OK", button_enabled=1, tick_hidden=0)


class UninstallerTest(unittest.TestCase):
    def setUp(self):
        self.desk = MacDesk().__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)
        self.user = self.desk.add_user("mara")
        self.desk.set_crontab(self.user, "\n".join(FOREIGN_CRON[:2] + QUORVEL_CRON[:1] + FOREIGN_CRON[2:]
                                                   + QUORVEL_CRON[1:]) + "\n")
        self.data = os.path.join(self.user.documents, "Quorvel_Files")
        os.makedirs(os.path.join(self.data, "logs"))
        for name in ("settings.plist", "logs/run.txt"):
            with open(os.path.join(self.data, name), "w") as f:
                f.write("x\n")
        subprocess.run(["chown", "-R", "%d:%d" % (self.user.uid, self.user.uid), self.data], check=True)
        self.script = os.path.join(self.user.tmp, "uninstaller")

    def start(self, **env):
        run = self.desk.start(APP, self.user, env=env)
        self.assertEqual(without_tag(run.wait_state("loaded")), READY)
        return run

    def confirm(self, run, answer):
        run.send("click", "Execute:")
        alert = run.wait_event("alert")
        self.assertEqual((alert["message"], alert["informative"], alert["buttons"]),
                         ("Uninstall Quorvel", "Do you wish to uninstall Quorvel", ["OK", "Cancel"]))
        self.assertEqual(alert["style"], 0)  # warning
        run.send("alert", str(answer))
        return run.wait_state("Execute:")

    def assert_user_part_not_run(self):
        self.assertEqual(self.desk.crontab(self.user).count("Quorvel"), 2)
        self.assertTrue(os.path.isdir(self.data))

    def test_confirmed_run_shows_each_step_and_removes_the_users_part(self):
        run = self.start()
        self.assertEqual(without_tag(self.confirm(run, 0)), PREPARING)

        # The administrator step gets the freshly written script, 1.0 s after the confirmation.
        first = run.wait_event("scheduled")
        self.assertAlmostEqual(first["delay"], 1.0, places=3)
        script_run = run.wait_event("applescript")
        self.assertGreaterEqual(script_run["t"] - first["t"], 1.0 - 1e-3)
        self.assertEqual(script_run["source"], admin_source(self.script))
        self.assertEqual(without_tag(run.wait_state("script")), PREPARING)
        self.assertEqual(without_tag(run.wait_state("call 1")), REMOVING)

        # One second after the script's success: the user's own part and the success display.
        second = run.wait_event("scheduled", count=2)
        self.assertAlmostEqual(second["delay"], 1.0, places=3)
        done = run.wait_state("call 2")
        self.assertEqual(without_tag(done), DONE)
        self.assertGreaterEqual(done["t"] - second["t"], 1.0 - 1e-3)

        self.assertEqual(self.desk.crontab(self.user), "\n".join(FOREIGN_CRON) + "\n")
        self.assertFalse(os.path.exists(self.data))
        self.assertTrue(os.path.isdir(self.user.documents))

        lines = script_lines(self.script)
        self.assertEqual(lines, expected_script('"%s"' % self.data))
        mode = os.stat(self.script)
        self.assertEqual(stat.S_IMODE(mode.st_mode), 0o755)
        self.assertEqual(mode.st_uid, self.user.uid)

        bundle_resources = os.path.join(run.bundle, "Resources")
        self.assertEqual(run.stdout_lines()[:2], ["GetUninstallerFile = Optional(file://%s/)" % bundle_resources,
                                                  "Remove Quorvel"])
        # "OK" quits without a second confirmation.
        run.send("click", "Execute:")
        self.assertEqual(run.wait_exit(), 0)
        self.assertEqual(len(run.events("alert")), 1)

    def test_cancelled_confirmation_changes_nothing(self):
        run = self.start()
        self.assertEqual(without_tag(self.confirm(run, 1)), READY)
        self.assertEqual(run.wait_event("alert_answer")["answer"], 1001)
        self.assertEqual(run.events("scheduled"), [])
        self.assertFalse(os.path.exists(self.script))
        self.assert_user_part_not_run()
        run.send("click", "OnCancel:")
        self.assertEqual(run.wait_exit(), 0)

    def test_failed_or_dismissed_administrator_step(self):
        for outcome in ("failure", "cancel"):
            with self.subTest(outcome=outcome):
                run = self.start(ZORVEX_APPLESCRIPT_RESULT=outcome)
                self.confirm(run, 0)
                self.assertEqual(without_tag(run.wait_state("call 1")), FAILED)
                self.assertEqual(len(run.events("scheduled")), 1)
                self.assert_user_part_not_run()
                self.assertEqual(script_lines(self.script), expected_script('"%s"' % self.data))
                run.send("click", "Execute:")
                self.assertEqual(run.wait_exit(), 0)
                self.assertEqual(len(run.events("scheduled")), 1)

    def test_quit_between_script_and_finish_skips_the_users_part(self):
        run = self.start()
        self.confirm(run, 0)
        run.wait_state("call 1")
        run.send("click", "Execute:")
        self.assertEqual(run.wait_exit(), 0)
        self.assertEqual(len(run.events("fired")), 1)
        self.assert_user_part_not_run()

    def test_service_resource_found_in_the_bundle(self):
        bundle = self.desk.bundle(APP, ["Service/ZorvexDisplayService-MAC.pkg"])
        run = self.desk.start(APP, self.user, bundle=bundle)
        run.wait_state("loaded")
        found = os.path.join(bundle, "Resources", "Service/ZorvexDisplayService-MAC.pkg")
        self.assertEqual(run.stdout_lines(), [
            "GetUninstallerFile = Optional(file://%s/)" % os.path.join(bundle, "Resources"),
            "Service/ZorvexDisplayService-MAC.pkg",
            "Got the file " + found,
            ""])
        run.send("click", "OnCancel:")
        self.assertEqual(run.wait_exit(), 0)


class UninstallerBadInput(unittest.TestCase):
    """What comes from the machine never changes what the root script does."""

    # (GNUstep reads a backslash in a path as a separator; the quoting of one
    # is checked with the other texts in test_script_words.py.)
    HOSTILE_HOME = 'desk "q" $HOME `id` it\'s'

    def setUp(self):
        self.desk = MacDesk().__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)

    def run_to_end(self, user, after_load=None, **env):
        run = self.desk.start(APP, user, env=env)
        run.wait_state("loaded")
        if after_load:
            after_load()
        run.send("click", "Execute:")
        run.wait_event("alert")
        run.send("alert", "0")
        run.wait_event("fired", count=2 if env.get("ZORVEX_APPLESCRIPT_RESULT", "success") == "success" else 1)
        run.send("click", "Execute:")
        self.assertEqual(run.wait_exit(), 0, run.stderr()[-2000:])
        return run

    def test_documents_path_reaches_line_18_as_one_literal_word(self):
        home = os.path.join(self.desk.stage, self.HOSTILE_HOME)
        user = self.desk.add_user("odd", home=home)
        data = os.path.join(user.documents, "Quorvel_Files")
        os.makedirs(data)
        os.chown(data, user.uid, user.uid)
        self.run_to_end(user)
        script = os.path.join(user.tmp, "uninstaller")
        lines = script_lines(script)
        self.assertEqual(len(lines), 19)
        self.assertTrue(lines[17].startswith('sudo rm -r "'), lines[17])
        # zsh, which runs the script, reads the line's argument back as the path itself.
        words = subprocess.run(["zsh", "-f", "-c", "printf '%s\\0' " + lines[17][len("sudo rm -r "):]],
                               capture_output=True, check=True).stdout
        self.assertEqual(words, data.encode() + b"\0")

    def test_missing_documents_folder_and_unwritable_temporary_folder(self):
        user = self.desk.add_user("nodocs")
        os.rmdir(user.documents)
        # (GNUstep itself needs the folder while it starts.)
        run = self.run_to_end(user, after_load=lambda: os.chmod(user.tmp, 0o500))
        lines = run.stdout_lines()
        self.assertTrue(any(line.startswith("error: ") for line in lines), lines)
        self.assertEqual(run.events("applescript")[0]["source"], admin_source(os.path.join(user.tmp, "uninstaller")))
        self.assertFalse(os.path.exists(os.path.join(user.tmp, "uninstaller")))
        self.assertEqual(run.states()[-1]["status"], "Successfully uninstalled Quorvel-MAC")

    def test_old_script_that_cannot_be_removed(self):
        user = self.desk.add_user("stuck")
        locked = os.path.join(user.tmp, "uninstaller", "locked")
        os.makedirs(locked)
        open(os.path.join(locked, "file"), "w").close()
        os.chown(os.path.join(user.tmp, "uninstaller"), user.uid, user.uid)
        run = self.run_to_end(user, ZORVEX_APPLESCRIPT_RESULT="failure")
        lines = run.stdout_lines()
        permission = [line for line in lines if line.startswith("Permissions error:  ")]
        written = [line for line in lines if line.startswith("error: ")]
        self.assertTrue(permission and written, lines)
        self.assertEqual(run.states()[-1]["status"], "Uninstall Failed !!")

    def test_crontab_filter_takes_the_job_name_as_one_literal_word(self):
        user = self.desk.add_user("cron")
        marker = os.path.join(self.desk.stage, "ran")
        names = ["Quorvel", "it's $(touch %s)" % marker, 'a "b" `touch %s` $HOME' % marker]
        for name in names:
            with self.subTest(name=name):
                foreign = "0 1 * * * /bin/true keep\n"
                self.desk.set_crontab(user, foreign + "0 2 * * * /bin/echo %s\n" % name)
                run = self.desk.start(APP, user)
                run.wait_state("loaded")
                run.command("send", "RemoveCronJob:", name)
                self.assertEqual(self.desk.crontab(user), foreign)
                self.assertFalse(os.path.exists(marker))
                run.send("click", "OnCancel:")
                self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
