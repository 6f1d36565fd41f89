"""The test listener (tools/listener) for process tests, and a test CA.

    with TestListener() as listener, Sandbox() as sb:
        sb.settings(listener.settings_xml(retry=1))
        sb.start_daemon()
        listener.wait_event("connect")
        listener.send_packet({"type": "COMMAND", "records": [...]})
        listener.close(1000)

The listener runs as a child process on a free loopback port, records every
event as JSON lines in a file of its own, and is driven through its control
port.  Only the listener processes started here are ever signalled.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

LISTENER_PATH = "/ZorvexMorvaneHostListener"


def source_dir():
    return os.environ.get("ZORVEX_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", ".."))


def listener_script():
    return os.path.join(source_dir(), "tools", "listener", "listener.py")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what="condition", interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def settings_xml(address, secure=0, retry=1, ca_file="", poll=20):
    """The daemon's settings file for a listener at address (host, port and path)."""
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<Config Version="1">\n'
            '    <Server Secure="%d">\n'
            '        <Address>%s</Address>\n'
            '        <RetryInterval>%d</RetryInterval>\n'
            '        <CAFile>%s</CAFile>\n'
            '    </Server>\n'
            '    <Monitor><PollInterval>%s</PollInterval></Monitor>\n'
            '    <Scheduler><NotificationInterval>300</NotificationInterval></Scheduler>\n'
            '</Config>\n' % (secure, address, retry, ca_file, poll))


class TestCA:
    """A private certificate authority made with openssl, and server certificates it signs."""

    def __init__(self, folder, name="Zorvex Test CA"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.key = os.path.join(folder, "ca.key")
        self.cert = os.path.join(folder, "ca.pem")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                      "-out", self.cert, "-days", "2", "-subj", "/CN=" + name,
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    @staticmethod
    def _openssl(*args):
        subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def issue(self, label, dns_names=(), ip_addresses=()):
        """A server certificate for the names; returns (cert path, key path)."""
        key = os.path.join(self.folder, label + ".key")
        csr = os.path.join(self.folder, label + ".csr")
        cert = os.path.join(self.folder, label + ".pem")
        ext = os.path.join(self.folder, label + ".ext")
        names = ["DNS:" + n for n in dns_names] + ["IP:" + a for a in ip_addresses]
        common = (list(dns_names) + list(ip_addresses) + ["server"])[0]
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n" % ",".join(names))
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", "/CN=" + common)
        self._openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                      "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key


class TestListener:
    def __init__(self, port=None, tls=None, host="127.0.0.1", pong="echo", script=None,
                 extra_args=(), folder=None):
        """tls: (certificate, key) to serve wss."""
        self.host = host
        self.port = port or free_port()
        self.tls = tls
        self.pong = pong
        self.script = script
        self.extra_args = list(extra_args)
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="zorvex-listener-")
        self.record_file = os.path.join(self.folder, "records.jsonl")
        self.proc = None
        self.control_port = None
        self._stopped_pid = None

    # -- life ------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def start(self, timeout=15.0):
        ready = os.path.join(self.folder, "ready.json")
        if os.path.exists(ready):
            os.unlink(ready)
        args = ["/usr/bin/python3", listener_script(), "serve", "--host", self.host,
                "--port", str(self.port), "--record", self.record_file, "--ready-file", ready,
                "--pong", self.pong]
        if self.tls:
            args += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        if self.script is not None:
            path = os.path.join(self.folder, "script.json")
            with open(path, "w") as f:
                json.dump(self.script, f)
            args += ["--script", path]
        args += self.extra_args
        self._log = open(os.path.join(self.folder, "listener.out"), "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(ready) or self.proc.poll() is not None, timeout,
                       "the listener to start")
        except TimeoutError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            raise RuntimeError("listener exited with %s: %s" % (self.proc.returncode, self.output()))
        with open(ready) as f:
            info = json.load(f)
        self.port = info["port"]
        self.control_port = info["control_port"]
        return self

    def stop(self, timeout=10.0):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.thaw_process()
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self._log.close()

    def restart(self, pause=0.0):
        """Stops the listener and starts it again on the same port."""
        self.stop()
        if pause:
            time.sleep(pause)
        return self.start()

    def freeze_process(self):
        """SIGSTOP: the listener's sockets stay open but nothing answers."""
        self.proc.send_signal(signal.SIGSTOP)
        self._stopped_pid = self.proc.pid

    def thaw_process(self):
        if self.proc is not None and self._stopped_pid == self.proc.pid:
            self.proc.send_signal(signal.SIGCONT)
        self._stopped_pid = None

    def output(self):
        try:
            with open(os.path.join(self.folder, "listener.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- daemon settings -------------------------------------------------------
    def address(self, host=None):
        return "%s:%d%s" % (host or self.host, self.port, LISTENER_PATH)

    def settings_xml(self, secure=None, retry=1, ca_file="", host=None, address=None, poll=20):
        secure = (1 if self.tls else 0) if secure is None else secure
        return settings_xml(address or self.address(host), secure, retry, ca_file, poll)

    # -- control ---------------------------------------------------------------
    def control(self, cmd, **params):
        request = dict(params, cmd=cmd)
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=10) as sock:
            sock.sendall((json.dumps(request) + "\n").encode())
            reply = json.loads(sock.makefile().readline())
        if not reply.get("ok"):
            raise RuntimeError("listener refused %r: %s" % (request, reply.get("error")))
        return reply

    def status(self):
        return self.control("status")

    def send_packet(self, spec, conn="all", text=False):
        return self.control("send", packet=spec, conn=conn, text=text)

    def send_hex(self, data, conn="all", text=False):
        if isinstance(data, (bytes, bytearray)):
            data = bytes(data).hex()
        return self.control("send", hex=data, conn=conn, text=text)

    def ping(self, data="", conn="all"):
        """Round trips in seconds of a ping to each connection, measured in the listener."""
        return self.control("ping", data=data, conn=conn)["round_trips"]

    def send_pong(self, data="", conn="all"):
        return self.control("send_pong", data=data, conn=conn)

    def close(self, code=1000, reason="", conn="all"):
        return self.control("close", code=code, reason=reason, conn=conn)

    def drop(self, conn="all"):
        return self.control("drop", conn=conn)

    def set_pong(self, mode):
        return self.control("pong", mode=mode)

    def freeze(self):
        return self.control("freeze")

    def thaw(self):
        return self.control("thaw")

    # -- records ---------------------------------------------------------------
    def records(self, event=None):
        try:
            with open(self.record_file) as f:
                lines = f.readlines()
        except OSError:
            return []
        out = []
        for line in lines:
            if not line.endswith("\n"):
                break  # being written
            entry = json.loads(line)
            if event is None or entry["event"] == event:
                out.append(entry)
        return out

    def packets(self, type_name=None):
        return [r for r in self.records("packet")
                if type_name is None or r.get("type_name") == type_name]

    def wait_event(self, event, count=1, timeout=15.0, where=None):
        """Waits until count records of the event (matching where) exist; returns them."""
        def found():
            matches = [r for r in self.records(event) if where is None or where(r)]
            return matches if len(matches) >= count else None
        return wait_until(found, timeout, "%d %r record(s)" % (count, event))
