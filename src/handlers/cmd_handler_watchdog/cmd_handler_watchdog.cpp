#include "handlers/cmd_handler_watchdog/cmd_handler_watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/util/deadline_timer.h"
#include "common/util/logger.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/server_handler/packet_format.h"
#include "handlers/server_handler/server_handler.h"

int CmdWDHandler::m_msgQueId = -1;
std::mutex CmdWDHandler::m_mutexMsgSend;
uint32_t CmdWDHandler::m_tickIntervalMs = 60000;

bool CmdWDHandler::Initialize() {
    m_msgQueId = CreatePrivateQueue();
    return m_msgQueId != -1;
}

void CmdWDHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size) {
    if (PostHandlerMessage(m_msgQueId, m_mutexMsgSend, trigger, data, size) == PostResult::SentWithoutData)
        LOG(4, "CmdWDHandler MSG Buffer alloc failed");
}

bool CmdWDHandler::OnTick(uint8_t current, uint8_t& lastSeen) {
    if (current != lastSeen) {
        lastSeen = current;
        return false;
    }
    if (current != PAYLOAD_TYPE_INIT) return false;
    lastSeen = 0;
    return true;
}

void CmdWDHandler::ThreadFunction() {
    std::unique_ptr<DeadlineTimer> timer;
    try {
        // A tick never waits on a full queue: this thread joins the timer on its way out.
        timer = MakeRepeatingTimer("WDOG", m_tickIntervalMs, [] {
            PostHandlerMessage(m_msgQueId, m_mutexMsgSend, TRIGGER_CMD_WATCHDOG, nullptr, 0, false);
        });
        timer->StartTimer();

        uint8_t lastSeen = 0;
        for (;;) {
            HandlerMessage_t message;
            if (!ReceiveHandlerMessage(m_msgQueId, message)) {
                LOG(4, "ERROR: msgrcv failed CmdWDHandler %d", errno);
                break;
            }
            std::free(message.text.data);
            TriggerType_e trigger = static_cast<TriggerType_e>(message.text.trigger);
            if (trigger == TRIGGER_STOP_THREAD) break;
            if (trigger != TRIGGER_CMD_WATCHDOG) continue;
            uint8_t current = CommandHandler::GetLastSendPayload();
            LOG(7, "TRIGGER_CMD_WATCHDOG (0x%02x)", current);
            if (OnTick(current, lastSeen)) {
                LOG(7, "Resetting server connection");
                ServerHandler::ResetServerState();
            }
        }
    } catch (...) {
        LOG(3, "CmdWDHandler Thread crashed");
    }
    timer.reset();
    LOG(7, "CmdWDHandler thread exiting ");
}

void CmdWDHandler::StopThread() {
    LOG(8, "CmdWDHandler Thread stop message sent");
    SendMessage(TRIGGER_STOP_THREAD, nullptr, 0);
}

void CmdWDHandler::DeInitialize() {
    RetireQueue(m_msgQueId, m_mutexMsgSend);
}
