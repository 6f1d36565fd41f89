"""Schedules end to end: the real daemon, the real crontab command and cron,
the notify script and the named pipe, against simulated monitors and the test
listener, each test with its own cron spool in a private mount namespace."""

import datetime
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness.listener import TestListener, wait_until
from harness.monitors import SimMonitor, bring_up
from harness.notifications import SessionBus
from harness.sandbox import Sandbox, WORK_DIR

SCRIPT = "/opt/ZorvexDisplayService/Scripts/notify_scheduler.sh"
PIPE = os.path.join(WORK_DIR, "PipeZorvexDisplayService")
STORE = os.path.join(WORK_DIR, "Scheduler.settings")
CRON_PID = "/run/crond.pid"
SCHEDULE_VCP = 0xD6  # the code command id 181 maps to on the simulated monitors


def source_dir():
    return os.environ["ZORVEX_SOURCE_DIR"]


class PrivateCron:
    """A cron spool, the notify script and a cron daemon of the sandbox's own."""

    def __init__(self, sb):
        self.sb = sb
        sb.mount_tmpfs("/var/spool/cron")
        crontabs = "/var/spool/cron/crontabs"
        os.mkdir(crontabs)
        shutil.chown(crontabs, "root", "crontab")
        os.chmod(crontabs, 0o1730)
        # Only the test's crontab runs: no system jobs.
        sb.mount_tmpfs("/etc/cron.d")
        empty = os.path.join(tempfile.mkdtemp(prefix="zorvex-cron-"), "crontab")
        open(empty, "w").close()
        subprocess.run(["mount", "--bind", empty, "/etc/crontab"], check=True)
        sb._mounts.append("/etc/crontab")
        sb.mount_tmpfs("/opt")
        os.makedirs(os.path.dirname(SCRIPT))
        shutil.copy(os.path.join(source_dir(), "packaging", "notify_scheduler.sh"), SCRIPT)
        os.chmod(SCRIPT, 0o755)
        subprocess.run(["cron"], check=True)
        self.first_pid = wait_until(self.pid, 10, "cron's PID file")

    def pid(self):
        try:
            with open(CRON_PID) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        pid = self.pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    @staticmethod
    def crontab():
        return subprocess.run(["crontab", "-l"], capture_output=True, text=True).stdout


class ScheduleTest(unittest.TestCase):
    def setUp(self):
        self.listener = TestListener().__enter__()
        self.sb = Sandbox().__enter__()
        self.cron = PrivateCron(self.sb)
        self.sb.logger_conf("8")
        self.sb.settings(self.listener.settings_xml())
        self.bus = None

    def tearDown(self):
        self.sb.kill_daemon()
        if self.bus is not None:
            self.bus.close()
        self.cron.stop()
        self.sb.__exit__(None, None, None)
        self.listener.__exit__(None, None, None)

    def start(self, monitors):
        self.rig = bring_up(self.sb, monitors, session=True)
        # The real notify-send reaches a notification service on the desk user's bus.
        self.bus = SessionBus(self.rig.session_uid, self.rig.session_uid)
        self.assertEqual(self.sb.start_daemon(extra_env=self.rig.env), 0)
        self.listener.wait_event("connect")
        self.listener.wait_event("packet", where=lambda r: r.get("type_name") == "INIT")

    def key_monitors(self, serials, sleep_sche=0, power_sche=0):
        """MONITOR_KEY and MONITOR_VCP for each serial; keys from 5 up."""
        keys = {serial: 5 + n for n, serial in enumerate(serials)}
        self.listener.send_packet({"type": "MONITOR_KEY", "records": [
            {"serial": s, "monitor_key": k} for s, k in keys.items()]})
        self.listener.wait_event("packet", where=lambda r: r.get("type_name") == "CAPABILITY")
        self.listener.send_packet({"type": "MONITOR_VCP", "records": [
            {"monitor_key": k, "sleep_sche": sleep_sche, "power_sche": power_sche,
             "codes": [{"cmd_id": 181, "vcp_code": SCHEDULE_VCP}]} for k in keys.values()]})
        self.sb.wait_log(r"Monitor key=\d+ sleepSche=", count=len(keys))
        return keys

    def answers(self, count):
        return self.listener.wait_event(
            "packet", count=count, timeout=30,
            where=lambda r: r.get("type_name") == "GENERIC_RESPONSE")

    def schedule_sets(self, bus, value):
        wanted = bytes([0x03, SCHEDULE_VCP, value >> 8, value & 0xFF])
        return [f for f in self.rig.frames(bus=bus, kind="W", address=0x37) if wanted in f.data]



