"""The project's unit installed and run by systemd booted in private namespaces.

    with InstalledService() as svc:          # boots, runs `cmake --install`
        svc.settings(listener.settings_xml())
        svc.start()                           # systemctl start ZorvexDisplayService
        svc.main_pid()

Files of the booted system are reached from here through /proc/PID/root of
its PID 1, commands through nsenter (systemd_harness).
"""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

from systemd_harness import BootedSystemd  # noqa: E402

UNIT = "ZorvexDisplayService"
UNIT_FILE = "/lib/systemd/system/ZorvexDisplayService.service"
DROP_IN_DIR = "/etc/systemd/system/ZorvexDisplayService.service.d"
WORK_DIR = "/etc/opt/ZorvexDisplayService"
LOG_DIR = "/var/log/ZorvexDisplayService"
PID_FILE = "/run/ZorvexDisplayService.pid"
DAEMON = "/opt/ZorvexDisplayService/bin/ZorvexDisplayService"


def build_dir():
    path = os.environ.get("ZORVEX_BUILD_DIR")
    if not path:
        raise RuntimeError("ZORVEX_BUILD_DIR is not set (run through ctest)")
    return os.path.realpath(path)


def source_dir():
    return os.path.realpath(os.environ.get("ZORVEX_SOURCE_DIR") or os.path.join(HERE, "..", ".."))


class InstalledService(BootedSystemd):
    def __init__(self, log_level="8"):
        super().__init__(binds=sorted({source_dir(), build_dir()}))
        self.log_level = log_level

    def __enter__(self):
        super().__enter__()
        try:
            self.run("cmake", "--install", build_dir())
            self.write_file(os.path.join(WORK_DIR, "logger.conf"), self.log_level + "\n")
            self.systemctl("daemon-reload")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    # -- files of the booted system ----------------------------------------------
    def path(self, inside):
        """The path, as seen from here, of a file of the booted system."""
        return "/proc/%d/root%s" % (self.pid, inside)

    def read(self, inside):
        with open(self.path(inside), errors="replace") as f:
            return f.read()

    def settings(self, xml):
        self.write_file(os.path.join(WORK_DIR, "ZorvexDisplayService.xml"), xml)

    def drop_in(self, name, text):
        self.write_file(os.path.join(DROP_IN_DIR, name + ".conf"), text)
        self.systemctl("daemon-reload")

    # -- the unit ----------------------------------------------------------------
    def start(self, check=True):
        return self.systemctl("start", UNIT, check=check)

    def stop(self, check=True):
        return self.systemctl("stop", UNIT, check=check)

    def state(self):
        return {p: self.show(UNIT, p) for p in ("ActiveState", "SubState", "Result", "MainPID",
                                                 "ExecMainCode", "ExecMainStatus")}

    def main_pid(self):
        return int(self.show(UNIT, "MainPID"))

    def log_text(self):
        """The daemon's daily log files, joined."""
        folder = self.path(LOG_DIR)
        if not os.path.isdir(folder):
            return ""
        parts = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), errors="replace") as f:
                parts.append(f.read())
        return "".join(parts)

    def wait_log(self, pattern, timeout=20.0, count=1):
        regex = re.compile(pattern)
        return self.wait_for(lambda: len(regex.findall(self.log_text())) >= count, timeout,
                             "%d log lines matching %r" % (count, pattern))

    def unit_journal(self):
        return self.journal("-u", UNIT)

    def wait_journal(self, text, timeout=20.0, unit=True):
        return self.wait_for(lambda: text in (self.unit_journal() if unit else self.journal()), timeout,
                             "%r in the journal" % text)

    def wait_running(self, timeout=30.0):
        self.wait_for(lambda: self.show(UNIT, "SubState") == "running", timeout, "the unit to run")
        return self.main_pid()
