// Stand-in for libudev: lists the devices of the simulated fixture (named by
// ZORVEX_SIMMON_FIXTURE) as the subsystem "i2c-dev", with only the calls the
// daemon makes and their close kin.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simmon.h"

#define UDEV_EXPORT extern "C" __attribute__((visibility("default")))

struct udev {
    int refs = 1;
};

struct udev_list_entry {
    std::string name;
    std::string value;
    udev_list_entry* next = nullptr;
};

struct udev_enumerate {
    int refs = 1;
    udev* context = nullptr;
    std::vector<std::string> subsystems;
    std::vector<udev_list_entry> entries;
};

struct udev_device {
    int refs = 1;
    std::string syspath;
    std::string sysname;
};

namespace {

const char* const kSubsystem = "i2c-dev";

std::string SysPath(const std::string& name) {
    return "/sys/devices/platform/simmon/" + name + "/i2c-dev/" + name;
}

std::vector<std::string> ListedDevices() {
    const char* path = std::getenv("ZORVEX_SIMMON_FIXTURE");
    if (path == nullptr) return {};
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    simmon::Fixture fixture;
    std::string error;
    if (!simmon::ParseFixture(text.str(), &fixture, &error)) return {};
    return fixture.udevDevices;
}

bool Wanted(const udev_enumerate* e) {
    if (e->subsystems.empty()) return true;
    for (const std::string& s : e->subsystems) {
        if (s == kSubsystem) return true;
    }
    return false;
}

}  // namespace

UDEV_EXPORT udev* udev_new() { return new udev(); }

UDEV_EXPORT udev* udev_ref(udev* context) {
    if (context != nullptr) ++context->refs;
    return context;
}

UDEV_EXPORT udev* udev_unref(udev* context) {
    if (context != nullptr && --context->refs == 0) delete context;
    return nullptr;
}

UDEV_EXPORT udev_enumerate* udev_enumerate_new(udev* context) {
    if (context == nullptr) return nullptr;
    auto* e = new udev_enumerate();
    e->context = udev_ref(context);
    return e;
}

UDEV_EXPORT udev_enumerate* udev_enumerate_ref(udev_enumerate* e) {
    if (e != nullptr) ++e->refs;
    return e;
}

UDEV_EXPORT udev_enumerate* udev_enumerate_unref(udev_enumerate* e) {
    if (e != nullptr && --e->refs == 0) {
        udev_unref(e->context);
        delete e;
    }
    return nullptr;
}

UDEV_EXPORT udev* udev_enumerate_get_udev(udev_enumerate* e) { return e != nullptr ? e->context : nullptr; }

UDEV_EXPORT int udev_enumerate_add_match_subsystem(udev_enumerate* e, const char* subsystem) {
    if (e == nullptr || subsystem == nullptr) return -22;
    e->subsystems.push_back(subsystem);
    return 0;
}

UDEV_EXPORT int udev_enumerate_scan_devices(udev_enumerate* e) {
    if (e == nullptr) return -22;
    e->entries.clear();
    if (Wanted(e)) {
        for (const std::string& name : ListedDevices()) e->entries.push_back({SysPath(name), "", nullptr});
    }
    for (size_t i = 0; i + 1 < e->entries.size(); ++i) e->entries[i].next = &e->entries[i + 1];
    return 0;
}

UDEV_EXPORT int udev_enumerate_scan_subsystems(udev_enumerate* e) {
    if (e == nullptr) return -22;
    e->entries.clear();
    e->entries.push_back({std::string("/sys/class/") + kSubsystem, "", nullptr});
    return 0;
}

UDEV_EXPORT udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* e) {
    return e != nullptr && !e->entries.empty() ? &e->entries.front() : nullptr;
}

UDEV_EXPORT udev_list_entry* udev_list_entry_get_next(udev_list_entry* entry) {
    return entry != nullptr ? entry->next : nullptr;
}

UDEV_EXPORT udev_list_entry* udev_list_entry_get_by_name(udev_list_entry* entry, const char* name) {
    for (; entry != nullptr && name != nullptr; entry = entry->next) {
        if (entry->name == name) return entry;
    }
    return nullptr;
}

UDEV_EXPORT const char* udev_list_entry_get_name(udev_list_entry* entry) {
    return entry != nullptr ? entry->name.c_str() : nullptr;
}

UDEV_EXPORT const char* udev_list_entry_get_value(udev_list_entry* entry) {
    return entry != nullptr && !entry->value.empty() ? entry->value.c_str() : nullptr;
}

// Null when the device is no longer in the fixture.
UDEV_EXPORT udev_device* udev_device_new_from_syspath(udev* context, const char* syspath) {
    if (context == nullptr || syspath == nullptr) return nullptr;
    for (const std::string& name : ListedDevices()) {
        if (SysPath(name) == syspath) {
            auto* device = new udev_device();
            device->syspath = syspath;
            device->sysname = name;
            return device;
        }
    }
    return nullptr;
}

UDEV_EXPORT udev_device* udev_device_unref(udev_device* device) {
    if (device != nullptr && --device->refs == 0) delete device;
    return nullptr;
}

UDEV_EXPORT const char* udev_device_get_sysname(udev_device* device) {
    return device != nullptr ? device->sysname.c_str() : nullptr;
}
