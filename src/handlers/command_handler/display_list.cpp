#include <algorithm>
#include <cstring>

#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "ddc/enumerate.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

std::vector<DisplayPtr> CommandHub::m_displayList;
std::shared_mutex CommandHub::m_mutexDisplayList;

DisplayDetails_t::DisplayDetails_t() = default;
DisplayDetails_t::~DisplayDetails_t() = default;

void DisplayDeleter::operator()(DisplayDetails_t* display) const { CommandHub::FreeMonitorList(display); }

// Schedules, notices and pipe lines name a monitor by its serial without surrounding
// blanks, so the two sides match whatever padding the EDID carries.
std::string TrimmedSerial(const char* text, size_t width) {
    std::string serial = FieldText(text, width);
    const char* blanks = " \t\n\v\f\r";
    size_t first = serial.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return serial.substr(first, serial.find_last_not_of(blanks) - first + 1);
}

std::string TrimmedSerial(const DisplayDetails_t& display) {
    return TrimmedSerial(display.edid.serial, sizeof display.edid.serial);
}

void PostNotifier(SchNotifyTrigger_e trigger, const std::string& serial) {
    SchedulerNotifyHandler::SendMessage(trigger, serial.c_str(), static_cast<unsigned>(serial.size() + 1));
}

void CommandHub::InitDisplayDetails(DisplayDetails_t* display) {
    if (display == nullptr) {
        LOG(4, "argument null");
        return;
    }
    display->deviceActive = 0;
    display->bus = 0;
    std::memset(&display->edid, 0, sizeof display->edid);
    std::memset(display->capabilityString, 0, sizeof display->capabilityString);
    display->monitorKey = kNoMonitorKey;
    display->ddcCommandHandler.reset();
    display->ddcThread.reset();
    display->ddcCodePackets.clear();
    display->sleepSche = 1;
    display->powerSche = 1;
    display->tdEnabled = 0;
    display->tdPinLow = 0;
    display->tdPinHigh = 0;
    display->properties.clear();
    display->initialPollSent = 0;
}

void CommandHub::CopyDisplayDetails(DisplayDetails_t* src, DisplayDetails_t* dst) {
    if (src == nullptr || dst == nullptr) {
        LOG(4, "argument null");
        return;
    }
    if (src == dst) return;
    dst->deviceActive = src->deviceActive.load();
    dst->bus = src->bus;
    dst->edid = src->edid;
    std::memcpy(dst->capabilityString, src->capabilityString, sizeof dst->capabilityString);
    dst->monitorKey = src->monitorKey.load();
    dst->ddcCommandHandler = std::move(src->ddcCommandHandler);
    dst->ddcThread = std::move(src->ddcThread);
    dst->ddcCodePackets.insert(dst->ddcCodePackets.end(), src->ddcCodePackets.begin(), src->ddcCodePackets.end());
    dst->sleepSche = src->sleepSche.load();
    dst->powerSche = src->powerSche.load();
    dst->tdEnabled = src->tdEnabled;
    dst->tdPinLow = src->tdPinLow;
    dst->tdPinHigh = src->tdPinHigh;
    dst->properties = src->properties;
    dst->initialPollSent = src->initialPollSent.load();
}

DisplayPtr CommandHub::NewDisplayFrom(DisplayDetails_t* local) {
    DisplayPtr display(new DisplayDetails_t());
    InitDisplayDetails(display.get());
    CopyDisplayDetails(local, display.get());
    return display;
}

void CommandHub::AppendDisplay(DisplayPtr display) {
    std::unique_lock<std::shared_mutex> lock(m_mutexDisplayList);
    m_displayList.push_back(std::move(display));
}

