#include "handlers/response_handler/response_handler.h"

#include <sys/msg.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/util/logger.h"
#include "handlers/server_handler/server_handler.h"

int ResponseHandler::m_msgQueId = -1;
std::mutex ResponseHandler::m_mutexMsgSend;
std::atomic<bool> ResponseHandler::m_stopping{false};

bool ResponseHandler::Initialize() {
    m_msgQueId = CreatePrivateQueue();
    m_stopping = false;
    return m_msgQueId != -1;
}

void ResponseHandler::SendMessage(TriggerType_e trigger, unsigned char* data, unsigned size) {
    LOG(8, "ResponseHandler::SendMessage size=%d", size);
    bool stopping = m_stopping;
    PostResult result = PostHandlerMessage(m_msgQueId, m_mutexMsgSend, trigger, data, size, !stopping);
    if (result == PostResult::SentWithoutData) LOG(4, "ResponseHandler MSG Buffer alloc failed");
    if (result == PostResult::Failed) LOG(stopping ? 8 : 4, "msgsnd failed ResponseHandler");
    LOG(8, "ResponseHandler::SendMessage Exit");
}

void ResponseHandler::ThreadFunction() {
    try {
        for (;;) {
            LOG(8, "ResponseHandler thread waiting ");
            HandlerMessage_t message;
            if (!ReceiveHandlerMessage(m_msgQueId, message)) {
                int error = errno;
                LOG(4, "ERROR: msgrcv failed ResponseHandler %d", error);
                // A queue that is gone (or never was) can never bring the stop.
                if (error == EIDRM || error == EINVAL) break;
                continue;
            }
            // Freed on every path, also when sending throws.
            std::unique_ptr<unsigned char, decltype(&std::free)> data(message.text.data, &std::free);
            LOG(8, "Message received ResponseHandler size=%u", message.text.size);
            TriggerType_e trigger = static_cast<TriggerType_e>(message.text.trigger);
            if ((trigger == TRIGGER_INIT_SEQ || trigger == TRIGGER_SERVER_MSG) && data) {
                LOG(8, "Response Thread sending message to webserver ");
                ServerHandler::SendBytes(data.get(), message.text.size);
            } else if (trigger == TRIGGER_STOP_THREAD) {
                LOG(8, "Response Thread stop message received ");
                break;
            }
        }
    } catch (...) {
        LOG(3, "Response Thread crashed");
    }
    LOG(7, "ResponseHandler thread exiting ");
}

void ResponseHandler::StopThread() {
    LOG(8, "ResponseHandler::StopThread Entry");
    m_stopping = true;
    if (PostHandlerMessage(m_msgQueId, m_mutexMsgSend, TRIGGER_STOP_THREAD, nullptr, 0) == PostResult::Failed)
        LOG(4, "msgsnd failed ResponseHandler");
    LOG(8, "ResponseHandler::StopThread Exit");
}

void ResponseHandler::DeInitialize() {
    // Packets posted after the stop are dropped with the queue; their copies are ours.
    HandlerMessage_t message;
    while (ReceiveHandlerMessage(m_msgQueId, message, false)) std::free(message.text.data);
    RetireQueue(m_msgQueId, m_mutexMsgSend);
}
