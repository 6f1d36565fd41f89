"""The machine-wide lock of the real-time clock, a flock on a fixed file.

Setting the clock (even to the time it shows) restarts the poll and
theft-deterrence timers of every daemon on the machine, and arms every
reminder anew. A test that sets the clock holds the lock exclusively, for the
set alone; a test that waits for those timers holds it shared for its whole
run, so such tests still run side by side. The file lies below /var/tmp,
which no test sandbox mounts over, so every mount namespace sees the same
file; scheduler_pipe_test.cpp takes the same one.
"""

import contextlib
import fcntl
import os

PATH = "/var/tmp/zorvex-test-clock.lock"


@contextlib.contextmanager
def _held(operation):
    fd = os.open(PATH, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, operation)
        yield
    finally:
        os.close(fd)  # releases the lock


def shared():
    """For a test whose checks a set of the clock would upset."""
    return _held(fcntl.LOCK_SH)


def exclusive():
    """For a test that sets the clock: no such test runs meanwhile anywhere on the machine."""
    return _held(fcntl.LOCK_EX)