int CommandHub::ValidateAndAddToDisplayList(int bus) {
    LOG(7, "Validing device at bus no %d", bus);
    if (bus == m_laptopBusNo) {
        LOG(7, "eDP Display bus num %d", bus);
        return -1;
    }
    DisplayDetails_t local;
    InitDisplayDetails(&local);
    local.bus = bus;
    int rc = GetEDID(bus, &local.edid);
    if (rc != 0) return rc;

    DisplayPtr display = NewDisplayFrom(&local);
    bool enabled = false;
    TDFileRead(display->edid.serial, &enabled, &display->tdPinLow, &display->tdPinHigh);
    display->tdEnabled = enabled ? 1 : 0;
    LOG(8, "Monitor %s theft deterrence %u", display->edid.serial, display->tdEnabled);
    PostNotifier(TRIGGER_ADD_NOTIFIER, TrimmedSerial(*display));
    LOG(8, "Added monitor at bus %d", bus);
    AppendDisplay(std::move(display));
    return 0;
}

void CommandHub::GetMonitorList() {
    LOG(7, "-----------Device Enumerate started-----");
    std::vector<int> buses;
    if (GetI2CDeviceNumbers(&buses) != 0) return;
    for (int bus : buses) ValidateAndAddToDisplayList(bus);
    LOG(7, "GetMonitorList Connected monitors = %lu", static_cast<unsigned long>(m_displayList.size()));
}

void CommandHub::DeviceEnumerate() {
    LOG(7, "BEFORE DELAY");
    LOG(7, "AFTER DELAY");
    GetMonitorList();
}

DisplayDetails_t* CommandHub::FindByKey(unsigned long monitorKey) {
    for (const DisplayPtr& display : m_displayList)
        if (display->monitorKey == monitorKey) return display.get();
    return nullptr;
}

DisplayDetails_t* CommandHub::FindActiveByKey(unsigned long monitorKey) {
    for (const DisplayPtr& display : m_displayList)
        if (display->monitorKey == monitorKey && display->deviceActive) return display.get();
    return nullptr;
}

DisplayDetails_t* CommandHub::FindByBus(int bus) {
    for (const DisplayPtr& display : m_displayList)
        if (display->bus == bus) return display.get();
    return nullptr;
}

DisplayDetails_t* CommandHub::GetDisplayDetails(unsigned long monitorKey) {
    DisplayDetails_t* display = FindByKey(monitorKey);
    if (display == nullptr) LOG(4, "No display matching with mon key %lu", monitorKey);
    return display;
}

DisplayDetails_t* CommandHub::GetDisplayDetailsFromSlNo(const char* serial) {
    if (serial != nullptr) {
        std::string wanted = TrimmedSerial(serial, std::strlen(serial));
        for (const DisplayPtr& display : m_displayList)
            if (TrimmedSerial(*display) == wanted) return display.get();
    }
    LOG(4, "No display matching with serial num=(%s)", serial != nullptr ? serial : "");
    return nullptr;
}

void CommandHub::StartDDCThread(DisplayDetails_t* display) {
    if (display == nullptr) {
        LOG(3, "display handle NULL");
        return;
    }
    if (display->ddcThread) return;
    auto handler = std::make_unique<DDCCommandHandler>(display);
    auto thread = std::make_unique<std::thread>(&DDCCommandHandler::ThreadFunction, handler.get());
    std::unique_lock<std::shared_mutex> lock(m_mutexDisplayList);
    display->ddcCommandHandler = std::move(handler);
    display->ddcThread = std::move(thread);
}

