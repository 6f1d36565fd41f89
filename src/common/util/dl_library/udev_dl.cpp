#include "common/util/dl_library/udev_dl.h"

udev* UDev::ref(udev* context) { return Call<udev*>(__func__, "udev_ref", context); }
udev* UDev::unref(udev* context) { return Call<udev*>(__func__, "udev_unref", context); }
udev* UDev::new_() { return Call<udev*>(__func__, "udev_new"); }
udev_enumerate* UDev::enumerate_ref(udev_enumerate* enumerate) { return Call<udev_enumerate*>(__func__, "udev_enumerate_ref", enumerate); }
udev_enumerate* UDev::enumerate_unref(udev_enumerate* enumerate) { return Call<udev_enumerate*>(__func__, "udev_enumerate_unref", enumerate); }
udev* UDev::enumerate_get_udev(udev_enumerate* enumerate) { return Call<udev*>(__func__, "udev_enumerate_get_udev", enumerate); }
udev_enumerate* UDev::enumerate_new(udev* context) { return Call<udev_enumerate*>(__func__, "udev_enumerate_new", context); }
int UDev::enumerate_add_match_subsystem(udev_enumerate* enumerate, const char* subsystem) { return Call<int>(__func__, "udev_enumerate_add_match_subsystem", enumerate, subsystem); }
int UDev::enumerate_scan_devices(udev_enumerate* enumerate) { return Call<int>(__func__, "udev_enumerate_scan_devices", enumerate); }
int UDev::enumerate_scan_subsystems(udev_enumerate* enumerate) { return Call<int>(__func__, "udev_enumerate_scan_subsystems", enumerate); }
udev_list_entry* UDev::enumerate_get_list_entry(udev_enumerate* enumerate) { return Call<udev_list_entry*>(__func__, "udev_enumerate_get_list_entry", enumerate); }
udev_list_entry* UDev::list_entry_get_next(udev_list_entry* entry) { return Call<udev_list_entry*>(__func__, "udev_list_entry_get_next", entry); }
udev_list_entry* UDev::list_entry_get_by_name(udev_list_entry* entry, const char* name) { return Call<udev_list_entry*>(__func__, "udev_list_entry_get_by_name", entry, name); }
const char* UDev::list_entry_get_name(udev_list_entry* entry) { return Call<const char*>(__func__, "udev_list_entry_get_name", entry); }
const char* UDev::list_entry_get_value(udev_list_entry* entry) { return Call<const char*>(__func__, "udev_list_entry_get_value", entry); }
udev_device* UDev::device_new_from_syspath(udev* context, const char* syspath) { return Call<udev_device*>(__func__, "udev_device_new_from_syspath", context, syspath); }
udev_device* UDev::device_unref(udev_device* device) { return Call<udev_device*>(__func__, "udev_device_unref", device); }
const char* UDev::device_get_sysname(udev_device* device) { return Call<const char*>(__func__, "udev_device_get_sysname", device); }
