"""Schedules end to end: the real daemon, the real crontab command and cron,
the notify script and the named pipe, against simulated monitors and the test
listener, each test with its own cron spool in a private mount namespace."""

import datetime
import os
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest
import zoneinfo

from harness import clock_lock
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
        empty = os.path.join(sb.make_folder("cron-"), "crontab")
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

        # Closer than the 300 s lead time: both reminders are shown at once,
        # each from its own timer thread, in either order.
        notices = self.bus.wait_notices(2)
        for notice in notices:
            self.assertEqual((notice["app"], notice["summary"]), ("Zorvex Display Service", "Monitor Scheduler"))
        for action in ("power off", "sleep"):
            pattern = r"^Zorvex 27Q monitor will %s in \d+ (minutes?|seconds?) $" % action
            self.assertTrue([n for n in notices if re.match(pattern, n["body"])], (action, notices))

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


def schedule(cmd_key, monitor_key, name, at, schedule_type=1, **fields):
    """An every-day SET_SCHEDULE record at the local moment at, for today on."""
    record = {"cmd_key": cmd_key, "monitor_key": monitor_key, "name": name,
              "start_date": at.strftime("%m/%d/%Y"), "time": at.strftime("%H:%M:%S"),
              "end_date": "12/31/2099", "occurrence": 2, "schedule_type": schedule_type, "value": 4}
    record.update(fields)
    return record


def store_lines():
    with open(STORE) as f:
        return f.read().splitlines()


class StaleReminders(ScheduleTest):
    LEAD = 60

    def setUp(self):
        super().setUp()
        self.sb.settings(self.listener.settings_xml().replace(
            "<NotificationInterval>300<", "<NotificationInterval>%d<" % self.LEAD))

    def test_replaced_and_displaced_schedules_give_no_notice(self):
        serials = ["MASK0", "ENDED", "MIDNIGHT", "LOSER", "TAKER", "KEPT"]
        self.start([SimMonitor(3 + n, serial=s) for n, s in enumerate(serials)])
        keys = self.key_monitors(serials)
        # Every reminder armed for about 35 s from now; only KEPT's powers off.
        at = (datetime.datetime.now() + datetime.timedelta(seconds=self.LEAD + 35)).replace(microsecond=0)
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            schedule(10 + n, keys[s], "S" + s, at, 3 if s == "KEPT" else 1)
            for n, s in enumerate(serials) if s != "TAKER"]})
        self.answers(5)
        self.sb.wait_log(r"TRIGGER_ADD_NOTIFIER\(KEPT\)")
        self.sb.wait_log(r"added @ ", count=5)

        later = at + datetime.timedelta(hours=2)
        yesterday = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%m/%d/%Y")
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            schedule(20, keys["MASK0"], "SMASK0", at, occurrence=5, week_mask=0),
            schedule(21, keys["ENDED"], "SENDED", at, start_date="01/01/2025", end_date=yesterday),
            schedule(22, keys["MIDNIGHT"], "SMIDNIGHT", at, time="24:00:00"),
            # Takes LOSER's name, two hours on: LOSER's line leaves the store.
            schedule(23, keys["TAKER"], "SLOSER", later)]})
        self.assertEqual([a["fields"]["status"] for a in self.answers(9)[5:]], [0, 0, 0, 0])
        self.assertFalse(any(" LOSER " in line for line in store_lines()))
        self.sb.wait_log(r"TRIGGER_REMOVE_NOTIFIER")

        # KEPT's notice comes; none for a schedule that no longer exists.
        notice = self.bus.wait_notices(1, timeout=60)[0]
        self.assertRegex(notice["body"], r"^Zorvex 27Q monitor will power off in \d+ ")
        wait = (at - datetime.datetime.now()).total_seconds() - self.LEAD + 10
        time.sleep(max(wait, 0))
        # Every notice is KEPT's, the only power-off schedule. A set of the
        # machine's clock (another test's; ctest keeps its own apart with
        # RESOURCE_LOCK) arms every reminder anew and may show KEPT's again.
        notices = self.bus.notices()
        jumps = self.sb.log_text().count("Time changed / next year triggered")
        self.assertEqual([n for n in notices if " will power off in " not in n["body"]], [])
        self.assertLessEqual(len(notices), 1 + jumps, (notices, "clock sets: %d" % jumps))


