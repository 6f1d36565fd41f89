#include "handlers/command_handler/command_handler_internal.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "application/daemonize.h"
#include "common/util/logger.h"
#include "common/util/user_info.h"
#include "ddc/capability.h"
#include "ddc/enumerate.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/response_handler/response_handler.h"

HandlerQueue CommandHub::m_queue;
int CommandHub::m_laptopBusNo = kNoLaptopBus;
unsigned CommandHub::m_nPollInterval = 20;
std::atomic<uint8_t> CommandHub::m_lastPayload{0};
std::atomic<bool> CommandHub::m_stopTriggered{false};
std::atomic<bool> CommandHub::m_hotplugPending{false};
std::vector<uint64_t> CommandHub::m_orphanInactive;

namespace {

// A post that never waits and logs nothing: what it carries is kept elsewhere.
bool Nudge(TriggerType_e trigger) {
    return CommandHub::m_queue.Post(trigger, nullptr, 0, false) != PostResult::Failed;
}

// A failed receive is logged, and the loop waits again: only the stop ends it,
// or a queue that is gone (never made), which would fail every receive at once.
bool ReceiveFailed(int error) {
    LOG_AS("ThreadFunction", 4, "Error in CommandHandler::msgrcv %d", error);
    return message_queue::Gone(error);
}

HandlerMessage_t LocalMessage(TriggerType_e trigger, const void* data, unsigned size) {
    HandlerMessage_t message;
    std::memset(&message, 0, sizeof message);
    message.mtype = 1;
    message.text.trigger = trigger;
    message.text.data = static_cast<unsigned char*>(const_cast<void*>(data));
    message.text.size = size;
    return message;
}

}  // namespace

bool CommandHub::Initialize(unsigned pollIntervalSeconds) {
    DeInitializeDisplayList();
    bool created = m_queue.Create("CommandHandler");
    if (!AnyI2CDeviceNode()) {
        // Without the module no monitor is ever found: say so once, where the administrator looks.
        static const char kNoDevices[] = "No /dev/i2c devices exist: the kernel module i2c-dev is required";
        LOG(5, "%s", kNoDevices);
        syslog(LOG_WARNING, "%s", kNoDevices);
    }
    m_laptopBusNo = GetLaptopI2CBusNum();
    m_nPollInterval = pollIntervalSeconds;
    m_lastPayload = 0;
    m_stopTriggered = false;
    m_hotplugPending = false;
    m_orphanInactive.clear();
    LOG(7, "Poll Interval is %d ", m_nPollInterval);
    Daemonize::RegisterUserChangeCallback([](const char* name) {
        syslog(LOG_NOTICE, "User changed to %s\n", name);
        SendMessage(TRIGGER_SEND_INIT_PCKT, reinterpret_cast<const unsigned char*>(name),
                    static_cast<unsigned>(std::strlen(name) + 1));
    });
    Daemonize::RegisterUserLogoffCallback([] { SendMessage(TRIGGER_USER_INACTIVE, nullptr, 0); });
    StartTimers();
    return created;
}

void CommandHub::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size, bool wait) {
    PostResult result = wait ? m_queue.PostUntil(trigger, data, size, [] { return m_stopTriggered.load(); })
                             : m_queue.Post(trigger, data, size, false);
    if (result == PostResult::SentWithoutData) LOG(4, "Command handler MSG Buffer alloc failed");
    if (result == PostResult::Failed) {
        LOG(4, "CommandHandler msgsnd failed");
        return;
    }
    LOG(8, "Message sent to CommandHandler");
}

void CommandHub::PostHotPlug() {
    if (!Nudge(TRIGGER_DEVICE_HOTPLUG)) {
        m_hotplugPending = true;
        return;
    }
    LOG(8, "Message sent to CommandHandler");
}

void CommandHub::WakeForPendingReport() { Nudge(TRIGGER_REPORT_PENDING); }

