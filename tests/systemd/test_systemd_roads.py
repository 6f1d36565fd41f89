"""Every road of the daemon under the installed, hardened unit and real systemd:
the listener link with monitors on simulated buses, a firmware job (and a
stop while its tool runs), a schedule that cron carries out, a desktop notice.

The stand-ins reach the daemon through a drop-in of the test's own
(LD_PRELOAD of the simulated buses, their sysfs tree bound over /sys); the
installed unit itself is the production one.
"""

import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fw_update"))

from service_fixture import UNIT, InstalledService, source_dir  # noqa: E402
from harness.exchange import BRIGHTNESS, DEFAULT_CODES, Exchange, code, get  # noqa: E402
from harness.listener import TestListener, wait_until  # noqa: E402
import packages  # noqa: E402

RIG = "/run/zorvex-simmon"
MONITORS = ("3:ZX1001", "5:ZX1002")
DESK_USER, DESK_UID = "desk", 4100
# Written by the packages' update tool inside the service's view (/run is writable there).
MARKS = "/run/zorvex-fw/marks"
CMD_KEY, MON_KEY = 0x1234567890ABCDEF, 0xFEDCBA9876543210
TOOL_SECONDS = 4
HELD_SECONDS = 600   # the held package's tool sleeps until the test ends its sleep
SCRIPT = "/opt/ZorvexDisplayService/Scripts/notify_scheduler.sh"
SCHEDULE_CMD, SCHEDULE_VCP = 181, 0xD6   # the command id of a schedule's action, on the monitors' power code
CODES = DEFAULT_CODES + [code(SCHEDULE_CMD, SCHEDULE_VCP)]

STAND_INS = """[Service]
Environment=LD_PRELOAD=%(rig)s/libzorvex_simmon.so LD_LIBRARY_PATH=%(rig)s/udev ZORVEX_SIMMON_FIXTURE=%(rig)s/fixture
BindReadOnlyPaths=%(rig)s/sys:/sys
""" % {"rig": RIG}


