"""Runs tools/ddc_probe, the daemon's DDC layer on the command line, in a Sandbox."""

import os
import subprocess

from harness.sandbox import WORK_DIR

PROBE = os.path.join(os.environ.get("ZORVEX_BUILD_DIR", ""), "tools", "ddc_probe", "ddc_probe")


def run_probe(env, *args, timeout=120):
    """The probe's exit status and its "key: value" lines as a dict (and the raw output).

    A result or laptop bus is the number alone, without the word the probe adds ("0 (ok)").
    """
    result = subprocess.run([PROBE] + [str(a) for a in args], env={**os.environ, **env}, cwd=WORK_DIR,
                            capture_output=True, text=True, timeout=timeout)
    fields = {}
    for line in result.stdout.splitlines():
        key, sep, value = line.partition(":")
        if sep:
            value = value[1:] if value.startswith(" ") else value
            if key.endswith("result") or key == "laptop":
                value = value.split(" (")[0]
            fields[key] = value
    return result.returncode, fields, result.stdout


def log_lines(sb):
    """(severity, function, message) of every line of the daemon's log."""
    out = []
    for line in sb.log_text().splitlines():
        parts = [p.strip() for p in line.split(" | ", 4)]
        if len(parts) == 5:
            out.append((parts[1], parts[3], line.split(" | ", 4)[4]))
    return out
