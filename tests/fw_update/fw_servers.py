"""Package servers on loopback for the firmware tests: HTTP, HTTPS with a
certificate of a private test CA, HTTPS whose certificate no CA signed, and an
anonymous read-only FTP server, all serving one folder.

    python3 fw_servers.py ROOT CERT_DIR

Prints one JSON line with the ports and the CA file, then serves until its
standard input closes (the test that started it has ended).

Paths below /stall/ send their headers and then nothing (a transfer that
never ends); paths below /slow/ are served after a pause of one second;
paths below /endless/ send zeros without end and without a length; paths
below /huge/ declare 16 GB and then send zeros; paths below /paced/ send the
file in pieces of 64 KiB, 10 ms apart (parallel transfers overlap).
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.listener import TestCA  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402


def make_handler(root):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/stall/"):
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                self.wfile.write(b"PK")
                self.wfile.flush()
                time.sleep(3600)
                return
            if self.path.startswith("/endless/") or self.path.startswith("/huge/"):
                self.send_response(200)
                if self.path.startswith("/huge/"):
                    self.send_header("Content-Length", str(16 << 30))
                self.end_headers()
                block = bytes(65536)
                try:
                    while True:
                        self.wfile.write(block)
                except OSError:
                    return
            if self.path.startswith("/paced/"):
                with open(os.path.join(root, self.path[len("/paced/"):]), "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for at in range(0, len(data), 65536):
                        self.wfile.write(data[at:at + 65536])
                        self.wfile.flush()
                        time.sleep(0.01)
                except OSError:
                    pass
                return
            if self.path.startswith("/slow/"):
                time.sleep(1)
                self.path = self.path[len("/slow"):]
            super().do_GET()

    return Handler


def serve_http(root, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(root))
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def self_signed(folder):
    cert, key = os.path.join(folder, "stranger.pem"), os.path.join(folder, "stranger.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def serve_ftp(root):
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, kwargs={"handle_exit": False}, daemon=True).start()
    return server.socket.getsockname()[1]


def main():
    root, certs = sys.argv[1], sys.argv[2]
    import logging
    logging.disable(logging.CRITICAL)
    ca = TestCA(certs)
    good = ca.issue("server", dns_names=("localhost",), ip_addresses=("127.0.0.1",))
    ports = {
        "http": serve_http(root),
        "https": serve_http(root, tls_context(*good)),
        "badtls": serve_http(root, tls_context(*self_signed(certs))),
        "ftp": serve_ftp(root),
        "ca": ca.cert,
    }
    print(json.dumps(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