class UnstorableSchedules(ScheduleTest):
    def test_blank_name_and_empty_serial_are_refused_and_nothing_unremovable_stays(self):
        # Keyed first: an empty serial in MONITOR_KEY matches the first monitor listed.
        self.start([SimMonitor(3, serial=""), SimMonitor(4, serial="CN1")])
        keys = self.key_monitors(["", "CN1"])
        at = datetime.datetime.now().replace(hour=22, minute=0, second=0, microsecond=0)
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            schedule(30, keys["CN1"], "My Night", at),
            schedule(31, keys[""], "NoSerial", at),
            schedule(32, keys[""], "NoSerial2", at),
            schedule(33, keys["CN1"], "Night", at)]})
        self.assertEqual([a["fields"]["status"] for a in self.answers(4)], [1, 1, 1, 0])
        self.sb.wait_log(r"Schedule refused: the store cannot hold its name")
        self.assertEqual(len(self.sb.wait_log(r"Schedule refused: the store cannot hold its serial",
                                              count=2)), 2)
        lines = store_lines()
        self.assertEqual(len(lines), 1)
        self.assertEqual(len(lines[0].split()), 10)
        self.assertIn("SCHEDULE_NAME=Night\n", self.cron.crontab())

        # Every name that was answered 0 can be removed: the store ends empty.
        self.listener.send_packet({"type": "REMOVE_SCHEDULE", "records": [
            {"cmd_key": 34, "monitor_key": keys["CN1"], "name": "Night"}]})
        self.assertEqual(self.answers(5)[4]["fields"]["status"], 0)
        self.assertEqual(store_lines(), [])
        self.assertNotIn("SCHEDULE_NAME=", self.cron.crontab())


def spring_change(zone_name):
    """The next moment, in UTC, at which the zone's clocks go forward."""
    zone = zoneinfo.ZoneInfo(zone_name)
    moment = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
    step = datetime.timedelta(hours=1)
    while moment.astimezone(zone).utcoffset() >= (moment + step).astimezone(zone).utcoffset():
        moment += step
    # Within that hour, to the minute.
    offset = moment.astimezone(zone).utcoffset()
    while moment.astimezone(zone).utcoffset() == offset:
        moment += datetime.timedelta(minutes=1)
    return moment


class DaylightSaving(ScheduleTest):
    ZONE = "Europe/Berlin"

    def test_range_in_the_other_season_gives_the_lines_worked_out_by_hand(self):
        self.start_in_zone()
        keys = self.key_monitors(["CN1", "CN2"])
        today = datetime.date.today()
        # The month, January or July, in the zone's other season than now.
        os.environ["TZ"] = self.ZONE
        time.tzset()
        now_dst = time.localtime().tm_isdst
        month = [m for m in (1, 7) if time.localtime(time.mktime(
            (today.year, m, 15, 12, 0, 0, 0, 0, -1))).tm_isdst != now_dst][0]
        del os.environ["TZ"]
        time.tzset()
        year = today.year + 1 if month <= today.month else today.year
        first = datetime.date(year, month, 15)
        saturday = first + datetime.timedelta(days=(5 - first.weekday()) % 7)
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            schedule(40, keys["CN1"], "Range", datetime.datetime(year, month, 15, 23, 30),
                     end_date="%02d/20/%d" % (month, year)),
            schedule(41, keys["CN2"], "Saturdays", datetime.datetime(year, month, 15, 0, 30),
                     end_date="%02d/28/%d" % (month, year), occurrence=5, week_mask=0x40)]})
        self.assertEqual([a["fields"]["status"] for a in self.answers(2)], [0, 0])
        crontab = self.cron.crontab()
        self.assertIn("30 23 15-20 %d * %s CN1 1 4 ;#SCHEDULE_NAME=Range\n" % (month, SCRIPT), crontab)
        self.assertIn("30 00 %d-28/7 %d * %s CN2 1 4 ;#SCHEDULE_NAME=Saturdays\n"
                      % (saturday.day, month, SCRIPT), crontab)
        self.assertEqual(crontab.count("SCHEDULE_NAME="), 2, crontab)

    def test_time_the_spring_change_skips_is_reminded_before_the_change(self):
        self.start_in_zone()
        keys = self.key_monitors(["CN1", "CN2"])
        change = spring_change(self.ZONE)
        zone = zoneinfo.ZoneInfo(self.ZONE)
        start = change.astimezone(zone)
        gap = start.utcoffset() - (change - datetime.timedelta(minutes=1)).astimezone(zone).utcoffset()
        # Halfway into the skipped time: the occurrence is the change itself.
        skipped = start.replace(tzinfo=None) - gap / 2
        self.listener.send_packet({"type": "SET_SCHEDULE", "records": [
            schedule(42, keys["CN1"], "Gap", skipped)]})
        self.assertEqual([a["fields"]["status"] for a in self.answers(1)], [0])
        fire = (change - datetime.timedelta(seconds=300)).astimezone(zone)
        self.sb.wait_log(re.escape("added @ " + fire.strftime("%Y-%b-%d %H:%M:%S")))

    def start_in_zone(self):
        self.rig = bring_up(self.sb, [SimMonitor(3, serial="CN1"), SimMonitor(4, serial="CN2")],
                            session=True)
        self.bus = SessionBus(self.rig.session_uid, self.rig.session_uid)
        self.assertEqual(self.sb.start_daemon(extra_env=dict(self.rig.env, TZ=self.ZONE)), 0)
        self.listener.wait_event("connect")
        self.listener.wait_event("packet", where=lambda r: r.get("type_name") == "INIT")


