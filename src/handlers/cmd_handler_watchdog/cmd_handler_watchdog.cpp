#include "handlers/cmd_handler_watchdog/cmd_handler_watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/util/deadline_timer.h"
#include "common/util/logger.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/server_handler/packet_format.h"
#include "handlers/server_handler/server_handler.h"

HandlerQueue CmdWDHandler::m_queue;
uint32_t CmdWDHandler::m_tickIntervalMs = 60000;

namespace {

// A failed receive is logged and ends the loop, whatever the reason.
bool ReceiveFailed(int error) {
    LOG_AS("ThreadFunction", 4, "ERROR: msgrcv failed CmdWDHandler %d", error);
    return true;
}

}  // namespace

bool CmdWDHandler::Initialize() { return m_queue.Create("CmdWDHandler"); }

void CmdWDHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size) {
    if (m_queue.Post(trigger, data, size) == PostResult::SentWithoutData)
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
            m_queue.Post(TRIGGER_CMD_WATCHDOG, nullptr, 0, false);
        });
        timer->StartTimer();

        uint8_t lastSeen = 0;
        m_queue.ReceiveLoop(
            [] { return true; },
            [&lastSeen](const HandlerMessageText_t& text) {
                std::free(text.data);
                TriggerType_e trigger = static_cast<TriggerType_e>(text.trigger);
                if (trigger == TRIGGER_STOP_THREAD) return false;
                if (trigger != TRIGGER_CMD_WATCHDOG) return true;
                uint8_t current = CommandHandler::GetLastSendPayload();
                LOG_AS("ThreadFunction", 7, "TRIGGER_CMD_WATCHDOG (0x%02x)", current);
                if (OnTick(current, lastSeen)) {
                    LOG_AS("ThreadFunction", 7, "Resetting server connection");
                    ServerHandler::ResetServerState();
                }
                return true;
            },
            ReceiveFailed);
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
    m_queue.Retire();
}
