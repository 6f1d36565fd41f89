"""A desk user's session bus with a desktop notification service that records
every notice it is sent, for the real notify-send.

Inside a Sandbox with DesktopSessions::

    bus = SessionBus(uid, gid)          # dbus-daemon on /run/user/<uid>/bus
    ...                                 # something runs notify-send as the user
    bus.wait_notices(1)                 # [{"app": ..., "summary": ..., "body": ...}]
    bus.close()

Both processes run as the user; only they are stopped by close().
Run as a script, this file is the service itself:
``notifications.py BUS_ADDRESS RECORD_FILE READY_FILE``.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

_INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def _serve(address, record_file, ready_file):
    from gi.repository import Gio, GLib

    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    counter = [0]

    def on_call(conn, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
            counter[0] += 1
            with open(record_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"app": app, "summary": summary, "body": body}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "zorvex", "1", "1.2")))
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(_INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def acquired(*_):
        open(ready_file, "w").close()

    Gio.bus_own_name_on_connection(connection, "org.freedesktop.Notifications",
                                   Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


class SessionBus:
    def __init__(self, uid, gid, timeout=20.0):
        self.path = "/run/user/%d/bus" % uid
        self.address = "unix:path=" + self.path
        if os.path.exists(self.path):
            os.remove(self.path)
        self._folder = tempfile.mkdtemp(prefix="zorvex-notices-")
        os.chown(self._folder, uid, gid)
        self.record_file = os.path.join(self._folder, "notices")
        ready = os.path.join(self._folder, "ready")
        user = {"user": uid, "group": gid, "extra_groups": [], "env": {"PATH": "/usr/bin:/bin"}}
        self._bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--address=" + self.address], stdout=subprocess.DEVNULL, **user)
        self._service = None
        try:
            self._wait(lambda: os.path.exists(self.path), timeout, "the session bus")
            # A copy the user can read wherever the checkout lies (below /root, say).
            service = shutil.copy(os.path.abspath(__file__), os.path.join(self._folder, "notifications.py"))
            self._service = subprocess.Popen(["/usr/bin/python3", service, self.address, self.record_file, ready],
                                             cwd=self._folder, **user)
            self._wait(lambda: os.path.exists(ready), timeout, "the notification service")
        except BaseException:
            self.close()
            raise

    def _wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while not condition():
            for process in (self._bus, self._service):
                if process is not None and process.poll() is not None:
                    raise RuntimeError("%s ended early" % what)
            if time.monotonic() > deadline:
                raise RuntimeError("%s did not come up" % what)
            time.sleep(0.02)

    def notices(self):
        if not os.path.exists(self.record_file):
            return []
        with open(self.record_file, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_notices(self, count, timeout=20.0):
        self._wait(lambda: len(self.notices()) >= count, timeout, "%d notices" % count)
        return self.notices()

    def close(self):
        for process in (self._service, self._bus):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self._folder, ignore_errors=True)


if __name__ == "__main__":
    _serve(*sys.argv[1:4])
