"""The daemon against simulated monitors and the test listener, for tests of
the command hub::

    with Hub([SimMonitor(3, serial="ZX1001")], poll=2) as hub:
        init = hub.init                      # the INIT packet of the connect
        caps = hub.key([("ZX1001", 11)])     # MONITOR_KEY, its CAPABILITY
        hub.vcp(11, [code(16, 0x10, poll=True)])
        [answer] = hub.command(7, 11, [get(16)])

Inside the Sandbox's private mount namespace: the listener runs on
loopback, the monitors come from harness.monitors, a desk user is logged in
unless session is None, and with shared the monitors are those of every
process in the sandbox (harness.monitors).  Packets are the listener's records (harness.listener)
with their decoded "fields"; a mark() taken before an action lets a wait see
only what came after it.
"""

import os
import re
import signal
import sys
import time

# The listener's vocabulary (code entries, commands, packets) is the exchange's.
from harness.exchange import (GET, POLL, SET, STRING, STRING_TYPE, SUB_CODE, ListenerSide, code,  # noqa: F401
                              command_packet, get, monitor_key_packet, monitor_vcp_packet, put)
from harness.listener import TestListener, source_dir, wait_until
from harness.monitors import bring_up
from harness.sandbox import Sandbox
from harness.session import watches_logins

sys.path.insert(0, os.path.join(source_dir(), "tools", "listener"))
import packets as wire  # noqa: E402  (the listener's packet codec and builders)

ALL_ONES = 0xFFFFFFFFFFFFFFFF


