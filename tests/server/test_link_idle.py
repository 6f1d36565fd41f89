"""While the link is up the server thread sleeps until it goes down, instead of
waking every retry interval to look at it; a close still wakes it to reconnect."""

import os
import signal
import time
import unittest

from harness.listener import TestListener, wait_until
from harness.sandbox import Sandbox

POLL = 7  # x86-64 system call number
# Not 1 s: the scheduler's time-zone watcher polls once a second by design.
RETRY_S = 3
RECONNECT_TIMEOUT = 10


def retry_clock_waiters(pid, retry_ms):
    """Threads of pid blocked in a poll whose time-out is the retry interval."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                call = f.read().split()
        except OSError:
            continue
        if len(call) > 3 and call[0] == str(POLL) and int(call[3], 16) == retry_ms:
            found.append(int(tid))
    return found


class IdleLink(unittest.TestCase):
    def assert_no_thread_waits_on_the_retry_clock(self, sb, seconds=2.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual([], retry_clock_waiters(sb.daemon_pid, RETRY_S * 1000))
            time.sleep(0.05)

    def test_server_thread_sleeps_while_connected_and_wakes_on_a_close(self):
        with TestListener() as listener, Sandbox() as sb:
            sb.logger_conf("8")
            sb.settings(listener.settings_xml(retry=RETRY_S))
            self.assertEqual(0, sb.start_daemon())
            listener.wait_event("connect")
            sb.wait_log(r"ServerHandler::SENDING  TRIGGER_INIT_SEQ")
            self.assert_no_thread_waits_on_the_retry_clock(sb)

            listener.close(1000)
            listener.wait_event("connect", count=2, timeout=RECONNECT_TIMEOUT)
            sb.wait_log(r"ServerHandler::SENDING  TRIGGER_INIT_SEQ", count=2)
            self.assert_no_thread_waits_on_the_retry_clock(sb)

            # Down: the retry clock runs again.
            listener.stop()
            sb.wait_log(r"ServerHandler::Unable to establish a connection", count=1, timeout=15)
            wait_until(lambda: retry_clock_waiters(sb.daemon_pid, RETRY_S * 1000), 5, "a thread on the retry clock")
            sb.signal(signal.SIGTERM)
            self.assertEqual(0, sb.wait_exit(15))


if __name__ == "__main__":
    unittest.main()
