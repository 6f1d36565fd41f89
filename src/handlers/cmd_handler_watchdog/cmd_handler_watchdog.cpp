#include "handlers/cmd_handler_watchdog/cmd_handler_watchdog.h"

#include <cerrno>
#include <cstdlib>

#include "common/util/logger.h"

int CmdWDHandler::m_msgQueId = -1;
std::mutex CmdWDHandler::m_mutexMsgSend;

bool CmdWDHandler::Initialize() {
    m_msgQueId = CreatePrivateQueue();
    return m_msgQueId != -1;
}

void CmdWDHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size) {
    if (PostHandlerMessage(m_msgQueId, m_mutexMsgSend, trigger, data, size) == PostResult::Failed)
        LOG(4, "CmdWDHandler msgsnd failed");
}

void CmdWDHandler::ThreadFunction() {
    try {
        for (;;) {
            HandlerMessage_t message;
            if (!ReceiveHandlerMessage(m_msgQueId, message)) {
                LOG(4, "CmdWDHandler msgrcv failed %d", errno);
                continue;
            }
            std::free(message.text.data);
            if (message.text.trigger == TRIGGER_STOP_THREAD) break;
        }
    } catch (...) {
        LOG(3, "CmdWDHandler Thread crashed");
    }
    LOG(7, "CmdWDHandler Thread exiting");
}

void CmdWDHandler::StopThread() {
    LOG(8, "CmdWDHandler Thread stop message sent");
    SendMessage(TRIGGER_STOP_THREAD, nullptr, 0);
}

void CmdWDHandler::DeInitialize() {
    RemoveQueue(m_msgQueId);
    m_msgQueId = -1;
}