def next_minute(margin=20):
    """A local time at least margin seconds ahead, on a whole minute."""
    moment = datetime.datetime.now() + datetime.timedelta(seconds=margin + 60)
    return moment.replace(second=0, microsecond=0)


class CronFires(ScheduleTest):
    def test_set_schedule_reaches_the_monitor_through_cron_and_the_pipe(self):
        self.start([SimMonitor(3, serial="CN12345"), SimMonitor(4, serial="BAD1")])
        keys = self.key_monitors(["CN12345", "BAD1"])
        self.cron_fire = at = next_minute()
        date = at.strftime("%m/%d/%Y")
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            {"cmd_key": 42, "monitor_key": keys["CN12345"], "name": "Night", "start_date": date,
             "time": at.strftime("%H:%M:00"), "end_date": date, "occurrence": 2, "schedule_type": 3,
             "value": 4, "days_on": 1},
            {"cmd_key": 43, "monitor_key": keys["BAD1"], "name": "x;reboot`id`$(id)#",
             "start_date": date, "time": at.strftime("%H:%M:00"), "end_date": date, "occurrence": 2,
             "schedule_type": 1, "value": 4}]})
        answers = self.answers(2)
        self.assertEqual([a["fields"]["status"] for a in answers], [0, 0])

        line = "%s %s %d-%d %d * %s CN12345 3 4 ;#SCHEDULE_NAME=Night" % (
            at.strftime("%M"), at.strftime("%H"), at.day, at.day, at.month, SCRIPT)
        crontab = self.cron.crontab()
        self.assertIn(line + "\n", crontab)
        self.assertNotIn("reboot", crontab)
        self.assertTrue(crontab.endswith("@daily %s REFRESH ;#Quorvel_DEFAULT\n" % SCRIPT))
        with open(STORE) as f:
            store = f.read()
        self.assertIn("x;reboot`id`$(id)#", store)
        self.assertEqual(stat.S_IMODE(os.stat(STORE).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(PIPE).st_mode), 0o600)

        # Closer than the 300 s lead time: the reminder is shown at once.
        notice = self.bus.wait_notices(1)[0]
        self.assertEqual((notice["app"], notice["summary"]), ("Zorvex Display Service", "Monitor Scheduler"))
        self.assertRegex(notice["body"], r"^Zorvex 27Q monitor will power off in \d+ (minutes?|seconds?) $")

        # Cron fires in its minute; the scheduler sends 181 = 4 to the monitor.
        wait = (at - datetime.datetime.now()).total_seconds() + 60
        self.sb.wait_log(r"SET_POWER_OFF event \(CN12345\)", timeout=wait)
        wait_until(lambda: self.schedule_sets(3, 4) or None, 15, "the SET of 181 on bus 3")
        self.assertEqual(self.schedule_sets(4, 4), [])
        self.sb.wait_syslog(r"\(root\) CMD \(%s CN12345 3 4" % SCRIPT)

        subprocess.run([SCRIPT, "REFRESH"], check=True, timeout=10)
        self.sb.wait_log(r"Crontab updated")

        self.listener.send_packet({"type": "REMOVE_SCHEDULE", "records": [
            {"cmd_key": 44, "monitor_key": keys["CN12345"], "name": "Night"}]})
        self.assertEqual(self.answers(3)[2]["fields"]["status"], 0)
        self.assertNotIn("SCHEDULE_NAME=Night", self.cron.crontab())

        self.sb.signal(signal.SIGTERM)
        self.assertEqual(self.sb.wait_exit(), 0)
        self.assertFalse(os.path.lexists(PIPE))
        started = time.monotonic()
        subprocess.run([SCRIPT, "CN12345", "3", "4"], check=True, timeout=10)
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(os.path.lexists(PIPE))


