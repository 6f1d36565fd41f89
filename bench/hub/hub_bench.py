"""Benchmarks of the command hub: the real daemon, simulated monitors and a listener.

Run as root inside a private mount namespace (scripts/bench.sh does it):

    unshare -m /usr/bin/python3 bench/hub/hub_bench.py [latency] [fanout] [idle]
        [--daemon LABEL=PATH ...] [--peers listener,lean] [--turns N]

latency: COMMAND -> COMMAND_RESPONSE, set against the pauses DDC/CI makes the
  command wait, measured at two peers: the test listener (its "sent" record
  just before the packet leaves, the "packet" record of the answer) and the
  lean peer (bench/hub/lean_peer.py: a raw socket stamped just before the send
  and just after the receive), which leaves out the listener's own share.
fanout: one GET to each of eight monitors in one COMMAND packet, against a
  single monitor's round trip.
idle: four monitors polled every 20 s with the listener connected: CPU time
  of the daemon, peak RSS, threads, and how often each thread wakes.

With several --daemon binaries (for instance the code before and after a
change), latency and fanout give them turns: each turn brings every daemon up
with every peer in order and runs its share of the rounds, so that the load of
a shared machine falls on all of them alike; the figures are over all turns.

It prints figures; it asserts nothing. The simulated monitors run inside the
daemon (a preload library), so their work counts as the daemon's CPU time.
"""

import argparse
import collections
import contextlib
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.exchange import BRIGHTNESS, CONTRAST, POWER_MODE, Exchange, get, round_trip, set_  # noqa: E402
from harness.listener import TestListener, settings_xml  # noqa: E402
from harness.monitors import SimMonitor, bring_up  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402
from lean_peer import LeanPeer  # noqa: E402

# The pauses of the DDC layer (src/ddc/vcp.cpp): before a Get's reply is read,
# and after a Set's write.
GET_PAUSE_MS = 45.0
SET_PAUSE_MS = 55.0
UNMAPPED = 4321  # a command id no code list maps

# x86-64 system call numbers of the waits a sleeping thread sits in.
SYSCALLS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 61: "wait4", 70: "msgrcv", 202: "futex",
            230: "clock_nanosleep", 232: "epoll_wait", 271: "ppoll", 281: "epoll_pwait"}


class Desk:
    """The daemon with n simulated monitors, keyed and given their code lists by the peer.

    peer: "listener" (the test listener) or "lean" (bench/hub/lean_peer.py)."""

    def __init__(self, monitors, poll_seconds, log_level, daemon=None, peer="listener"):
        self.count = monitors
        self.poll_seconds = poll_seconds
        self.log_level = log_level
        self.daemon = daemon
        self.peer = peer

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            if self.peer == "lean":
                self.lean = stack.enter_context(LeanPeer())
                address = self.lean.address()
            else:
                self.listener = stack.enter_context(TestListener())
                address = self.listener.address()
            self.sb = stack.enter_context(Sandbox(daemon=self.daemon))
            stack.callback(self._stop_daemon)
            buses = [3 + i for i in range(self.count)]
            self.rig = bring_up(self.sb, [SimMonitor(bus, serial="ZX%04d" % bus) for bus in buses], session=True)
            self.sb.logger_conf(self.log_level)
            self.sb.settings(settings_xml(address, retry=5, poll=self.poll_seconds))
            if self.sb.start_daemon(extra_env=self.rig.env) != 0 or self.sb.daemon_pid is None:
                raise RuntimeError("the daemon did not start")
            self.pid = self.sb.daemon_pid
            if self.peer == "lean":
                self.lean.accept(timeout=60)
                self.keys = list(self.lean.handshake(timeout=60).values())
            else:
                self.exchange = Exchange(self.listener)
                self.keys = list(self.exchange.handshake(timeout=60).values())
            self._stack = stack.pop_all()
        return self

    def _stop_daemon(self):
        if self.sb.alive():
            self.sb.signal(signal.SIGTERM)
            self.sb.wait_exit(30)

    def __exit__(self, *exc):
        return self._stack.__exit__(*exc)

    def ping(self):
        """Seconds of a websocket ping's round trip (the daemon's library answers it)."""
        return self.lean.ping() if self.peer == "lean" else self.listener.ping()[0]

    def round_trips(self, rounds, commands_for, status=0, gap=0.0):
        """Seconds of each round, commands_for(i) giving the packet's (monitor key, commands) list."""
        out = []
        for i in range(rounds):
            time.sleep(gap)
            if self.peer == "lean":
                seconds, answers = self.lean.round_trip(commands_for(i))
            else:
                sent = self.exchange.commands(commands_for(i))
                records = self.exchange.wait_answers(sent)
                seconds = round_trip(sent, records)
                answers = [r["fields"] for r in records]
            if any(a["status"] != status for a in answers):
                raise RuntimeError("a command failed: %s" % answers)
            out.append(seconds)
        return out


