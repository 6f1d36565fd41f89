#include "ddc/enumerate.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/util/dl_library/udev_dl.h"
#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "i2c/i2c_bus.h"

namespace {

const char* const kUdevLibrary = "libudev.so.1";
const char* const kDrmFolder = "/sys/class/drm";

const char* const kIgnorablePrefixes[] = {"SMBus", "Synopsys DesignWare", "soc:i2cdsi", "smu",
                                          "mac-io", "u4", nullptr};
const unsigned kIgnorableSizes[] = {6, 20, 11, 4, 7, 3, 0};

void ReleaseLibrary(DL& library) {
    if (library.GetHandle() != nullptr) library.ReleaseDlHandle(library.GetHandle());
}

// The last path component of the adapter's resolved driver module link, or null.
char* GetI2CDeviceSysfsDriver(int bus) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "/sys/bus/i2c/devices/i2c-%d/device/driver/module", bus);
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return nullptr;
    const char* slash = std::strrchr(resolved, '/');
    char* driver = strdup(slash != nullptr ? slash + 1 : resolved);
    free(resolved);
    return driver;
}

void AppendBuses(UDev& udevLib, udev* context, std::vector<int>* buses) {
    udev_enumerate* enumerate = udevLib.enumerate_new(context);
    if (enumerate == nullptr) return;
    udevLib.enumerate_add_match_subsystem(enumerate, "i2c-dev");
    udevLib.enumerate_scan_devices(enumerate);
    for (udev_list_entry* entry = udevLib.enumerate_get_list_entry(enumerate); entry != nullptr;
         entry = udevLib.list_entry_get_next(entry)) {
        udev_device* device = udevLib.device_new_from_syspath(context, udevLib.list_entry_get_name(entry));
        int bus = GetI2CDeviceBusNo(device);
        if (bus < 0 || bus > kMaxI2CBus) {
            LOG(4, "I2C Bus num invalid %d", bus);
        } else if (!IsIgnorableI2CDevice(bus)) {
            buses->push_back(bus);
        }
        if (device != nullptr) udevLib.device_unref(device);
    }
    udevLib.enumerate_unref(enumerate);
}

// The panel bus of the first "<card>-eDP" connector in an open card folder, or 255.
int GetCardPanelBus(DIR* dir, const char* folder, const char* card) {
    std::string panelPrefix = std::string(card) + "-eDP";
    while (dirent* entry = readdir(dir)) {
        if (!StrStartsWith(entry->d_name, card, std::strlen(card) + 1)) continue;
        if (!StrStartsWith(entry->d_name, panelPrefix.c_str(), panelPrefix.size() + 1)) continue;
        std::string connector = std::string(folder) + "/" + entry->d_name;
        return GetDRMI2CBusNum(&connector[0]);
    }
    return kNoLaptopBus;
}

}  // namespace

int GetI2CDeviceNumbers(std::vector<int>* buses) {
    if (buses == nullptr) return -1;
    UDev udevLib;
    udevLib.GetDlHandle(kUdevLibrary);
    udev* context = udevLib.new_();
    if (context == nullptr) {
        LOG(4, "udev_new ");
        ReleaseLibrary(udevLib);
        return -1;
    }
    AppendBuses(udevLib, context, buses);
    udevLib.unref(context);
    ReleaseLibrary(udevLib);
    std::sort(buses->begin(), buses->end());
    return 0;
}

int GetI2CDeviceBusNo(udev_device* device) {
    if (device == nullptr) return -1;
    UDev udevLib;
    udevLib.GetDlHandle(kUdevLibrary);
    const char* name = udevLib.device_get_sysname(device);
    int bus = -1;
    if (name == nullptr || !StrStartsWith(name, "i2c-", 5) || !StrToInt(name + 4, &bus)) bus = -1;
    ReleaseLibrary(udevLib);
    return bus;
}

char* GetI2CDeviceSysfsName(int bus) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "/sys/bus/i2c/devices/i2c-%d/name", bus);
    return FileGetFirstLine(path);
}

bool IsIgnorableI2CDevice(int bus) {
    char* name = GetI2CDeviceSysfsName(bus);
    char* driver = GetI2CDeviceSysfsDriver(bus);
    bool ignorable = false;
    if (name != nullptr) {
        ignorable = StartsWithAny(name, kIgnorablePrefixes, kIgnorableSizes) >= 0 ||
                    (Streq(driver, "nouveau") && !StrStartsWith(name, "nvkm-", 6));
    }
    free(name);
    free(driver);
    return ignorable;
}

int GetDRMI2CBusNum(char* connectorDir) {
    if (connectorDir == nullptr) return kNoLaptopBus;
    DIR* dir = opendir(connectorDir);
    if (dir == nullptr) return kNoLaptopBus;
    int bus = kNoLaptopBus;
    while (dirent* entry = readdir(dir)) {
        if (!StrStartsWith(entry->d_name, "i2c-", 5)) continue;
        int number = 0;
        if (StrToInt(entry->d_name + 4, &number)) {
            bus = number;
        } else {
            LOG(4, "StrToInt failed ");
        }
    }
    closedir(dir);
    return bus;
}

bool AnyI2CDeviceNode() {
    DIR* dir = opendir("/dev");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const char* digits = entry->d_name + 4;
        if (std::strncmp(entry->d_name, "i2c-", 4) == 0 && *digits != '\0' &&
            std::strspn(digits, "0123456789") == std::strlen(digits)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

int GetLaptopI2CBusNum() {
    LOG(8, "Examining /sys/class/drm... ");
    int bus = kNoLaptopBus;
    DIR* drm = opendir(kDrmFolder);
    if (drm == nullptr) {
        LOG(8, "DRM not defined in sysfs. Unable to open directory /sys/class/drm");
    } else {
        closedir(drm);
        for (int i = 0; bus == kNoLaptopBus; ++i) {
            char card[32];
            char folder[64];
            std::snprintf(card, sizeof card, "card%d", i);
            std::snprintf(folder, sizeof folder, "%s/%s", kDrmFolder, card);
            DIR* cardDir = opendir(folder);
            if (cardDir == nullptr) {
                LOG(8, "Unable to open sysfs directory %s", folder);
                if (i == 0) LOG(3, "No drm class cards found in /sys/class/drm");
                break;
            }
            bus = GetCardPanelBus(cardDir, folder, card);
            closedir(cardDir);
        }
    }
    LOG(8, "Laptop bus num %d", bus);
    return bus;
}

int GetEDID(int bus, Edid* edid) {
    if (edid == nullptr) {
        LOG(4, "parsedEdid NULL");
        return -1;
    }
    int handle = -1;
    int ret = I2COpen(bus, &handle);
    if (ret != 0) {
        LOG(4, "I2COpen failed %d", bus);
        return ret;
    }
    ret = I2CCheckFuncsFlags(handle);
    if (ret != 0) {
        LOG(4, "I2CCheckFuncsFlags failed (0x%08x)", ret);
        I2CClose(handle);
        return ret;
    }
    ret = ReadEDID(handle, edid);
    I2CClose(handle);
    return ret;
}
