"""Benchmarks of the command hub: the real daemon, simulated monitors and the test listener.

Run as root inside a private mount namespace (scripts/bench.sh does it):

    unshare -m /usr/bin/python3 bench/hub/hub_bench.py [latency] [fanout] [idle]

latency: COMMAND -> COMMAND_RESPONSE measured at the test listener (the
  "sent" record just before the packet leaves, the "packet" record of the
  answer), set against the pauses DDC/CI makes the command wait.
fanout: one GET to each of eight monitors in one COMMAND packet, against a
  single monitor's round trip.
idle: four monitors polled every 20 s with the listener connected: CPU time
  of the daemon, peak RSS, threads, and how often each thread wakes.

It prints figures; it asserts nothing. The simulated monitors run inside the
daemon (a preload library), so their work counts as the daemon's CPU time.
"""

import argparse
import contextlib
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

from harness.exchange import BRIGHTNESS, CONTRAST, POWER_MODE, Exchange, get, round_trip, set_  # noqa: E402
from harness.listener import TestListener  # noqa: E402
from harness.monitors import SimMonitor, bring_up  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402

# The pauses of the DDC layer (src/ddc/vcp.cpp): before a Get's reply is read,
# and after a Set's write.
GET_PAUSE_MS = 45.0
SET_PAUSE_MS = 55.0
UNMAPPED = 4321  # a command id no code list maps

# x86-64 system call numbers of the waits a sleeping thread sits in.
SYSCALLS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 61: "wait4", 70: "msgrcv", 202: "futex",
            230: "clock_nanosleep", 232: "epoll_wait", 271: "ppoll", 281: "epoll_pwait"}


class Desk:
    """The daemon with n simulated monitors, keyed and given their code lists by the listener."""

    def __init__(self, monitors, poll_seconds, log_level):
        self.count = monitors
        self.poll_seconds = poll_seconds
        self.log_level = log_level

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            self.listener = stack.enter_context(TestListener())
            self.sb = stack.enter_context(Sandbox())
            stack.callback(self._stop_daemon)
            buses = [3 + i for i in range(self.count)]
            self.rig = bring_up(self.sb, [SimMonitor(bus, serial="ZX%04d" % bus) for bus in buses], session=True)
            self.sb.logger_conf(self.log_level)
            self.sb.settings(self.listener.settings_xml(retry=5, poll=self.poll_seconds))
            if self.sb.start_daemon(extra_env=self.rig.env) != 0 or self.sb.daemon_pid is None:
                raise RuntimeError("the daemon did not start")
            self.pid = self.sb.daemon_pid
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

    def round_trips(self, rounds, commands_for, status=0, gap=0.0):
        """Seconds of each round, commands_for(i) giving the packet's (monitor key, commands) list."""
        out = []
        for i in range(rounds):
            time.sleep(gap)
            sent = self.exchange.commands(commands_for(i))
            answers = self.exchange.wait_answers(sent)
            if any(a["fields"]["status"] != status for a in answers):
                raise RuntimeError("a command failed: %s" % answers)
            out.append(round_trip(sent, answers))
        return out


def summary_ms(seconds, pauses_ms):
    ms = sorted(s * 1000 for s in seconds)
    median = statistics.median(ms)
    mean = statistics.fmean(ms)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    return ("median %7.2f ms (%+.2f)  mean %7.2f ms (%+.2f)  p90 %7.2f ms (%+.2f)  max %7.2f ms"
            % (median, median - pauses_ms, mean, mean - pauses_ms, p90, p90 - pauses_ms, ms[-1]))


def bench_latency(args):
    print("== latency: listener COMMAND -> COMMAND_RESPONSE at the test listener, one monitor, "
          "log level %s, %d rounds each; (+x) is the time above the pauses" % (args.log_level, args.rounds))
    with Desk(1, 3600, args.log_level) as desk:
        key = desk.keys[0]
        cases = [
            ("GET", GET_PAUSE_MS, "45 ms before the reply", lambda i: [get(BRIGHTNESS)]),
            ("verified SET", SET_PAUSE_MS + GET_PAUSE_MS, "write, 55 ms, read-back with its 45 ms",
             lambda i: [set_(BRIGHTNESS, 40 + i % 20)]),
            ("SET, no read-back", SET_PAUSE_MS, "write, 55 ms", lambda i: [set_(POWER_MODE, 1 + i % 2)]),
        ]
        floor = [desk.listener.ping()[0] for _ in range(args.rounds)]
        print("%-18s %s" % ("ping -> pong", summary_ms(floor, 0.0)))
        print("%-18s (the link and the test listener alone: the websocket library answers)" % "")
        # A failed GET is followed by a 45 ms probe of the monitor: the next round waits for it.
        hub = desk.round_trips(args.rounds, lambda i: [(key, [get(UNMAPPED)])], status=1, gap=0.1)
        print("%-18s %s" % ("GET, unmapped id", summary_ms(hub, 0.0)))
        print("%-18s (the hub without DDC/CI: the monitor's thread answers failure before any bus traffic)" % "")
        for name, pauses, what, commands in cases:
            desk.round_trips(2, lambda i: [(key, commands(i + 1000))])  # warm-up
            seconds = desk.round_trips(args.rounds, lambda i: [(key, commands(i))])
            print("%-18s pauses %5.1f ms (%s)" % (name, pauses, what))
            print("%-18s %s" % ("", summary_ms(seconds, pauses)))


def bench_fanout(args):
    monitors = 8
    print("== eight monitors keyed at once, one GET each in one COMMAND packet, %d rounds" % args.rounds)
    with Desk(monitors, 3600, args.log_level) as desk:
        first = desk.keys[0]
        desk.round_trips(2, lambda i: [(key, [get(CONTRAST)]) for key in desk.keys])  # warm-up
        single = desk.round_trips(args.rounds, lambda i: [(first, [get(BRIGHTNESS)])])
        eight = desk.round_trips(args.rounds, lambda i: [(key, [get(BRIGHTNESS)]) for key in desk.keys])
        print("one monitor          %s" % summary_ms(single, GET_PAUSE_MS))
        print("all eight answered   %s" % summary_ms(eight, GET_PAUSE_MS))
        print("ratio of medians %.3f, of means %.3f (goal: below 1.05)"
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
    print("== idle: %d monitors polled every 20 s, listener connected (pings every 30 s), %d s, log level %s"
          % (monitors, args.idle_seconds, args.log_level))
    with Desk(monitors, 20, args.log_level) as desk:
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
    args = parser.parse_args()
    unknown = [name for name in args.benches if name not in BENCHES]
    if unknown:
        parser.error("unknown benchmark %s" % ", ".join(unknown))
    for name in args.benches or ["latency", "fanout", "idle"]:
        BENCHES[name](args)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
