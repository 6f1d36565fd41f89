"""Bus enumeration and the laptop panel, through the stand-in libudev and a fake /sys."""

import unittest

from harness.monitors import SimMonitor, bring_up
from harness.sandbox import Sandbox

from ddc.ddc_probe import log_lines, run_probe

# bus, adapter name, driver (None: no link); present=False: nothing answers there
ADAPTERS = [
    (5, "AMDGPU DM i2c hw bus 5", "amdgpu"),
    (0, "i915 gmbus dpc", "i915"),
    (3, "NVIDIA i2c adapter 3 at 1:00.0", "nvidia"),
    (10, "SMBus I801 adapter at f040", "i2c_i801"),              # rule 1
    (11, "Synopsys DesignWare I2C adapter", "i2c_designware"),   # rule 2
    (12, "soc:i2cdsi", "msm"),                                   # rule 3
    (13, "smu i2c bus", "therm_pm72"),                           # rule 4
    (14, "mac-io 0", "i2c_powermac"),                            # rule 5
    (15, "u4 0", "i2c_powermac"),                                # rule 6
    (16, "nvkm-0000:01:00.0-bus-0005", "nouveau"),               # rule 7: stays
    (17, "nouveau-aux-ch 3", "nouveau"),                         # rule 7: dropped
    (18, "smbus lower case", "i2c_piix4"),                       # prefixes are case-sensitive
    (19, "DPDDC-B", None),                                       # no driver link: by name alone
    (20, "SMBus without driver link", None),
    (21, False, "amdgpu"),                                       # no name file: stays
]
KEPT = [0, 3, 5, 16, 18, 19, 21]


class Enumeration(unittest.TestCase):
    def test_order_and_ignorable_adapters(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            monitors = [SimMonitor(bus, present=False, adapter=name, driver=driver)
                        for bus, name, driver in ADAPTERS]
            rig = bring_up(sb, monitors, udev_devices=["i2c-abc", "i2c-128", "i2c-127"])
            status, fields, out = run_probe(rig.env, "enumerate")
            self.assertEqual(status, 0, out)
            self.assertEqual(fields["result"], "0")
            self.assertEqual(fields["buses"], " ".join(str(b) for b in KEPT + [127]))
            lines = log_lines(sb)
            self.assertIn(("error", "AppendBuses", "I2C Bus num invalid -1"), lines)
            self.assertIn(("error", "AppendBuses", "I2C Bus num invalid 128"), lines)
            self.assertIn(("error", "FileGetFirstLine", "opening failed /sys/bus/i2c/devices/i2c-21/name"),
                          lines)
            self.assertEqual(rig.frames(), [], "enumeration opens no bus")

    def test_libudev_order_is_sorted_with_duplicates_kept(self):
        with Sandbox() as sb:
            rig = bring_up(sb, [SimMonitor(5), SimMonitor(0), SimMonitor(3)], udev_devices=["i2c-3"])
            status, fields, out = run_probe(rig.env, "enumerate")
            self.assertEqual(fields["buses"], "0 3 3 5", out)

    def test_libudev_absent(self):
        with Sandbox() as sb:
            sb.logger_conf("8")
            rig = bring_up(sb, [SimMonitor(3)])
            self.assertTrue(rig.hide_system_library("libudev.so.1"))
            env = dict(rig.env, LD_LIBRARY_PATH="")
            status, fields, out = run_probe(env, "enumerate")
            self.assertEqual(fields["result"], "-1", out)
            self.assertEqual(fields["buses"], "")
            messages = [(sev, msg) for sev, _, msg in log_lines(sb)]
            expected = [("error", "Unable to find the library(libudev.so.1)"), ("error", "Invalid handle"),
                        ("warning", "Failed to load symbol (udev_new)"), ("error", "udev_new ")]
            self.assertEqual([m for m in messages if m in expected], expected)

    def test_bus_that_goes_away(self):
        with Sandbox() as sb:
            rig = bring_up(sb, [SimMonitor(2), SimMonitor(7)])
            self.assertEqual(run_probe(rig.env, "enumerate")[1]["buses"], "2 7")
            rig.unplug(2)
            self.assertEqual(run_probe(rig.env, "enumerate")[1]["buses"], "7")
            rig.plug(SimMonitor(4))
            self.assertEqual(run_probe(rig.env, "enumerate")[1]["buses"], "4 7")


# drm folders, laptop bus, lines that must be logged, lines that must not
LAPTOP_CASES = [
    (["card0/card0-eDP-1/i2c-4", "card0/card0-DP-1/i2c-7"], 4, [], []),
    (["card0/card0-DP-1/i2c-7", "card0/card0-HDMI-A-1"], 255,
     [("debug", "Unable to open sysfs directory /sys/class/drm/card1")],
     [("fatal", "No drm class cards found in /sys/class/drm")]),
    (["card0/card0-DP-1", "card1/card1-eDP-1/i2c-9"], 9, [], []),
    (["card1/card1-eDP-1/i2c-4"], 255,
     [("debug", "Unable to open sysfs directory /sys/class/drm/card0"),
      ("fatal", "No drm class cards found in /sys/class/drm")], []),
    (["card0/card0-eDP-1/i2c-x"], 255, [("error", "StrToInt failed ")], []),
    (None, 255, [("debug", "DRM not defined in sysfs. Unable to open directory /sys/class/drm")], []),
]


class LaptopPanel(unittest.TestCase):
    def test_panel_bus_from_the_drm_folders(self):
        for drm, bus, logged, not_logged in LAPTOP_CASES:
            with self.subTest(drm=drm), Sandbox() as sb:
                sb.logger_conf("8")
                with bring_up(sb, [SimMonitor(4)], drm=drm) as rig:
                    status, fields, out = run_probe(rig.env, "laptop")
                    self.assertEqual(fields.get("laptop"), str(bus), out)
                    messages = [(sev, msg) for sev, _, msg in log_lines(sb)]
                    self.assertIn(("debug", "Laptop bus num %d" % bus), messages)
                    for line in logged:
                        self.assertIn(line, messages)
                    for line in not_logged:
                        self.assertNotIn(line, messages)


if __name__ == "__main__":
    unittest.main()