def summary_ms(seconds, pauses_ms):
    ms = sorted(s * 1000 for s in seconds)
    median = statistics.median(ms)
    mean = statistics.fmean(ms)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    return ("median %7.2f ms (%+.2f)  mean %7.2f ms (%+.2f)  p90 %7.2f ms (%+.2f)  max %7.2f ms"
            % (median, median - pauses_ms, mean, mean - pauses_ms, p90, p90 - pauses_ms, ms[-1]))


def configurations(args):
    """(daemon label, daemon path, peer), in the order a turn runs them."""
    return [(label, path, peer) for label, path in args.daemons for peer in args.peers]


def in_turns(args, monitors, run):
    """run(desk, rounds, figures) for every configuration in every turn; figures maps a
    figure's name to its seconds. Returns {configuration: figures} and the load after each turn."""
    figures = collections.OrderedDict((c, collections.defaultdict(list)) for c in configurations(args))
    per_turn = max(1, args.rounds // args.turns)
    loads = []
    for _ in range(args.turns):
        for config in configurations(args):
            label, path, peer = config
            with Desk(monitors, 3600, args.log_level, daemon=path, peer=peer) as desk:
                run(desk, per_turn, figures[config])
        loads.append(os.getloadavg()[0])
    return figures, loads


def describe_turns(args, loads):
    return ("%d turn(s) of %d round(s) per daemon and peer; load average after each turn: %s"
            % (args.turns, max(1, args.rounds // args.turns), " ".join("%.1f" % load for load in loads)))


def name_of(config):
    label, _, peer = config
    return "%s, %s" % (label, peer)


LATENCY_CASES = [
    # name, pauses (ms), what they are, commands of round i (None: a ping)
    ("ping -> pong", 0.0, "none: the link and the peer alone, the websocket library answers", None),
    ("GET, unmapped id", 0.0, "none: the hub alone, the monitor's thread answers failure before any bus traffic",
     lambda i: [get(UNMAPPED)]),
    ("GET", GET_PAUSE_MS, "45 ms before the reply", lambda i: [get(BRIGHTNESS)]),
    ("verified SET", SET_PAUSE_MS + GET_PAUSE_MS, "write, 55 ms, read-back with its 45 ms",
     lambda i: [set_(BRIGHTNESS, 40 + i % 20)]),
    ("SET, no read-back", SET_PAUSE_MS, "write, 55 ms", lambda i: [set_(POWER_MODE, 1 + i % 2)]),
]


def bench_latency(args):
    print("== latency: COMMAND -> COMMAND_RESPONSE, one monitor, log level %s, %d rounds each; "
          "(+x) is the time above the pauses" % (args.log_level, args.rounds))

    def run(desk, rounds, figures):
        key = desk.keys[0]
        for name, pauses, what, commands in LATENCY_CASES:
            if commands is None:
                figures[name] += [desk.ping() for _ in range(rounds)]
            elif name == "GET, unmapped id":
                # A failed GET is followed by a 45 ms probe of the monitor: the next round waits for it.
                figures[name] += desk.round_trips(rounds, lambda i: [(key, commands(i))], status=1, gap=0.1)
            else:
                desk.round_trips(2, lambda i: [(key, commands(i + 1000))])  # warm-up
                figures[name] += desk.round_trips(rounds, lambda i: [(key, commands(i))])

    figures, loads = in_turns(args, 1, run)
    print(describe_turns(args, loads))
    for name, pauses, what, _ in LATENCY_CASES:
        print("%s: pauses %.1f ms (%s)" % (name, pauses, what))
        for config, by_name in figures.items():
            print("  %-24s %s" % (name_of(config), summary_ms(by_name[name], pauses)))
    print("medians above the pauses (ms):")
    print("  %-18s %s" % ("", "".join("%24s" % name_of(c) for c in figures)))
    for name, pauses, _, _ in LATENCY_CASES:
        print("  %-18s %s" % (name, "".join("%24.2f" % (statistics.median(f[name]) * 1000 - pauses)
                                             for f in figures.values())))


def bench_fanout(args):
    monitors = 8
    print("== eight monitors keyed at once, one GET each in one COMMAND packet, %d rounds" % args.rounds)

    def run(desk, rounds, figures):
        first = desk.keys[0]
        desk.round_trips(2, lambda i: [(key, [get(CONTRAST)]) for key in desk.keys])  # warm-up
        figures["one"] += desk.round_trips(rounds, lambda i: [(first, [get(BRIGHTNESS)])])
        figures["eight"] += desk.round_trips(rounds, lambda i: [(key, [get(BRIGHTNESS)]) for key in desk.keys])

    figures, loads = in_turns(args, monitors, run)
    print(describe_turns(args, loads))
    for config, by_name in figures.items():
        single, eight = by_name["one"], by_name["eight"]
        print("%s:" % name_of(config))
        print("  one monitor          %s" % summary_ms(single, GET_PAUSE_MS))
        print("  all eight answered   %s" % summary_ms(eight, GET_PAUSE_MS))
        print("  ratio of medians %.3f, of means %.3f (goal: below 1.05)"
              % (statistics.median(eight) / statistics.median(single),
                 statistics.fmean(eight) / statistics.fmean(single)))


def read_threads(pid):
    """{tid: (context switches, run time ns, waiting in)} of the process's threads."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/status" % (base, tid)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open("%s/%s/schedstat" % (base, tid)) as f:
                run_ns = int(f.read().split()[0])
            with open("%s/%s/syscall" % (base, tid)) as f:
                call = f.read().split()
        except OSError:
            continue  # ended meanwhile
        switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        waiting = SYSCALLS.get(int(call[0]), "syscall %s" % call[0]) if call and call[0].isdigit() else "running"
        out[int(tid)] = (switches, run_ns, waiting)
    return out


def process_cpu_ns(pid):
    """utime + stime of the whole process, ended threads included (clock-tick resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e9 / os.sysconf("SC_CLK_TCK")


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def bench_idle(args):
    monitors = 4
    print("== idle: %d monitors polled every 20 s, listener connected (pings every 30 s), %d s, log level %s, %s"
          % (monitors, args.idle_seconds, args.log_level, args.daemons[0][0]))
    with Desk(monitors, 20, args.log_level, daemon=args.daemons[0][1]) as desk:
        time.sleep(2)  # the first poll's answers are out
        before, cpu_before, t0 = read_threads(desk.pid), process_cpu_ns(desk.pid), time.monotonic()
        time.sleep(args.idle_seconds)
        after, cpu_after, t1 = read_threads(desk.pid), process_cpu_ns(desk.pid), time.monotonic()
        minutes = (t1 - t0) / 60
        run_ns = sum(after[t][1] - before.get(t, (0, 0, ""))[1] for t in after)
        cpu_ms_per_min = run_ns / 1e6 / minutes
        print("CPU time %.2f ms per minute = %.4f %% of one core (goal: below 0.01 %%); "
              "by utime+stime %.0f ms per minute" % (cpu_ms_per_min, cpu_ms_per_min / 600.0,
                                                      (cpu_after - cpu_before) / 1e6 / minutes))
        print("peak RSS %.1f MB (goal: below 15 MB), RSS now %.1f MB, threads %d"
              % (status_kb(desk.pid, "VmHWM") / 1024.0, status_kb(desk.pid, "VmRSS") / 1024.0, len(after)))
        woken = []
        for tid, (switches, ran, waiting) in after.items():
            switches0, ran0, _ = before.get(tid, (0, 0, ""))
            if switches > switches0:
                woken.append(((switches - switches0) / minutes, (ran - ran0) / 1e6 / minutes, tid, waiting))
        woken.sort(reverse=True)
        print("threads that woke, per minute (thread, waiting in: wakes, CPU ms): " +
              ", ".join("%d %s: %.1f, %.2f" % (tid, waiting, rate, cpu) for rate, cpu, tid, waiting in woken) +
              "; %d threads never woke" % (len(after) - len(woken)))


BENCHES = {"latency": bench_latency, "fanout": bench_fanout, "idle": bench_idle}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("benches", nargs="*", metavar="BENCH",
                        help="latency, fanout or idle (default: all three, in that order)")
    parser.add_argument("--rounds", type=int, default=40, help="commands per latency and fan-out figure")
    parser.add_argument("--idle-seconds", type=float, default=120, help="length of the idle measurement")
    parser.add_argument("--log-level", default="7", help="first character of logger.conf (installed: 7)")
    parser.add_argument("--daemon", action="append", metavar="[LABEL=]PATH", default=[],
                        help="a daemon binary to measure, again for more (default: $ZORVEX_DAEMON); "
                             "idle measures the first")
    parser.add_argument("--peers", default="listener,lean",
                        help="the daemon's peers for latency and fanout, in turn: listener, lean (default: both)")
    parser.add_argument("--turns", type=int, default=None,
                        help="turns the rounds are split into (default: 4 with several daemons, else 1)")
    args = parser.parse_args()
    unknown = [name for name in args.benches if name not in BENCHES]
    if unknown:
        parser.error("unknown benchmark %s" % ", ".join(unknown))
    args.daemons = []
    for given in args.daemon or [os.environ.get("ZORVEX_DAEMON", "")]:
        label, _, path = given.rpartition("=")
        if not path or not os.path.exists(path):
            parser.error("no daemon binary %r (--daemon or $ZORVEX_DAEMON)" % path)
        args.daemons.append((label or ("daemon" if len(args.daemon) <= 1 else path), os.path.abspath(path)))
    args.peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    if not args.peers or any(p not in ("listener", "lean") for p in args.peers):
        parser.error("peers are listener and lean")
    if args.turns is None:
        args.turns = 4 if len(args.daemons) > 1 else 1
    for name in args.benches or ["latency", "fanout", "idle"]:
        BENCHES[name](args)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
