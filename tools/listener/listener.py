#!/usr/bin/python3
"""A test stand-in for the management listener.

Serves the daemon's websocket (plain or TLS) on Debian's python3-websockets,
records every packet and ping it receives, decoded, as JSON lines, and can be
driven while it runs through a line-based JSON control port: send packets
(well-formed or malformed), answer or withhold pongs, close with a chosen
status, drop connections, freeze.  See README.md beside this file.

Run with /usr/bin/python3 (it needs Debian's websockets module).
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import packets  # noqa: E402

import websockets  # noqa: E402
from websockets.legacy.server import WebSocketServerProtocol  # noqa: E402

PONG_MODES = ("echo", "none", "empty")
DEFAULT_PATH = "/ZorvexMorvaneHostListener"


class Recorder:
    """Appends one JSON object per line to the record file (and keeps a copy)."""

    def __init__(self, path):
        self.path = path
        self.seq = 0
        self.file = open(path, "a", buffering=1) if path else None

    def write(self, event, **fields):
        self.seq += 1
        entry = {"seq": self.seq, "t": round(time.time(), 6), "event": event}
        entry.update(fields)
        if self.file:
            self.file.write(json.dumps(entry, sort_keys=True) + "\n")
        return entry


class State:
    def __init__(self, args):
        self.args = args
        self.recorder = Recorder(args.record)
        self.pong_mode = args.pong
        self.frozen = False
        self.refuse = False
        self.connections = {}  # id -> websocket
        self.next_id = 1
        self.connects = 0
        self.script = load_script(args.script)
        self.sni_names = {}  # id of the TLS object -> server name the client sent
        self.stop = None


def load_script(path):
    if not path:
        return []
    with open(path) as f:
        steps = json.load(f)
    if not isinstance(steps, list):
        raise SystemExit("script must be a JSON list of steps")
    return steps


def make_protocol(state):
    class ListenerProtocol(WebSocketServerProtocol):
        """Lets the test decide how pings are answered."""

        async def pong(self, data=b""):
            # Called by the protocol for every ping it receives, and by us.
            if getattr(self, "_own_pong", False):
                return await super().pong(data)
            raw = data.encode() if isinstance(data, str) else bytes(data)
            state.recorder.write("ping", conn=getattr(self, "conn_id", 0),
                                 data=raw.decode("utf-8", "replace"), length=len(raw),
                                 answered=state.pong_mode)
            if state.frozen or state.pong_mode == "none":
                return None
            return await super().pong(b"" if state.pong_mode == "empty" else raw)

        async def send_pong(self, data):
            self._own_pong = True
            try:
                await super().pong(data)
            finally:
                self._own_pong = False

    return ListenerProtocol


async def run_script(state, ws, trigger):
    for step in state.script:
        if step.get("on") != trigger:
            continue
        if "delay" in step:
            await asyncio.sleep(float(step["delay"]))
        action = dict(step)
        action.pop("on", None)
        action.pop("delay", None)
        action.setdefault("conn", ws.conn_id)
        await control_action(state, action)


async def handle_connection(state, ws, path=None):
    if state.refuse:
        await ws.close(1013, "refusing")
        return
    conn_id = state.next_id
    state.next_id += 1
    ws.conn_id = conn_id
    state.connections[conn_id] = ws
    state.connects += 1
    ssl_object = ws.transport.get_extra_info("ssl_object")
    state.recorder.write("connect", conn=conn_id, path=ws.path,
                         user_agent=ws.request_headers.get("User-Agent", ""),
                         headers=dict(ws.request_headers.raw_items()),
                         tls=ssl_object is not None,
                         sni=state.sni_names.pop(id(ssl_object), None) if ssl_object else None)
    try:
        await run_script(state, ws, "connect")
        async for message in ws:
            if isinstance(message, str):
                raw = message.encode("utf-8")
                kind = "text"
            else:
                raw = bytes(message)
                kind = "binary"
            decoded = packets.decode(raw)
            state.recorder.write("packet", conn=conn_id, kind=kind, **decoded)
            if "type_name" in decoded:
                await run_script(state, ws, decoded["type_name"])
    except websockets.ConnectionClosed:
        pass
    finally:
        state.connections.pop(conn_id, None)
        state.recorder.write("disconnect", conn=conn_id, code=ws.close_code,
                             reason=ws.close_reason)


def targets(state, conn):
    """The connections an action applies to: "all" (default), "latest" or an id."""
    if conn in (None, "all"):
        return list(state.connections.values())
    if conn == "latest":
        return [state.connections[max(state.connections)]] if state.connections else []
    ws = state.connections.get(int(conn))
    return [ws] if ws else []


async def control_action(state, req):
    cmd = req.get("cmd")
    conns = targets(state, req.get("conn"))
    if cmd == "status":
        return {"ok": True, "connections": sorted(state.connections), "connects": state.connects,
                "pong": state.pong_mode, "frozen": state.frozen, "refuse": state.refuse,
                "port": state.port}
    if cmd == "pong":
        mode = req.get("mode", "echo")
        if mode not in PONG_MODES:
            return {"ok": False, "error": "mode must be one of %s" % ", ".join(PONG_MODES)}
        state.pong_mode = mode
        return {"ok": True}
    if cmd == "send":
        if "hex" in req:
            data = bytes.fromhex(req["hex"])
        elif "packet" in req:
            data = packets.encode(req["packet"])
        else:
            return {"ok": False, "error": "send needs hex or packet"}
        payload = data.decode("latin-1") if req.get("text") else data
        decoded = packets.decode_sent(data)
        for ws in conns:
            # The record's time is taken just before the message leaves, so that it starts a round trip.
            leaving = round(time.time(), 6)
            await ws.send(payload)
            state.recorder.write("sent", conn=ws.conn_id, kind="text" if req.get("text") else "binary",
                                 t=leaving, **decoded)
        return {"ok": True, "sent": len(conns), "length": len(data)}
    if cmd == "ping":
        # The link's own round trip: no packet handling on the far side, for comparison.
        data = req.get("data", "").encode()
        round_trips = []
        for ws in conns:
            started = time.monotonic()
            waiter = await ws.ping(data)
            await asyncio.wait_for(waiter, float(req.get("timeout", 10)))
            round_trips.append(time.monotonic() - started)
            state.recorder.write("pong", conn=ws.conn_id, round_trip=round_trips[-1])
        return {"ok": True, "round_trips": round_trips}
    if cmd == "send_pong":
        data = req.get("data", "").encode()
        for ws in conns:
            await ws.send_pong(data)
        return {"ok": True, "sent": len(conns)}
    if cmd == "close":
        code = int(req.get("code", 1000))
        for ws in conns:
            await ws.close(code, req.get("reason", ""))
        return {"ok": True, "closed": len(conns)}
    if cmd == "drop":
        for ws in conns:
            ws.transport.abort()
        return {"ok": True, "dropped": len(conns)}
    if cmd == "freeze":
        # Stop reading and answering: the peer sees a listener that hangs.
        state.frozen = True
        state.thawed.clear()
        for ws in state.connections.values():
            ws.transport.pause_reading()
        return {"ok": True}
    if cmd == "thaw":
        state.frozen = False
        state.thawed.set()
        for ws in state.connections.values():
            ws.transport.resume_reading()
        return {"ok": True}
    if cmd == "refuse":
        state.refuse = bool(req.get("on", True))
        return {"ok": True}
    if cmd == "shutdown":
        state.stop.set()
        return {"ok": True}
    return {"ok": False, "error": "unknown command %r" % (cmd,)}


async def handle_control(state, reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                reply = await control_action(state, json.loads(line))
            except Exception as err:  # a bad request is answered, not fatal
                reply = {"ok": False, "error": "%s: %s" % (type(err).__name__, err)}
            writer.write((json.dumps(reply) + "\n").encode())
            await writer.drain()
    finally:
        writer.close()


def tls_context(args, state):
    if not args.tls_cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key or args.tls_cert)

    def remember_sni(sslobj, name, ctx):
        state.sni_names[id(sslobj)] = name

    context.sni_callback = remember_sni
    return context


async def process_request(state, path, headers):
    # A frozen listener leaves new handshakes unanswered until it thaws.
    await state.thawed.wait()
    if state.args.strict_path and path != state.args.path:
        state.recorder.write("rejected", path=path)
        return (404, [], b"no such listener\n")
    return None


async def serve(args):
    state = State(args)
    state.stop = asyncio.Event()
    state.thawed = asyncio.Event()
    state.thawed.set()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, state.stop.set)

    server = await websockets.serve(
        lambda ws, path=None: handle_connection(state, ws, path),
        args.host, args.port,
        ssl=tls_context(args, state),
        create_protocol=make_protocol(state),
        process_request=lambda path, headers: process_request(state, path, headers),
        ping_interval=None, close_timeout=args.close_timeout, max_size=None)
    state.port = server.sockets[0].getsockname()[1]
    control = await asyncio.start_server(lambda r, w: handle_control(state, r, w),
                                         "127.0.0.1", args.control_port)
    control_port = control.sockets[0].getsockname()[1]
    ready = {"ready": True, "port": state.port, "control_port": control_port,
             "tls": bool(args.tls_cert), "pid": os.getpid()}
    state.recorder.write("listening", **ready)
    print(json.dumps(ready), flush=True)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ready, f)
        os.replace(tmp, args.ready_file)
    await state.stop.wait()
    control.close()
    server.close()
    for ws in list(state.connections.values()):
        ws.transport.abort()
    state.thawed.set()
    try:
        await asyncio.wait_for(server.wait_closed(), 2)
    except asyncio.TimeoutError:
        pass
    state.recorder.write("stopped")


def ctl(args):
    """Sends one control request and prints the answer."""
    if args.json:
        request = json.loads(args.json)
    else:
        request = {"cmd": args.command}
        for item in args.params:
            key, _, value = item.partition("=")
            try:
                request[key] = json.loads(value)
            except ValueError:
                request[key] = value
    with socket.create_connection(("127.0.0.1", args.control_port), timeout=10) as sock:
        sock.sendall((json.dumps(request) + "\n").encode())
        answer = sock.makefile().readline()
    print(answer.strip())
    return 0 if json.loads(answer).get("ok") else 1


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="listener.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode")
    s = sub.add_parser("serve", help="run the listener (the default)")
    s.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    s.add_argument("--port", type=int, default=8765, help="websocket port; 0 picks a free one")
    s.add_argument("--path", default=DEFAULT_PATH, help="expected request path")
    s.add_argument("--strict-path", action="store_true", help="answer 404 to other paths")
    s.add_argument("--tls-cert", help="PEM certificate chain: serve wss")
    s.add_argument("--tls-key", help="PEM private key (default: in the certificate file)")
    s.add_argument("--record", help="append every event as a JSON line to this file")
    s.add_argument("--control-port", type=int, default=0, help="control port on 127.0.0.1; 0 picks one")
    s.add_argument("--ready-file", help="write the ports as JSON here once listening")
    s.add_argument("--pong", choices=PONG_MODES, default="echo",
                   help="answer pings with the same data (echo), not at all, or empty")
    s.add_argument("--script", help="JSON list of control actions run on events")
    s.add_argument("--close-timeout", type=float, default=2.0,
                   help="seconds to wait for the daemon's close frame")
    c = sub.add_parser("ctl", help="send one control request to a running listener")
    c.add_argument("--control-port", type=int, required=True)
    c.add_argument("--json", help="the whole request as JSON")
    c.add_argument("command", nargs="?", default="status")
    c.add_argument("params", nargs="*", help="KEY=VALUE (VALUE parsed as JSON when it is)")
    if not argv or argv[0] not in ("serve", "ctl", "-h", "--help"):
        argv = ["serve"] + list(argv)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.mode == "ctl":
        return ctl(args)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