void CommandHub::HandlePendingReports(std::string& rememberedUser) {
    std::vector<DDCCommandHandler::PendingReports> reports;
    for (const DisplayPtr& display : m_displayList) {
        if (!display->ddcCommandHandler) continue;
        DDCCommandHandler::PendingReports taken = display->ddcCommandHandler->TakePending();
        if (taken.hasStatus || taken.inactive) reports.push_back(taken);
    }
    // A monitor's lock state before its inactive report: the report takes the key off.
    for (DDCCommandHandler::PendingReports& r : reports) {
        if (r.hasStatus)
            HandleMessage(LocalMessage(TRIGGER_UPDATE_TD_STATUS, &r.status, sizeof r.status), rememberedUser);
        if (r.inactive)
            HandleMessage(LocalMessage(TRIGGER_DEVICE_INACTIVE, &r.inactiveKey, sizeof r.inactiveKey),
                          rememberedUser);
    }
    // Handling one may stop a thread and leave another here; each is handled once.
    while (!m_orphanInactive.empty()) {
        uint64_t key = m_orphanInactive.front();
        m_orphanInactive.erase(m_orphanInactive.begin());
        HandleMessage(LocalMessage(TRIGGER_DEVICE_INACTIVE, &key, sizeof key), rememberedUser);
    }
    if (m_hotplugPending.exchange(false))
        HandleMessage(LocalMessage(TRIGGER_DEVICE_HOTPLUG, nullptr, 0), rememberedUser);
}

void CommandHub::RunInitSequence(std::string& rememberedUser) {
    StopTimers();
    StopDDCThreads();
    DeInitializeDisplayList();
    DeviceEnumerate();
    ReadCapabilityStrings();
    rememberedUser = UserInfo::GetUserName();
    SendInitPacket(rememberedUser);
    StartTimers();
}

void CommandHub::UserChanged(const HandlerMessage_t& message, std::string& rememberedUser) {
    std::string name;
    if (message.text.data != nullptr)
        name.assign(reinterpret_cast<const char*>(message.text.data),
                    strnlen(reinterpret_cast<const char*>(message.text.data), message.text.size));
    if (name != rememberedUser) SendInitPacket(name);
    rememberedUser = name;
}

void CommandHub::HandleMessage(const HandlerMessage_t& message, std::string& rememberedUser) {
    const unsigned char* data = message.text.data;
    unsigned size = message.text.size;
    switch (static_cast<TriggerType_e>(message.text.trigger)) {
        case TRIGGER_INIT_SEQ:
            LOG(7, "CommandHandler MSG received TRIGGER_INIT_SEQ");
            RunInitSequence(rememberedUser);
            break;
        case TRIGGER_SEND_INIT_PCKT:
            LOG(7, "CommandHandler MSG received TRIGGER_SEND_INIT_PCKT");
            UserChanged(message, rememberedUser);
            break;
        case TRIGGER_FEATURE_POLL:
            LOG(8, "CommandHandler MSG received TRIGGER_FEATURE_POLL");
            PollCycle();
            break;
        case TRIGGER_FEATURE_TD:
            LOG(8, "CommandHandler MSG received TRIGGER_FEATURE_TD");
            TDPinPeriodicWrite();
            break;
        case TRIGGER_UPDATE_TD_STATUS:
            LOG(8, "CommandHandler MSG received TRIGGER_UPDATE_TD_STATUS");
            UpdateTDStatus(data, size);
            break;
        case TRIGGER_DEVICE_HOTPLUG:
            LOG(7, "CommandHandler MSG received TRIGGER_DEVICE_HOTPLUG");
            ConnectDisconnectHandling();
            break;
        case TRIGGER_DEVICE_INACTIVE:
            LOG(7, "CommandHandler MSG received TRIGGER_DEVICE_INACTIVE");
            DeviceInactiveHandling(data, size);
            rememberedUser.clear();
            break;
        case TRIGGER_USER_INACTIVE:
            LOG(7, "CommandHandler MSG received TRIGGER_USER_INACTIVE");
            UserInactiveHandling();
            rememberedUser.clear();
            break;
        case TRIGGER_STOP_THREAD:
        case TRIGGER_REPORT_PENDING:  // the reports are taken after every message
            break;
        default:
            LOG(8, "CommandHandler MSG to packet dispatcher");
            DispatchPacket(data, size);
            break;
    }
}