void CommandHub::StopDDCThread(DisplayDetails_t* display) {
    if (display == nullptr || !display->ddcCommandHandler || !display->ddcThread) return;
    LOG(8, "Sending stop message to ddc thread %lu", static_cast<unsigned long>(display->monitorKey));
    std::unique_ptr<DDCCommandHandler> handler;
    std::unique_ptr<std::thread> thread;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexDisplayList);
        display->deviceActive = 0;
        handler = std::move(display->ddcCommandHandler);
        thread = std::move(display->ddcThread);
    }
    // Queued commands are answered as for an inactive monitor before the stop is read.
    handler->StopThread();
    thread->join();
    // What the thread reported last and nobody took yet: its lock state is
    // recorded while the record still has its key; an inactive report is
    // handled by the loop as its message would have been.
    DDCCommandHandler::PendingReports left = handler->TakePending();
    if (left.hasStatus) {
        LOG(8, "CommandHandler MSG received TRIGGER_UPDATE_TD_STATUS");
        UpdateTDStatus(reinterpret_cast<const unsigned char*>(&left.status), sizeof left.status);
    }
    if (left.inactive) m_orphanInactive.push_back(left.inactiveKey);
}

void CommandHub::StopDDCThreads() {
    for (const DisplayPtr& display : m_displayList) StopDDCThread(display.get());
}

void CommandHub::FreeMonitorList(DisplayDetails_t* display) {
    if (display == nullptr) return;
    LOG(8, "Deleting DisplayDetails %lu", static_cast<unsigned long>(display->monitorKey));
    display->ddcCodePackets.clear();
    display->properties.clear();
    display->initialPollSent = 0;
    delete display;
}

void CommandHub::EraseDisplay(DisplayDetails_t* display) {
    DisplayPtr erased;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexDisplayList);
        auto it = std::find_if(m_displayList.begin(), m_displayList.end(),
                               [display](const DisplayPtr& entry) { return entry.get() == display; });
        if (it == m_displayList.end()) return;
        erased = std::move(*it);
        m_displayList.erase(it);
    }
}

void CommandHub::DeInitializeDisplayList() {
    std::vector<DisplayPtr> old;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexDisplayList);
        old.swap(m_displayList);
    }
}

// ---- called from other threads: the shared lock is held from lookup to last use

void CommandHub::SendScheduleMsgFromSchedulerToDDC(const std::string& serial, unsigned short value) {
    std::shared_lock<std::shared_mutex> lock(m_mutexDisplayList);
    DisplayDetails_t* display = GetDisplayDetailsFromSlNo(serial.c_str());
    if (display == nullptr || !display->ddcCommandHandler) {
        LOG(4, "No matching monitor with provided MontorSerialNumber(%s)", serial.c_str());
        return;
    }
    display->ddcCommandHandler->SendMessage(TRIGGER_SERVER_MSG, 0, false, 0, CMD_ID_SCHEDULE_EVENT, CMD_TYPE_SET,
                                            value);
}

void CommandHub::SendScheduleMsgFromSchedulerToDDC(unsigned long cmdKey, const std::string& serial,
                                                       const std::string& time, unsigned char scheduleType,
                                                       unsigned short value) {
    std::shared_lock<std::shared_mutex> lock(m_mutexDisplayList);
    DisplayDetails_t* display = GetDisplayDetailsFromSlNo(serial.c_str());
    if (display == nullptr) return;
    if (scheduleType == 1) SleepSchedule(display, cmdKey, value, time);
    if (scheduleType == 3) PowerOffSchedule(display, cmdKey, value, time);
}

std::string CommandHub::GetModelNamefromSlNo(const std::string& serial) {
    std::shared_lock<std::shared_mutex> lock(m_mutexDisplayList);
    DisplayDetails_t* display = GetDisplayDetailsFromSlNo(serial.c_str());
    if (display == nullptr) return "";
    return FieldText(display->edid.modelName);
}

void CommandHub::RestartAllSchedulerNotifier() {
    SchedulerNotifyHandler::SendMessage(TRIGGER_CLR_NOTIFIER, nullptr, 0);
    std::vector<std::string> serials;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexDisplayList);
        for (const DisplayPtr& display : m_displayList) serials.push_back(TrimmedSerial(*display));
    }
    // Posted outside the lock: the notifier's queue may be full.
    for (const std::string& serial : serials) PostNotifier(TRIGGER_ADD_NOTIFIER, serial);
}