class Hub(ListenerSide):
    def __init__(self, monitors, session=True, poll=20, log_level="8", extra_env=None, wait_init=True,
                 listener_args=None, settings=None, shared=False):
        self.monitors = monitors
        self.shared = shared
        self.session = session
        self.poll = poll
        self.log_level = log_level
        self.extra_env = dict(extra_env or {})
        self.wait_init = wait_init
        self.listener_args = dict(listener_args or {})
        self.settings = settings
        self.listener = None
        self.sb = None
        self.rig = None
        self.init = None

    # -- life -----------------------------------------------------------------------
    def __enter__(self):
        self.listener = TestListener(**self.listener_args).__enter__()
        try:
            self.sb = Sandbox().__enter__()
            self.sb.logger_conf(self.log_level)
            self.sb.settings(self.settings or self.listener.settings_xml(retry=1, poll=self.poll))
            self.rig = bring_up(self.sb, self.monitors, session=self.session, shared=self.shared)
            self.prepare()
            if self.sb.start_daemon(extra_env=dict(self.rig.env, **self.extra_env)) != 0:
                raise RuntimeError("the daemon did not start")
            if self.wait_init:
                self.init = self.wait_packets("INIT", timeout=60)[0]
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def prepare(self):
        """Called before the daemon starts (the sandbox and the monitors exist)."""

    def __exit__(self, *exc):
        if self.sb is not None:
            if self.sb.alive():
                self.sb.signal(signal.SIGTERM)
                try:
                    self.sb.wait_exit(30)
                except TimeoutError:
                    pass
            self.sb.__exit__(None, None, None)
            self.sb = None
        if self.listener is not None:
            self.listener.__exit__(None, None, None)
            self.listener = None
        return False

    def stop(self, timeout=30):
        """SIGTERM; returns the exit status."""
        self.sb.signal(signal.SIGTERM)
        return self.sb.wait_exit(timeout)

    def restart(self):
        """Stops the daemon and starts it again on the same machine; waits for its INIT."""
        if self.stop() != 0:
            raise RuntimeError("the daemon did not stop cleanly")
        since = self.mark()
        if self.sb.start_daemon(extra_env=dict(self.rig.env, **self.extra_env)) != 0:
            raise RuntimeError("the daemon did not start")
        self.init = self.wait_packets("INIT", since=since, timeout=60)[0]

    # -- the listener's side ----------------------------------------------------------
    def mark(self):
        return len(self.listener.records())

    def start_point(self):
        return self.mark()

    def packets_after(self, start, type_name, count, where, timeout):
        return self.wait_packets(type_name, count, start, where, timeout)

    def packets(self, type_name=None, since=0, where=None):
        out = []
        for record in self.listener.records()[since:]:
            if record["event"] != "packet":
                continue
            if type_name is not None and record.get("type_name") != type_name:
                continue
            if where is not None and not where(record):
                continue
            out.append(record)
        return out

    def wait_packets(self, type_name, count=1, since=0, where=None, timeout=20.0, interval=0.05):
        def found():
            matches = self.packets(type_name, since, where)
            return matches if len(matches) >= count else None
        return wait_until(found, timeout, "%d %s packet(s)" % (count, type_name), interval)

    def send_hex(self, data):
        return self.listener.send_hex(data)

    def key(self, pairs, timeout=20.0):
        """MONITOR_KEY with (serial, key) records; returns the CAPABILITY packet's fields."""
        return self.key_and_wait(pairs, timeout)["fields"]

    def vcp(self, monitor_key, codes, sleep_sche=0, power_sche=0):
        since = self.mark()
        self.send_code_records([
            {"monitor_key": monitor_key, "codes": codes, "sleep_sche": sleep_sche, "power_sche": power_sche}])
        return since

    def command(self, cmd_key, monitor_key, commands, count=None, timeout=30.0):
        """One COMMAND record; waits for count answers carrying cmd_key (default one per command)."""
        since = self.mark()
        self.send_command_records([{"cmd_key": cmd_key, "monitor_key": monitor_key, "commands": commands}])
        return self.answers(cmd_key, len(commands) if count is None else count, since, timeout)

    def answers(self, cmd_key, count, since, timeout=30.0, type_name="COMMAND_RESPONSE"):
        found = self.wait_packets(type_name, count, since,
                                  lambda r: r.get("fields", {}).get("cmd_key") == cmd_key, timeout)
        return [r["fields"] for r in found]

    def responses(self, since=0, where=None):
        return [r["fields"] for r in self.packets("COMMAND_RESPONSE", since, where)]

    # -- the daemon's side --------------------------------------------------------------
    def log(self):
        return self.sb.log_text()

    def log_count(self, text):
        return self.sb.log_text().count(text)

    def wait_log(self, pattern, count=1, timeout=20.0):
        return self.sb.wait_log(pattern, timeout=timeout, count=count)

    def written(self, bus, opcode=None):
        """DDC/CI frames written to the monitor on bus (0x37), optionally of one opcode."""
        frames = self.rig.frames(bus=bus, kind="W", address=0x37)
        return [f.data for f in frames if opcode is None or (len(f.data) > 2 and f.data[2] == opcode)]

    def sets(self, bus, vcp_code=None):
        """(code, value) of each Set VCP Feature written to the monitor on bus."""
        out = []
        for data in self.written(bus, 0x03):
            if vcp_code is None or data[3] == vcp_code:
                out.append((data[3], data[4] << 8 | data[5]))
        return out

    def gets(self, bus, vcp_code=None):
        return [d[3] for d in self.written(bus, 0x01) if vcp_code is None or d[3] == vcp_code]

    def hot_plug(self):
        """SIGUSR1, then waits for the hot-plug pass it starts to end."""
        done = self.log_count("New Connected monitors Count")
        self.sb.signal(signal.SIGUSR1)
        self.wait_log(r"New Connected monitors Count", count=done + 1, timeout=30)

    def status_value(self, field):
        with open("/proc/%d/status" % self.sb.daemon_pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(re.findall(r"\d+", line)[0])
        raise KeyError(field)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.sb.daemon_pid))

    def wait_login_watch(self, timeout=10.0):
        """Waits for the daemon's login monitor: a session change made before it would go unseen."""
        wait_until(lambda: watches_logins(self.sb.daemon_pid), timeout, "the login watch")


def settle(seconds=0.5):
    """Time for anything that would still come to arrive, before a check that nothing did."""
    time.sleep(seconds)
