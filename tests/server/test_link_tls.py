"""wss to the test listener: certificate validation against the configured CAFile or the system store."""

import os
import shutil
import signal
import tempfile
import unittest

from harness.listener import TestCA, TestListener
from harness.sandbox import Sandbox

FAILED = r"ServerHandler::Unable to establish a connection"


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zorvex-tls-")
        cls.ca = TestCA(os.path.join(cls.folder, "ca"))
        cls.other = TestCA(os.path.join(cls.folder, "other"), name="Other Test CA")
        cls.server = cls.ca.issue("localhost", dns_names=["localhost"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_daemon(self, ca_file, host="localhost", extra_env=None):
        """Starts the daemon against a wss listener; returns (listener, sandbox) still open."""
        listener = TestListener(tls=self.server).start()
        self.addCleanup(listener.__exit__, None, None, None)
        sb = Sandbox()
        sb.__enter__()
        self.addCleanup(sb.__exit__, None, None, None)
        sb.logger_conf("8")
        sb.settings(listener.settings_xml(secure=1, retry=1, ca_file=ca_file, host=host))
        self.assertEqual(0, sb.start_daemon(extra_env=extra_env))
        return listener, sb

    def assert_refused(self, listener, sb):
        sb.wait_log(FAILED, count=2, timeout=15)  # failed, and retried
        self.assertEqual([], listener.records("connect"))
        self.assertNotIn("Connection established Successfully", sb.log_text())

    def test_certificate_from_the_configured_ca_file_connects(self):
        listener, sb = self.run_daemon(self.ca.cert)
        connect = listener.wait_event("connect")[0]
        self.assertTrue(connect["tls"])
        self.assertEqual("localhost", connect["sni"])
        self.assertEqual("ZorvexDisplayService-Linux", connect["user_agent"])
        sb.wait_log(r"Establishing connection \(wss://localhost:%d/" % listener.port)
        sb.signal(signal.SIGTERM)
        self.assertEqual(0, sb.wait_exit(15))

    def test_wrong_ca_fails_and_retries(self):
        self.assert_refused(*self.run_daemon(self.other.cert))

    def test_wrong_host_name_fails_and_retries(self):
        # The certificate names localhost only.
        self.assert_refused(*self.run_daemon(self.ca.cert, host="127.0.0.1"))

    def test_no_ca_file_and_a_private_ca_fails_and_retries(self):
        self.assert_refused(*self.run_daemon(""))

    def test_missing_ca_file_fails_and_retries(self):
        listener, sb = self.run_daemon("/etc/opt/ZorvexDisplayService/missing.pem")
        self.assert_refused(listener, sb)
        sb.wait_log(r"Unable to load CA file /etc/opt/ZorvexDisplayService/missing\.pem")

    def test_without_ca_file_the_system_store_decides(self):
        # OpenSSL's default store follows SSL_CERT_FILE: put the private CA there.
        listener, sb = self.run_daemon("", extra_env={"SSL_CERT_FILE": self.ca.cert})
        self.assertTrue(listener.wait_event("connect")[0]["tls"])

    def test_a_ca_file_replaces_the_system_store(self):
        listener, sb = self.run_daemon(self.other.cert, extra_env={"SSL_CERT_FILE": self.ca.cert})
        self.assert_refused(listener, sb)


if __name__ == "__main__":
    unittest.main()
