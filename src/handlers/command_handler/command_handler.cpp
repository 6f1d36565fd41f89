#include "handlers/command_handler/command_handler.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "application/daemonize.h"
#include "common/util/logger.h"
#include "common/util/user_info.h"
#include "ddc/capability.h"
#include "ddc/enumerate.h"
#include "handlers/response_handler/response_handler.h"

int CommandHandler::m_msgQueId = -1;
std::mutex CommandHandler::m_mutexMsgSend;
int CommandHandler::m_laptopBusNo = kNoLaptopBus;
unsigned CommandHandler::m_nPollInterval = 20;
std::atomic<uint8_t> CommandHandler::m_lastPayload{0};
std::atomic<bool> CommandHandler::m_stopTriggered{false};

bool CommandHandler::Initialize(unsigned pollIntervalSeconds) {
    DeInitializeDisplayList();
    m_msgQueId = CreatePrivateQueue();
    m_laptopBusNo = GetLaptopI2CBusNum();
    m_nPollInterval = pollIntervalSeconds;
    m_lastPayload = 0;
    m_stopTriggered = false;
    LOG(7, "Poll Interval is %d ", m_nPollInterval);
    Daemonize::RegisterUserChangeCallback([](const char* name) {
        syslog(LOG_NOTICE, "User changed to %s\n", name);
        SendMessage(TRIGGER_SEND_INIT_PCKT, reinterpret_cast<const unsigned char*>(name),
                    static_cast<unsigned>(std::strlen(name) + 1));
    });
    Daemonize::RegisterUserLogoffCallback([] { SendMessage(TRIGGER_USER_INACTIVE, nullptr, 0); });
    StartTimers();
    return m_msgQueId != -1;
}

void CommandHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size, bool wait) {
    PostResult result = PostHandlerMessage(m_msgQueId, m_mutexMsgSend, trigger, data, size, wait);
    if (result == PostResult::SentWithoutData) LOG(4, "Command handler MSG Buffer alloc failed");
    if (result == PostResult::Failed) {
        LOG(4, "CommandHandler msgsnd failed");
        return;
    }
    LOG(8, "Message sent to CommandHandler");
}

void CommandHandler::RunInitSequence(std::string& rememberedUser) {
    StopTimers();
    StopDDCThreads();
    DeInitializeDisplayList();
    DeviceEnumerate();
    ReadCapabilityStrings();
    rememberedUser = UserInfo::GetUserName();
    SendInitPacket(rememberedUser);
    StartTimers();
}

void CommandHandler::UserChanged(const HandlerMessage_t& message, std::string& rememberedUser) {
    std::string name;
    if (message.text.data != nullptr)
        name.assign(reinterpret_cast<const char*>(message.text.data),
                    strnlen(reinterpret_cast<const char*>(message.text.data), message.text.size));
    if (name != rememberedUser) SendInitPacket(name);
    rememberedUser = name;
}

void CommandHandler::HandleMessage(const HandlerMessage_t& message, std::string& rememberedUser) {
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
            break;
        default:
            LOG(8, "CommandHandler MSG to packet dispatcher");
            DispatchPacket(data, size);
            break;
    }
}

void CommandHandler::ThreadFunction() {
    LOG(8, "CommandHandler::ThreadFunction Started");
    std::string rememberedUser;
    try {
        for (;;) {
            LOG(8, "CommandHandler::ThreadFunction Waiting");
            HandlerMessage_t message;
            if (!ReceiveHandlerMessage(m_msgQueId, message)) {
                LOG(4, "Error in CommandHandler::msgrcv %d", errno);
                continue;
            }
            LOG(8, "CommandHandler MSG received");
            // The copy is freed however the handling ends.
            std::unique_ptr<unsigned char, decltype(&std::free)> owned(message.text.data, &std::free);
            if (!m_stopTriggered) HandleMessage(message, rememberedUser);
            if (message.text.trigger == TRIGGER_STOP_THREAD) {
                LOG(7, "Command Thread stop message received ");
                StopDDCThreads();
                LOG(7, "CommandHandler Thread stopped");
                break;
            }
        }
    } catch (...) {
        LOG(3, "CommandHandler Thread crashed");
    }
    LOG(7, "CommandHandler Thread Exiting");
}

void CommandHandler::StopThread() {
    LOG(8, "CommandHandler::StopThread Entry");
    m_stopTriggered = true;
    SendMessage(TRIGGER_STOP_THREAD, nullptr, 0);
    LOG(8, "CommandHandler::StopThread Exit");
}

void CommandHandler::DeInitialize() {
    StopTimers();
    StopDDCThreads();  // nothing left to stop unless the thread ended early
    DeInitializeDisplayList();
    m_displayList.shrink_to_fit();
    m_lastPayload = 0;
    if (!RetireQueue(m_msgQueId, m_mutexMsgSend)) LOG(4, "Couldn't delete msgq ");
}

void CommandHandler::ReadCapabilityStrings() {
    for (const DisplayPtr& display : m_displayList) {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        display->deviceActive = ReadCapabString(display->bus, display->capabilityString) == 0 ? 1 : 0;
    }
}

void CommandHandler::SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status) {
    std::vector<uint8_t> packet = BuildGenericResponsePacket(cmdKey, monitorKey, status);
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, packet.data(), static_cast<unsigned>(packet.size()));
    m_lastPayload = PAYLOAD_TYPE_GENERIC_RESPONSE;
}

uint8_t CommandHandler::GetLastSendPayload() { return m_lastPayload; }
