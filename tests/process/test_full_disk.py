"""Full file systems under the daemon: with the working folder full, nothing is
answered as done that was not stored, and the store and root's crontab stay as
they were; with the log folder full, syslog says so once, no record is left cut
and the log counts what it lost. The real daemon against simulated monitors,
each folder a small tmpfs of its own filled by a file."""

import datetime
import errno
import os
import re
import subprocess
import unittest

from harness.hub import Hub, code, get
from harness.listener import wait_until
from harness.monitors import DEFAULT_VCP, SimMonitor
from harness.sandbox import LOG_DIR, WORK_DIR

STORE = os.path.join(WORK_DIR, "Scheduler.settings")
TIMEOUT, LOW, HIGH, SWITCH = 0xE8, 0xE9, 0xEA, 0xEB
CODES = [code(16, 0x10), code(300, TIMEOUT), code(301, SWITCH), code(302, LOW), code(303, HIGH)]
VCP = {**DEFAULT_VCP, TIMEOUT: (0, 255), LOW: (0, 0xFFFF), HIGH: (0, 0xFFFF), SWITCH: (0, 1)}
MONITORS = {"ZX1001": (3, 11), "ZX1002": (5, 12), "ZX1003": (7, 13)}  # serial: (bus, key)
COUNT = re.compile(r"\| fatal   \| logger\.cpp +:\d+ +\| Write +\| (\d+) log records lost: "
                   r"the log file could not be written \(No space left on device\)$", re.M)
LINE = re.compile(r"^\d{4}-\d\d-\d\d, \d\d:\d\d:\d\d\.\d{6} \| \w+ +\| [\w.]+ *:\d+ *\| \S+ *\| ")


def fill(folder):
    """Takes the room left in folder's file system with a file; returns its path."""
    path = os.path.join(folder, "filler")
    with open(path, "ab", buffering=0) as f:
        try:
            while f.write(b"f" * 4096):
                pass
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return path


def crontab():
    return subprocess.run(["crontab", "-l"], capture_output=True, text=True).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


class SmallFolder(Hub):
    """A small tmpfs of its own over folder, holding what the folder held."""

    folder = None

    def prepare(self):
        kept = {}
        if os.path.isdir(self.folder):
            for name in os.listdir(self.folder):
                kept[name] = read(os.path.join(self.folder, name))
        self.sb.mount_tmpfs(self.folder, "size=256k,mode=0755")
        for name, data in kept.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)


class SmallWorkFolder(SmallFolder):
    folder = WORK_DIR


class SmallLogFolder(SmallFolder):
    folder = LOG_DIR


def schedule(cmd_key, serial, name):
    today = datetime.date.today().strftime("%m/%d/%Y")
    return {"cmd_key": cmd_key, "monitor_key": MONITORS[serial][1], "name": name, "start_date": today,
            "time": "22:30:00", "end_date": "12/31/2099", "occurrence": 2, "schedule_type": 3, "value": 4,
            "days_on": 1}


def enable(cmd_key, monitor_key):
    return {"type": "THEFT_DETERRENCE", "record": {
        "cmd_key": cmd_key, "monitor_key": monitor_key, "action": 0, "pL": 0x1234, "pH": 0x5678,
        "timeout": 5, "timeout_cid": 300, "lcid": 302, "hcid": 303, "ecid": 301, "enable_value": 1,
        "disable_value": 0}}


