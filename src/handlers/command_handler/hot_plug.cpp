#include <algorithm>
#include <cstring>

#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "common/util/user_info.h"
#include "ddc/capability.h"
#include "ddc/enumerate.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/response_handler/response_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

namespace {
bool Contains(const std::vector<int>& buses, int bus) { return std::find(buses.begin(), buses.end(), bus) != buses.end(); }
}  // namespace

// Reports the monitor gone, stops its thread and drops its record. The
// notifier hears the trimmed serial it was added under, taken from the record.
void CommandHub::RemoveDisplay(DisplayDetails_t* display) {
    SendMonitorStatePacket(display->monitorKey, MONITOR_STATE_POWEROFF);
    StopDDCThread(display);
    PostNotifier(TRIGGER_REMOVE_NOTIFIER, TrimmedSerial(*display));
    EraseDisplay(display);
}

// A monitor of a bus that is new to the list, or that replaced another on its bus.
void CommandHub::AddHotPlugged(DisplayDetails_t* local) {
    DisplayPtr display = NewDisplayFrom(local);
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        display->deviceActive = ReadCapabString(display->bus, display->capabilityString) == 0 ? 1 : 0;
    }
    int bus = display->bus;
    bool active = display->deviceActive;
    LOG(7, "***Added new display at bus=%d deviceActive=%u Serial Number = %s", bus, static_cast<unsigned>(active),
        display->edid.serial);
    PostNotifier(TRIGGER_ADD_NOTIFIER, TrimmedSerial(*display));
    LOG(8, "Added %d", bus);
    AppendDisplay(std::move(display));
    if (active) SendHotPlugInitPacket(bus);
}

void CommandHub::RecheckBus(DisplayDetails_t* existing) {
    DisplayDetails_t local;
    InitDisplayDetails(&local);
    local.bus = existing->bus;
    int rc;
    {
        std::lock_guard<std::mutex> lock(existing->i2cLock);
        rc = GetEDID(local.bus, &local.edid);
    }
    std::string storedSerial = FieldText(existing->edid.serial);
    if (rc != 0) {
        LOG(7, "***Removed display at bus=%d  Serial Number = %s", local.bus, storedSerial.c_str());
        RemoveDisplay(existing);
        return;
    }
    bool sameSerial = std::memcmp(local.edid.serial, existing->edid.serial, sizeof local.edid.serial) == 0;
    if (sameSerial && existing->ddcThread) {
        LOG(7, "***Same monitor at bus=%d deviceActive=%u Serial Number = %s", local.bus,
            static_cast<unsigned>(existing->deviceActive), storedSerial.c_str());
        return;
    }
    unsigned wasActive = existing->deviceActive;
    RemoveDisplay(existing);
    LOG(8, "***Removed old display at bus=%d deviceActive=%u Serial Number = %s", local.bus, wasActive,
        storedSerial.c_str());
    AddHotPlugged(&local);
}

void CommandHub::ConnectDisconnectHandling() {
    std::vector<int> buses;
    if (GetI2CDeviceNumbers(&buses) != 0) {
        LOG(4, "Failed to get i2c device numbers");
        return;
    }
    std::vector<DisplayDetails_t*> gone;
    for (const DisplayPtr& display : m_displayList)
        if (!Contains(buses, display->bus)) gone.push_back(display.get());
    for (DisplayDetails_t* display : gone) {
        LOG(7, "***Removed the i2c bus=%d  Serial Number = %s", display->bus, display->edid.serial);
        RemoveDisplay(display);
    }
    for (int bus : buses) {
        DisplayDetails_t* existing = FindByBus(bus);
        if (existing != nullptr) {
            RecheckBus(existing);
            continue;
        }
        if (ValidateAndAddToDisplayList(bus) != 0) continue;
        DisplayDetails_t* added = m_displayList.back().get();
        {
            std::lock_guard<std::mutex> lock(added->i2cLock);
            added->deviceActive = ReadCapabString(bus, added->capabilityString) == 0 ? 1 : 0;
        }
        if (added->deviceActive) SendHotPlugInitPacket(bus);
        LOG(7, "***Added new display at bus=%d deviceActive=%u Serial Number = %s", bus,
            static_cast<unsigned>(added->deviceActive), added->edid.serial);
    }
    LOG(7, "New Connected monitors Count = %lu", static_cast<unsigned long>(m_displayList.size()));
}

void CommandHub::SendHotPlugInitPacket(int bus) {
    DisplayDetails_t* display = FindByBus(bus);
    if (display == nullptr) {
        LOG(4, "Monitor not found in bus %d", bus);
        return;
    }
    InitInfo_t info = CurrentInitInfo(UserInfo::GetUserName());
    InitMonitorEntry_t entry = InitEntryOf(*display);
    LOG(8, "Hostname %s", info.hostName.c_str());
    LOG(8, "Host IP address %s", info.ipAddress.c_str());
    LOG(8, "Serial Number %s", entry.serial.c_str());
    LOG(8, "Manufacturer %s", entry.manufacturer.c_str());
    LOG(8, "year %u", static_cast<unsigned>(entry.year));
    LOG(8, "Model name %s", entry.model.c_str());
    std::vector<uint8_t> packet = BuildInitPacket(info, {entry});
    LOG(8, "Init packet size %lu ", static_cast<unsigned long>(packet.size()));
    LOG(8, "Sending Init message to webserver ");
    ResponseHandler::SendMessage(TRIGGER_INIT_SEQ, packet.data(), static_cast<unsigned>(packet.size()));
    m_lastPayload = PAYLOAD_TYPE_INIT;
}

void CommandHub::SendMonitorStatePacket(unsigned long monitorKey, MonitorState_e state) {
    std::vector<uint8_t> packet = BuildMonitorStatePacket(monitorKey, state);
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, packet.data(), static_cast<unsigned>(packet.size()));
    m_lastPayload = PAYLOAD_TYPE_MONITOR_STATE;
}

void CommandHub::DeviceInactiveHandling(const unsigned char* data, unsigned size) {
    if (data == nullptr || size < sizeof(uint64_t)) {
        LOG(4, "NULL pointer");
        return;
    }
    uint64_t key;
    std::memcpy(&key, data, sizeof key);
    DisplayDetails_t* display = FindByKey(key);
    if (display == nullptr) return;
    if (!display->deviceActive) {
        LOG(8, "DEVICE %lu previously state changed to MONITOR_STATE_POWEROFF", static_cast<unsigned long>(key));
        return;
    }
    LOG(8, "DEVICE %lu state changed to MONITOR_STATE_POWEROFF", static_cast<unsigned long>(key));
    StopDDCThread(display);
    SendMonitorStatePacket(key, MONITOR_STATE_POWEROFF);
    std::lock_guard<std::mutex> lock(display->i2cLock);
    display->deviceActive = 0;
    std::memset(display->capabilityString, 0, sizeof display->capabilityString);
    display->monitorKey = kNoMonitorKey;
    display->ddcCodePackets.clear();
    display->properties.clear();
    display->initialPollSent = 0;
}

void CommandHub::UserInactiveHandling() {
    for (const DisplayPtr& display : m_displayList) SendMonitorStatePacket(display->monitorKey, MONITOR_STATE_POWEROFF);
}
