"""Firmware orders end to end: the test listener sends FW_UPDATE_1 and
FW_UPDATE_2 to the real daemon, which fetches over HTTP, HTTPS, FTP and an SMB
share (smbd, gio as the desk user), verifies with gpg and runs the tool."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import packages  # noqa: E402
from harness.listener import TestListener, wait_until  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BIG = 0x1234567890ABCDEF
MON = 0xFEDCBA9876543210
SIGNERS = None
STATE = None


def setUpModule():
    global SIGNERS, STATE
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    SIGNERS = packages.Signers()
    STATE = tempfile.mkdtemp(prefix="zorvex-fw-orders-")
    os.chmod(STATE, 0o711)


def tearDownModule():
    SIGNERS.close()
    shutil.rmtree(STATE, ignore_errors=True)


class Orders(unittest.TestCase):
    def setUp(self):
        # Short paths: smbd's sockets live below the shares' folder.
        self.base = tempfile.mkdtemp(dir=STATE)
        os.chmod(self.base, 0o711)
        self.shares = os.path.join(self.base, "s")
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.marks = os.path.join(self.base, "marks")
        open(self.marks, "w").close()
        os.chmod(self.marks, 0o666)
        self.www = os.path.join(self.base, "www")
        os.makedirs(self.www)
        # Each piece is undone even when a later one fails to come up.
        self.listener = TestListener().__enter__()
        self.addCleanup(self.listener.__exit__, None, None, None)
        self.sb = Sandbox().__enter__()
        self.addCleanup(self.sb.__exit__, None, None, None)
        env = dict(os.environ, SHARE_KEEP_RUN="1")
        self.addCleanup(subprocess.run, ["sh", os.path.join(HERE, "share_env.sh"), "down", self.shares])
        up = subprocess.run(["sh", os.path.join(HERE, "share_env.sh"), "up", self.shares], env=env,
                            capture_output=True, text=True)
        self.assertEqual(0, up.returncode, up.stdout + up.stderr)
        self._package("good.zip")
        self._package("slow.zip", sleep=1)
        self._package("other.zip", signer=SIGNERS.other)
        self._package("fails.zip", status=3)
        self.left_behind = os.path.join(self.base, "left-behind")
        self.addCleanup(self._end_left_behind)
        self._package("holder.zip", leave_behind=self.left_behind)
        self._package("slow-holder.zip", sleep=2, leave_behind=self.left_behind)
        shutil.copy(os.path.join(self.www, "good.zip"), os.path.join(self.shares, "guest", "good.zip"))
        subprocess.run(["chmod", "-R", "a+rX", os.path.join(self.shares, "guest")], check=True)
        self.servers = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fw_servers.py"), self.www,
                                         os.path.join(self.base, "certs")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._end_servers)
        self.ports = json.loads(self.servers.stdout.readline())
        subprocess.run(["mount", "--bind", self.ports["ca"], "/etc/ssl/certs/ca-certificates.crt"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/ssl/certs/ca-certificates.crt"])
        self.sb.logger_conf("8")
        xml = self.listener.settings_xml(retry=1).replace(
            "</Config>", "    <Firmware><TrustedSigner>%s</TrustedSigner></Firmware>\n</Config>" % SIGNERS.trusted)
        self.sb.settings(xml)
        env = {"TMPDIR": self.tmp}
        if self._testMethodName == "test_an_order_sent_during_start_up_is_carried_out":
            env["PATH"] = self._slow_crontab() + ":" + os.environ["PATH"]
        self.assertEqual(0, self.sb.start_daemon(extra_env=env))
        self.addCleanup(self._stop_daemon)
        self.listener.wait_event("connect", timeout=15)

    def _slow_crontab(self):
        # Holds start-up in the crontab install for a while.
        folder = os.path.join(self.base, "slow-bin")
        os.makedirs(folder)
        script = os.path.join(folder, "crontab")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nsleep 2\nexec /usr/bin/crontab \"$@\"\n")
        os.chmod(script, 0o755)
        return folder

    def _stop_daemon(self):
        if self.sb.alive():
            self.sb.signal(signal.SIGTERM)
            self.sb.wait_exit(60)

    def _end_left_behind(self):
        if not os.path.exists(self.left_behind):
            return
        with open(self.left_behind) as f:
            for pid in (int(line) for line in f.read().split()):
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)  # this process is the sandbox's subreaper
                except (ProcessLookupError, ChildProcessError):
                    pass

    def _end_servers(self):
        self.servers.stdin.close()
        self.servers.stdout.close()
        self.servers.terminate()
        self.servers.wait()

    def _package(self, name, **options):
        folder = os.path.join(self.base, "src-" + name)
        packages.build(SIGNERS, folder, self.marks, **options)
        packages.zip_folder(folder, os.path.join(self.www, name))

    def url(self, scheme, name):
        return "%s://127.0.0.1:%d/%s" % (scheme, self.ports[scheme], name)

    def order(self, cmd_key, location, monitor_key=MON):
        self.listener.send_packet({"type": "FW_UPDATE_1", "record": {
            "cmd_key": cmd_key, "monitor_key": monitor_key, "location": location}})

    def generic(self):
        return [p["fields"] for p in self.listener.packets("GENERIC_RESPONSE")]

    def answers(self, count, timeout=90):
        wait_until(lambda: len(self.generic()) >= count, timeout, "answers")
        return self.generic()

    def marks_lines(self):
        with open(self.marks) as f:
            return f.read().splitlines()

    def test_every_scheme_answers_once_with_the_order_keys(self):
        locations = [self.url("http", "good.zip"), self.url("https", "good.zip"), self.url("ftp", "good.zip"),
                     "\\\\127.0.0.1\\guest\\good.zip", self.url("http", "other.zip"), self.url("http", "fails.zip")]
        for n, location in enumerate(locations):
            self.order(BIG + n, location, MON - n)
        answers = self.answers(len(locations))
        time.sleep(1)
        answers = self.generic()
        by_key = {a["cmd_key"]: a for a in answers}
        self.assertEqual(len(locations), len(answers))
        for n in range(len(locations)):
            self.assertEqual(MON - n, by_key[BIG + n]["monitor_key"])
            self.assertEqual(1 if n >= 4 else 0, by_key[BIG + n]["status"], locations[n])
        marks = self.marks_lines()
        # The tool of the package by another key never ran; the failing tool ran and its status decided.
        self.assertEqual(5, len(marks))
        for line in marks:
            self.assertTrue(line.startswith(self.tmp + "/"), line)
            self.assertTrue(line.endswith("/bin|--flash fw.bin"), line)
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folders removed")

    def test_an_order_sent_during_start_up_is_carried_out(self):
        self.order(BIG, self.url("http", "good.zip"))
        answer = self.answers(1)[0]
        self.assertEqual((BIG, MON, 0), (answer["cmd_key"], answer["monitor_key"], answer["status"]))
        self.assertEqual(1, len(self.marks_lines()))

    def test_fw_update_2_is_always_refused(self):
        self.listener.send_packet({"type": "FW_UPDATE_2", "record": {
            "cmd_key": BIG, "monitor_key": MON, "total_size": 1 << 20, "chunk_size": 4096, "sequence": 1}})
        answer = self.answers(1)[0]
        self.assertEqual((BIG, MON, 1), (answer["cmd_key"], answer["monitor_key"], answer["status"]))

    def test_parallel_orders_and_the_same_key_twice(self):
        self.order(BIG, self.url("http", "slow.zip"))
        self.order(BIG, self.url("http", "good.zip"))
        self.order(BIG + 1, self.url("https", "slow.zip"))
        answers = self.answers(3)
        self.assertEqual([BIG, BIG, BIG + 1], [a["cmd_key"] for a in answers][:3])
        self.assertEqual([0, 0, 0], [a["status"] for a in answers][:3])
        self.assertEqual(3, len(self.marks_lines()))

    def stop_once_tools_run(self, count):
        """SIGTERM once count tools have started: the daemon ends cleanly after they ended with 0."""
        self.sb.wait_log(r"Executed command \(", count=count, timeout=60)
        self.sb.signal(signal.SIGTERM)
        self.assertEqual(0, self.sb.wait_exit(60))
        log = self.sb.log_text()
        self.assertEqual(count, log.count("FW Update exit with status (0)"))
        self.assertLess(log.rindex("FW Update exit with status (0)"), log.index("FWHandler thread exiting "))
        self.assertEqual([], os.listdir(self.tmp))
        self.assertEqual(count, len(self.marks_lines()))

    def test_stop_waits_for_running_jobs(self):
        self.order(BIG, self.url("http", "slow.zip"))
        self.order(BIG + 1, self.url("ftp", "slow.zip"))
        self.stop_once_tools_run(2)

    def left_behind_pids(self):
        with open(self.left_behind) as f:
            return [int(line) for line in f.read().split()]

    def test_a_tool_that_leaves_a_process_holding_its_output_answers_at_its_end(self):
        self.order(BIG, self.url("http", "holder.zip"))
        # The held output would keep the job for 600 s; a few seconds answer it.
        answer = self.answers(1, timeout=60)[0]
        self.assertEqual((BIG, MON, 0), (answer["cmd_key"], answer["monitor_key"], answer["status"]))
        self.assertEqual(1, len(self.marks_lines()))
        pid = self.left_behind_pids()[0]
        os.kill(pid, 0)  # the process the tool left is still there
        wait_until(lambda: os.listdir(self.tmp) == [], 10, "work folder removed")

    def test_a_stop_during_a_tool_that_leaves_a_process_behind_ends_cleanly(self):
        self.order(BIG, self.url("http", "slow-holder.zip"))
        self.stop_once_tools_run(1)
        self.assertEqual(1, len(self.left_behind_pids()))

if __name__ == "__main__":
    unittest.main()
