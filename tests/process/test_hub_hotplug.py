"""Hot plug (SIGUSR1 while the simulated buses change), the desktop user's log-off and
user changes, as the listener sees them; the real daemon against simulated monitors."""

import collections
import time
import unittest

from harness.hub import ALL_ONES, Hub, code, get, settle, wire
from harness.monitors import SimMonitor

CAPS = "(prot(monitor)vcp(10 12))"


def monitor(bus, serial):
    return SimMonitor(bus, serial=serial, capabilities=CAPS)


def key_all(hub, pairs):
    caps = hub.key(pairs)
    for _, key in pairs:
        hub.vcp(key, [code(16, 0x10)])
    return caps


# change: what happens to the buses; states: MONITOR_STATE keys; inits: serials announced
# (one 702-byte INIT each); same: buses reported untouched; keys: (serial, key) given afterwards.
Step = collections.namedtuple("Step", "name change states inits same keys")

STEPS = [
    Step("nothing changed: keyed monitors untouched, the unkeyed one rebuilt and announced",
         lambda rig: None, [ALL_ONES], ["ZX1003"], [3, 5], [("ZX1003", 13)]),
    Step("a monitor added", lambda rig: rig.plug(monitor(9, "ZX1004")), [], ["ZX1004"], [3, 5, 7],
         [("ZX1004", 14)]),
    Step("a monitor removed with its bus", lambda rig: rig.unplug(5), [12], [], [3, 7, 9], []),
    Step("another monitor on the same bus", lambda rig: rig.update(3, serial="ZX9003"), [11], ["ZX9003"],
         [7, 9], [("ZX9003", 15)]),
    Step("the EDID stops reading while the bus stays", lambda rig: rig.set_present(9, False), [14], [],
         [3, 7], []),
]


class LockedMonitors(Hub):
    """Theft-deterrence state files for the monitors that come later."""

    def prepare(self):
        for serial in ("ZX1004", "ZX9003"):
            self.sb.write_work_file(serial, b"\x01\x00\x12\x34\x56\x78", mode=0o600)


class HotPlug(unittest.TestCase):
    def test_steps(self):
        with LockedMonitors([monitor(3, "ZX1001"), monitor(5, "ZX1002"), monitor(7, "ZX1003")], poll=600) as hub:
            key_all(hub, [("ZX1001", 11), ("ZX1002", 12)])
            keys = {3: 11, 5: 12}
            for step in STEPS:
                with self.subTest(step.name):
                    since, log_since = hub.mark(), len(hub.log())
                    step.change(hub.rig)
                    hub.hot_plug()
                    settle()
                    states = hub.packets("MONITOR_STATE", since)
                    self.assertEqual([wire.monitor_state_packet(k).hex() for k in step.states],
                                     [p["hex"] for p in states])
                    inits = hub.packets("INIT", since)
                    self.assertEqual([[s] for s in step.inits],
                                     [[m["serial"] for m in p["fields"]["monitors"]] for p in inits])
                    self.assertEqual([702] * len(step.inits), [p["length"] for p in inits])
                    log = hub.log()[log_since:]
                    for bus in step.same:
                        self.assertRegex(log, r"\*\*\*Same monitor at bus=%d deviceActive=1 " % bus)
                    for key in step.states:
                        if key != ALL_ONES:
                            self.assertIn("DDC Thread %d Exiting" % key, log)
                            del keys[next(b for b, k in keys.items() if k == key)]
                    if step.keys:
                        caps = key_all(hub, step.keys)
                        self.assertEqual([k for _, k in step.keys], [e["monitor_key"] for e in caps["entries"]])
                        for serial, key in step.keys:
                            keys[{"ZX1003": 7, "ZX1004": 9, "ZX9003": 3}[serial]] = key
                    # every keyed monitor still answers
                    for bus, key in sorted(keys.items()):
                        [answer] = hub.command(100 + key, key, [get(16)])
                        self.assertEqual((0, 60), (answer["status"], answer["value"]), "bus %d" % bus)
            self.assertEqual({3: 15, 7: 13}, keys)
            log = hub.log()
            self.assertIn("New Connected monitors Count = 2", log)
            # A monitor on a new bus loads its theft-deterrence state; one that replaced another starts off.
            self.assertIn("Monitor ZX1004 theft deterrence 1", log)
            self.assertNotIn("Monitor ZX9003 theft deterrence", log)


class DeskUser(unittest.TestCase):
    def test_log_off_reports_every_monitor_and_the_next_login_announces_again(self):
        with Hub([monitor(3, "ZX1001"), monitor(5, "ZX1002")], poll=600) as hub:
            hub.wait_login_watch()
            key_all(hub, [("ZX1001", 11)])
            since = hub.mark()
            hub.rig.desk.logout("c1")
            states = hub.wait_packets("MONITOR_STATE", 2, since, timeout=15)
            self.assertEqual([wire.monitor_state_packet(11).hex(), wire.monitor_state_packet(ALL_ONES).hex()],
                             [p["hex"] for p in states], "every record in list order, keyed or not")
            settle()
            self.assertEqual(2, len(hub.packets(since=since)))
            [answer] = hub.command(1, 11, [get(16)])
            self.assertEqual(0, answer["status"], "records and threads stay")

            since = hub.mark()
            hub.rig.desk.login(hub.rig.session_uid, "c1")
            [init] = hub.wait_packets("INIT", 1, since, timeout=15)
            self.assertEqual(("desk", 840), (init["fields"]["user"], init["length"]))

    def test_a_new_user_gets_one_init_and_the_same_user_again_none(self):
        with Hub([monitor(3, "ZX1001")], poll=600) as hub:
            hub.wait_login_watch()
            desk = hub.rig.desk
            bob = desk.add_user("bob")
            since = hub.mark()
            desk.logout("c1")
            desk.login(bob, "c2")
            [init] = hub.wait_packets("INIT", 1, since, timeout=15)
            self.assertEqual(("bob", 702), (init["fields"]["user"], init["length"]))
            hub.sb.wait_syslog(r"^User changed to bob")
            settle(1.5)
            self.assertEqual(1, len(hub.packets("INIT", since)))

            # bob's session flickers off and on within the debounce second: bob is reported again
            desk.logout("c2")
            time.sleep(0.3)
            desk.login(bob, "c2")
            hub.wait_log(r"CommandHandler MSG received TRIGGER_SEND_INIT_PCKT", count=2, timeout=15)
            settle(1.5)
            self.assertEqual(2, sum(1 for e in hub.sb.syslog_messages()
                                    if e["message"].startswith("User changed to bob")))
            self.assertEqual(1, len(hub.packets("INIT", since)), "the same user sends no INIT")
            self.assertEqual([], hub.packets("MONITOR_STATE", since))


if __name__ == "__main__":
    unittest.main(verbosity=2)
