"""The daemon's link to the test listener: connect, reconnect, ws/wss choice, stop."""

import ctypes
import os
import signal
import socket
import time
import unittest

from harness.listener import TestListener, wait_until
from harness.sandbox import Sandbox

USER_AGENT = "ZorvexDisplayService-Linux"
PATH = "/ZorvexMorvaneHostListener"
# Generous bounds for "within the retry interval" on a busy machine.
RECONNECT_TIMEOUT = 10
STOP_LINES = ["ServerThreadHandle completed", "CmdWDThreadHandle completed", "Server DeInitialize Exit",
              "Application Exiting"]


def start(sb, listener, level="8", **settings):
    sb.logger_conf(level)
    sb.settings(listener.settings_xml(**settings))
    assert sb.start_daemon() == 0


_libc = ctypes.CDLL(None, use_errno=True)
_SYS_PIDFD_GETFD = 438


def nodelay_towards(pid, port):
    """TCP_NODELAY of each of the process's TCP connections to the port, read on a copy of its descriptor."""
    peers = {}
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for line in list(f)[1:]:
                fields = line.split()
                peers[int(fields[9])] = int(fields[2].rsplit(":", 1)[1], 16)
    values = []
    pidfd = os.pidfd_open(pid)
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue  # closed meanwhile
            if not target.startswith("socket:[") or peers.get(int(target[8:-1])) != port:
                continue
            copy = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, int(fd), 0)
            if copy < 0:
                raise OSError(ctypes.get_errno(), "pidfd_getfd")
            with socket.socket(fileno=copy) as sock:
                values.append(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0)
    finally:
        os.close(pidfd)
    return values


class Connect(unittest.TestCase):
    def test_connects_and_stays_connected_across_listener_restarts(self):
        with TestListener() as listener, Sandbox() as sb:
            start(sb, listener, retry=1)
            first = listener.wait_event("connect")[0]
            self.assertEqual(USER_AGENT, first["user_agent"])
            self.assertEqual(PATH, first["path"])
            self.assertFalse(first["tls"])
            sb.wait_log(r"ServerHandler::SENDING  TRIGGER_INIT_SEQ")

            listener.restart()
            listener.wait_event("connect", count=2, timeout=RECONNECT_TIMEOUT)
            # Down for a while: the daemon keeps trying every second.
            listener.stop()
            sb.wait_log(r"ServerHandler::Unable to establish a connection", count=2, timeout=15)
            listener.start()
            listener.wait_event("connect", count=3, timeout=RECONNECT_TIMEOUT)
            sb.wait_log(r"ServerHandler::SENDING  TRIGGER_INIT_SEQ", count=3)

            time.sleep(2.5)
            self.assertEqual(3, len(listener.records("connect")))
            self.assertEqual(1, len(listener.status()["connections"]))
            self.assertTrue(sb.alive())
            sb.signal(signal.SIGTERM)
            self.assertEqual(0, sb.wait_exit(15))

    def test_reconnects_after_each_close_status(self):
        with TestListener() as listener, Sandbox() as sb:
            start(sb, listener, retry=1)
            listener.wait_event("connect")
            for n, code in enumerate((1000, 1001, 1011, 4003), start=2):
                with self.subTest(code=code):
                    listener.close(code, "bye")
                    sb.wait_log(r"Server closing\(0x%02x\): bye" % code)
                    listener.wait_event("connect", count=n, timeout=RECONNECT_TIMEOUT)
            listener.drop()
            listener.wait_event("connect", count=6, timeout=RECONNECT_TIMEOUT)
            sb.signal(signal.SIGTERM)
            self.assertEqual(0, sb.wait_exit(15))

    def test_messages_and_malformed_packets_reach_the_command_handler_without_harm(self):
        with TestListener() as listener, Sandbox() as sb:
            start(sb, listener, retry=1)
            listener.wait_event("connect")
            sb.wait_log(r"ServerHandler::SENDING  TRIGGER_INIT_SEQ")
            listener.send_packet({"type": "COMMAND", "records": [
                {"cmd_key": 1, "monitor_key": 2, "commands": [{"cmd_id": 16, "cmd_type": 0}]}]})
            listener.send_packet({"type": "COMMAND", "count": 9, "records": [
                {"cmd_key": 1, "monitor_key": 2, "commands": [{"cmd_id": 16}]}], "truncate": 25})
            listener.send_packet({"type": "MONITOR_KEY", "size": 0, "records": [
                {"serial": "S", "monitor_key": 1}]})
            listener.send_hex("0102", text=True)
            listener.send_hex("")
            sb.wait_log(r"Sending webserver msg to command handler", count=4)
            time.sleep(0.5)
            self.assertEqual(4, sb.log_text().count("Sending webserver msg to command handler"))
            self.assertTrue(sb.alive())
            self.assertEqual(1, len(listener.records("connect")))


