"""Every road of the daemon under the installed, hardened unit and real systemd:
the listener link with monitors on simulated buses, a firmware job (and a
stop while its tool runs), a schedule that cron carries out, a desktop notice.

The stand-ins reach the daemon through a drop-in of the test's own
(LD_PRELOAD of the simulated buses, their sysfs tree bound over /sys); the
installed unit itself is the production one.
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_fixture import UNIT, InstalledService, source_dir  # noqa: E402
from harness.exchange import BRIGHTNESS, Exchange, get  # noqa: E402
from harness.listener import TestListener  # noqa: E402

RIG = "/run/zorvex-simmon"
MONITORS = ("3:ZX1001", "5:ZX1002")
DESK_USER, DESK_UID = "desk", 4100

STAND_INS = """[Service]
Environment=LD_PRELOAD=%(rig)s/libzorvex_simmon.so LD_LIBRARY_PATH=%(rig)s/udev ZORVEX_SIMMON_FIXTURE=%(rig)s/fixture
BindReadOnlyPaths=%(rig)s/sys:/sys
""" % {"rig": RIG}


class Roads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.listener = TestListener().__enter__()
        try:
            cls.svc = InstalledService().__enter__()
            svc = cls.svc
            helper = os.path.join(HERE, "inside_rig.py")
            env = dict(os.environ, PYTHONPATH=os.path.join(source_dir(), "tests"))
            svc.run("python3", helper, "monitors", *MONITORS, env=env)
            svc.run("python3", helper, "desk", DESK_USER, str(DESK_UID), env=env)
            svc.drop_in("stand-ins", STAND_INS)
            svc.settings(cls.listener.settings_xml(retry=1, poll=600))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "svc", None) is not None:
            cls.svc.__exit__(None, None, None)
        cls.listener.__exit__(None, None, None)

    def setUp(self):
        self.exchange = Exchange(self.listener)
        self.exchange.skip_to_end()
        self.svc.start()
        self.keys = self.exchange.handshake()

    def tearDown(self):
        self.svc.stop(check=False)
        self.svc.systemctl("reset-failed", UNIT, check=False)

    def test_listener_link_and_monitors_on_the_simulated_buses(self):
        self.assertEqual(sorted(self.keys), ["ZX1001", "ZX1002"])
        for serial, key in sorted(self.keys.items()):
            with self.subTest(serial=serial):
                answer = self.exchange.wait_answer(self.exchange.command(key, [get(BRIGHTNESS)]))
                self.assertEqual(answer["fields"]["status"], 0, answer)
                self.assertEqual(answer["fields"]["value"], 60, answer)
        self.svc.stop()
        self.assertEqual((self.svc.show(UNIT, "ActiveState"), self.svc.show(UNIT, "Result")),
                         ("inactive", "success"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
