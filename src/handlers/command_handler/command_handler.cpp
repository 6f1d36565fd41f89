#include "handlers/command_handler/command_handler.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "application/daemonize.h"
#include "common/util/logger.h"
#include "handlers/response_handler/response_handler.h"

int CommandHandler::m_msgQueId = -1;
std::mutex CommandHandler::m_mutexMsgSend;
unsigned CommandHandler::m_nPollInterval = 20;
std::atomic<uint8_t> CommandHandler::m_lastPayload{0};
std::atomic<bool> CommandHandler::m_stopTriggered{false};

bool CommandHandler::Initialize(unsigned pollIntervalSeconds) {
    m_msgQueId = CreatePrivateQueue();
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
    return m_msgQueId != -1;
}

void CommandHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size) {
    PostResult result = PostHandlerMessage(m_msgQueId, m_mutexMsgSend, trigger, data, size);
    if (result == PostResult::SentWithoutData) LOG(4, "Command handler MSG Buffer alloc failed");
    if (result == PostResult::Failed) {
        LOG(4, "CommandHandler msgsnd failed");
        return;
    }
    LOG(8, "Message sent to CommandHandler");
}

namespace {
// The reactions to these triggers come with the display list; until then they are logged.
void Handle(TriggerType_e trigger) {
    switch (trigger) {
        case TRIGGER_SEND_INIT_PCKT: LOG(7, "CommandHandler MSG received TRIGGER_SEND_INIT_PCKT"); break;
        case TRIGGER_USER_INACTIVE: LOG(7, "CommandHandler MSG received TRIGGER_USER_INACTIVE"); break;
        case TRIGGER_DEVICE_HOTPLUG: LOG(7, "CommandHandler MSG received TRIGGER_DEVICE_HOTPLUG"); break;
        default: break;
    }
}
}  // namespace

void CommandHandler::ThreadFunction() {
    LOG(8, "CommandHandler::ThreadFunction Started");
    try {
        for (;;) {
            LOG(8, "CommandHandler::ThreadFunction Waiting");
            HandlerMessage_t message;
            if (!ReceiveHandlerMessage(m_msgQueId, message)) {
                LOG(4, "Error in CommandHandler::msgrcv %d", errno);
                continue;
            }
            LOG(8, "CommandHandler MSG received");
            TriggerType_e trigger = static_cast<TriggerType_e>(message.text.trigger);
            if (!m_stopTriggered) Handle(trigger);
            std::free(message.text.data);
            if (trigger == TRIGGER_STOP_THREAD) {
                LOG(7, "Command Thread stop message received ");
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
    m_lastPayload = 0;
    if (!RemoveQueue(m_msgQueId)) LOG(4, "Couldn't delete msgq ");
    m_msgQueId = -1;
}

void CommandHandler::SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status) {
    unsigned char packet[27] = {};
    uint64_t total = sizeof packet;
    std::memcpy(packet, &total, 8);
    packet[8] = 15;  // generic response
    packet[9] = 1;
    uint64_t cmd = cmdKey, mon = monitorKey;
    std::memcpy(packet + 10, &cmd, 8);
    std::memcpy(packet + 18, &mon, 8);
    packet[26] = status;
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, packet, sizeof packet);
    m_lastPayload = 15;
}

uint8_t CommandHandler::GetLastSendPayload() { return m_lastPayload; }