void CommandHub::ThreadFunction() {
    LOG(8, "CommandHandler::ThreadFunction Started");
    std::string rememberedUser;
    try {
        // The loop ends only for the stop: its message, or the stop flag, which
        // ends it also when the stop message found the queue full; or when the
        // queue is gone.
        m_queue.ReceiveLoop(
            [] {
                if (m_stopTriggered) return false;
                LOG_AS("ThreadFunction", 8, "CommandHandler::ThreadFunction Waiting");
                return true;
            },
            [&rememberedUser](const HandlerMessageText_t& text) {
                LOG_AS("ThreadFunction", 8, "CommandHandler MSG received");
                // The copy is freed however the handling ends.
                std::unique_ptr<unsigned char, decltype(&std::free)> owned(text.data, &std::free);
                if (text.trigger == TRIGGER_STOP_THREAD) return false;
                if (m_stopTriggered) return false;
                HandlePendingReports(rememberedUser);
                HandleMessage(HandlerMessage_t{1, text}, rememberedUser);
                HandlePendingReports(rememberedUser);
                return true;
            },
            ReceiveFailed);
        if (m_stopTriggered) LOG(7, "Command Thread stop message received ");
        StopDDCThreads();
        LOG(7, "CommandHandler Thread stopped");
    } catch (...) {
        LOG(3, "CommandHandler Thread crashed");
    }
    LOG(7, "CommandHandler Thread Exiting");
}

void CommandHub::StopThread() {
    LOG(8, "CommandHandler::StopThread Entry");
    m_stopTriggered = true;
    // Never waits: on a full queue the thread finds the flag after the message it reads.
    Nudge(TRIGGER_STOP_THREAD);
    LOG(8, "CommandHandler::StopThread Exit");
}

void CommandHub::DeInitialize() {
    StopTimers();
    StopDDCThreads();  // nothing left to stop unless the thread ended early
    DeInitializeDisplayList();
    m_displayList.shrink_to_fit();
    m_lastPayload = 0;
    m_orphanInactive.clear();
    // Messages the stop left unread: their copies are ours.
    m_queue.Drain();
    if (!m_queue.Retire()) LOG(4, "Couldn't delete msgq ");
}

void CommandHub::ReadCapabilityStrings() {
    for (const DisplayPtr& display : m_displayList) {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        display->deviceActive = ReadCapabString(display->bus, display->capabilityString) == 0 ? 1 : 0;
    }
}

void CommandHub::SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status) {
    std::vector<uint8_t> packet = BuildGenericResponsePacket(cmdKey, monitorKey, status);
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, packet.data(), static_cast<unsigned>(packet.size()));
    m_lastPayload = PAYLOAD_TYPE_GENERIC_RESPONSE;
}

uint8_t CommandHub::GetLastSendPayload() { return m_lastPayload; }

// ---- the face: what the other threads call

bool CommandHandler::Initialize(unsigned pollIntervalSeconds) { return CommandHub::Initialize(pollIntervalSeconds); }
void CommandHandler::ThreadFunction() { CommandHub::ThreadFunction(); }
void CommandHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size, bool wait) {
    CommandHub::SendMessage(trigger, data, size, wait);
}
void CommandHandler::PostHotPlug() { CommandHub::PostHotPlug(); }
void CommandHandler::WakeForPendingReport() { CommandHub::WakeForPendingReport(); }
void CommandHandler::StopThread() { CommandHub::StopThread(); }
void CommandHandler::DeInitialize() { CommandHub::DeInitialize(); }
void CommandHandler::SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status) {
    CommandHub::SendGenericCMDResponse(cmdKey, monitorKey, status);
}
uint8_t CommandHandler::GetLastSendPayload() { return CommandHub::GetLastSendPayload(); }
void CommandHandler::SendScheduleMsgFromSchedulerToDDC(const std::string& serial, unsigned short value) {
    CommandHub::SendScheduleMsgFromSchedulerToDDC(serial, value);
}
void CommandHandler::SendScheduleMsgFromSchedulerToDDC(unsigned long cmdKey, const std::string& serial,
                                                       const std::string& time, unsigned char scheduleType,
                                                       unsigned short value) {
    CommandHub::SendScheduleMsgFromSchedulerToDDC(cmdKey, serial, time, scheduleType, value);
}
std::string CommandHandler::GetModelNamefromSlNo(const std::string& serial) {
    return CommandHub::GetModelNamefromSlNo(serial);
}
void CommandHandler::RestartAllSchedulerNotifier() { CommandHub::RestartAllSchedulerNotifier(); }
void CommandHandler::RestartTimers() { CommandHub::RestartTimers(); }
void CommandHandler::ResetNonLegacyMonitorPower() { CommandHub::ResetNonLegacyMonitorPower(); }
bool CommandHandler::StoreTDState(const char* serial, bool enabled, unsigned short pinLow, unsigned short pinHigh) {
    return CommandHub::StoreTDState(serial, enabled, pinLow, pinHigh);
}
