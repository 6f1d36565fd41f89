#include "handlers/fw_update_handler/fw_update_handler.h"

#include <cerrno>
#include <cstdlib>

#include "common/util/logger.h"

int FWUPHandler::m_msgQueId = -1;
std::mutex FWUPHandler::m_mutexMsgSend;

bool FWUPHandler::Initialize() {
    m_msgQueId = CreatePrivateQueue();
    return m_msgQueId != -1;
}

void FWUPHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size) {
    if (PostHandlerMessage(m_msgQueId, m_mutexMsgSend, trigger, data, size) == PostResult::Failed)
        LOG(4, "FWUPHandler msgsnd failed");
}

void FWUPHandler::ThreadFunction() {
    try {
        for (;;) {
            HandlerMessage_t message;
            if (!ReceiveHandlerMessage(m_msgQueId, message)) {
                LOG(4, "FWUPHandler msgrcv failed %d", errno);
                continue;
            }
            std::free(message.text.data);
            if (message.text.trigger == TRIGGER_STOP_THREAD) break;
        }
    } catch (...) {
        LOG(3, "FWUPHandler Thread crashed");
    }
    LOG(7, "FWUPHandler Thread exiting");
}

void FWUPHandler::StopThread() {
    LOG(8, "FWUPHandler Thread stop message sent");
    SendMessage(TRIGGER_STOP_THREAD, nullptr, 0);
}

void FWUPHandler::DeInitialize() {
    RemoveQueue(m_msgQueId);
    m_msgQueId = -1;
}