class DaylightSavingSouth(DaylightSaving):
    ZONE = "Australia/Sydney"


class StopSignals(ScheduleTest):
    RUNS = 20

    def test_second_sigterm_during_the_stop_is_harmless(self):
        joins = ["ResponseThreadHandle completed", "CommandThreadHandle completed",
                 "ServerThreadHandle completed", "SchedulerThreadHandle completed",
                 "SchNotifierThreadHandle completed", "FWUPThreadHandle completed",
                 "CmdWDThreadHandle completed"]
        for run in range(self.RUNS):
            with self.subTest(run=run):
                self.assertEqual(self.sb.start_daemon(), 0)
                self.sb.wait_log(r"Wait for event \.\.\.", count=run + 1)
                before = len(self.sb.log_messages())
                # SIGTERM after SIGTERM until the daemon is gone, through the
                # whole stop and the release of the handlers.
                while True:
                    try:
                        self.sb.signal(signal.SIGTERM)
                    except ProcessLookupError:
                        break
                    if not self.sb.alive():
                        break
                    time.sleep(0.002)
                self.assertEqual(self.sb.wait_exit(), 0)
                messages = self.sb.log_messages()[before:]
                for line in joins:
                    self.assertEqual(messages.count(line), 1, line)
                self.assertEqual(messages.count("Application Exiting "), 1)
                released = messages.index("Deinitializing handlers ")
                late = [m for m in messages[released:] if "Received POSIX Signals" in m
                        or "StopThread" in m or "stop message sent" in m or "crashed" in m]
                self.assertEqual(late, [])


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
        with clock_lock.exclusive():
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

    def test_failed_cron_restart_logs_its_exit_code(self):
        stand_in = self.sb.make_folder("service-")
        with open(os.path.join(stand_in, "service"), "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(os.path.join(stand_in, "service"), 0o755)
        self.rig = bring_up(self.sb, [SimMonitor(3)], session=True)
        env = dict(self.rig.env, PATH=stand_in + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.assertEqual(self.sb.start_daemon(extra_env=env), 0)
        self.sb.wait_log(r"Wait for event \.\.\.")
        subprocess.run(["mount", "--bind", "/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime"], check=True)
        self.sb._mounts.append("/etc/localtime")
        self.sb.wait_log(r"Time zone changed", timeout=30)
        # The exit code, not the wait status (768).
        self.assertEqual(len(self.sb.wait_log(r"Cron restart exit with value: 3\n")), 1)


def load_tests(loader, tests, pattern):
    """ClockAndZone last: its clock set waits for the clock lock, which the timer tests of another
    process may hold for minutes, and the other classes need not wait with it."""
    ordered = unittest.TestSuite()
    last = unittest.TestSuite()
    for suite in tests:
        (last if any(isinstance(t, ClockAndZone) for t in suite) else ordered).addTest(suite)
    ordered.addTests(last)
    return ordered


if __name__ == "__main__":
    unittest.main()