class FullWorkingFolder(unittest.TestCase):
    def generic(self, hub, cmd_key, since):
        [answer] = hub.answers(cmd_key, 1, since, type_name="GENERIC_RESPONSE")
        return answer["status"]

    def set_schedule(self, hub, record):
        since = hub.mark()
        hub.send({"type": "SET_SCHEDULE", "records": [record]})
        return self.generic(hub, record["cmd_key"], since)

    def remove_schedule(self, hub, cmd_key, serial, name):
        since = hub.mark()
        hub.send({"type": "REMOVE_SCHEDULE", "records": [
            {"cmd_key": cmd_key, "monitor_key": MONITORS[serial][1], "name": name}]})
        return self.generic(hub, cmd_key, since)

    def enable_td(self, hub, cmd_key, serial):
        since = hub.mark()
        hub.send(enable(cmd_key, MONITORS[serial][1]))
        self.assertEqual(0, self.generic(hub, cmd_key, since), "accepted")
        [answer] = hub.answers(cmd_key, 1, since)
        return answer["status"]

    def assert_logged_at_level_3(self, hub, text):
        lines = [line for line in hub.log().splitlines() if text in line]
        self.assertTrue(lines, text)
        self.assertIn(" | fatal   | ", lines[-1])

    def test_nothing_is_answered_as_stored_that_was_not(self):
        monitors = [SimMonitor(bus, serial=serial, vcp=VCP) for serial, (bus, _) in MONITORS.items()]
        with SmallWorkFolder(monitors, poll=600) as hub:
            hub.key([(serial, key) for serial, (_, key) in MONITORS.items()])
            for _, key in MONITORS.values():
                hub.vcp(key, CODES)
            self.assertEqual(0, self.set_schedule(hub, schedule(1, "ZX1001", "Night")))
            self.assertEqual(0, self.set_schedule(hub, schedule(2, "ZX1002", "Day")))
            store, cron = read(STORE), crontab()
            self.assertIn(";#SCHEDULE_NAME=Night", cron)
            filler = fill(WORK_DIR)

            self.assertEqual(1, self.set_schedule(hub, schedule(3, "ZX1003", "Third")))
            self.assertEqual(1, self.remove_schedule(hub, 4, "ZX1001", "Night"))
            self.assertEqual(store, read(STORE), "the store as it was, byte for byte")
            self.assertEqual(cron, crontab(), "Night still fires, as the answer says")
            self.assertEqual(1, self.enable_td(hub, 5, "ZX1001"))
            self.assertFalse(os.path.exists(os.path.join(WORK_DIR, "ZX1001")))
            for text in ("Scheduler Update failed(reason: File write error) Scheduler.settings: "
                         "No space left on device",
                         "Scheduler Remove failed(reason: File write error) Scheduler.settings: "
                         "No space left on device",
                         "Unable to write temporary cron file cron.tmp: No space left on device",
                         "fwrite TD pin size error 6: ZX1001: No space left on device"):
                self.assert_logged_at_level_3(hub, text)

            os.unlink(filler)
            self.assertEqual(0, self.set_schedule(hub, schedule(6, "ZX1003", "Third")))
            self.assertEqual(0, self.remove_schedule(hub, 7, "ZX1001", "Night"))
            cron = crontab()
            self.assertIn(";#SCHEDULE_NAME=Third", cron)
            self.assertNotIn(";#SCHEDULE_NAME=Night", cron)
            self.assertEqual(0, self.enable_td(hub, 8, "ZX1001"))
            self.assertEqual(6, len(read(os.path.join(WORK_DIR, "ZX1001"))))


def failures(hub):
    """The syslog messages that say the log file could not be written."""
    return [m for m in hub.sb.syslog_messages() if "not written (" in m["message"]]


def counts(hub):
    """The numbers of the log's lines that count lost records."""
    return [int(n) for n in COUNT.findall(hub.log())]


class FullLogFolder(unittest.TestCase):
    def test_the_log_says_what_it_lost_and_syslog_why(self):
        with SmallLogFolder([SimMonitor(3, serial="ZX1001")], poll=600) as hub:
            hub.key([("ZX1001", 11)])
            hub.vcp(11, [code(16, 0x10)])
            hub.wait_log(r"Monitor key=11 sleepSche=")
            filler = fill(LOG_DIR)
            for cmd_key in range(20, 30):
                hub.command(cmd_key, 11, [get(16)])
            hub.sb.wait_syslog(r"log file \S+ not written \(No space left on device\)")

            os.unlink(filler)
            hub.command(30, 11, [get(16)])
            hub.wait_log(r"log records lost")
            # Each run of failures is said once to syslog and counted once it is over (a short record
            # can still fit where a longer one did not, and end a run early).
            wait_until(lambda: len(failures(hub)) == len(counts(hub)) or None, 10, "a count for each run")
            self.assertGreaterEqual(sum(counts(hub)), 10, "at least a line of each command")
            for line in hub.log().splitlines():
                self.assertRegex(line, LINE, "every line one whole record")


if __name__ == "__main__":
    unittest.main(verbosity=2)
