#pragma once

#include "common/util/dl_library/dl_util.h"

struct udev;
struct udev_enumerate;
struct udev_list_entry;
struct udev_device;

// The libudev functions of "libudev.so.1", each named without its "udev_" prefix
// (udev_new becomes new_). A missing library or function gives null or -22.
class UDev : public DL {
public:
    udev* ref(udev* context);
    udev* unref(udev* context);
    udev* new_();
    udev_enumerate* enumerate_ref(udev_enumerate* enumerate);
    udev_enumerate* enumerate_unref(udev_enumerate* enumerate);
    udev* enumerate_get_udev(udev_enumerate* enumerate);
    udev_enumerate* enumerate_new(udev* context);
    int enumerate_add_match_subsystem(udev_enumerate* enumerate, const char* subsystem);
    int enumerate_scan_devices(udev_enumerate* enumerate);
    int enumerate_scan_subsystems(udev_enumerate* enumerate);
    udev_list_entry* enumerate_get_list_entry(udev_enumerate* enumerate);
    udev_list_entry* list_entry_get_next(udev_list_entry* entry);
    udev_list_entry* list_entry_get_by_name(udev_list_entry* entry, const char* name);
    const char* list_entry_get_name(udev_list_entry* entry);
    const char* list_entry_get_value(udev_list_entry* entry);
    udev_device* device_new_from_syspath(udev* context, const char* syspath);
    udev_device* device_unref(udev_device* device);
    const char* device_get_sysname(udev_device* device);
};