class BuiltInSchedules(ScheduleTest):
    # Command ids of the built-in sleep schedule and the codes they map to here.
    CODES = {1117: 0xE1, 1285: 0xE2, 1286: 0xE3, 1287: 0xE4, 1288: 0xE5, 1289: 0xE6, 1290: 0xE7,
             1293: 0xE8, 1294: 0xE9}

    def sets(self, code, value=None):
        return [f for f in self.rig.frames(bus=3, kind="W", address=0x37)
                if len(f.data) >= 5 and f.data[2] == 0x03 and f.data[3] == code
                and (value is None or (f.data[4] << 8 | f.data[5]) == value)]

    def test_monitor_keeping_its_own_schedule_is_programmed_not_cron(self):
        self.start([SimMonitor(3, serial="OWN1")])
        self.listener.send_packet({"type": "MONITOR_KEY", "records": [{"serial": "OWN1", "monitor_key": 5}]})
        self.listener.wait_event("packet", where=lambda r: r.get("type_name") == "CAPABILITY")
        self.listener.send_packet({"type": "MONITOR_VCP", "records": [
            {"monitor_key": 5, "sleep_sche": 1, "power_sche": 1,
             "codes": [{"cmd_id": i, "vcp_code": c} for i, c in self.CODES.items()]}]})
        self.sb.wait_log(r"Monitor key=5 sleepSche=1 powerSche=1")
        today = datetime.date.today().strftime("%m/%d/%Y")
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            {"cmd_key": 1099511627781, "monitor_key": 5, "name": "Own", "start_date": today,
             "time": "22:30:00", "end_date": today, "occurrence": 2, "schedule_type": 1, "value": 7}]})
        self.assertEqual(self.answers(1)[0]["fields"]["status"], 0)
        # The reset (answers kept from the listener), then the day's programming.
        for code in (0xE7, 0xE6, 0xE9, 0xE8):
            wait_until(lambda: self.sets(code, 255) or None, 15, "reset of 0x%02x" % code)
        wait_until(lambda: self.sets(0xE5, 30) or None, 15, "the schedule's minute")
        self.assertTrue(self.sets(0xE1, 7))
        self.assertTrue(self.sets(0xE4, 22))
        self.assertNotIn("SCHEDULE_NAME=Own", self.cron.crontab())
        with open(STORE) as f:
            self.assertIn(" false 1099511627781\n", f.read())

        self.listener.send_packet({"type": "REMOVE_SCHEDULE", "records": [
            {"cmd_key": 9, "monitor_key": 5, "name": "Own"}]})
        self.assertEqual(self.answers(2)[1]["fields"]["status"], 0)
        with open(STORE) as f:
            self.assertEqual(f.read(), "")


class PipeWithoutReader(ScheduleTest):
    def test_script_never_waits_for_a_dead_daemon(self):
        self.start([SimMonitor(3)])
        self.sb.wait_log(r"SchedulerHandler::ThreadFunction Entry")
        self.sb.signal(signal.SIGKILL)
        self.sb.wait_exit()
        self.assertTrue(stat.S_ISFIFO(os.lstat(PIPE).st_mode))
        started = time.monotonic()
        subprocess.run([SCRIPT, "CN1", "1", "1"], check=True, timeout=10)
        subprocess.run([SCRIPT, "REFRESH"], check=True, timeout=10)
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(stat.S_ISFIFO(os.lstat(PIPE).st_mode))

    def test_plain_file_at_the_pipe_path_is_replaced(self):
        with open(PIPE, "w") as f:
            f.write("left behind\n")
        self.start([SimMonitor(3)])
        self.sb.wait_log(r"SchedulerHandler::Initialize Exit")
        self.assertTrue(stat.S_ISFIFO(os.lstat(PIPE).st_mode))
        subprocess.run([SCRIPT, "REFRESH"], check=True, timeout=10)
        self.sb.wait_log(r"Crontab updated")


class ClockAndZone(ScheduleTest):
    def test_clock_step_and_zone_change_rebuild_everything(self):
        self.start([SimMonitor(3)])
        self.sb.wait_log(r"Wait for event \.\.\.")
        rebuilds = len(self.sb.wait_log(r"UpdateCron Exit"))
        timers = self.sb.log_text().count("(POLL) Timer Started")

        # Setting the clock to the time it shows is a discontinuous set.
        def stepped():
            subprocess.run('date -s "@$(date +%s.%N)" >/dev/null', shell=True, check=True)
            return "Time changed / next year triggered" in self.sb.log_text()
        wait_until(stepped, 15, "the clock watcher", interval=0.3)
        self.sb.wait_log(r"UpdateCron Exit", count=rebuilds + 1)
        self.sb.wait_log(r"TRIGGER_CLR_NOTIFIER")
        self.sb.wait_log(r"\(POLL\) Timer Started", count=timers + 1)
        self.sb.wait_log(r"\(THFT\) Timer Started")

        # Another zone with another offset over /etc/localtime.
        subprocess.run(["mount", "--bind", "/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime"], check=True)
        self.sb._mounts.append("/etc/localtime")
        self.sb.wait_log(r"TimeZone change detected", timeout=15)
        self.sb.wait_log(r"Time zone changed", timeout=30)
        self.sb.wait_log(r"UpdateCron Exit", count=rebuilds + 2, timeout=30)
        self.sb.wait_log(r"TRIGGER_CLR_NOTIFIER", count=2)
        self.sb.wait_log(r"\(POLL\) Timer Started", count=timers + 2)
        wait_until(lambda: self.cron.pid() not in (None, self.cron.first_pid), 15, "a restarted cron")
        self.assertNotIn("Cron restart exit with value", self.sb.log_text())


if __name__ == "__main__":
    unittest.main()