class Nagle(unittest.TestCase):
    """Answers leave at once, not held for the listener's delayed acknowledgement."""

    def test_off_on_the_listener_connection_at_every_log_level(self):
        for level in ("7", "8", "0"):  # as installed, debug, no log
            with self.subTest(level=level), TestListener() as listener, Sandbox() as sb:
                start(sb, listener, level=level, retry=1)
                listener.wait_event("connect")
                wait_until(lambda: nodelay_towards(sb.daemon_pid, listener.port) == [True], 10,
                           "TCP_NODELAY on the daemon's one connection to the listener")


class Scheme(unittest.TestCase):
    def test_plain_websocket_unless_secure_is_1(self):
        for secure in (0, 2):
            with self.subTest(secure=secure), TestListener() as listener, Sandbox() as sb:
                start(sb, listener, secure=secure, retry=1)
                self.assertFalse(listener.wait_event("connect")[0]["tls"])
                sb.wait_log(r"Establishing connection \(ws://127\.0\.0\.1:%d%s\)" % (listener.port, PATH))

    def test_secure_1_speaks_tls_and_a_plain_listener_is_retried(self):
        with TestListener() as listener, Sandbox() as sb:
            start(sb, listener, secure=1, retry=1)
            sb.wait_log(r"Establishing connection \(wss://127\.0\.0\.1:%d%s\)" % (listener.port, PATH))
            sb.wait_log(r"ServerHandler::Unable to establish a connection", count=2, timeout=15)
            self.assertEqual([], listener.records("connect"))


class Stop(unittest.TestCase):
    """SIGTERM ends the daemon cleanly and promptly whatever the listener does."""

    def stop_and_check(self, sb):
        began = time.monotonic()
        sb.signal(signal.SIGTERM)
        self.assertEqual(0, sb.wait_exit(15))
        # The library's own close and open handshakes time out after 5 s.
        self.assertLess(time.monotonic() - began, 4.5)
        for line in STOP_LINES:
            self.assertIn(line, sb.log_text())

    def test_with_a_connected_listener(self):
        with TestListener() as listener, Sandbox() as sb:
            start(sb, listener, retry=1)
            listener.wait_event("connect")
            sb.wait_log(r"Connection established Successfully")
            self.stop_and_check(sb)
            closed = listener.wait_event("disconnect")[0]
            self.assertEqual(1000, closed["code"])

    def test_while_connecting(self):
        with TestListener() as listener, Sandbox() as sb:
            listener.freeze()  # handshakes stay unanswered
            start(sb, listener, retry=1)
            sb.wait_log(r"Establishing connection")
            time.sleep(0.5)
            self.stop_and_check(sb)
            self.assertNotIn("Connection established Successfully", sb.log_text())

    def test_with_a_listener_frozen_mid_connection(self):
        with TestListener() as listener, Sandbox() as sb:
            start(sb, listener, retry=1)
            listener.wait_event("connect")
            sb.wait_log(r"Connection established Successfully")
            listener.freeze_process()
            try:
                self.stop_and_check(sb)
            finally:
                listener.thaw_process()

    def test_with_no_listener(self):
        with TestListener() as listener, Sandbox() as sb:
            listener.stop()
            start(sb, listener, retry=1)
            sb.wait_log(r"ServerHandler::Unable to establish a connection")
            self.stop_and_check(sb)


if __name__ == "__main__":
    unittest.main()
