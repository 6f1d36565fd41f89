"""The desktop user, host and address, desktop notices, and the user-session monitor,
against the real libsystemd reading a private /run."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import textwrap
import time
import unittest

from harness.notifications import SessionBus
from harness.sandbox import Sandbox, WORK_DIR
from harness.session import DesktopSessions, watches_logins

PROBE = os.path.join(os.environ.get("ZORVEX_BUILD_DIR", ""), "tools/probe_user/zorvex_probe_user")
FAKE_NOTIFY = textwrap.dedent("""\
    #!/bin/sh
    # Records who ran it, with which bus and arguments, one argument a line.
    out=/run/notify-record/$(id -u).$$
    {
      echo "uid=$(id -u) home=$HOME bus=$DBUS_SESSION_BUS_ADDRESS"
      for a in "$@"; do printf 'arg=%s\\n' "$a"; done
    } > "$out"
    [ -e /run/notify-record/fail ] && exit 1
    exit 0
    """)


def probe(*args, netns_setup=None):
    command = [PROBE] + list(args)
    if netns_setup is not None:
        command = ["unshare", "-n", "sh", "-c", netns_setup + ' && exec "$@"', "probe"] + command
    out = subprocess.run(command, cwd=WORK_DIR, check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


class DeskTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox().__enter__()
        self.desk = DesktopSessions(self.sb)
        self.sb.logger_conf("8")

    def tearDown(self):
        self.sb.__exit__(None, None, None)
        self.desk.cleanup()


class UserName(DeskTest):
    def test_active_session_owner_wins(self):
        alice, bob = self.desk.add_user("alice"), self.desk.add_user("bob")
        self.desk.login(alice, "c1", active=False, state="online")
        self.desk.login(bob, "c2")
        self.assertEqual(probe()["user"], "bob")

    def test_session_without_account_is_passed_over(self):
        ghost, carol = self.desk.add_user("ghost", with_account=False), self.desk.add_user("carol")
        self.desk.login(ghost, "c1")
        self.desk.login(carol, "c2")
        self.assertEqual(probe()["user"], "carol")

    def test_active_user_without_active_session(self):
        dave = self.desk.add_user("dave")
        self.desk.login(dave, "c1", active=False, state="active")
        self.assertEqual(probe()["user"], "dave")

    def test_online_or_lingering_users_only_give_nobody(self):
        for state in ("online", "lingering"):
            uid = self.desk.add_user("u" + state)
            self.desk.login(uid, "s" + state, active=False, state=state)
        self.assertEqual(probe()["user"], "")

    def test_no_sessions_at_all(self):
        self.assertEqual(probe()["user"], "")


class HostAndAddress(DeskTest):
    def test_address_table(self):
        cases = [("ip link set lo up", ""),
                 ("ip link set lo up && ip link add v0 type veth peer name v1 && "
                  "ip addr add 192.0.2.10/24 dev v0", "192.0.2.10"),
                 ("ip link set lo up && ip addr add 127.0.0.9/8 dev lo", "127.0.0.9")]
        for setup, expected in cases:
            with self.subTest(setup=setup):
                self.assertEqual(probe(netns_setup=setup)["address"], expected)

    def test_host_name(self):
        self.assertEqual(probe()["host"], os.uname().nodename)


class Notices(DeskTest):
    def setUp(self):
        super().setUp()
        self.bin = tempfile.mkdtemp(prefix="zorvex-bin-")
        path = os.path.join(self.bin, "notify-send")
        with open(path, "w") as f:
            f.write(FAKE_NOTIFY)
        os.chmod(path, 0o755)
        os.chmod(self.bin, 0o755)
        os.makedirs("/run/notify-record", mode=0o777)
        os.chmod("/run/notify-record", 0o1777)
        # The program is looked up on the user's login search path.
        self.sb._bind(self.bin, "/usr/local/bin")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.bin, ignore_errors=True)

    def records(self):
        result = []
        for name in sorted(os.listdir("/run/notify-record"), key=lambda n: int(n.split(".")[1])
                           if "." in n else 0):
            if "." not in name:
                continue
            with open(os.path.join("/run/notify-record", name)) as f:
                lines = f.read().splitlines()
            head = dict(kv.split("=", 1) for kv in lines[0].split(" "))
            result.append((int(head["uid"]), head["bus"], [l[4:] for l in lines[1:]]))
        return result

    def test_text_reaches_the_program_literally(self):
        alice = self.desk.add_user("alice")
        self.desk.login(alice, "c1")
        title = "it's \"$HOME\"; `id` | $(reboot) & done"
        probe("notify", title, "body; rm -rf /")
        [(uid, bus, args)] = self.records()
        self.assertEqual(uid, alice)
        self.assertEqual(bus, "unix:path=/run/user/%d/bus" % alice)
        self.assertEqual(args, ["-a", "Zorvex Display Service", title, "body; rm -rf /"])

    def test_empty_title_and_body(self):
        alice = self.desk.add_user("alice")
        self.desk.login(alice, "c1")
        probe("notify", "", "")
        self.assertEqual(self.records()[0][2], ["-a", "Zorvex Display Service"])
        self.assertIn("notify-send -a 'Zorvex Display Service'", self.sb.log_text())

    def test_each_active_user_once_and_missing_bus_passed_over(self):
        alice, bob, carol = (self.desk.add_user(n) for n in ("alice", "bob", "carol"))
        self.desk.login(alice, "c1")
        self.desk.login(bob, "c2", bus=False)
        self.desk.login(carol, "c3")
        probe("notify", "Sleep", "in five minutes")
        self.assertEqual(sorted(r[0] for r in self.records()), [alice, carol])
        self.assertIn("DBUS (/run/user/%d/bus) does not exists!" % bob, self.sb.log_text())

    def test_failing_program_gives_the_wait_status(self):
        alice = self.desk.add_user("alice")
        self.desk.login(alice, "c1")
        open("/run/notify-record/fail", "w").close()
        probe("notify", "t", "b")
        self.assertIn("Notify command exit with value: 256", self.sb.log_text())


def private_locale(sb, text):
    """/etc/default/locale as a login reads it, for this namespace only."""
    folder = sb.make_folder("default-")
    if os.path.isdir("/etc/default"):
        shutil.copytree("/etc/default", folder, dirs_exist_ok=True, symlinks=True)
    with open(os.path.join(folder, "locale"), "w") as f:
        f.write(text)
    os.chmod(folder, 0o755)
    sb._bind(folder, "/etc/default")
    return folder


class RecordedNotices(DeskTest):
    """The real notify-send on a session bus whose notification service records each notice."""

    TEXTS = [("Écran en veille à 22 h", "Économiseur d'énergie activé — ça marche"),
             ("显示器将在五分钟后休眠", "日本語のテキスト、한국어 텍스트"),
             ("🌙 Sleep soon 💤", "👍🏽 emoji with modifiers ✨"),
             ("it's \"$HOME\"; `id` | $(reboot) & done", "body; rm -rf / 'x' $PATH")]

    def setUp(self):
        super().setUp()
        self.alice = self.desk.add_user("alice")
        self.desk.login(self.alice, "c1")
        self.bus = SessionBus(self.alice, self.alice)
        self.addCleanup(self.bus.close)

    def test_text_arrives_intact_with_the_login_locale(self):
        private_locale(self.sb, "#  File generated by update-locale\nLANG=C.UTF-8\n")
        for title, body in self.TEXTS:
            probe("notify", title, body)
        notices = self.bus.wait_notices(len(self.TEXTS))
        self.assertEqual([(n["app"], n["summary"], n["body"]) for n in notices],
                         [("Zorvex Display Service", t, b) for t, b in self.TEXTS])
        self.assertNotIn("Notify command", self.sb.log_text())


class UserMonitor(DeskTest):
    def start(self):
        self.assertEqual(self.sb.start_daemon(), 0)
        self.sb.wait_log(r"Waiting for thread execute complete")
        deadline = time.monotonic() + 10
        while not watches_logins(self.sb.daemon_pid):  # a login before the watch would go unseen
            self.assertLess(time.monotonic(), deadline, "the user monitor never watched the logins")
            time.sleep(0.02)

    def test_login_switch_and_logout_are_reported_once_each(self):
        self.start()
        alice, bob = self.desk.add_user("alice"), self.desk.add_user("bob")
        self.desk.login(alice, "c1")
        self.sb.wait_syslog(r"^User changed to alice$")
        self.sb.wait_log(r"CommandHandler MSG received TRIGGER_SEND_INIT_PCKT")

        self.desk.logout("c1")
        self.desk.login(bob, "c2")  # within the same second: only bob is reported
        self.sb.wait_syslog(r"^User changed to bob$")
        self.desk.logout("c2")
        self.sb.wait_syslog(r"^Users not active$")
        self.sb.wait_log(r"CommandHandler MSG received TRIGGER_USER_INACTIVE")
        time.sleep(1.5)
        changes = [e["message"].rstrip("\n") for e in self.sb.syslog_messages() if e["message"].startswith("User changed")]
        self.assertEqual(changes, ["User changed to alice", "User changed to bob"])
        self.sb.signal(signal.SIGTERM)
        self.assertEqual(self.sb.wait_exit(), 0)
        self.sb.wait_syslog(r"^User Login Monitor exit event triggered$")

    def test_stop_during_the_debounce_second_reports_nothing(self):
        # An attempt shows it only when the stop ended within the second after the login.
        alice = self.desk.add_user("alice")
        shown = 0
        for attempt in range(5):
            self.start()
            self.desk.login(alice, "c1")
            logged_in = time.monotonic()
            time.sleep(0.2)
            self.sb.signal(signal.SIGTERM)
            self.assertEqual(self.sb.wait_exit(), 0)
            in_time = time.monotonic() - logged_in < 0.9
            self.sb.wait_syslog(r"^UserMonitor Exit$")  # datagrams may still be queued at exit
            reports = [e for e in self.sb.syslog_messages() if e["message"].startswith("User changed")]
            if in_time:
                self.assertFalse(reports, "attempt %d" % attempt)
                shown += 1
                if shown == 2:
                    break
            self.desk.logout("c1")
            self.sb.clear_syslog()
            self.sb.exit_status = None
        self.assertGreater(shown, 0, "no stop ended within the debounce second")

if __name__ == "__main__":
    unittest.main(verbosity=2)