def seconds_of(span):
    """Seconds of a systemd time span such as "31min 40s"."""
    units = {"h": 3600, "min": 60, "s": 1, "ms": 0.001}
    return sum(float(n) * units[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)(h|min|ms|s)\b", span))


class Roads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.listener = TestListener().__enter__()
        cls.signers = cls.servers = cls.svc = cls.bus = None
        cls.stage = tempfile.mkdtemp(prefix="zorvex-roads-")
        try:
            cls._serve_packages()
            cls.svc = InstalledService().__enter__()
            svc = cls.svc
            helper = os.path.join(HERE, "inside_rig.py")
            env = dict(os.environ, PYTHONPATH=os.path.join(source_dir(), "tests"))
            svc.run("python3", helper, "monitors", *MONITORS, env=env)
            svc.run("python3", helper, "desk", DESK_USER, str(DESK_UID), env=env)
            svc.drop_in("stand-ins", STAND_INS)
            # Cron of the booted system, with only root's crontab (no system jobs).
            svc.run("sh", "-c", ": > /etc/crontab && rm -rf /etc/cron.d/* /var/spool/cron/crontabs/*")
            svc.systemctl("start", "cron")
            cls.bus = subprocess.Popen(svc.command("python3", helper, "session-bus", str(DESK_UID)), env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            cls.notices_file = cls.bus.stdout.readline().strip()
            if not cls.notices_file:
                raise RuntimeError("the desk user's session bus did not come up")
            svc.run("install", "-d", "-m", "0755", os.path.dirname(MARKS))
            svc.run("install", "-m", "0644", "/dev/null", MARKS)
            svc.settings(cls.listener.settings_xml(retry=1, poll=600).replace(
                "</Config>", "    <Firmware><TrustedSigner>%s</TrustedSigner></Firmware>\n</Config>"
                % cls.signers.trusted))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _serve_packages(cls):
        cls.signers = packages.Signers()
        www = os.path.join(cls.stage, "www")
        os.makedirs(www)
        for name, sleep in (("good.zip", 0), ("slow.zip", TOOL_SECONDS), ("held.zip", HELD_SECONDS)):
            folder = os.path.join(cls.stage, "src-" + name)
            packages.build(cls.signers, folder, MARKS, sleep=sleep)
            packages.zip_folder(folder, os.path.join(www, name))
        cls.servers = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "..", "fw_update", "fw_servers.py"), www,
             os.path.join(cls.stage, "certs")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.ports = json.loads(cls.servers.stdout.readline())

    @classmethod
    def tearDownClass(cls):
        if cls.bus is not None:
            cls.bus.stdin.close()
            cls.bus.wait(30)
            cls.bus.stdout.close()
        if cls.svc is not None:
            cls.svc.__exit__(None, None, None)
        if cls.servers is not None:
            cls.servers.stdin.close()
            cls.servers.stdout.close()
            cls.servers.terminate()
            cls.servers.wait()
        if cls.signers is not None:
            cls.signers.close()
        cls.listener.__exit__(None, None, None)
        shutil.rmtree(cls.stage, ignore_errors=True)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.ports["http"], name)

    def order(self, name, cmd_key=CMD_KEY):
        self.listener.send_packet({"type": "FW_UPDATE_1", "record": {
            "cmd_key": cmd_key, "monitor_key": MON_KEY, "location": self.url(name)}})

    def wait_generic(self, cmd_key, timeout=90):
        return self.exchange.wait_packet("GENERIC_RESPONSE", timeout,
                                         where=lambda r: r["fields"]["cmd_key"] == cmd_key)["fields"]

    def unit_processes(self):
        """(pid, argv) of the unit's processes, numbered as this machine sees them."""
        group = self.svc.show(UNIT, "ControlGroup")
        with open(self.svc.path("/sys/fs/cgroup/unified%s/cgroup.procs" % group)) as f:
            pids = [int(p) for p in f.read().split()]
        found = []
        for pid in pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    found.append((pid, f.read().decode(errors="replace").split("\0")[:-1]))
            except OSError:
                pass
        return found

    def held_sleeps(self):
        return [pid for pid, argv in self.unit_processes() if argv == ["sleep", str(HELD_SECONDS)]]

    def marks(self):
        return self.svc.read(MARKS).splitlines()

    def notices(self):
        try:
            return [json.loads(line) for line in self.svc.read(self.notices_file).splitlines()]
        except FileNotFoundError:
            return []

    def schedule_sets(self, bus, value):
        """Frames written to the monitor on bus that set the schedule code to value."""
        wanted = (b"\x03" + bytes([SCHEDULE_VCP, value >> 8, value & 0xFF])).hex()
        sets = []
        for line in self.svc.read(RIG + "/frames").splitlines():
            _, fbus, address, kind, _, data = line.split()
            if int(fbus) == bus and kind == "W" and int(address) == 0x37 and wanted in data:
                sets.append(line)
        return sets

    def setUp(self):
        self.exchange = Exchange(self.listener)
        self.exchange.skip_to_end()
        self.svc.start()
        self.keys = self.exchange.handshake(CODES)

    def tearDown(self):
        self.svc.stop(check=False)
        self.svc.systemctl("reset-failed", UNIT, check=False)

    def test_listener_link_and_monitors_on_the_simulated_buses(self):
        self.assertEqual(sorted(self.keys), ["ZX1001", "ZX1002"])
        for serial, key in sorted(self.keys.items()):
            with self.subTest(serial=serial):
                answer = self.exchange.wait_answer(self.exchange.command(key, [get(BRIGHTNESS)]))
                self.assertEqual(answer["fields"]["status"], 0, answer)
                self.assertEqual(answer["fields"]["value"], 60, answer)
        self.svc.stop()
        self.assertEqual((self.svc.show(UNIT, "ActiveState"), self.svc.show(UNIT, "Result")),
                         ("inactive", "success"))


    def test_firmware_job_fetched_verified_and_run(self):
        before = len(self.marks())
        self.order("good.zip", CMD_KEY + 1)
        answer = self.wait_generic(CMD_KEY + 1)
        self.assertEqual((answer["monitor_key"], answer["status"]), (MON_KEY, 0), answer)
        marks = self.marks()[before:]
        self.assertEqual(len(marks), 1, marks)
        # The work folder lay in the unit's private /tmp.
        self.assertRegex(marks[0], r"^/tmp/[^|]+/bin\|--flash fw\.bin$")

    def test_firmware_work_folder_is_the_units_alone(self):
        ran = self.svc.log_text().count("Executed command (")
        before = len(self.marks())
        self.order("held.zip", CMD_KEY + 4)
        try:
            self.svc.wait_log(r"Executed command \(", count=ran + 1, timeout=60)
            tool = re.findall(r"Executed command \((\S+)", self.svc.log_text())[ran]
            self.assertRegex(tool, r"^/tmp/[^/]+/bin/update\.sh$")
            folder = tool[:-len("/bin/update.sh")]
            sleeps = self.svc.wait_for(self.held_sleeps, 30, "the held tool")
            # The job sees its folder; neither the booted system's /tmp nor this machine's holds it.
            self.assertTrue(os.path.isdir("/proc/%d/root%s/bin" % (sleeps[0], folder)))
            self.assertFalse(os.path.lexists(self.svc.path(folder)))
            self.assertFalse(os.path.lexists(folder))
        finally:
            for pid in self.held_sleeps():
                os.kill(pid, signal.SIGTERM)
        answer = self.wait_generic(CMD_KEY + 4)
        self.assertEqual(answer["status"], 0, answer)
        self.assertEqual(self.marks()[before:], [folder + "/bin|--flash fw.bin"])

    def stop_during_tool(self, cmd_key):
        """Orders the slow package, stops the unit once its tool runs; returns the stop's seconds."""
        self.order("slow.zip", cmd_key)
        self.svc.wait_log(r"Executed command \(", count=self.svc.log_text().count("Executed command (") + 1,
                          timeout=60)
        began = time.monotonic()
        self.svc.stop()
        return time.monotonic() - began

    def test_stop_while_a_firmware_tool_runs_lets_it_finish(self):
        before = len(self.marks())
        took = self.stop_during_tool(CMD_KEY + 2)
        limit = seconds_of(self.svc.show(UNIT, "TimeoutStopUSec"))
        print("stop during a %d s update tool took %.1f s (TimeoutStopSec %d s)" % (TOOL_SECONDS, took, limit))
        self.assertEqual((self.svc.show(UNIT, "ActiveState"), self.svc.show(UNIT, "Result")),
                         ("inactive", "success"))
        self.assertLess(took, limit)
        self.assertEqual(len(self.marks()) - before, 1, "the tool ran to its end")
        self.assertIn("FW Update exit with status (0)", self.svc.log_text())

    def test_the_answer_of_a_tool_that_outlived_a_stop_reaches_the_listener(self):
        self.stop_during_tool(CMD_KEY + 3)
        answer = self.wait_generic(CMD_KEY + 3, timeout=10)
        self.assertEqual(answer["status"], 0, answer)

    def test_schedule_carried_out_by_cron_with_a_notice_before(self):
        svc = self.svc
        key = self.keys["ZX1001"]
        # A whole minute at least 10 s ahead: cron fires within it.
        at = (datetime.datetime.now() + datetime.timedelta(seconds=70)).replace(second=0, microsecond=0)
        date = at.strftime("%m/%d/%Y")
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            {"cmd_key": 42, "monitor_key": key, "name": "Night", "start_date": date,
             "time": at.strftime("%H:%M:00"), "end_date": date, "occurrence": 2, "schedule_type": 3,
             "value": 4, "days_on": 1}]})
        answer = self.exchange.wait_packet("GENERIC_RESPONSE", 30, where=lambda r: r["fields"]["cmd_key"] == 42)
        self.assertEqual(answer["fields"]["status"], 0)
        crontab = svc.run("crontab", "-l").stdout
        self.assertIn("%s %s %d-%d %d * %s ZX1001 3 4 ;#SCHEDULE_NAME=Night\n" % (
            at.strftime("%M"), at.strftime("%H"), at.day, at.day, at.month, SCRIPT), crontab)
        # Closer than the notice lead time: the desk user is told at once, through su and notify-send.
        svc.wait_for(lambda: [n for n in self.notices() if n["summary"] == "Monitor Scheduler"
                              and re.match(r"^Zorvex 27Q monitor will power off in ", n["body"])], 30,
                     "the schedule's notice")
        wait = (at - datetime.datetime.now()).total_seconds() + 60
        svc.wait_log(r"SET_POWER_OFF event \(ZX1001\)", timeout=wait)
        svc.wait_for(lambda: self.schedule_sets(3, 4), 15, "the schedule's SET on bus 3")
        self.assertEqual(self.schedule_sets(5, 4), [])
        self.assertIn("CMD (%s ZX1001 3 4" % SCRIPT, svc.journal("-u", "cron"))
        self.listener.send_packet({"type": "REMOVE_SCHEDULE", "records": [
            {"cmd_key": 44, "monitor_key": key, "name": "Night"}]})
        self.exchange.wait_packet("GENERIC_RESPONSE", 30, where=lambda r: r["fields"]["cmd_key"] == 44)
        self.assertNotIn("SCHEDULE_NAME=Night", svc.run("crontab", "-l").stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
