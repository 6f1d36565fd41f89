"""The package groups of scripts/install-deps.sh, read with --list and checked
against the packages installed here (the test command installs every group)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.environ["ZORVEX_SOURCE_DIR"], "scripts", "install-deps.sh")
DAEMON = os.environ["ZORVEX_DAEMON"]
GROUPS = ("build", "run", "tools", "test")

# Packages of the run group's closure that ship a service unit or an init
# script, each local only (no network port): what the daemon starts (cron), and
# the base system that the desktop's bus, gvfs and the su log-in bring along.
LOCAL_SERVICES = {
    "cron": "the schedules' runner",
    "dbus": "the system bus", "dbus-system-bus-common": "the system bus's socket",
    "systemd": "the init system", "udev": "device events", "udisks2": "gvfs's disk service",
    "dpkg": "database backup", "e2fsprogs": "file-system checks", "procps": "sysctl at boot",
    "util-linux": "fstrim", "util-linux-extra": "the hardware clock",
    "libpam-modules-bin": "PAM name spaces",
}
# What the daemon starts, by name, through child processes and the notify script.
PROGRAMS = ["crontab", "service", "notify-send", "su", "prlimit", "gio", "gpg", "sha256sum", "chmod", "dd", "sh"]
# What it loads at run time instead of linking.
LOADED = ["libsystemd.so.0", "libudev.so.1"]


def listed(*groups):
    out = subprocess.run(["bash", SCRIPT, "--list", *groups], check=True, capture_output=True, text=True).stdout
    return out.split()


def installed():
    """Installed packages: name -> (depends, provides)."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Depends}, ${Pre-Depends}"
                          "\t${Provides}\n"], check=True, capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for line in out.splitlines():
        name, status, depends, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        packages[name] = depends
        for virtual in provides.split(","):
            virtual = virtual.strip().split(" ")[0]
            if virtual:
                providers.setdefault(virtual, []).append(name)
    return packages, providers


def essential():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Essential}\n"], check=True, capture_output=True,
                         text=True).stdout
    return {line.split("\t")[0] for line in out.splitlines() if line.endswith("\tyes")}


def closure(names):
    """The packages and every installed dependency (of alternatives, the first installed one)."""
    packages, providers = installed()

    def resolve(name):
        name = name.split(":")[0]
        if name in packages:
            return name
        return next(iter(providers.get(name, [])), None)

    seen, todo = set(), list(names)
    while todo:
        name = resolve(todo.pop())
        if name is None or name in seen:
            continue
        seen.add(name)
        for clause in packages[name].split(","):
            for alternative in clause.split("|"):
                found = resolve(re.sub(r"\(.*?\)|\[.*?\]", "", alternative).strip())
                if found:
                    todo.append(found)
                    break
    return seen


def owner(path):
    """The package that holds a file, through the merged /usr as well."""
    candidates = []
    for p in (os.path.realpath(path), path):
        candidates += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    for p in candidates:
        result = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            pkg, _, file = line.partition(": ")
            if file == p and not pkg.startswith("diversion by "):
                return pkg.split(":")[0].split(",")[0].strip()
    return None


class Groups(unittest.TestCase):
    def test_each_package_has_one_group_and_all_is_their_union(self):
        seen = {}
        for group in GROUPS:
            names = listed(group) if group != "test" else [n for n in listed("test") if n not in listed("tools")]
            self.assertTrue(names, group)
            for name in names:
                if name in seen:
                    self.fail("%s is in %s and %s" % (name, seen[name], group))
                seen[name] = group
        self.assertEqual(sorted(listed("all")), sorted(seen))
        self.assertEqual(listed(), listed("all"))
        self.assertNotEqual(subprocess.run(["bash", SCRIPT, "--list", "tests"], capture_output=True).returncode, 0)

    def test_every_group_is_installed(self):
        packages, _ = installed()
        self.assertEqual([n for n in listed("all") if n not in packages], [])


class Marks(unittest.TestCase):
    """The script against stand-ins of dpkg-query, apt-get and apt-mark that record their calls."""

    def run_script(self, groups, missing=()):
        bin_dir = tempfile.mkdtemp(prefix="zorvex-apt-")
        self.addCleanup(shutil.rmtree, bin_dir)
        calls = os.path.join(bin_dir, "calls")
        stubs = {
            # the package is the last word
            "dpkg-query": 'for p; do :; done\ncase " %s " in *" $p "*) exit 1 ;; esac\n'
                          'printf "install ok installed"\n' % " ".join(missing),
            "apt-get": 'echo "apt-get $*" >> %s\n' % calls,
            "apt-mark": 'echo "apt-mark $*" >> %s\n' % calls,
        }
        for name, body in stubs.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
        subprocess.run(["bash", SCRIPT] + groups, env=env, check=True, stdout=subprocess.DEVNULL)
        if not os.path.exists(calls):
            return []
        with open(calls) as f:
            return f.read().splitlines()

    def test_the_run_group_is_marked_manual_whether_or_not_it_was_there(self):
        # Present already, perhaps as another package's dependency: marked all the same.
        marked = "apt-mark manual " + " ".join(listed("run"))
        for groups, missing, calls in [
                (["run"], (), [marked]),
                (["build", "run"], ("cron",), ["apt-get update -q",
                                               "apt-get install -y -q --no-install-recommends cron", marked]),
                (["all"], (), [marked]),
                (["build"], (), []),
                (["build", "tools"], ("python3",), ["apt-get update -q",
                                                     "apt-get install -y -q --no-install-recommends python3"])]:
            with self.subTest(groups=groups, missing=missing):
                self.assertEqual(calls, self.run_script(groups, missing))


class RunGroup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_closure = closure(listed("run"))
        # Every Debian system has these (the notify script's /bin/sh among them).
        cls.present = cls.run_closure | closure(essential())

    def test_brings_no_server_daemon(self):
        offenders = {}
        for name in sorted(self.run_closure):
            files = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True).stdout.split()
            units = [f for f in files
                     if re.search(r"/systemd/system/[^/]+\.(service|socket)$", f) or f.startswith("/etc/init.d/")]
            if units and name not in LOCAL_SERVICES:
                offenders[name] = units
        self.assertEqual(offenders, {})
        for server in ("samba", "vsftpd", "proftpd-basic", "openssh-server", "avahi-daemon", "xvfb"):
            self.assertNotIn(server, self.run_closure)
        self.assertNotIn("samba", closure(listed("build")))

    def test_covers_the_libraries_and_programs_of_the_daemon(self):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            subprocess.run(["readelf", "-d", DAEMON], check=True, capture_output=True,
                                           text=True).stdout)
        self.assertIn("libcpprest.so.2.10", needed)
        paths = dict(re.findall(r"^\s*(\S+) => (\S+)", subprocess.run(["ldd", DAEMON], check=True,
                                                                       capture_output=True, text=True).stdout, re.M))
        ldconfig = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
        for name in LOADED:
            match = re.search(r"^\s*%s \(libc6,x86-64\) => (\S+)" % re.escape(name), ldconfig, re.M)
            self.assertIsNotNone(match, name)
            paths[name] = match.group(1)
        missing = {}
        for name in needed + LOADED:
            if name.startswith(("ld-linux", "libasan", "libubsan", "libtsan")):  # a sanitizer build's own
                continue
            package = owner(paths[name])
            if package not in self.present:
                missing[name] = package
        for program in PROGRAMS:
            path = shutil.which(program, path="/usr/sbin:/usr/bin:/sbin:/bin")
            self.assertIsNotNone(path, program)
            package = owner(path)
            if package not in self.present:
                missing[program] = package
        self.assertEqual(missing, {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
