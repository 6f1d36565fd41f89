"""Desktop users and login sessions that the real libsystemd reads.

Inside a Sandbox (its /run is private)::

    desk = DesktopSessions(sb)          # private /etc/passwd and /etc/group
    alice = desk.add_user("alice")      # uid from 4100 up
    desk.login(alice, session="c1")     # /run/systemd/sessions/c1, users/<uid>, /run/user/<uid>/bus
    desk.logout("c1")

libsystemd's sd-login reads these files: sessions/<id> (UID=, ACTIVE=),
users/<uid> (STATE=); its login monitor watches them with inotify.
"""

import os
import shutil
import subprocess

SESSIONS = "/run/systemd/sessions"
USERS = "/run/systemd/users"


class DesktopSessions:
    def __init__(self, sandbox, first_uid=4100):
        self.sb = sandbox
        self.next_uid = first_uid
        self.users = {}
        self._stage = sandbox.make_folder("accounts-")
        for name in ("passwd", "group"):
            copy = os.path.join(self._stage, name)
            shutil.copy("/etc/" + name, copy)
            subprocess.run(["mount", "--bind", copy, "/etc/" + name], check=True)
            sandbox._mounts.append("/etc/" + name)
        os.makedirs(SESSIONS, exist_ok=True)
        os.makedirs(USERS, exist_ok=True)

    def add_user(self, name, with_account=True):
        uid = self.next_uid
        self.next_uid += 1
        if with_account:
            home = os.path.join(self._stage, "home", name)
            os.makedirs(home)
            os.chown(home, uid, uid)
            with open("/etc/passwd", "a") as f:
                f.write("%s:x:%d:%d::%s:/bin/sh\n" % (name, uid, uid, home))
            with open("/etc/group", "a") as f:
                f.write("%s:x:%d:\n" % (name, uid))
        self.users[name] = uid
        return uid

    def _write(self, path, lines):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in lines))
        os.rename(tmp, path)

    def set_user_state(self, uid, state):
        self._write(os.path.join(USERS, str(uid)), [("STATE", state)])

    def login(self, uid, session, active=True, bus=True, state="active"):
        self._write(os.path.join(SESSIONS, session),
                    [("UID", uid), ("ACTIVE", 1 if active else 0), ("STATE", "active" if active else "online")])
        self.set_user_state(uid, state)
        if bus:
            runtime = "/run/user/%d" % uid
            os.makedirs(runtime, exist_ok=True)
            os.chown(runtime, uid, uid)
            open(os.path.join(runtime, "bus"), "w").close()

    def logout(self, session):
        path = os.path.join(SESSIONS, session)
        with open(path) as f:
            uid = int([l for l in f if l.startswith("UID=")][0][4:])
        os.remove(path)
        os.remove(os.path.join(USERS, str(uid)))

    def cleanup(self):
        shutil.rmtree(self._stage, ignore_errors=True)


def watches_logins(pid):
    """True once the process holds an inotify descriptor: the login monitor's watch."""
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) == "anon_inode:inotify":
                return True
        except OSError:
            pass
    return False
