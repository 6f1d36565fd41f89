"""The keep-alive deadline at its real length: withheld pongs fail the link 40 s after the connect."""

import signal
import time
import unittest

from harness.listener import TestListener
from harness.sandbox import Sandbox


class KeepAlive(unittest.TestCase):
    def test_withheld_pongs_fail_the_link_after_40_seconds_and_it_is_rebuilt(self):
        with TestListener(pong="none") as listener, Sandbox() as sb:
            sb.logger_conf("8")
            sb.settings(listener.settings_xml(retry=1))
            self.assertEqual(0, sb.start_daemon())
            connected = listener.wait_event("connect")[0]
            ping = listener.wait_event("ping", timeout=45)[0]
            self.assertEqual("Are you there?", ping["data"])
            self.assertGreater(ping["t"] - connected["t"], 25)
            closed = listener.wait_event("disconnect", timeout=60)[0]
            self.assertEqual(1002, closed["code"])
            self.assertGreater(closed["t"] - connected["t"], 38)
            self.assertLess(closed["t"] - connected["t"], 50)
            sb.wait_log(r"Server Connection Interrupted")
            again = listener.wait_event("connect", count=2, timeout=10)[1]
            self.assertLess(again["t"] - closed["t"], 10)
            sb.wait_log(r"ServerHandler::SENDING  TRIGGER_INIT_SEQ", count=2)
            sb.signal(signal.SIGTERM)
            self.assertEqual(0, sb.wait_exit(15))


if __name__ == "__main__":
    unittest.main()
