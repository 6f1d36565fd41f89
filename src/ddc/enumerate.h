#pragma once

#include <vector>

#include "ddc/edid.h"

struct udev_device;

constexpr int kMaxI2CBus = 127;
constexpr int kNoLaptopBus = 255;

// Appends the number of every I2C bus that may lead to a monitor and sorts the
// list; 0, or -1 when libudev cannot be used.
int GetI2CDeviceNumbers(std::vector<int>* buses);
// The bus number of an "i2c-dev" device named "i2c-N", or -1.
int GetI2CDeviceBusNo(udev_device* device);
// System management, SoC and platform adapters, and nouveau's auxiliary channels.
bool IsIgnorableI2CDevice(int bus);
// The adapter's name from sysfs (released with free), or null.
char* GetI2CDeviceSysfsName(int bus);
// Whether any "/dev/i2c-N" node exists: the kernel's i2c-dev module makes them.
bool AnyI2CDeviceNode();
// The bus of the built-in (eDP) laptop panel, or 255.
int GetLaptopI2CBusNum();
// The number of the "i2c-N" entry in a graphics connector's sysfs folder, or 255.
int GetDRMI2CBusNum(char* connectorDir);
// Opens the bus, checks it and reads its EDID.
[[nodiscard]] int GetEDID(int bus, Edid* edid);
