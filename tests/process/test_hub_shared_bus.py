"""Another DDC/CI program on the daemon's bus: each exchange (write, pause, read)
holds flock on the bus device, so neither program's frames land inside the
other's; a holder that keeps the bus too long is waited for a bounded time.
The monitors are shared: the daemon and the probe tool see one monitor."""

import fcntl
import os
import threading
import time
import unittest

from ddc.ddc_probe import run_probe
from harness.hub import Hub, code, get, put
from harness.monitors import SimMonitor

KEY = 11
BRIGHTNESS, CONTRAST = 16, 18
CODES = [code(BRIGHTNESS, 0x10, poll=True), code(CONTRAST, 0x12)]
SET_PAUSE = 0.055
LOCK_BOUND = 5.0  # kBusLockWaitMs


def keyed_hub():
    hub = Hub([SimMonitor(3, serial="ZX1001")], poll=3600, shared=True).__enter__()
    try:
        hub.key([("ZX1001", KEY)])
        since = hub.vcp(KEY, CODES)
        hub.wait_packets("COMMAND_RESPONSE", 1, since)  # the first poll
    except BaseException:
        hub.__exit__(None, None, None)
        raise
    return hub


def exchanges(frames):
    """Each DDC/CI write with the frames after it up to the next write of the same process."""
    out = []
    for i, frame in enumerate(frames):
        if frame.kind != "W":
            continue
        rest = []
        for later in frames[i + 1:]:
            if later.pid == frame.pid and later.kind == "W":
                break
            rest.append(later)
        out.append((frame, rest))
    return out


class SharedBus(unittest.TestCase):
    def setUp(self):
        self.hub = keyed_hub()

    def tearDown(self):
        self.hub.__exit__(None, None, None)

    def test_another_program_on_the_bus_meanwhile(self):
        hub = self.hub
        hub.rig.clear_frames()
        stop = threading.Event()
        peer = []  # (value set, status, value read)

        def other_program():
            value = 10
            while not stop.is_set():
                status, fields, _ = run_probe(hub.rig.env, "setget", 3, 0x12, value)
                peer.append((value, status, fields.get("value")))
                value = 10 + (value + 7) % 80

        thread = threading.Thread(target=other_program)
        thread.start()
        try:
            answers = []
            for i in range(8):
                answers += hub.command(100 + 2 * i, KEY, [put(BRIGHTNESS, 20 + i)])
                answers += hub.command(101 + 2 * i, KEY, [get(BRIGHTNESS)])
        finally:
            stop.set()
            thread.join()

        for i in range(8):
            self.assertEqual((0, 20 + i), (answers[2 * i]["status"], answers[2 * i]["value"]))
            self.assertEqual((0, 20 + i), (answers[2 * i + 1]["status"], answers[2 * i + 1]["value"]))
        self.assertGreaterEqual(len(peer), 2)
        for value, status, read in peer:
            self.assertEqual((0, str(value)), (status, read))

        frames = sorted((f for f in hub.rig.frames(bus=3, address=0x37) if f.kind in "WR"), key=lambda f: f.ns)
        pids = {f.pid for f in frames}
        self.assertIn(hub.sb.daemon_pid, pids)
        self.assertGreater(len(pids), 1, "the other program reached the bus")
        for frame in frames:
            self.assertEqual("L", frame.lock, frame)
        for write, after in exchanges(frames):
            others = [f for f in after if f.pid != write.pid]
            mine = [f for f in after if f.pid == write.pid]
            if write.data[2] == 0x01:  # a Get: its reply comes before anyone else's frame
                self.assertTrue(mine and (not others or mine[0].ns < others[0].ns), (write, after))
            elif write.data[2] == 0x03 and others:  # a Set: nobody speaks during its pause
                self.assertGreaterEqual(others[0].ns - write.ns, SET_PAUSE * 1e9, (write, others[0]))
        for line in ("VCP Code not matching", "Validation failed for i2c read data", "Data mismatch"):
            self.assertNotIn(line, hub.log())

    def test_a_holder_that_keeps_the_bus_is_waited_for_a_bounded_time(self):
        hub = self.hub
        fd = os.open("/dev/i2c-3", os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            hub.rig.clear_frames()
            asked = time.monotonic_ns()
            [answer] = hub.command(7, KEY, [get(BRIGHTNESS)], timeout=60)
        finally:
            os.close(fd)
        self.assertEqual((0, 60), (answer["status"], answer["value"]))
        [write] = [f for f in hub.rig.frames(bus=3, kind="W", address=0x37)]
        self.assertGreaterEqual(write.ns - asked, LOCK_BOUND * 1e9)
        self.assertEqual("U", write.lock)
        hub.wait_log(r"I2C bus /dev/i2c-3 held by another program for \d+ ms; going on without its lock")


if __name__ == "__main__":
    unittest.main()
